/*
 * Compares two dependency graphs and sorts their components into added, removed, reloaded and
 * unchanged. A component is reloaded when its own declaration differs or when something else now
 * satisfies its requirements. DiffRuntimePlan fills these lists first, because the drain order,
 * the overall kind and the provider flag are all derived from them. The query methods then answer
 * from the finished plan alone, without looking at the graphs again, and PlanView copies the part
 * that status reports show.
 */
#include "extension/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"

namespace tw::extension {

TW_JSON_DEFINE(RuntimePlanView);

using extensioncontract::Capability;
using extensioncontract::Requirement;

namespace {

bool hasChanges(const RuntimePlan& p) {
  return !p.added.empty() || !p.removed.empty() || !p.reloaded.empty();
}

// Compares declarations by position, so the same capabilities in another order count as a change.
// Of the source only the key and the version are compared here.
bool componentIdentityChanged(const ComponentDescriptor& a, const ComponentDescriptor& b) {
  if (a.priority != b.priority || a.optional != b.optional) return true;
  if (a.source.Key() != b.source.Key() || a.source.version != b.source.version) return true;
  if (a.intercepts != b.intercepts || a.replaces != b.replaces) return true;
  // The size check must come before the loops, which index b with the bounds of a.
  if (a.provides.size() != b.provides.size() || a.requirements.size() != b.requirements.size()) return true;
  for (size_t i = 0; i < a.provides.size(); ++i) {
    if (a.provides[i].CanonicalHash() != b.provides[i].CanonicalHash()) return true;
  }
  for (size_t i = 0; i < a.requirements.size(); ++i) {
    const Requirement& x = a.requirements[i];
    const Requirement& y = b.requirements[i];
    if (!(x.Key == y.Key) || x.Version != y.Version || x.VersionRange != y.VersionRange ||
        x.SchemaHash != y.SchemaHash || x.Optional != y.Optional) {
      return true;
    }
  }
  return false;
}

// Finds components whose own declaration is the same but whose requirements resolve differently,
// for example because a provider got a new version. The caller checks the declaration first, so
// the requirements of now also hold for the previous graph.
bool epochsChanged(const DependencyGraph* prev, const DependencyGraph* next, const ComponentDescriptor& now) {
  if (!prev || !next) return false;
  for (const Requirement& r : now.requirements) {
    std::optional<ComponentEpoch> a = prev->EpochFor(now.id, r);
    std::optional<ComponentEpoch> b = next->EpochFor(now.id, r);
    // A requirement resolved in only one of the graphs is a change; one resolved in neither is
    // not.
    if (a.has_value() != b.has_value()) return true;
    if (a && a->String() != b->String()) return true;
  }
  return false;
}

// Gives an empty descriptor for a missing graph or id, so callers can treat an added component as
// "nothing before" and a removed one as "nothing after". The empty one is static because a
// reference to it is returned.
const ComponentDescriptor& graphComponent(const DependencyGraph* g, const ComponentID& id) {
  static const ComponentDescriptor kEmpty;
  if (!g) return kEmpty;
  auto it = g->Components().find(id);
  return it == g->Components().end() ? kEmpty : it->second;
}

// Maps each MCP capability key to its schema hash. The version is left out on purpose of the
// comparison: a new version with the same hash gives the same shape.
std::map<std::string, std::string> mcpCapabilityShape(const ComponentDescriptor& d) {
  std::map<std::string, std::string> shape;
  for (const Capability& c : d.provides) {
    const std::string kind = ToLower(TrimSpace(c.Key.Kind));
    if (kind == "mcp" || kind == "mcpserver") shape[c.Key.String()] = std::string(TrimSpace(c.SchemaHash));
  }
  return shape;
}

bool mcpCapabilitySchemaChanged(const std::map<std::string, std::string>& prev,
                                const std::map<std::string, std::string>& next) {
  // With equal sizes, finding each previous key in next proves that next has no extra key.
  if (prev.size() != next.size()) return true;
  for (const auto& [key, hash] : prev) {
    auto it = next.find(key);
    if (it == next.end() || it->second != hash) return true;
  }
  return false;
}

// Collects flags over every changed component and reduces them to one kind. The plan's three
// change lists must be filled before the call.
SubgraphKind classifySubgraph(const RuntimePlan& plan, const DependencyGraph* prev, const DependencyGraph* next) {
  if (!hasChanges(plan)) return SubgraphKind::kNone;
  bool interceptors = false, providers = false, ui = false, mcp = false, other = false, schema_changed = false;
  auto visit = [&](const ComponentID& id) {
    const ComponentDescriptor& before = graphComponent(prev, id);
    const ComponentDescriptor& after = graphComponent(next, id);
    // An added or removed MCP component also lands here: an empty shape against one key differs in
    // size, which makes the whole plan kFull.
    if (!schema_changed)
      schema_changed = mcpCapabilitySchemaChanged(mcpCapabilityShape(before), mcpCapabilityShape(after));
    bool touched = false;
    // Looking at both sides makes a capability that was dropped count as much as one that was
    // gained.
    for (const ComponentDescriptor* d : {&before, &after}) {
      if (!d->intercepts.empty() || !d->replaces.empty()) {
        interceptors = true;
        touched = true;
      }
      for (const Capability& c : d->provides) {
        const std::string kind = ToLower(c.Key.Kind);
        if (kind == "ui" || kind == "uiaction") {
          ui = true;
        } else if (kind == "mcp" || kind == "mcpserver") {
          mcp = true;
        } else if (kind == "provider") {
          providers = true;
        } else if (kind == "strategies" || kind == "interceptors") {
          interceptors = true;
        } else {
          other = true;
        }
        touched = true;
      }
    }
    // A plug-in without capabilities, intercepts or replacements tells nothing about its effect,
    // so it counts as other. A bare component outside "plugin/" sets no flag.
    if (!touched && HasPrefix(id, "plugin/")) other = true;
  };
  for (const ComponentID& id : plan.added) visit(id);
  for (const ComponentID& id : plan.removed) visit(id);
  for (const ComponentID& id : plan.reloaded) visit(id);
  if (schema_changed) return SubgraphKind::kFull;
  const int set = interceptors + providers + ui + mcp + other;
  // With one flag the kind is that flag's own; no flag at all, or other alone, falls through to
  // kFull.
  if (set <= 1) {
    if (interceptors) return SubgraphKind::kInterceptors;
    if (providers) return SubgraphKind::kProviders;
    if (ui) return SubgraphKind::kUI;
    if (mcp) return SubgraphKind::kMCP;
    return SubgraphKind::kFull;
  }
  // UI with providers gives kMixed; UI with a tool gives kFull, since a tool sets other.
  return other ? SubgraphKind::kFull : SubgraphKind::kMixed;
}

// kind must be given in lower case, as only the capability's side is normalized.
bool providesKind(const ComponentDescriptor& d, std::string_view kind) {
  return std::any_of(d.provides.begin(), d.provides.end(),
                     [&](const Capability& c) { return ToLower(TrimSpace(c.Key.Kind)) == kind; });
}

}  // namespace

RuntimePlan DiffRuntimePlan(const std::shared_ptr<const DependencyGraph>& prev,
                            const std::shared_ptr<const DependencyGraph>& next, uint64_t from_generation,
                            uint64_t to_generation) {
  RuntimePlan plan;
  plan.from_generation = from_generation;
  plan.to_generation = to_generation;
  plan.graph = next;
  // Without a new graph the plan stays empty: the previous components are not listed as removed,
  // and the kind stays kNone.
  if (!next) return plan;
  for (const auto& [id, now] : next->Components()) {
    if (!prev || !prev->Components().contains(id)) {
      plan.added.push_back(id);
      continue;
    }
    const ComponentDescriptor& before = prev->Components().at(id);
    if (componentIdentityChanged(before, now) || epochsChanged(prev.get(), next.get(), now)) {
      plan.reloaded.push_back(id);
    } else {
      plan.unchanged.push_back(id);
    }
  }
  if (prev) {
    for (const auto& [id, d] : prev->Components()) {
      if (!next->Components().contains(id)) plan.removed.push_back(id);
    }
  }
  // The maps give byte order already.
  plan.activate_order = next->ActivateOrder();
  if (prev) {
    // Filtering the previous graph's order keeps dependents and providers in their drain sequence,
    // which the sorted lists have lost. Added components have nothing to drain.
    std::set<ComponentID> going(plan.removed.begin(), plan.removed.end());
    going.insert(plan.reloaded.begin(), plan.reloaded.end());
    for (const ComponentID& id : prev->DrainOrder()) {
      if (going.contains(id)) plan.drain_order.push_back(id);
    }
  }
  // Has to follow the loops above, because it reads the lists they fill.
  plan.kind = classifySubgraph(plan, prev.get(), next.get());
  for (const std::vector<ComponentID>* list : {&plan.added, &plan.removed, &plan.reloaded}) {
    for (const ComponentID& id : *list) {
      // Both graphs are asked, so a provider capability that was removed or newly gained sets the
      // flag as well.
      if (providesKind(graphComponent(prev.get(), id), "provider") ||
          providesKind(graphComponent(next.get(), id), "provider")) {
        plan.provider_changed = true;
      }
    }
  }
  return plan;
}

bool RuntimePlan::IsNoOp() const {
  return !hasChanges(*this);
}

bool RuntimePlan::MayChangePrefix() const {
  return hasChanges(*this) && kind != SubgraphKind::kInterceptors && kind != SubgraphKind::kUI;
}

// The flag counts even when the plan is a no-op.
bool RuntimePlan::AffectsSidecars() const {
  return restart_unchanged_sidecars || hasChanges(*this);
}

// Errs towards true: a kMixed plan of UI and providers alone also answers yes, because the kind
// does not say which parts were mixed.
bool RuntimePlan::AffectsInterceptors() const {
  return hasChanges(*this) &&
         (kind == SubgraphKind::kInterceptors || kind == SubgraphKind::kMixed || kind == SubgraphKind::kFull);
}

bool RuntimePlan::AffectsUI() const {
  return hasChanges(*this) &&
         (kind == SubgraphKind::kUI || kind == SubgraphKind::kMixed || kind == SubgraphKind::kFull);
}

bool RuntimePlan::AffectsProviders() const {
  return hasChanges(*this) && (provider_changed || kind == SubgraphKind::kProviders || kind == SubgraphKind::kMixed ||
                               kind == SubgraphKind::kFull);
}

std::optional<RuntimePlanView> PlanView(const RuntimePlan* plan) {
  if (!plan) return std::nullopt;
  // The values are matched by position with the fields of RuntimePlanView. Swapping two of the
  // same type, such as the last two flags, would still compile.
  return RuntimePlanView{plan->from_generation, plan->to_generation, plan->added,          plan->removed,
                         plan->reloaded,        plan->unchanged,     plan->prefix_changed, plan->provider_changed};
}

}  // namespace tw::extension
