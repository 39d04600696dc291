#pragma once

// Contributions: the one uniform record in which everything a runtime
// generation receives from outside its core reaches composition (tools,
// skills, slash commands, hooks, MCP servers, model providers, interceptors,
// replacement strategies, UI actions, themes, prompts). A contribution has a
// kind, an identifier, a source with a scope whose tier decides precedence,
// and an opaque payload. This file also holds the contributor interface, the
// adapters that turn the records of other packages into contributions, and
// the catalog that files the survivors of a composition in a fixed order and
// reports the conflicts among them.
//
// Threads: contributions and payloads are values (a payload is shared and
// never changed). A catalog has no lock: it belongs to the one builder that
// fills it until it is frozen, and is read-only and shareable afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tool/tool.h"
namespace tw::skill {
struct Skill;
}  // namespace tw::skill
namespace tw::hook {
struct ResolvedHook;
}  // namespace tw::hook
namespace tw::plugin {
struct Spec;
}  // namespace tw::plugin
namespace tw::command {
struct Command;
}  // namespace tw::command
namespace tw::provider {
struct Descriptor;
}  // namespace tw::provider

namespace tw::extension::contrib {

// ---------------------------------------------------------------------------
// Kinds.

using ContributionKind = std::string;
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindHook = "hook";
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindMCPServer = "mcp_server";
inline constexpr std::string_view kKindProvider = "provider";
inline constexpr std::string_view kKindStrategy = "strategy";
inline constexpr std::string_view kKindInterceptor = "interceptor";
inline constexpr std::string_view kKindUIAction = "ui_action";
inline constexpr std::string_view kKindTheme = "theme";
inline constexpr std::string_view kKindPrompt = "prompt";

// One of the eleven kinds above, byte for byte.
bool KnownKind(std::string_view kind);
// "hook" and "interceptor": every contribution is kept, none conflicts.
bool AdditiveKind(std::string_view kind);

// ---------------------------------------------------------------------------
// Scopes and their tiers.

inline constexpr std::string_view kScopeBuiltin = "builtin";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopePlugin = "plugin";
inline constexpr std::string_view kScopeCodexCompat = "codex_compat";
inline constexpr std::string_view kScopeClaudeCompat = "claude_compat";
inline constexpr std::string_view kScopeProject = "project";

// "builtin" 10, "global" 20, "plugin" 30, "codex_compat" 40,
// "claude_compat" 50, "project" 60; any other scope 0. Higher wins.
int TierRank(std::string_view scope);
// One of the six scopes; the empty scope is not.
bool KnownScope(std::string_view scope);

// Where a contribution comes from.
struct ContributionSource {
  std::string plugin_id;  // the contributing plug-in package; empty outside packages
  std::string version;    // that package's version, where known
  std::string origin;     // finer label: "provider_catalog", "command_root", "user_config", ...
  std::string scope;      // one of the six scopes
  int64_t priority = 0;   // travels into slot owners; no ordering here reads it
  std::string path;       // the file the item was read from, where there is one

  // "<scope>|<plugin_id>|<origin>": sources with equal keys count as one in
  // conflict detection.
  std::string Key() const;
  // "plugin <plugin_id>"; else "<scope> (<origin>)"; else "<scope>".
  std::string Label() const;
  bool operator==(const ContributionSource&) const = default;
};

// ---------------------------------------------------------------------------
// Payloads.

// Replacement slot text ("system_prompt", "tool:<name>", "provider:<ref>");
// checked by ParseSlot (slots.h).
using Slot = std::string;

// A payload that claims replacement slots (a sidecar's strategy
// declaration).
class SlotClaimer {
 public:
  virtual ~SlotClaimer() = default;
  // A copy of the slots claimed, in order.
  virtual std::vector<Slot> ReplacementSlots() const = 0;
};

// The record of a contribution, of any type, shared between the copies of
// the contribution. Composition looks into it only for a tool's schema
// (and whether an MCP server serves the tool) and for claimed slots.
class Payload {
 public:
  Payload() = default;
  // A payload holding a copy of value.
  template <class T>
  static Payload Of(T value) {
    return Shared<T>(std::make_shared<const T>(std::move(value)));
  }
  // A payload sharing value (a tool::ToolPtr, for instance). Null gives an
  // empty payload.
  template <class T>
  static Payload Shared(std::shared_ptr<const T> value) {
    Payload p;
    if (!value) return p;
    p.type_ = &typeid(T);
    if constexpr (std::is_polymorphic_v<T>) {
      p.tool_ = dynamic_cast<const tool::Tool*>(value.get());
      p.mcp_ = dynamic_cast<const tool::MCPMetadata*>(value.get());
      p.claimer_ = dynamic_cast<const SlotClaimer*>(value.get());
    }
    p.value_ = std::move(value);
    return p;
  }

  bool Empty() const { return value_ == nullptr; }
  // The record when it was stored as exactly T, else null.
  template <class T>
  const T* Get() const {
    return value_ && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  // The stored type's name (typeid), "" when empty.
  std::string TypeName() const;
  // The interfaces the record implements; null when it does not.
  const tool::Tool* AsTool() const { return tool_; }
  const tool::MCPMetadata* AsMCPMetadata() const { return mcp_; }
  const SlotClaimer* AsSlotClaimer() const { return claimer_; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
  const tool::Tool* tool_ = nullptr;
  const tool::MCPMetadata* mcp_ = nullptr;
  const SlotClaimer* claimer_ = nullptr;
};

// ---------------------------------------------------------------------------
// Contributions.

struct Contribution {
  ContributionKind kind;
  // Identity within the kind; for an interceptor the point name, for a
  // provider "<name>/<model>". The builder trims it.
  std::string id;
  ContributionSource source;
  // Within a tier a higher value sorts first in the catalog; for an
  // interceptor also the run order of its chain, lower first, in
  // [-1000, 1000].
  int64_t priority = 0;
  Payload payload;
  // Position in the contributor's list from 0; the builder sets it.
  int64_t order = 0;
};

// The catalog's order, stable: kind (bytes), tier (higher first), priority
// (higher first), plug-in id, id, order (smaller first), origin, path.
void SortContributions(std::vector<Contribution>& list);

// A contributor hands composition its contributions.
class Contributor {
 public:
  virtual ~Contributor() = default;
  virtual Result<std::vector<Contribution>> Contribute(const Context& ctx) = 0;
  // Named in error texts and the default origin of its contributions.
  virtual std::string Name() const = 0;
};

// A contributor from a name and a function (which must be set).
class ContributorFunc : public Contributor {
 public:
  using Fn = std::function<Result<std::vector<Contribution>>(const Context&)>;
  ContributorFunc(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Result<std::vector<Contribution>> Contribute(const Context& ctx) override { return fn_(ctx); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  Fn fn_;
};

// ---------------------------------------------------------------------------
// Adapters: one contribution each, priority and order 0, no version, the
// record itself as payload.

// "skill", the slash name; scope by the skill's plug-in and scope.
Contribution SkillContribution(const skill::Skill& s);
// "hook", "<event>#<n>"; scope "plugin", "project" or "global"; origin and
// path the hook's declaring file.
Contribution HookContribution(const hook::ResolvedHook& h, int n);
// "mcp_server", the server name; scope by package and configuration source.
Contribution MCPServerContribution(const plugin::Spec& spec);
// "command", the command name; "project"/"command_root", or "plugin" for
// both when a package declares it.
Contribution CommandContribution(const command::Command& c);
// "provider", the descriptor's reference; "builtin"/"provider_catalog".
Contribution ProviderContribution(const provider::Descriptor& d);

// ---------------------------------------------------------------------------
// Catalog.

// Two or more distinct sources at the top tier give one kind and id:
// "extension: conflicting <kind> "<id>" claimed by [<label> <label>]".
struct ConflictError {
  ContributionKind kind;
  std::string id;
  std::vector<ContributionSource> sources;  // sorted by key, at least two

  std::string Text() const;
  Error ToError() const;
};

// The distinct top-tier sources of one group of contributions (one kind and
// id), sorted by key; a conflict when two or more.
std::vector<ContributionSource> ConflictingSources(const std::vector<const Contribution*>& group);

class Catalog {
 public:
  // Appends copies in the order given. A frozen catalog aborts the process
  // ("extension: Add on frozen catalog"): a programming fault.
  void Add(const Contribution& c);
  void Add(const std::vector<Contribution>& list);
  bool Frozen() const { return frozen_; }
  // Stored contributions, duplicates included.
  size_t Len() const { return contribs_.size(); }
  // New lists, sorted by SortContributions.
  std::vector<Contribution> All() const;
  std::vector<Contribution> ByKind(std::string_view kind) const;
  std::vector<Contribution> Get(std::string_view kind, std::string_view id) const;
  // One error per kind and id (additive kinds left out) whose top tier
  // holds two or more sources, sorted by kind, then id.
  std::vector<ConflictError> Conflicts() const;
  // Makes the catalog read-only for good; the builder's last step.
  void Freeze() { frozen_ = true; }

 private:
  std::vector<Contribution> contribs_;
  bool frozen_ = false;
};

}  // namespace tw::extension::contrib
