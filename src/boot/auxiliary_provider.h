#pragma once

// Providers for one-off work outside a session's turn (a session title, the
// review of shared team memory): a provider resolver for a model and a
// handle that owns whatever had to be started for it. The generation
// counter that numbers every runtime of the process lives here too.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::provider {
class Resolver;
}  // namespace tw::provider
namespace tw::sidecar {
class Manager;
}  // namespace tw::sidecar

namespace tw::boot {

// The next runtime generation of the process: one atomic counter that
// builds, rebuilds and auxiliary providers draw from; the first is 1 and no
// two share a number.
uint64_t nextRuntimeGeneration();

// What an acquisition hands out. Close it when the one-off work is done
// (also after a failure); closing more than once, or from several tasks,
// is harmless.
class AuxiliaryProviderHandle {
 public:
  AuxiliaryProviderHandle(std::shared_ptr<provider::Resolver> resolver, uint64_t generation,
                          std::shared_ptr<sidecar::Manager> manager = nullptr)
      : Resolver(std::move(resolver)), Generation(generation), manager_(std::move(manager)) {}

  // Where the caller gets its provider: Resolve with the model reference
  // and no effort.
  std::shared_ptr<provider::Resolver> Resolver;
  uint64_t Generation = 0;

  // Stops what the acquisition started, once; no error on later calls.
  Error Close();

 private:
  std::once_flag once_;
  // The sidecars started for a plug-in's model (none for a configured one).
  std::shared_ptr<sidecar::Manager> manager_;
};

// A resolver for `model` (empty: the configuration's default_model) on
// behalf of a session of a workspace. Fails "auxiliary provider config is
// required", "auxiliary provider target identity is required" (a blank
// session or root), or "auxiliary provider model %q is unavailable" for a
// reference neither the configured providers nor the sidecar of the
// installed plug-in it names serve (that sidecar is started for the handle,
// under the same approval as a session's sidecars). `warn`, when given,
// receives one text per warning.
Result<std::shared_ptr<AuxiliaryProviderHandle>> AcquireAuxiliaryProvider(
    const Context& ctx, std::shared_ptr<const config::Config> cfg, std::string_view session_id,
    std::string_view workspace_root, std::string_view model,
    const std::function<void(std::string_view)>& warn = nullptr);

// The plug-in a reference names: the second of its "/"-separated segments
// (trimmed) when there are at least four and the first is "plugin"; else
// empty.
std::string auxiliaryProviderPluginName(std::string_view ref);

}  // namespace tw::boot
