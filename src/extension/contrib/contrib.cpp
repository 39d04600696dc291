/*
 * Gives contributions from different origins a common shape and order, and stores them in a
 * catalog that can be frozen. TierRank is the base: sorting, the scope check and the search for
 * conflicts all read it. The adapters wrap skills, hooks, MCP servers, commands and providers,
 * each with the original object as payload. The catalog keeps entries as they arrive and sorts a
 * copy when it is read.
 */
#include "extension/contrib/contrib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "command/command.h"
#include "hook/settings.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "skill/skill.h"

namespace tw::extension::contrib {

bool KnownKind(std::string_view kind) {
  return kind == kKindTool || kind == kKindHook || kind == kKindSkill || kind == kKindCommand ||
         kind == kKindMCPServer || kind == kKindProvider || kind == kKindStrategy || kind == kKindInterceptor ||
         kind == kKindUIAction || kind == kKindTheme || kind == kKindPrompt;
}

// Several contributions of these kinds may share an id without competing, so Catalog::Conflicts
// passes over them.
bool AdditiveKind(std::string_view kind) {
  return kind == kKindHook || kind == kKindInterceptor;
}

// The higher rank wins. 0 marks a scope not listed here and is what KnownScope tests for, so a new
// scope needs a nonzero rank.
int TierRank(std::string_view scope) {
  if (scope == kScopeBuiltin) return 10;
  if (scope == kScopeGlobal) return 20;
  if (scope == kScopePlugin) return 30;
  if (scope == kScopeCodexCompat) return 40;
  if (scope == kScopeClaudeCompat) return 50;
  if (scope == kScopeProject) return 60;
  return 0;
}

bool KnownScope(std::string_view scope) {
  return TierRank(scope) != 0;
}

// Sources count as the same when their keys match. Separators stay around empty parts, as in
// "builtin||registry", and the path is left out, so it does not tell sources apart.
std::string ContributionSource::Key() const {
  std::string k;
  k.reserve(scope.size() + plugin_id.size() + origin.size() + 2);
  k.append(scope).append("|").append(plugin_id).append("|").append(origin);
  return k;
}

// The plug-in id hides the origin, so two origins within one plug-in have different keys but one
// label, and a conflict text can list that label twice.
std::string ContributionSource::Label() const {
  if (!plugin_id.empty()) return "plugin " + plugin_id;
  if (!origin.empty()) return scope + " (" + origin + ")";
  return scope;
}

std::string Payload::TypeName() const {
  return type_ ? type_->name() : "";
}

namespace {

// a before b in the catalog's order.
bool contributionLess(const Contribution& a, const Contribution& b) {
  // Kind ascends, but tier and priority descend: within a kind, a project entry (60) precedes a
  // plug-in's (30). The later fields break ties, so arrival matters only when all of them are
  // equal.
  if (a.kind != b.kind) return a.kind < b.kind;
  const int ta = TierRank(a.source.scope);
  const int tb = TierRank(b.source.scope);
  if (ta != tb) return ta > tb;
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.source.plugin_id != b.source.plugin_id) return a.source.plugin_id < b.source.plugin_id;
  if (a.id != b.id) return a.id < b.id;
  if (a.order != b.order) return a.order < b.order;
  if (a.source.origin != b.source.origin) return a.source.origin < b.source.origin;
  return a.source.path < b.source.path;
}

Contribution adapted(std::string_view kind, std::string id, std::string plugin_id, std::string_view scope,
                     std::string origin, std::string path) {
  Contribution c;
  c.kind = std::string(kind);
  c.id = std::move(id);
  c.source.plugin_id = std::move(plugin_id);
  c.source.scope = std::string(scope);
  c.source.origin = std::move(origin);
  c.source.path = std::move(path);
  return c;
}

}  // namespace

void SortContributions(std::vector<Contribution>& list) {
  std::stable_sort(list.begin(), list.end(), contributionLess);
}

Contribution SkillContribution(const skill::Skill& s) {
  std::string_view scope = kScopeGlobal;
  std::string origin = "global";
  // A plug-in name takes precedence over the skill's own scope.
  if (!s.Plugin.empty()) {
    scope = kScopePlugin;
    origin = "plugin";
  } else if (s.Scope == skill::kScopeBuiltin) {
    scope = kScopeBuiltin;
    origin = "builtin";
  } else if (s.Scope == skill::kScopeProject) {
    scope = kScopeProject;
    origin = "project";
  } else if (s.Scope == skill::kScopeCustom) {
    // The tier stays global, so a custom and a global skill with the same id are two sources at
    // one tier and conflict.
    origin = "custom";
  }
  Contribution c = adapted(kKindSkill, s.SlashName(), s.Plugin, scope, std::move(origin), s.Path);
  c.payload = Payload::Of(s);
  return c;
}

Contribution HookContribution(const hook::ResolvedHook& h, int n) {
  std::string_view scope = kScopeGlobal;
  if (h.scope == hook::kScopePlugin) {
    scope = kScopePlugin;
  } else if (h.scope == hook::kScopeProject) {
    scope = kScopeProject;
  }
  // The number tells hooks of one event apart, as in "event#2". The plug-in id stays empty even at
  // plug-in scope, so the label falls back to scope and source.
  Contribution c = adapted(kKindHook, h.event + "#" + std::to_string(n), "", scope, h.source, h.source);
  c.payload = Payload::Of(h);
  return c;
}

Contribution MCPServerContribution(const plugin::Spec& spec) {
  const std::string s(TrimSpace(spec.ConfigSource));
  std::string_view scope;
  std::string origin;
  // Checked first, so a packaged server stays at the plug-in tier even if its config source starts
  // with "project". A bare "plugin_package" source gives that tier with an empty plug-in id.
  if (!spec.Package.empty() || s == "plugin_package") {
    scope = kScopePlugin;
    origin = s.empty() ? "plugin_package" : s;
  } else if (HasPrefix(s, "project") || s == "workspace_config") {
    scope = kScopeProject;
    origin = s;
  } else {
    scope = kScopeGlobal;
    origin = s.empty() ? "user_config" : s;
  }
  Contribution c = adapted(kKindMCPServer, spec.Name, spec.Package, scope, std::move(origin), "");
  c.payload = Payload::Of(spec);
  return c;
}

// A command without a plug-in counts as project (60) and so outranks a packaged one (30) of the
// same name.
Contribution CommandContribution(const command::Command& cmd) {
  const bool packaged = !cmd.Plugin.empty();
  Contribution c = adapted(kKindCommand, cmd.Name, cmd.Plugin, packaged ? kScopePlugin : kScopeProject,
                           packaged ? "plugin" : "command_root", cmd.Source);
  c.payload = Payload::Of(cmd);
  return c;
}

Contribution ProviderContribution(const provider::Descriptor& d) {
  Contribution c = adapted(kKindProvider, d.ref, "", kScopeBuiltin, "provider_catalog", "");
  c.payload = Payload::Of(d);
  return c;
}

// ---------------------------------------------------------------------------

std::string ConflictError::Text() const {
  std::vector<std::string> labels;
  labels.reserve(sources.size());
  for (const ContributionSource& s : sources) labels.push_back(s.Label());
  return "extension: conflicting " + kind + " " + Quote(id) + " claimed by [" + Join(labels, " ") + "]";
}

Error ConflictError::ToError() const {
  return Error::Typed(*this, Text());
}

// Fewer than two results means no conflict. Starting at -1 lets unknown scopes, ranked 0, still
// form a top tier; an empty group gives an empty list.
std::vector<ContributionSource> ConflictingSources(const std::vector<const Contribution*>& group) {
  int top = -1;
  for (const Contribution* c : group) top = std::max(top, TierRank(c->source.scope));
  std::vector<ContributionSource> kept;
  std::set<std::string> seen;
  for (const Contribution* c : group) {
    if (TierRank(c->source.scope) != top) continue;
    if (seen.insert(c->source.Key()).second) kept.push_back(c->source);
  }
  // Keeps the conflict text the same whichever source arrived first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ContributionSource& a, const ContributionSource& b) { return a.Key() < b.Key(); });
  return kept;
}

void Catalog::Add(const Contribution& c) {
  if (frozen_) {
    std::fputs("extension: Add on frozen catalog\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  contribs_.push_back(c);
}

void Catalog::Add(const std::vector<Contribution>& list) {
  // Hands one entry to the single Add for its abort; an empty list on a frozen catalog does
  // nothing.
  if (frozen_ && !list.empty()) Add(list.front());
  contribs_.insert(contribs_.end(), list.begin(), list.end());
}

std::vector<Contribution> Catalog::All() const {
  std::vector<Contribution> out = contribs_;
  SortContributions(out);
  return out;
}

std::vector<Contribution> Catalog::ByKind(std::string_view kind) const {
  std::vector<Contribution> out;
  for (const Contribution& c : contribs_) {
    if (c.kind == kind) out.push_back(c);
  }
  SortContributions(out);
  return out;
}

// Sorting puts the highest tier first, so the front entry is the one that outranks the rest by
// scope.
std::vector<Contribution> Catalog::Get(std::string_view kind, std::string_view id) const {
  std::vector<Contribution> out;
  for (const Contribution& c : contribs_) {
    if (c.kind == kind && c.id == id) out.push_back(c);
  }
  SortContributions(out);
  return out;
}

std::vector<ConflictError> Catalog::Conflicts() const {
  std::map<std::pair<std::string, std::string>, std::vector<const Contribution*>> groups;
  for (const Contribution& c : contribs_) {
    if (AdditiveKind(c.kind)) continue;
    // The pointers refer into contribs_ and stay valid because nothing is added during this call.
    groups[{c.kind, c.id}].push_back(&c);
  }
  // The map's order is kind, then id, in bytes.
  std::vector<ConflictError> out;
  for (const auto& [key, group] : groups) {
    std::vector<ContributionSource> sources = ConflictingSources(group);
    if (sources.size() >= 2) out.push_back(ConflictError{key.first, key.second, std::move(sources)});
  }
  return out;
}

}  // namespace tw::extension::contrib
