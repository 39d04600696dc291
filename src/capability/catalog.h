#pragma once

// The capability catalog: one value, rebuilt on demand, listing everything
// an agent can reach beyond its conversation (registered tools, skills, the
// tools of MCP servers, connected or only configured, and the servers
// themselves), each under a stable identifier with a kind, a status and the
// hints routing and the use_capability proxy need. Every function here is
// pure: it reads its inputs and returns new values.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::tool {
struct ContractEntry;
}
namespace tw::skill {
struct Skill;
}
namespace tw::config {
struct PluginEntry;
}
namespace tw::plugin {
struct CachedTool;
struct Spec;
}  // namespace tw::plugin

namespace tw::capability {

// Kinds.
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindMCPTool = "mcp-tool";
inline constexpr std::string_view kKindMCPServer = "mcp-server";

// Statuses, best first.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDisabled = "disabled";

// Routing policies.
inline constexpr std::string_view kAutoUseSuggest = "suggest";
inline constexpr std::string_view kAutoUsePrefer = "prefer";
inline constexpr std::string_view kAutoUseRequire = "require";
inline constexpr std::string_view kAutoUseOff = "off";

struct Entry {
  std::string id;
  std::string kind;
  std::string name;
  std::string description;
  std::string source;
  std::string status;
  bool read_only = false;
  bool destructive = false;
  std::string cost;
  std::string auto_use;
  std::vector<std::string> triggers;
  std::vector<std::string> negative_triggers;
  bool needs_fresh_data = false;
  std::string tool_name;
  std::string connect_source;
  std::string connect_name;
  std::vector<std::string> requires_ids;
  std::vector<std::string> profiles;
  bool auto_start = false;
  std::string failure_reason;
  std::string skill_run_as;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Catalog {
  std::vector<Entry> entries;  // sorted by kind, then id; ids unique
  std::string fingerprint;     // 16 lower-case hex digits
  bool incomplete = false;
  bool stale = false;

  // The entry of the (trimmed) identifier, or nullptr.
  const Entry* Lookup(std::string_view id) const;
  // The trimmed identifiers that name no entry or one that is not ready, in
  // input order (empty identifiers skipped); ready when the list is empty.
  std::pair<bool, std::vector<std::string>> RequiresReady(const std::vector<std::string>& ids) const;
};

// Cached tool lists per server and whether each was recorded for the
// server's current configuration.
using CachedTools = std::map<std::string, std::vector<plugin::CachedTool>, std::less<>>;
using FreshMap = std::map<std::string, bool, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;
using FailureMap = std::map<std::string, std::string, std::less<>>;

// The configured server name and the server's own tool name of a
// registered MCP tool, by its registered name (from the tool's MCP
// binding). Registered names are normalised, so only these give the ids
// under which the runtime knows the server.
struct MCPToolName {
  std::string server;
  std::string tool;
};
using MCPToolNames = std::map<std::string, MCPToolName, std::less<>>;

// Everything BuildCatalog reads. Pointers may be null (an absent map
// answers every question as empty); the caller keeps them unchanged while
// the catalog is built.
struct CatalogInputs {
  const std::vector<tool::ContractEntry>* tools = nullptr;
  const std::vector<skill::Skill>* skills = nullptr;
  const std::vector<config::PluginEntry>* servers = nullptr;
  const NameSet* connected = nullptr;
  const FailureMap* failures = nullptr;
  const NameSet* disabled = nullptr;
  const CachedTools* cached = nullptr;
  const FreshMap* fresh = nullptr;
  bool incomplete = false;
  bool stale = false;
  const CachedTools* live = nullptr;
  // MCP metadata of registered tools; a tool without it is split by name.
  const MCPToolNames* mcp_names = nullptr;
};

// An MCP tool is named by its binding in mcp_names when it has one, else by
// splitting its registered name.
std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools, const MCPToolNames* mcp_names = nullptr);
std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills, const std::vector<tool::ContractEntry>& tools);
std::vector<Entry> SkillEntriesForCatalog(const std::vector<skill::Skill>& skills,
                                          const std::vector<tool::ContractEntry>& tools);
std::vector<Entry> MCPServerEntries(const CatalogInputs& in);
Catalog BuildCatalog(const CatalogInputs& in);

// Surrounding white space trimmed, then lower-cased with full Unicode case
// mapping (the root locale's).
std::string normalize(std::string_view s);
// Trimmed, empty and repeated elements dropped, first-seen order.
std::vector<std::string> cleanList(const std::vector<std::string>& in);
// Trimmed and lower-cased; only "balanced", "delivery" and "economy", once.
std::vector<std::string> normalizeProfiles(const std::vector<std::string>& in);
// "prefer", "require", "suggest", "off" or "".
std::string normalizeAutoUse(std::string_view v);
// The cached tool lists of MCP server specs for a host profile, and whether
// each was recorded for the spec's current configuration. For "core-v1"
// (every profile other than "interactive-v1" and
// "desktop-apps-2026-01-26-v1") a list under an older key is taken too, as
// not fresh; other profiles take only a matching list. Servers without a
// cached tool are left out.
std::pair<CachedTools, FreshMap> LoadCachedToolsForSpecs(const std::vector<plugin::Spec>& specs,
                                                         std::string_view profile);

// 4 ready, 3 configured, 2 stale, 1 failed, 0 anything else.
int rankStatus(std::string_view status);
std::string catalogFingerprint(const std::vector<Entry>& entries);

}  // namespace tw::capability
