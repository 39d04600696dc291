#pragma once

// The runtime plan: what a rebuilt generation changes, from the dependency
// graphs of the generation being replaced and the new one. Components are
// added, removed, reloaded (their declaration or the providers that satisfy
// them changed) or unchanged; the plan carries the new activation order,
// the drain order of what goes away or changes, whether a model provider is
// affected, and one classification of the whole change.
//
// Threads: computing a plan reads two immutable graphs; a finished plan is
// read-only for its readers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "extension/graph.h"

namespace tw::extension {

enum class SubgraphKind : uint8_t {
  kNone = 0,          // no plan, or nothing added, removed or reloaded
  kInterceptors = 1,  // only interceptors, strategies or replacement slots
  kProviders = 2,     // only model-provider capabilities
  kUI = 3,            // only UI capabilities
  kMCP = 4,           // only MCP capabilities, with their schemas unchanged
  kMixed = 5,         // two or more of these four and nothing else
  kFull = 6,          // an MCP schema changed, anything else, or nothing recognisable
};

struct RuntimePlan {
  uint64_t from_generation = 0;
  uint64_t to_generation = 0;
  std::vector<ComponentID> added;      // byte order
  std::vector<ComponentID> removed;    // byte order
  std::vector<ComponentID> reloaded;   // byte order
  std::vector<ComponentID> unchanged;  // byte order
  // Every component of the new graph in activation order.
  std::vector<ComponentID> activate_order;
  // The removed and reloaded components in the previous graph's drain order.
  std::vector<ComponentID> drain_order;
  bool prefix_changed = false;  // set by the caller
  // A changed component provides a capability of kind "provider".
  bool provider_changed = false;
  SubgraphKind kind = SubgraphKind::kNone;
  std::shared_ptr<const DependencyGraph> graph;  // the new graph
  bool restart_unchanged_sidecars = false;       // set by the caller

  // No component added, removed or reloaded.
  bool IsNoOp() const;
  // Changes of a kind other than interceptors or UI.
  bool MayChangePrefix() const;
  bool AffectsSidecars() const;
  bool AffectsInterceptors() const;
  bool AffectsUI() const;
  bool AffectsProviders() const;
};

// The plan from prev to next (either may be null); never fails.
RuntimePlan DiffRuntimePlan(const std::shared_ptr<const DependencyGraph>& prev,
                            const std::shared_ptr<const DependencyGraph>& next, uint64_t from_generation,
                            uint64_t to_generation);

// The JSON form of a plan for status reports.
struct RuntimePlanView {
  uint64_t from_generation = 0;        // "fromGeneration"
  uint64_t to_generation = 0;          // "toGeneration"
  std::vector<ComponentID> added;      // "added", left out when empty
  std::vector<ComponentID> removed;    // "removed", left out when empty
  std::vector<ComponentID> reloaded;   // "reloaded", left out when empty
  std::vector<ComponentID> unchanged;  // "unchanged", left out when empty
  bool prefix_changed = false;         // "prefixChanged"
  bool provider_changed = false;       // "providerChanged"
};
TW_JSON_RECORD(RuntimePlanView, TW_JSON_FIELD(from_generation, "fromGeneration"),
               TW_JSON_FIELD(to_generation, "toGeneration"), TW_JSON_FIELD(added, "added", json::OmitEmpty),
               TW_JSON_FIELD(removed, "removed", json::OmitEmpty), TW_JSON_FIELD(reloaded, "reloaded", json::OmitEmpty),
               TW_JSON_FIELD(unchanged, "unchanged", json::OmitEmpty), TW_JSON_FIELD(prefix_changed, "prefixChanged"),
               TW_JSON_FIELD(provider_changed, "providerChanged"));

// The view of a plan; none for none.
std::optional<RuntimePlanView> PlanView(const RuntimePlan* plan);

}  // namespace tw::extension
