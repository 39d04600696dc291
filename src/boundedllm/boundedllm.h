#pragma once

// One short question to a model outside any conversation: a system policy
// and one user message, streamed once, with hard byte limits on what goes
// out and on what may come back, a time limit, no tools, and a usage report
// under the caller's label. Host-side jobs (session titles, memory reviews)
// reach a model only through Call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "event/sink.h"

namespace tw::provider {
class Provider;
struct Pricing;
}  // namespace tw::provider

namespace tw::boundedllm {

// Defaults taken by a limit of zero or less.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultMaxTokens = 256;
inline constexpr int64_t kDefaultMaxOutputBytes = 4096;
inline constexpr int64_t kDefaultMaxSystemBytes = 2048;
inline constexpr int64_t kDefaultMaxRequestBytes = 8192;

struct CallOptions {
  std::shared_ptr<provider::Provider> provider;      // none: the call fails at once
  std::shared_ptr<const provider::Pricing> pricing;  // attached to the usage report
  std::string model;                                 // model reference for the request gate and the report
  event::SinkPtr sink;                               // where the usage report goes; none: no report
  std::string usage_source;                          // label of the report ("title"); empty: no report
  Duration timeout{};                                // limit on the whole call
  int64_t max_tokens = 0;                            // output token limit of the request
  std::string effort;                                // the request's effort override
  int64_t max_output_bytes = 0;                      // limit on the answer's bytes
  int64_t max_system_bytes = 0;                      // limit on the system policy's bytes
  int64_t max_request_bytes = 0;                     // limit on system policy and request together
};

// Streams one answer to `system_policy` and `request` and returns its text
// as it arrived (not trimmed). Refusals, before anything is sent: "bounded
// reviewer provider unavailable", "bounded reviewer system policy exceeds %d
// bytes", "bounded reviewer request exceeds %d bytes". While streaming:
// "bounded reviewer output exceeded %d bytes" as soon as the answer passes
// its limit (the stream is cancelled), an error chunk's error or "bounded
// reviewer stream error", the request pipeline's own error, and the
// context's error when it ended before any text arrived. Once the request
// was built, every way out reports the usage (with the attempt count) on
// the sink when a label is set. Thread-safe; keeps no state.
Result<std::string> Call(const Context& ctx, std::string_view system_policy, std::string_view request,
                         const CallOptions& options);

}  // namespace tw::boundedllm
