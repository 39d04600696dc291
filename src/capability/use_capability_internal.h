#pragma once

// What the files of the use_capability front end share: the argument
// record, the JSON writer of model-facing texts, the MCP identifier parsers
// and the helpers of call resolution, discovery and search. Not for use
// outside the capability package.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "capability/catalog.h"
#include "tool/tool.h"

namespace tw::plugin {
struct CachedTool;
}  // namespace tw::plugin

namespace tw::capability {

// The arguments of every call. Member names match regardless of case; the
// raw arguments are kept byte for byte.
struct useCapabilityArgs {
  std::string action;
  std::string capability_id;
  std::string query;
  int64_t limit = 0;
  std::string cursor;
  json::RawMessage arguments;
  std::string reason;
};

// Two-space indentation, "<", ">" and "&" escaped.
json::WriteOptions modelJSON();

// An input fault of the model's: marked so the pipeline answers with its
// input diagnosis.
Error capabilityInputErrorf(std::string_view format, std::initializer_list<FmtArg> args);

// The text cut to 237 bytes + "..." when longer than 240 (never inside a
// UTF-8 sequence).
std::string shortenForModel(std::string_view text, size_t max = 240);

// "mcp-server:<server>" exactly: the trimmed server, found when not empty.
std::pair<std::string, bool> parseMCPServerCapabilityID(std::string_view id);
struct mcpToolID {
  std::string server;
  std::string tool;
};
// "mcp-tool:<server>/<tool>" (the id trimmed first).
Result<mcpToolID> parseMCPCapabilityID(std::string_view id);

// The first tool whose MCP raw name is raw, else whose name is qualified.
tool::ToolPtr findMCPTool(const std::vector<tool::ToolPtr>& tools, std::string_view raw, std::string_view qualified);

// The object the skill tools take for a skill capability call.
std::string normalizeSkillCapabilityArgs(std::string_view skill, std::string_view raw);

// The skill's input schema and call example, for a skill entry.
struct argumentContract {
  std::string schema;
  std::string example;
};
std::optional<argumentContract> capabilityArgumentContract(const Entry& entry);

// The sorted top-level property names of a schema and the text search
// matches ("name description" per property).
std::pair<std::vector<std::string>, std::string> schemaSearchData(std::string_view schema);

// Search text handling: camel-case split, letters and digits lower-cased,
// everything else a blank, blanks collapsed.
std::string normalizeSearchText(std::string_view text);
std::vector<std::string> searchTokens(std::string_view normalized);
bool containsSearchToken(std::string_view normalized, std::string_view token);
int64_t capabilitySearchScore(std::string_view hay, std::string_view q, const std::vector<std::string>& tokens,
                              const Entry& entry);

// A compact duration: "5s", "30s", "1m30s", "2m0s".
std::string compactDuration(int64_t seconds);

// One tool of a server directory.
struct inspectToolInfo {
  std::string id;
  std::string name;
  std::string description;
  bool read_only = false;
  std::string fingerprint;
};
void writeInspectToolInfo(json::Writer& w, const inspectToolInfo& t);
std::vector<inspectToolInfo> compactInspectToolList(std::string_view server,
                                                    const std::vector<plugin::CachedTool>& tools);
std::string inspectToolListJSON(std::string_view server, const std::vector<tool::ToolPtr>& tools);

}  // namespace tw::capability
