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

// The publication of a deferred build staged on its controller: overdue
// drains are force-expired now, and the generation is published
// (publishPreparedBuildResult) when the controller is put in place of the
// one it replaces (control::ActivateControllerReplacement). A controller
// closed without that publishes nothing.
void stageBuildPublication(const BuildResult& r);

// The resources a runtime's release gives back, besides its generation's
// resource set.
struct runtimeResources {
  // The release chain of the runtime's own resources: its skill stores,
  // its MCP host and its language servers.
  std::function<void()> chain;
  std::function<void()> close_skills;      // the skill stores and owned watching
  std::function<void()> close_host;        // the MCP host the build made; none for a shared one
  std::function<void()> close_lsp;         // none without language servers
  std::function<void()> browser_shutdown;  // none without a browser of the runtime's own
  bool session_temp = false;               // the session has temporary directories
};

// What replaces the release chain of a runtime. When the generation's
// resource set tracks anything (its sidecars, their UI hub and event
// subscriptions), the runtime's resources become effects of its scope,
// after "watcher:skill-catalogs": "controller-cleanup:browser-backend",
// "mcp-client:plugin-host", "watcher:lsp-manager", "bg:session-temp" (a
// marker: the directories outlive the generation) and
// "controller-cleanup:session-resources" (a marker), each only when it
// exists; the release disposes the scope once, newest first. Otherwise the
// release runs the chain, then the browser shutdown, then disposes the
// set's scope.
std::function<void()> wireRuntimeScopeCleanup(const std::shared_ptr<extension::RuntimeSet>& set,
                                              runtimeResources resources);

}  // namespace tw::boot
