/*
 * Turns component descriptors into a dependency graph and derives orders from it.
 * BuildDependencyGraph first validates and indexes the descriptors, then resolves requirements
 * into edges from a component to its providers, rejects cycles and computes the ranks. TopoOrder
 * works on the finished graph, counting down each component's open edges and using the ranks to
 * choose among those that are ready. It can place every component only because the build has
 * already refused cycles.
 */
#include "extension/graph.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/strings.h"

namespace tw::extension {

using extensioncontract::Capability;
using extensioncontract::Requirement;

std::string ComponentEpoch::String() const {
  return key.String() + "|" + provider_component_id + "|" + provider_version + "|" + provider_schema_hash;
}

std::string GraphError::Text() const {
  if (!cycle.empty()) return "extension: " + reason + ": " + Join(cycle, " -> ");
  if (detail.empty()) return "extension: " + reason;
  return "extension: " + reason + ": " + detail;
}

Error GraphError::ToError() const {
  return Error::Typed(*this, Text());
}

namespace {

Error graphError(std::string_view reason, std::string detail, std::vector<ComponentID> cycle = {}) {
  return GraphError{std::string(reason), std::move(cycle), std::move(detail)}.ToError();
}

// The cycle of required edges found first, walking ids in byte order.
std::vector<ComponentID> detectRequiredCycle(const std::map<ComponentID, ComponentDescriptor>& components,
                                             const std::map<ComponentID, std::vector<ComponentID>>& edges) {
  // kUnvisited must stay first: state[p] creates a missing entry with the value 0, which has to
  // mean unvisited.
  enum State { kUnvisited, kOnPath, kFinished };
  std::map<ComponentID, State> state;
  std::vector<ComponentID> path;
  std::vector<ComponentID> found;
  // Depth-first walk along the provider edges. True means that found is filled, and it unwinds the
  // recursion at once. It is a std::function because the lambda calls itself.
  std::function<bool(const ComponentID&)> walk = [&](const ComponentID& id) {
    state[id] = kOnPath;
    path.push_back(id);
    if (auto it = edges.find(id); it != edges.end()) {
      for (const ComponentID& p : it->second) {
        State s = state[p];
        if (s == kUnvisited) {
          if (walk(p)) return true;
        } else if (s == kOnPath) {
          // p is on the current path, so the cycle is the part from p to the end, closed by p
          // again. With path x, a, b and an edge from b to a, the result is a, b, a; x only leads
          // to the cycle and is left out.
          auto start = std::find(path.begin(), path.end(), p);
          found.assign(start, path.end());
          found.push_back(p);
          return true;
        }
      }
    }
    path.pop_back();
    // A finished id cannot lead back to the current path, so meeting it again, as when two
    // components share a provider, is no cycle.
    state[id] = kFinished;
    return false;
  };
  for (const auto& [id, d] : components) {
    if (state[id] == kUnvisited && walk(id)) return found;
  }
  return {};
}

// One more than the highest rank among the providers, or 0 without any. As visited is shared by
// the whole walk, the result can be lower than the longest chain: if a needs b and c, c needs b,
// and b needs d, then b gives 1, c meets b again and gives 1, and a gets 2 although the chain a,
// c, b, d has three edges.
int rankOf(const ComponentID& id, const std::map<ComponentID, std::vector<ComponentID>>& edges,
           std::set<ComponentID>& visited) {
  if (!visited.insert(id).second) return 0;
  auto it = edges.find(id);
  if (it == edges.end() || it->second.empty()) return 0;
  int best = 0;
  for (const ComponentID& p : it->second) best = std::max(best, rankOf(p, edges, visited));
  return best + 1;
}

}  // namespace

Result<std::shared_ptr<const DependencyGraph>> BuildDependencyGraph(
    const std::vector<ComponentDescriptor>& descriptors) {
  auto g = std::make_shared<DependencyGraph>();
  for (const ComponentDescriptor& d : descriptors) {
    if (d.id.empty()) return graphError(kGraphInvalidComponent, "empty component id");
    // Must be tested before the emplace below, which would keep the first descriptor and silently
    // ignore the second.
    if (g->components_.contains(d.id)) return graphError(kGraphDuplicateComponent, d.id);
    for (const Capability& c : d.provides) {
      if (Error e = c.Validate()) return graphError(kGraphInvalidCapability, e.Message());
      // Adds one entry per declaration, so a component that declares the same key twice is listed
      // twice and can make a requirement ambiguous by itself.
      g->providers_[c.Key.String()].push_back(d.id);
    }
    for (const Requirement& r : d.requirements) {
      if (Error e = r.Validate()) return graphError(kGraphInvalidRequirement, e.Message());
    }
    g->components_.emplace(d.id, d);
  }
  // Sorting makes the provider lists in error texts independent of the order of the descriptors.
  for (auto& [key, ids] : g->providers_) std::sort(ids.begin(), ids.end());

  for (const ComponentDescriptor& d : descriptors) {
    std::vector<ComponentID> satisfied;
    for (const Requirement& r : d.requirements) {
      const std::string key = r.Key.String();
      std::vector<ComponentID> qualifying;
      if (auto it = g->providers_.find(key); it != g->providers_.end()) {
        for (const ComponentID& p : it->second) {
          // at() finds each id, because the first pass stored every component it listed as a
          // provider.
          const ComponentDescriptor& provider = g->components_.at(p);
          const bool ok = std::any_of(provider.provides.begin(), provider.provides.end(),
                                      [&](const Capability& c) { return r.SatisfiedBy(c); });
          if (ok) qualifying.push_back(p);
        }
      }
      // Tested before Optional is looked at, so two qualifying providers are an error for an
      // optional requirement too.
      if (qualifying.size() >= 2) {
        return graphError(kGraphDuplicateProvider, key + ": providers " + Join(qualifying, ", "));
      }
      if (qualifying.size() == 1) {
        // Repeats are kept: two requirements met by one provider give two edges, and TopoOrder
        // counts both on each side.
        satisfied.push_back(qualifying.front());
      } else if (r.Optional) {
        g->diagnostics_.push_back("optional dependency unsatisfied: " + d.id + " requires " + key);
      } else {
        return graphError(kGraphDependencyUnsatisfied, d.id + " requires " + key);
      }
    }
    if (!satisfied.empty()) {
      std::sort(satisfied.begin(), satisfied.end());
      g->edges_[d.id] = std::move(satisfied);
    }
  }
  if (std::vector<ComponentID> cycle = detectRequiredCycle(g->components_, g->edges_); !cycle.empty()) {
    return graphError(kGraphDependencyCycle, "", std::move(cycle));
  }
  std::sort(g->diagnostics_.begin(), g->diagnostics_.end());
  for (const auto& [id, d] : g->components_) {
    // Each component needs a fresh set; with a shared one, providers met in an earlier walk would
    // count 0.
    std::set<ComponentID> visited;
    g->ranks_[id] = rankOf(id, g->edges_, visited);
  }
  return std::shared_ptr<const DependencyGraph>(std::move(g));
}

// Tests req against the capabilities of the providers the component already has edges to, in
// sorted order, and returns the first match. An unknown id, a component without edges and a
// requirement nobody there meets all give nullopt.
std::optional<ComponentEpoch> DependencyGraph::EpochFor(const ComponentID& id, const Requirement& req) const {
  auto it = edges_.find(id);
  if (it == edges_.end()) return std::nullopt;
  for (const ComponentID& p : it->second) {
    auto provider = components_.find(p);
    if (provider == components_.end()) continue;
    for (const Capability& c : provider->second.provides) {
      if (req.SatisfiedBy(c)) return ComponentEpoch{c.Key, p, c.Version, c.SchemaHash};
    }
  }
  return std::nullopt;
}

int DependencyGraph::DependencyRank(const ComponentID& id) const {
  auto it = ranks_.find(id);
  return it == ranks_.end() ? 0 : it->second;
}

std::vector<ComponentID> DependencyGraph::ActivateOrder() const {
  return TopoOrder(this, false);
}

std::vector<ComponentID> DependencyGraph::DrainOrder() const {
  return TopoOrder(this, true);
}

std::vector<ComponentID> TopoOrder(const DependencyGraph* graph, bool reverse) {
  std::vector<ComponentID> order;
  if (!graph) return order;
  std::map<ComponentID, size_t> waiting;
  std::map<ComponentID, std::vector<ComponentID>> dependents;
  for (const auto& [id, d] : graph->components_) {
    auto it = graph->edges_.find(id);
    // Counts edges, not distinct providers. With edges db, db the count is 2, and dependents[db]
    // lists the component twice, so placing db brings it down to 0.
    waiting[id] = it == graph->edges_.end() ? 0 : it->second.size();
    if (it == graph->edges_.end()) continue;
    for (const ComponentID& p : it->second) dependents[p].push_back(id);
  }
  for (auto& [p, list] : dependents) std::sort(list.begin(), list.end());
  // Ids are unique, so the last comparison leaves no ties and the order is the same on every run.
  auto less = [graph](const ComponentID& a, const ComponentID& b) {
    const int ra = graph->DependencyRank(a);
    const int rb = graph->DependencyRank(b);
    if (ra != rb) return ra < rb;
    const ComponentDescriptor& da = graph->components_.at(a);
    const ComponentDescriptor& db = graph->components_.at(b);
    const int ta = contrib::TierRank(da.source.scope);
    const int tb = contrib::TierRank(db.source.scope);
    if (ta != tb) return ta > tb;
    if (da.priority != db.priority) return da.priority > db.priority;
    return a < b;
  };
  std::vector<ComponentID> ready;
  for (const auto& [id, n] : waiting) {
    if (n == 0) ready.push_back(id);
  }
  std::stable_sort(ready.begin(), ready.end(), less);
  size_t next = 0;
  while (next < ready.size()) {
    // Copied, not referenced: the push_back below may reallocate ready.
    const ComponentID id = ready[next++];
    order.push_back(id);
    auto it = dependents.find(id);
    if (it == dependents.end()) continue;
    bool added = false;
    for (const ComponentID& dep : it->second) {
      if (--waiting[dep] == 0) {
        ready.push_back(dep);
        added = true;
      }
    }
    // Entries before next are already placed and must not move. The rest is sorted again so that a
    // component just released can go ahead of those already waiting.
    if (added) std::stable_sort(ready.begin() + static_cast<std::ptrdiff_t>(next), ready.end(), less);
  }
  if (reverse) std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace tw::extension
