#pragma once

// Explicit compression of a range of the model-visible conversation that a
// caller chose: the model through the compress tool ("tool"), or the user
// through the summarise-up-to and summarise-from operations ("manual"). The
// range is anchored on one user-authored turn message; the result is a new
// projection covering the whole transcript of the moment, with the range
// replaced by one compaction summary where it began. Private to the agent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation_session.h"
#include "provider/message.h"
#include "tool/compressor.h"

namespace tw::agent {

class Agent;

// What a compression starts from, taken once before the compaction gate.
struct explicitCompressionSnapshot {
  Transcript transcript;
  uint64_t version = 0;
  // The projection applied over the transcript (or the transcript), without
  // local-only messages.
  std::vector<provider::Message> visible;
  std::string transcript_digest;  // covered-prefix digest of the whole transcript
  uint64_t projection_version = 0;
  uint64_t generation = 0;
  std::string cache_key;
};

// A compression request: the snapshot, the anchor's preview and the focus.
struct compressionRequest {
  explicitCompressionSnapshot snapshot;
  std::string anchor_preview;
  std::string focus;
};

// The plan over the snapshot's visible list.
struct visibleCompressionPlan {
  tool::CompressResult result;  // prefilled "noop"; carries the reason when nothing is to do
  std::vector<bool> remove;     // per visible message: folded into the summary
  std::vector<bool> drop;       // per visible message: a session-context block that disappears
  std::vector<provider::Message> fold;
  int insert_at = 0;  // index of the first selected message
};

// What prepareVisibleCompression hands on.
struct preparedVisibleCompression {
  std::vector<provider::Message> fold;
  std::string instructions;
  std::string mode;
  std::string skip_reason;
};

// A user message that may anchor a compression: not local-only, not a
// compaction summary, and a user-authored turn message.
bool compressAnchorCandidate(const provider::Message& message);
// Leading "@" references dropped; over 80 characters the first 77 and "…".
std::string anchorPreview(std::string_view text);
// True when the fold is exactly the visible messages right after the
// leading system message (compared by provider-visible fingerprint).
bool foldMatchesVisiblePrefix(const std::vector<provider::Message>& visible,
                              const std::vector<provider::Message>& fold);
// The visible list with the summary message at the insertion index and the
// removed and dropped messages left out, in the provider projection's
// storage form.
std::vector<provider::Message> buildVisibleCompressionProjection(const std::vector<provider::Message>& visible,
                                                                 std::string_view summary,
                                                                 const visibleCompressionPlan& plan);

// The compress tool's view of the agent: forwards to CompressContext while
// the agent lives.
std::shared_ptr<tool::ContextCompressor> newAgentContextCompressor(std::weak_ptr<Agent> agent);

}  // namespace tw::agent
