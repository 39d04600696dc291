#pragma once

// The Registry: the ordered set of tools of one agent runtime with their
// canonical schemas, which of them the model is offered, the suspension of
// whole name prefixes (one MCP server's tools), an admission predicate, and
// the resolution of a called name, MCP aliases included. Also the
// process-wide built-in list and small shared operations on tools.
//
// Threads: a Registry is safe for concurrent use. Mutations hold its write
// lock for their whole run; lookups hold the read lock. Add calls the tool's
// Name and Schema and the admission predicate under the write lock, and
// ResolveCall, MCPBindings and Schemas call tool operations under the read
// lock: none of these may call back into the same registry.
// SchemasForContext and the contract-entry listings call tool operations
// after releasing the lock. The schema revision is read without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "diff/diff.h"
#include "tool/tool.h"

namespace tw::provider {
struct ToolSchema;
}  // namespace tw::provider

namespace tw::tool {

// A tool's public description for diagnostics and tool lists.
struct ContractEntry {
  std::string name;
  std::string description;  // trimmed
  bool read_only = false;
  std::string schema;  // canonical

  friend bool operator==(const ContractEntry&, const ContractEntry&) = default;
};

// One tool backed by an MCP server.
struct MCPBinding {
  std::string package;        // the plug-in package that declared the server, or empty
  std::string server;         // trimmed
  std::string raw_name;       // the tool's name on the server, trimmed
  std::string visible_name;   // the shown name (raw_name unless the tool reports another)
  std::string callable_name;  // the registered name
  std::string capability_id;  // "mcp-tool:<server>/<raw_name>"

  friend bool operator==(const MCPBinding&, const MCPBinding&) = default;
};

// A file the agent presents to the user.
struct PresentedFile {
  std::string path;
  std::string description;

  friend bool operator==(const PresentedFile&, const PresentedFile&) = default;
};
TW_JSON_RECORD(PresentedFile, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(description, "description", json::OmitEmpty));

// The outcome of resolving a called name: the tool and its registered name,
// or no tool; `candidates` lists the registered names (sorted) when the name
// was ambiguous.
struct ResolvedName {
  ToolPtr tool;
  std::string name;
  std::vector<std::string> candidates;
};

class Registry {
 public:
  using Admission = std::function<bool(std::string_view name)>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers or replaces a tool under its Name. Ignored (silently) when the
  // name starts with a suspended prefix or the admission predicate refuses
  // it. A replaced tool keeps its place.
  void Add(ToolPtr tool);
  // Removes one tool by exact name (also from the provider-visible set).
  bool Remove(std::string_view name);
  // Removes every tool whose name starts with prefix (byte comparison; an
  // empty prefix matches all); the provider-visible set is left as it is.
  // Returns the count removed.
  size_t RemovePrefix(std::string_view prefix);
  // Marks prefix suspended (later adds under it are ignored), then removes
  // as RemovePrefix.
  size_t SuspendPrefix(std::string_view prefix);
  // Lifts the suspension of exactly this prefix; restores nothing.
  void ResumePrefix(std::string_view prefix);
  // Installs (and applies to the registered tools) or clears the admission
  // predicate.
  void SetAdmission(Admission admit);
  // Sets (entries trimmed, blanks skipped) or, with none, clears the names
  // offered to the model.
  void SetProviderVisibleTools(std::optional<std::vector<std::string>> names);
  bool ProviderVisible(std::string_view name) const;

  ToolPtr Get(std::string_view name) const;
  // Exact name first; otherwise the MCP tools whose aliases equal the name.
  ResolvedName ResolveCall(std::string_view called) const;
  // The bindings of all MCP-backed tools, ordered by callable name.
  std::vector<MCPBinding> MCPBindings() const;
  size_t Len() const;
  // Copies of the insertion order.
  std::vector<std::string> Names() const;
  std::vector<std::string> AllNames() const;
  // Moves whenever the offered tool list may have changed.
  uint64_t SchemaRevision() const { return schema_rev_.load(std::memory_order_acquire); }

  // The provider-visible tools, ordered by name.
  std::vector<provider::ToolSchema> Schemas() const;
  // The tools available in ctx (ContextualTool), ordered by name; the
  // provider-visible set is not consulted.
  std::vector<provider::ToolSchema> SchemasForContext(const Context& ctx) const;
  // Ordered by name: the provider-visible tools / every tool.
  std::vector<ContractEntry> ContractEntries() const;
  std::vector<ContractEntry> AllContractEntries() const;
  std::vector<ContractEntry> CapabilityContractEntries() const;

 private:
  std::vector<ContractEntry> entries(bool only_visible) const;
  bool visibleLocked(std::string_view name) const;
  void eraseLocked(const std::string& name);
  size_t removePrefixLocked(std::string_view prefix);
  void bump() { schema_rev_.fetch_add(1, std::memory_order_acq_rel); }

  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr, std::less<>> tools_;          // guarded by mu_
  std::vector<std::string> order_;                             // guarded by mu_
  std::map<std::string, std::string, std::less<>> canon_;      // guarded by mu_
  std::set<std::string, std::less<>> suspended_;               // guarded by mu_
  std::optional<std::set<std::string, std::less<>>> visible_;  // guarded by mu_
  Admission admit_;                                            // guarded by mu_
  std::atomic<uint64_t> schema_rev_{0};
};

// ---------------------------------------------------------------------------
// MCP naming.

struct MCPNameParts {
  std::string server;
  std::string tool;
  bool ok = false;
};
// "mcp__<server>__<tool>", split at the first "__" after the prefix; both
// parts must be non-empty.
MCPNameParts SplitMCPName(std::string_view name);
// The binding of an MCP-backed tool; none for any other tool.
std::optional<MCPBinding> MCPBindingOf(const Tool& tool);
// Every name other than the registered one under which the tool may be
// called, in a fixed order (repeats possible).
std::vector<std::string> MCPBindingAliases(const MCPBinding& binding);

// ---------------------------------------------------------------------------
// The built-in list: filled once at start-up by RegisterBuiltins() of
// tool/builtin, before any registry exists; read-only afterwards.

// Adds a built-in tool; a second tool of one name stops the program with
// "tool: duplicate built-in <name>".
void RegisterBuiltin(ToolPtr tool);
// Every built-in tool, ordered by name.
std::vector<ToolPtr> Builtins();
ToolPtr LookupBuiltin(std::string_view name);
std::vector<ContractEntry> BuiltinContractEntries();
// Adds the built-in tools to a registry: all of them in name order, or those
// named (in the list's order; a shell name means "bash"; unknown names are
// skipped).
void AddBuiltins(Registry& registry, const std::optional<std::vector<std::string>>& names = std::nullopt);
// The names of tools that other parts of the system supply, followed by the
// built-in names: tells a known tool name from a typing error.
std::vector<std::string> KnownToolNames();

// ---------------------------------------------------------------------------
// Other shared operations.

// "bash" or "pwsh", ignoring surrounding white space and letter case.
bool IsShellToolName(std::string_view name);

// The change a call would make, when the tool can tell (a Previewer that is
// not read-only, no error, not binary), as Previewer::PreviewDiff gives it:
// its texts may be left empty.
std::optional<diff::Change> PreviewChange(const Context& ctx, const ToolPtr& tool, std::string_view arguments);

// Binds an empty presented-files list into a child of ctx; the returned
// function reads a copy of the list as it stands.
std::pair<Context, std::function<std::vector<PresentedFile>()>> WithPresentedFilesCollector(const Context& ctx);
// Replaces the bound list with files; does nothing without a collector.
void RecordPresentedFiles(const Context& ctx, std::vector<PresentedFile> files);

}  // namespace tw::tool
