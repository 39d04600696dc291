/*
 * Makes closures that compare a workspace's current settings with those a runtime was built on.
 * Each owns its root and build data, so it may outlive its maker's caller, and keeps nothing it
 * loads between calls.
 */
#include "boot/model_settings.h"

#include "config/capability.h"
#include "config/config.h"
#include "config/load.h"
#include "config/model_runtime.h"

namespace tw::boot {

std::function<Result<std::string>()> runtimeModelSettingsReader(std::string root, std::string canonical_ref) {
  return [root = std::move(root), ref = std::move(canonical_ref)]() -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> fresh, config::LoadModelRuntimeSnapshot(root));
    return config::ModelRuntimeFingerprint(*fresh, ref);
  };
}

std::function<Error()> runtimeModelContinuationReader(std::string root, std::shared_ptr<const config::Config> built,
                                                      bool external_routes) {
  return [root = std::move(root), built = std::move(built), external_routes]() -> Error {
    // Decided before any loading, so the refusal does not depend on the state of the files.
    if (external_routes) {
      return Error::New(
          "external model routes cannot verify continued credential access; apply the new settings first");
    }
    Result<std::unique_ptr<config::Config>> fresh = config::LoadModelRuntimeSnapshot(root);
    if (!fresh.ok()) return fresh.error();
    return config::ValidateModelRuntimeContinuation(built.get(), fresh->get());
  };
}

std::function<bool()> runtimeImageCapabilityReader(std::string root, std::string built_snapshot) {
  return [root = std::move(root), built = std::move(built_snapshot)]() -> bool {
    Result<std::unique_ptr<config::Config>> fresh = config::LoadForRootReadOnly(root);
    // A bool cannot carry the load error, so a file that fails to load reads as unchanged.
    if (!fresh.ok() || !*fresh) return false;
    std::shared_ptr<config::ModelCapabilityResolver> capabilities = config::NewModelCapabilityResolver();
    // The texts are compared whole, so `built` must come from ModelCapabilitySnapshot too.
    return config::ModelCapabilitySnapshot(**fresh, capabilities.get()) != built;
  };
}

}  // namespace tw::boot
