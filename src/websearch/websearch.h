#pragma once

// The `web_search` tool: the agent searches the web through a model whose
// provider searches natively. One call sends the query as a one-message
// side request, collects the model's written summary and the search hits
// the provider reports in the stream, and returns both as one JSON object
// ({"sources_status","summary","sources","truncated"}). It never fetches
// pages itself. What comes back is untrusted: the summary and the titles
// pass the secret mask, and only http(s) URLs with a host and without user
// information become sources. Calls are independent; the tool is shared and
// only read.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tool/tool.h"

namespace tw::provider {
class Provider;
struct Usage;
}  // namespace tw::provider

namespace tw::websearch {

inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxSummaryBytes = 12000;
inline constexpr size_t kMaxSources = 8;
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxTitleBytes = 2048;
inline constexpr size_t kMaxResultBytes = 24000;
inline constexpr int64_t kOutputTokens = 8192;

struct Options {
  // A fresh provider for one search, set up for its server-side search;
  // unset means no search provider.
  std::function<Result<std::shared_ptr<provider::Provider>>()> factory;
  // The token usage of one search, on every way out once the provider exists.
  std::function<void(const provider::Usage&)> report_usage;
  // "available" or "not_provided" after a successful search.
  std::function<void(std::string_view)> report_sources_status;
};

tool::ToolPtr New(Options options);

}  // namespace tw::websearch
