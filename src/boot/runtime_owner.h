#pragma once

// The extension generation of a runtime: the owner that outlives single
// generations of one session (publish gate, receipts, file priors, message
// guard, host streams), the component graph of the installed extension
// runtimes with the plan and status it gives against the previous
// generation, and the publication of a finished build on the owner's gate.
//
// Threads: these run on the building task; publication goes through the
// gate's own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "boot/boot.h"
#include "extension/graph.h"
#include "extension/plan.h"
#include "extensioncontract/extensioncontract.h"

namespace tw::boot {

// What a build records of each successful write of the write tool: the path,
// whether the file existed and its prior content. Returns the receipt id.
using FileWriteRecorder = std::function<std::string(std::string_view path, bool existed, std::string_view prior)>;

struct boundRuntimeOwner {
  Context ctx;  // the build's context, carrying the owner
  std::shared_ptr<extension::RuntimeOwner> owner;
  FileWriteRecorder record_file_write;
};

// Takes the owner of the options' reload, or makes one and stores it there,
// and binds it to the context.
boundRuntimeOwner bindRuntimeOwner(const Context& ctx, Options& o);

// The requirements each component declared, by component.
using declaredRequirements = std::map<extension::ComponentID, std::vector<extensioncontract::Requirement>>;

// The component graph of the data home's runtime packages, in package
// order (the host component first when host capabilities are given). No
// package: an empty graph. A required capability that no component
// provides does not refuse the whole graph: the requirement enters it as
// optional, and declared (when given) keeps what each component asked for,
// so that its status can name what is missing.
Result<std::shared_ptr<const extension::DependencyGraph>> buildRuntimeGraph(
    std::string_view home, const std::vector<extensioncontract::Capability>& host = {},
    declaredRequirements* declared = nullptr);

// The plan that tells the sidecar start which sidecars to start anew and
// which to adopt; none without a carried manager and previous graph, or when
// the graph cannot be built.
std::shared_ptr<const extension::RuntimePlan> planForPreflight(std::string_view home, uint64_t generation,
                                                               const Options& o);

// Fills the result's plan, status and lifecycle registry: the diff from
// prev to next (from_generation to the snapshot's generation), every
// component of next "Preparing" then "Active" or "Inactive" with its
// diagnostics.
void attachPlanAndStatus(BuildResult& r, std::shared_ptr<const extension::DependencyGraph> prev,
                         std::shared_ptr<const extension::DependencyGraph> next, uint64_t from_generation,
                         const extension::RuntimeSnapshot* previous_snapshot,
                         const declaredRequirements* declared = nullptr);

// The build's last step: plan and status over the data home's graph (left
// unattached when the graph cannot be built), then the publication unless
// deferred.
void finalizeBuildResult(BuildResult& r, std::string_view home, bool publish);

// Force-expires overdue drains, then publishes the result's generation.
void publishBuildResult(BuildResult& r);
// Publishes the snapshot's generation on the owner's gate (nothing without a
// snapshot or with generation 0), tells the controller, ingests the
// generation's receipts and notes the generation in the status.
void publishPreparedBuildResult(BuildResult& r);

}  // namespace tw::boot
