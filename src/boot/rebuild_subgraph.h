#pragma once

// The subgraph rebuild: a rebuild that keeps the running controller, agent,
// tools and prompt when the configuration that shaped them is unchanged and
// only extension components changed in ways that can be patched in place
// (interceptors and strategies, UI contributions or MCP capabilities, one
// kind at a time, or nothing at all). It restages only the sidecars that
// changed, the interception dispatcher and the UI binding, publishes a new
// generation at once and drains the old one. When it cannot apply it steps
// aside for a full rebuild; when it fails half-way it restores the previous
// bindings and the previous sidecars.
//
// Threads: the attempt runs on the rebuilding task; the controller's
// extension binding is swapped atomically while turns may run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "boot/boot.h"
#include "extension/dispatch/dispatch.h"

namespace tw::boot {

// The extension binding a build installs in its agent and controller: the
// dispatcher of the generation in force and the sidecar manager whose
// clients it calls. A subgraph rebuild replaces both in place, so the
// running agent, its planner and the controller see the new generation's
// interceptors at their next call. The controller's close ends the sidecars
// of the manager in force.
// Threads: thread-safe; a call in flight finishes on the dispatcher it
// started on.
class controllerExtensions final : public extension::dispatch::Dispatcher {
 public:
  controllerExtensions(std::shared_ptr<extension::dispatch::Dispatcher> dispatcher,
                       std::shared_ptr<sidecar::Manager> manager);

  Error Intercept(const Context& ctx, std::string_view point, extension::dispatch::Payload& payload,
                  extension::dispatch::Result& out) override;
  Error RunStrategy(const Context& ctx, std::string_view slot, std::string_view point,
                    extension::dispatch::Payload& payload) override;
  void Event(std::string_view point, const extension::dispatch::Payload& payload) override;

  std::shared_ptr<extension::dispatch::Dispatcher> Current() const { return dispatcher_.load(); }
  std::shared_ptr<sidecar::Manager> Manager() const { return manager_.load(); }
  void Replace(std::shared_ptr<extension::dispatch::Dispatcher> dispatcher, std::shared_ptr<sidecar::Manager> manager);
  // Closes the manager in force (the controller's close).
  void CloseSidecars();

 private:
  std::atomic<std::shared_ptr<extension::dispatch::Dispatcher>> dispatcher_;
  std::atomic<std::shared_ptr<sidecar::Manager>> manager_;
};

// The controller's binding, or null when it runs without extensions.
std::shared_ptr<controllerExtensions> controllerExtensionsOf(const control::Controller& c);

// The outcome of a subgraph attempt: when decided, its result (or error)
// is the rebuild's; otherwise a full rebuild follows.
struct subgraphAttempt {
  bool decided = false;
  Result<BuildResult> result = Error::New("boot: subgraph rebuild did not decide");
};

// Tries the subgraph rebuild of previous (whose controller is old) for the
// options of a rebuild, whose reload carries the previous generation's
// sidecars, graph, generation and owner. Counts a no-op rebuild (nothing
// changed: the controller keeps serving under a new generation) or a
// subgraph rebuild; a change that is too large counts nothing here.
subgraphAttempt tryRebuildSubgraph(const Context& ctx, const std::shared_ptr<control::Controller>& old,
                                   const BuildResult& previous, const Options& o);

// Registers on the owner's gate, for generation, a cancel of the
// controller's turn that runs when the generation's drain is cut short
// (while the controller runs that generation or none). Nothing for
// generation 0 or without a controller.
void registerControllerDrainCancel(extension::RuntimeOwner& owner, uint64_t generation,
                                   const std::shared_ptr<control::Controller>& controller);

}  // namespace tw::boot
