#include "boot/model_settings.h"

#include "config/config.h"
#include "config/model_runtime.h"

namespace tw::boot {

std::function<Result<std::string>()> runtimeModelSettingsReader(std::string root, std::string canonical_ref) {
  return [root = std::move(root), ref = std::move(canonical_ref)]() -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> fresh, config::LoadModelRuntimeSnapshot(root));
    return config::ModelRuntimeFingerprint(*fresh, ref);
  };
}

std::function<Error()> runtimeModelContinuationReader(std::string root, std::shared_ptr<const config::Config> built) {
  return [root = std::move(root), built = std::move(built)]() -> Error {
    Result<std::unique_ptr<config::Config>> fresh = config::LoadModelRuntimeSnapshot(root);
    if (!fresh.ok()) return fresh.error();
    return config::ValidateModelRuntimeContinuation(built.get(), fresh->get());
  };
}

}  // namespace tw::boot
