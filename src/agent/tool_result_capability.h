#pragma once

// Stored tool results: a tool output shortened for the model keeps its
// complete text in the conversation's tool message, and the model reads it
// back page by page through the capability "session:tool_result" of
// use_capability, whose target is the read-only tool "session_tool_result"
// made here. The tool is never registered; it reads a snapshot of the
// conversation that its operation returns, and takes no other lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/conversation_session.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::agent {

inline constexpr int64_t kToolResultPageDefault = 16384;
inline constexpr int64_t kToolResultPageMax = 24576;

// Whether a tool result's text is a shortened form: it holds "…[truncated
// tool=" or "[... tool result middle pruned ...]".
bool looksLikeTruncatedToolResult(std::string_view text);

// The result reference of a recovery marker in the text ("tr-" and 24 hex
// digits), or none.
std::optional<std::string> toolResultRefFromMarker(std::string_view text);

// The digests of one stored complete result, worked out once per stored
// message record and shared by the reads of its pages.
struct toolResultDigests {
  std::string ref;  // set when made
  std::mutex mu;
  std::optional<bool> utf8;  // guarded by mu: unknown until a page needs it
  std::string sha256;        // guarded by mu: empty until a page needs it
};

// One stored result found for a read.
struct toolResultCandidate {
  std::string tool;           // the message's tool name
  std::string_view complete;  // the complete result, when has_complete; points into the messages
  bool has_complete = false;
  std::string ref;
  bool marked = false;                         // the visible content carries a marker
  std::shared_ptr<toolResultDigests> digests;  // when has_complete
};

// The stored result of a call: the newest tool message answering the call
// whose reference equals `ref`, or, without a reference, the only one (which
// must not be a marked one). Errors are the reader's texts. The candidate
// points into `messages`, which must outlive it.
Result<toolResultCandidate> findToolResultCandidate(const Transcript& messages, std::string_view call_id,
                                                    std::string_view ref);

// Remembers `ref`, the reference of the complete result of the
// conversation's message `message_id` worked out when the result was
// produced, so that reading its pages does not hash it again. Nothing
// happens when the message is gone or keeps no separate complete result.
void keepToolResultRef(const Session& conv, std::string_view message_id, std::string ref);

// The current conversation, or null.
using ToolResultSessionFn = std::function<SessionPtr()>;

// The "session_tool_result" tool over the operation (see the file comment).
tool::ToolPtr newSessionToolResultTool(ToolResultSessionFn session);

}  // namespace tw::agent
