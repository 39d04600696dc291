#pragma once

// MCP app results: an MCP tool call that carries an interactive app (a
// user-interface resource shown by the desktop front end beside the
// transcript). The MCP client checks the raw result first
// (ValidateMCPAppCallResult), records the call's app into the collector the
// agent binds for every call, and the agent turns the record into the
// presentation stored with the session through Sanitized, which strips media
// and oversized inline data and keeps the record within its size budget.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::tool {

inline constexpr size_t kMaxMCPAppResultBytes = 524'288;
inline constexpr size_t kMaxMCPAppInlineDataBytes = 4'096;

struct MCPAppResult {
  std::string server;                                   // the MCP server's name
  std::string tool;                                     // the tool's raw name on the server
  uint64_t generation = 0;                              // the server's tool-catalogue generation at the call
  std::string resource_uri;                             // the app's user-interface resource
  std::map<std::string, std::vector<std::string>> csp;  // content-security directives
  json::RawMessage raw_result;                          // the server's call result
  json::RawMessage structured;                          // its structured content

  bool operator==(const MCPAppResult&) const = default;

  // A copy that keeps only what may be stored: media items and oversized
  // inline data dropped from the raw result, within the size budget; none
  // when the record is unnamed or cannot be made to fit. Never fails.
  std::optional<MCPAppResult> Sanitized() const;
};
TW_JSON_RECORD(MCPAppResult, TW_JSON_FIELD(server, "server"), TW_JSON_FIELD(tool, "tool"),
               TW_JSON_FIELD(generation, "generation"), TW_JSON_FIELD(resource_uri, "resourceUri", json::OmitEmpty),
               TW_JSON_FIELD(csp, "csp", json::OmitEmpty), TW_JSON_FIELD(raw_result, "rawResult", json::OmitEmpty),
               TW_JSON_FIELD(structured, "structured", json::OmitEmpty));

// The persisted size of a record: the length of its JSON; 524,289 when it
// cannot be encoded, 0 for none.
size_t MCPAppPersistedSize(const MCPAppResult* record);

// The check of an app tool's raw result: 1 to 524,288 bytes, a JSON object
// with a "content" array. Gives a copy of the bytes.
Result<std::string> ValidateMCPAppCallResult(std::string_view raw);

// Binds an empty record for one call to fill; the agent reads it after the
// call returns.
std::pair<Context, std::shared_ptr<MCPAppResult>> WithMCPAppCollector(const Context& ctx);
// Copies result into the bound record; does nothing without one.
void CollectMCPAppResult(const Context& ctx, const MCPAppResult* result);

}  // namespace tw::tool
