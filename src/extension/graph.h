#pragma once

// The component dependency graph of a runtime generation: the host and one
// component per plug-in package runtime, each declaring the capabilities it
// provides and requires. Building the graph resolves every requirement to
// exactly one providing component and refuses invalid, duplicate,
// ambiguous, unsatisfied and circular declarations with a coded
// GraphError; an unsatisfied optional requirement is only a diagnostic. The
// graph yields a deterministic activation order (providers first) and its
// reverse, the drain order, and names the epoch (provider, version, schema
// hash) that satisfied each requirement.
//
// Threads: a built graph is immutable and may be read from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "extension/contrib/contrib.h"
#include "extensioncontract/extensioncontract.h"

namespace tw::extension {

using ComponentID = std::string;

struct ComponentDescriptor {
  ComponentID id;                      // non-empty, unique within a graph
  contrib::ContributionSource source;  // its scope gives the ordering tier
  std::vector<extensioncontract::Requirement> requirements;
  std::vector<extensioncontract::Capability> provides;
  std::vector<std::string> intercepts;  // interception point names
  std::vector<contrib::Slot> replaces;
  int64_t priority = 0;   // higher first among components ready together
  bool optional = false;  // stored and compared by plans, not acted on
};

// Which provider satisfied one requirement.
struct ComponentEpoch {
  extensioncontract::CapabilityKey key;
  ComponentID provider_component_id;
  std::string provider_version;
  std::string provider_schema_hash;
  // "<key>|<provider>|<version>|<schema hash>"; equal texts, equal epochs.
  std::string String() const;
};

// Reasons of a GraphError.
inline constexpr std::string_view kGraphInvalidComponent = "invalid_component";
inline constexpr std::string_view kGraphDuplicateComponent = "duplicate_component";
inline constexpr std::string_view kGraphInvalidCapability = "invalid_capability";
inline constexpr std::string_view kGraphInvalidRequirement = "invalid_requirement";
inline constexpr std::string_view kGraphDuplicateProvider = "duplicate_provider";
inline constexpr std::string_view kGraphDependencyUnsatisfied = "dependency_unsatisfied";
inline constexpr std::string_view kGraphDependencyCycle = "dependency_cycle";

// "extension: <reason>: a -> b -> a" with a cycle, else "extension:
// <reason>: <detail>", or "extension: <reason>" without detail.
struct GraphError {
  std::string reason;
  std::vector<ComponentID> cycle;  // first and last equal; only with dependency_cycle
  std::string detail;

  std::string Text() const;
  Error ToError() const;
};

class DependencyGraph {
 public:
  const std::map<ComponentID, ComponentDescriptor>& Components() const { return components_; }
  // The providers that satisfy each component's requirements, one entry per
  // satisfied requirement, sorted; no entry without one.
  const std::map<ComponentID, std::vector<ComponentID>>& Edges() const { return edges_; }
  // Capability key text to the components declaring it, one entry per
  // declaration, sorted.
  const std::map<std::string, std::vector<ComponentID>>& Providers() const { return providers_; }
  // Unsatisfied optional requirements, sorted.
  const std::vector<std::string>& Diagnostics() const { return diagnostics_; }

  // The epoch of the provider that satisfied the component's requirement.
  std::optional<ComponentEpoch> EpochFor(const ComponentID& id, const extensioncontract::Requirement& req) const;
  // Every component after the providers of its requirements; among those
  // ready together: lower dependency rank, higher tier, higher priority,
  // smaller id first.
  std::vector<ComponentID> ActivateOrder() const;
  // The activation order reversed.
  std::vector<ComponentID> DrainOrder() const;
  // The component's dependency rank (computed once per graph): a walk over
  // its edges with one visited set in which a provider met again counts 0.
  int DependencyRank(const ComponentID& id) const;

 private:
  friend Result<std::shared_ptr<const DependencyGraph>> BuildDependencyGraph(
      const std::vector<ComponentDescriptor>& descriptors);
  friend std::vector<ComponentID> TopoOrder(const DependencyGraph* graph, bool reverse);

  std::map<ComponentID, ComponentDescriptor> components_;
  std::map<ComponentID, std::vector<ComponentID>> edges_;
  std::map<std::string, std::vector<ComponentID>> providers_;
  std::vector<std::string> diagnostics_;
  std::map<ComponentID, int> ranks_;
};

// The graph of the descriptors, or the first failure as a GraphError
// (tw::As<GraphError>). Every validation comes before any resolution.
Result<std::shared_ptr<const DependencyGraph>> BuildDependencyGraph(
    const std::vector<ComponentDescriptor>& descriptors);

// The activation order (reverse: the drain order); empty for a null graph.
std::vector<ComponentID> TopoOrder(const DependencyGraph* graph, bool reverse);

}  // namespace tw::extension
