#pragma once

// The contract between the compress tool and the running agent: the tool
// validates a request and hands it to the ContextCompressor bound in the
// call's context (bindings.h); the compression itself is the agent's.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::tool {

// What to compress: "before" or "after" the user turn that `anchor` (an
// excerpt of 1 to 512 bytes) names; `focus` (at most 2,000 bytes) guides
// the summary. All three trimmed.
struct CompressRequest {
  std::string direction;
  std::string anchor;
  std::string focus;
};

// What a compression did. `status` is "ok" or "noop".
struct CompressResult {
  std::string status;
  std::string direction;
  std::string anchor;  // a preview of the matched user message
  int64_t messages = 0;
  int64_t source_tokens = 0;
  int64_t projection_tokens = 0;
  std::string mode;
  std::string reason;
};
TW_JSON_RECORD(CompressResult, TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(direction, "direction"),
               TW_JSON_FIELD(anchor, "anchor"), TW_JSON_FIELD(messages, "messages"),
               TW_JSON_FIELD(source_tokens, "source_tokens"), TW_JSON_FIELD(projection_tokens, "projection_tokens"),
               TW_JSON_FIELD(mode, "mode"), TW_JSON_FIELD(reason, "reason"));

class ContextCompressor {
 public:
  virtual ~ContextCompressor() = default;
  // Its error reaches the model unchanged (no match, several matches, ...).
  virtual Result<CompressResult> CompressContext(const Context& ctx, const CompressRequest& request) = 0;
};

}  // namespace tw::tool
