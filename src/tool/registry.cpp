/*
 * Holds the tools a model may call, finds the one a call means, and describes them to providers.
 * Add checks suspended prefixes and the admission function, then stores a tool with its canonical
 * schema; tools_, canon_ and order_ must hold the same names, and mu_ guards them together with
 * the filters. MCP tools also answer to aliases built from their server, tool and package names. A
 * separate process-wide list collects the built-ins, which AddBuiltins puts into a registry.
 */
#include "tool/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "provider/provider.h"
#include "provider/schema.h"
#include "tool/canonical_schema.h"

namespace tw::tool {

namespace {

// Every code point that is not an ASCII letter, digit, "-" or "_" becomes
// one "_".
std::string portable(std::string_view s) {
  // Example: "a.é b" becomes "a___b". Different names can become equal this way, such as "a.b" and
  // "a_b"; ResolveCall then reports several candidates.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    out += '_';
    // The whole code point is skipped, so the two bytes of "é" give one "_". The step is at least
    // 1, since a decoded size of 0 would loop forever.
    i += r.size > 0 ? r.size : 1;
  }
  return out;
}

// Whether `called` is one of a + b + c.
bool equalsJoined(std::string_view called, std::string_view a, std::string_view b, std::string_view c = {}) {
  if (called.size() != a.size() + b.size() + c.size()) return false;
  return called.substr(0, a.size()) == a && called.substr(a.size(), b.size()) == b &&
         called.substr(a.size() + b.size()) == c;
}

// Whether called is one of MCPBindingAliases(MCPBindingOf(tool)). This
// runs for every MCP tool on every unresolved call, so it compares in place
// instead of building the alias list; MCPBindingAliases is the reference.
bool aliasMatches(const Tool& tool, std::string_view called) {
  const auto* meta = Ability<MCPMetadata>(&tool);
  if (meta == nullptr) return false;
  // The views server, raw and visible point into these local strings, which therefore have to live
  // until the last comparison; visible_text is declared outside its if block for the same reason.
  const std::string server_text = meta->MCPServerName();
  const std::string raw_text = meta->MCPRawToolName();
  const std::string_view server = TrimSpace(server_text);
  const std::string_view raw = TrimSpace(raw_text);
  if (server.empty() || raw.empty()) return false;
  std::string visible_text;
  std::string_view visible = raw;
  if (const auto* v = Ability<MCPVisibleMetadata>(&tool)) {
    visible_text = v->MCPVisibleToolName();
    if (!TrimSpace(visible_text).empty()) visible = TrimSpace(visible_text);
  }
  for (std::string_view name : {raw, visible}) {
    if (called == name || equalsJoined(called, server, "/", name)) return true;
    if (HasPrefix(called, "mcp-tool:") && equalsJoined(called.substr(9), server, "/", name)) return true;
  }
  // The remaining aliases begin with "mcp__", so other calls leave here before portable() builds
  // any string.
  if (!HasPrefix(called, "mcp__")) return false;
  const std::string pserver = portable(server);
  for (std::string_view name : {raw, visible}) {
    if (equalsJoined(called.substr(5), pserver, "__", portable(name))) return true;
  }
  if (const auto* p = Ability<MCPPackageMetadata>(&tool)) {
    const std::string package_text = p->MCPPackageName();
    const std::string_view package = TrimSpace(package_text);
    if (package.empty()) return false;
    // Package "p.q", server "s" and tool "run" give "mcp__plugin_p_q_s__run".
    const std::string prefix = "mcp__plugin_" + portable(package) + "_" + pserver + "__";
    for (std::string_view name : {raw, visible}) {
      if (equalsJoined(called, prefix, portable(name))) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry.

void Registry::Add(ToolPtr tool) {
  if (!tool) return;
  // The lock is held while the tool and admit_ are called, so neither may call back into this
  // registry.
  std::unique_lock lock(mu_);
  std::string name = tool->Name();
  for (const std::string& prefix : suspended_) {
    if (HasPrefix(name, prefix)) return;
  }
  if (admit_ && !admit_(name)) return;
  // A name already present is replaced in place: it keeps its position in order_ while tool and
  // schema change.
  if (!tools_.count(name)) order_.push_back(name);
  // A tool that supplies its own canonical schema is taken at its word. Otherwise the schema is
  // computed once here, so that Schemas need not canonicalize it on each call.
  if (const auto* source = Ability<CanonicalSchemaSource>(tool)) {
    canon_[name] = source->CanonicalSchema();
  } else {
    canon_[name] = provider::CanonicalizeSchema(tool->Schema());
  }
  tools_[name] = std::move(tool);
  bump();
}

// The caller holds mu_ exclusively. name must not refer to a key inside tools_, because the first
// erase would destroy it before the next two use it; Remove copies the key for this reason.
void Registry::eraseLocked(const std::string& name) {
  tools_.erase(name);
  canon_.erase(name);
  std::erase(order_, name);
}

bool Registry::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  const std::string key = it->first;
  eraseLocked(key);
  if (visible_) visible_->erase(key);
  bump();
  return true;
}

size_t Registry::RemovePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  return removePrefixLocked(prefix);
}

// The caller holds mu_ exclusively. Names that stay are moved to a new list in the same order,
// while a matching name is not moved and so can still serve as the key for both erases.
size_t Registry::removePrefixLocked(std::string_view prefix) {
  size_t removed = 0;
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& name : order_) {
    if (HasPrefix(name, prefix)) {
      tools_.erase(name);
      canon_.erase(name);
      ++removed;
    } else {
      kept.push_back(std::move(name));
    }
  }
  order_ = std::move(kept);
  if (removed > 0) bump();
  return removed;
}

// Recording the prefix and removing its tools under one lock leaves no gap in which Add could
// bring a matching tool back. Later Adds are refused until ResumePrefix.
size_t Registry::SuspendPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  suspended_.emplace(prefix);
  return removePrefixLocked(prefix);
}

// Lifts this exact prefix, so suspending "mcp__a" and "mcp__ab" takes two resumes. The removed
// tools do not return by themselves; they must be added again.
void Registry::ResumePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  if (auto it = suspended_.find(prefix); it != suspended_.end()) suspended_.erase(it);
}

// Applies to the tools already held as well as to later Adds. An empty function lifts the check
// but brings nothing back, and returns before bump().
void Registry::SetAdmission(Admission admit) {
  std::unique_lock lock(mu_);
  admit_ = std::move(admit);
  if (!admit_) return;
  std::vector<std::string> kept;
  for (std::string& name : order_) {
    if (admit_(name)) {
      kept.push_back(std::move(name));
    } else {
      tools_.erase(name);
      canon_.erase(name);
      if (visible_) visible_->erase(name);
    }
  }
  order_ = std::move(kept);
  bump();
}

// No value makes every tool visible, while an empty list hides them all. Names are trimmed and
// blank ones dropped, and bump() runs just when the effective set changes, so {"a", " a "} after
// {"a"} does not trigger it.
void Registry::SetProviderVisibleTools(std::optional<std::vector<std::string>> names) {
  std::unique_lock lock(mu_);
  if (!names) {
    if (visible_) {
      visible_.reset();
      bump();
    }
    return;
  }
  std::set<std::string, std::less<>> next;
  for (const std::string& n : *names) {
    std::string_view t = TrimSpace(n);
    if (!t.empty()) next.emplace(t);
  }
  const bool same = visible_ && *visible_ == next;
  visible_ = std::move(next);
  if (!same) bump();
}

bool Registry::visibleLocked(std::string_view name) const {
  return !visible_ || visible_->count(TrimSpace(name)) > 0;
}

bool Registry::ProviderVisible(std::string_view name) const {
  std::shared_lock lock(mu_);
  return visibleLocked(name);
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

// An exact name wins before aliases are tried. A single alias match returns that tool under its
// registered name; several return their sorted names as candidates instead. With servers a and b
// both offering "search", the call "search" is ambiguous but "a/search" is not.
ResolvedName Registry::ResolveCall(std::string_view called) const {
  std::shared_lock lock(mu_);
  if (auto it = tools_.find(called); it != tools_.end()) return {it->second, it->first, {}};
  std::vector<std::pair<std::string, ToolPtr>> matches;
  for (const auto& [name, t] : tools_) {
    if (aliasMatches(*t, called)) matches.emplace_back(name, t);
  }
  if (matches.size() == 1) return {matches[0].second, matches[0].first, {}};
  ResolvedName out;
  if (matches.size() > 1) {
    for (auto& m : matches) out.candidates.push_back(std::move(m.first));
    std::sort(out.candidates.begin(), out.candidates.end());
  }
  return out;
}

std::vector<MCPBinding> Registry::MCPBindings() const {
  std::vector<MCPBinding> out;
  {
    std::shared_lock lock(mu_);
    for (const std::string& name : order_) {
      // The result of find is used unchecked, which relies on every name in order_ having an entry
      // in tools_.
      if (std::optional<MCPBinding> b = MCPBindingOf(*tools_.find(name)->second)) out.push_back(std::move(*b));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const MCPBinding& a, const MCPBinding& b) { return a.callable_name < b.callable_name; });
  return out;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<std::string> Registry::AllNames() const {
  return Names();
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const std::string& name : order_) {
    if (visibleLocked(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<provider::ToolSchema> out;
  for (const std::string& name : names) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    provider::ToolSchema s;
    s.name = it->second->Name();
    s.description = it->second->Description();
    s.parameters = json::RawMessage(canon_.find(name)->second);
    out.push_back(std::move(s));
  }
  return out;
}

// Copies pointers and schemas first and queries the tools after the lock is released, so
// ProviderVisible(ctx) can use the registry. A tool without ContextualTool is included.
std::vector<provider::ToolSchema> Registry::SchemasForContext(const Context& ctx) const {
  std::vector<std::tuple<std::string, ToolPtr, std::string>> copied;
  {
    std::shared_lock lock(mu_);
    for (const std::string& name : order_)
      copied.emplace_back(name, tools_.find(name)->second, canon_.find(name)->second);
  }
  std::sort(copied.begin(), copied.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<provider::ToolSchema> out;
  for (auto& [name, tool, canon] : copied) {
    if (const auto* c = Ability<ContextualTool>(tool); c != nullptr && !c->ProviderVisible(ctx)) continue;
    provider::ToolSchema s;
    s.name = tool->Name();
    s.description = tool->Description();
    s.parameters = json::RawMessage(std::move(canon));
    out.push_back(std::move(s));
  }
  return out;
}

// Copies under the lock and queries the tools after it, like SchemasForContext. Sorting by name
// makes the result independent of the order of registration.
std::vector<ContractEntry> Registry::entries(bool only_visible) const {
  std::vector<std::pair<ToolPtr, std::string>> copied;
  {
    std::shared_lock lock(mu_);
    for (const std::string& name : order_) {
      if (only_visible && !visibleLocked(name)) continue;
      copied.emplace_back(tools_.find(name)->second, canon_.find(name)->second);
    }
  }
  std::vector<ContractEntry> out;
  for (auto& [tool, canon] : copied) {
    ContractEntry e;
    e.name = tool->Name();
    e.description = std::string(TrimSpace(tool->Description()));
    e.read_only = tool->ReadOnly();
    e.schema = canon.empty() ? provider::CanonicalizeSchema(tool->Schema()) : std::move(canon);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const ContractEntry& a, const ContractEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<ContractEntry> Registry::ContractEntries() const {
  return entries(true);
}

std::vector<ContractEntry> Registry::AllContractEntries() const {
  return entries(false);
}

std::vector<ContractEntry> Registry::CapabilityContractEntries() const {
  return entries(false);
}

// ---------------------------------------------------------------------------
// MCP naming.

MCPNameParts SplitMCPName(std::string_view name) {
  // Splits at the first "__" after the prefix: "mcp__files__read__all" gives "files" and
  // "read__all". An empty half fails with the default result, as in "mcp__files__", where the
  // separator ends the text.
  if (!HasPrefix(name, "mcp__")) return {};
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return {};
  return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2)), true};
}

// A binding needs a server and a raw name that are not blank after trimming. capability_id is
// built from the raw name, so a different visible name does not change it.
std::optional<MCPBinding> MCPBindingOf(const Tool& tool) {
  const auto* meta = Ability<MCPMetadata>(&tool);
  if (meta == nullptr) return std::nullopt;
  MCPBinding b;
  b.server = std::string(TrimSpace(meta->MCPServerName()));
  b.raw_name = std::string(TrimSpace(meta->MCPRawToolName()));
  if (b.server.empty() || b.raw_name.empty()) return std::nullopt;
  b.visible_name = b.raw_name;
  if (const auto* visible = Ability<MCPVisibleMetadata>(&tool)) {
    std::string v(TrimSpace(visible->MCPVisibleToolName()));
    if (!v.empty()) b.visible_name = std::move(v);
  }
  if (const auto* pkg = Ability<MCPPackageMetadata>(&tool)) b.package = std::string(TrimSpace(pkg->MCPPackageName()));
  b.callable_name = tool.Name();
  b.capability_id = "mcp-tool:" + b.server + "/" + b.raw_name;
  return b;
}

// Server "my.srv" and raw name "a b" give, among others, "my.srv/a b" and "mcp__my_srv__a_b".
// Entries repeat when the visible and raw names are equal. A form added here needs its match in
// aliasMatches, or ResolveCall will not find it.
std::vector<std::string> MCPBindingAliases(const MCPBinding& b) {
  std::vector<std::string> out = {
      b.raw_name,
      b.visible_name,
      b.server + "/" + b.raw_name,
      b.server + "/" + b.visible_name,
      b.capability_id,
      "mcp-tool:" + b.server + "/" + b.visible_name,
      "mcp__" + portable(b.server) + "__" + portable(b.raw_name),
      "mcp__" + portable(b.server) + "__" + portable(b.visible_name),
  };
  if (!b.package.empty()) {
    const std::string prefix = "mcp__plugin_" + portable(b.package) + "_" + portable(b.server) + "__";
    out.push_back(prefix + portable(b.raw_name));
    out.push_back(prefix + portable(b.visible_name));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Built-in list.

namespace {

// Created on first use and never destroyed, so tools can register from static initializers in any
// order and the list stays usable during shutdown. No lock guards it: registration must be over
// before other threads read it.
std::map<std::string, ToolPtr, std::less<>>& builtins() {
  static auto* list = new std::map<std::string, ToolPtr, std::less<>>();
  return *list;
}

}  // namespace

// tool must not be null. A second tool of the same name aborts the process instead of replacing
// the first, and the flush gets the message out before that.
void RegisterBuiltin(ToolPtr tool) {
  std::string name = tool->Name();
  if (builtins().count(name)) {
    std::fprintf(stderr, "tool: duplicate built-in %s\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
  builtins().emplace(std::move(name), std::move(tool));
}

std::vector<ToolPtr> Builtins() {
  std::vector<ToolPtr> out;
  for (const auto& [name, tool] : builtins()) out.push_back(tool);
  return out;
}

ToolPtr LookupBuiltin(std::string_view name) {
  auto it = builtins().find(name);
  return it == builtins().end() ? nullptr : it->second;
}

std::vector<ContractEntry> BuiltinContractEntries() {
  std::vector<ContractEntry> out;
  for (const auto& [name, tool] : builtins()) {
    out.push_back(ContractEntry{tool->Name(), std::string(TrimSpace(tool->Description())), tool->ReadOnly(),
                                provider::CanonicalizeSchema(tool->Schema())});
  }
  return out;
}

// No list adds all built-ins in name order; a list adds in its own order and skips unknown names.
// Either shell name, in any letter case, leads to the "bash" entry; other names must match
// exactly.
void AddBuiltins(Registry& registry, const std::optional<std::vector<std::string>>& names) {
  if (!names) {
    for (const ToolPtr& t : Builtins()) registry.Add(t);
    return;
  }
  for (const std::string& name : *names) {
    if (ToolPtr t = LookupBuiltin(IsShellToolName(name) ? std::string_view("bash") : std::string_view(name))) {
      registry.Add(std::move(t));
    }
  }
}

std::vector<std::string> KnownToolNames() {
  std::vector<std::string> out = {"pwsh",
                                  "ask",
                                  "spawn_agents",
                                  "docs",
                                  "explore",
                                  "forget",
                                  "history",
                                  "install_skill",
                                  "install_source",
                                  "list_sessions",
                                  "lsp_definition",
                                  "lsp_diagnostics",
                                  "lsp_hover",
                                  "lsp_references",
                                  "memory",
                                  "read_only_skill",
                                  "read_session",
                                  "read_skill",
                                  "read_subagent_result",
                                  "remember",
                                  "research",
                                  "review",
                                  "run_skill",
                                  "security_review",
                                  "session_tool_result",
                                  "set_session_title",
                                  "slash_command",
                                  "submit_plan",
                                  "use_capability",
                                  "web_search"};
  // The result depends on which built-ins are registered by now, and it is neither sorted nor
  // cleared of duplicates.
  for (const auto& [name, tool] : builtins()) out.push_back(name);
  return out;
}

// ---------------------------------------------------------------------------
// Other shared operations.

bool IsShellToolName(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  return n == "bash" || n == "pwsh";
}

// A failed preview gives none just like a read-only tool or a binary change, so the caller does
// not see the error. ok() has to be tested before c->binary is read.
std::optional<diff::Change> PreviewChange(const Context& ctx, const ToolPtr& tool, std::string_view arguments) {
  if (!tool || tool->ReadOnly()) return std::nullopt;
  const auto* p = Ability<Previewer>(tool);
  if (p == nullptr) return std::nullopt;
  Result<diff::Change> c = p->PreviewDiff(ctx, arguments);
  if (!c.ok() || c->binary) return std::nullopt;
  return std::move(c).value();
}

namespace {

struct PresentedFilesCollector {
  std::mutex mu;
  std::vector<PresentedFile> files;  // guarded by mu
};
const ContextKey<std::shared_ptr<PresentedFilesCollector>> kPresentedFilesKey{"tool.presented_files"};

}  // namespace

// The context and the returned function share one collector, so the function still works after the
// context is gone. It returns a copy made under the lock, which is empty until files are recorded.
std::pair<Context, std::function<std::vector<PresentedFile>()>> WithPresentedFilesCollector(const Context& ctx) {
  auto collector = std::make_shared<PresentedFilesCollector>();
  Context child = WithValue(ctx, kPresentedFilesKey, collector);
  return {child, [collector] {
            std::lock_guard lock(collector->mu);
            return collector->files;
          }};
}

// Replaces the list and does not append: after recording {a} and then {b}, the collector holds
// {b}. Without a collector in ctx the files are dropped.
void RecordPresentedFiles(const Context& ctx, std::vector<PresentedFile> files) {
  const auto* collector = ctx.Value(kPresentedFilesKey);
  if (collector == nullptr || !*collector) return;
  std::lock_guard lock((*collector)->mu);
  (*collector)->files = std::move(files);
}

TW_JSON_DEFINE(PresentedFile);

}  // namespace tw::tool
