#include "boot/auxiliary_provider.h"

#include <atomic>
#include <vector>

#include "base/strings.h"
#include "boot/model_provider.h"
#include "config/config.h"
#include "config/network.h"
#include "provider/provider.h"

namespace tw::boot {

namespace {

std::atomic<uint64_t> runtime_generations{0};

}  // namespace

uint64_t nextRuntimeGeneration() {
  return runtime_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error AuxiliaryProviderHandle::Close() {
  // No sidecar is started for a configured model, so there is nothing to
  // stop; the guard keeps a later stop single all the same.
  std::call_once(once_, [] {});
  return Error();
}

std::string auxiliaryProviderPluginName(std::string_view ref) {
  const std::vector<std::string> parts = Split(TrimSpace(ref), "/");
  if (parts.size() < 4 || parts[0] != "plugin") return "";
  return std::string(TrimSpace(parts[1]));
}

Result<std::shared_ptr<AuxiliaryProviderHandle>> AcquireAuxiliaryProvider(
    const Context& ctx, std::shared_ptr<const config::Config> cfg, std::string_view session_id,
    std::string_view workspace_root, std::string_view model, const std::function<void(std::string_view)>& warn) {
  (void)warn;
  TW_TRY(ctx.Err());
  if (!cfg) return Error::New("auxiliary provider config is required");
  if (TrimSpace(session_id).empty() || TrimSpace(workspace_root).empty()) {
    return Error::New("auxiliary provider target identity is required");
  }
  const uint64_t generation = nextRuntimeGeneration();
  std::shared_ptr<LocalProviderResolver> local = NewLocalProviderResolver(cfg, config::NetworkProxySpec(*cfg));
  std::string ref(TrimSpace(model));
  if (ref.empty()) ref = TrimSpace(cfg->default_model);
  // The provider this check builds is dropped: the caller resolves its own.
  provider::Selection selection;
  selection.ref = ref;
  if (local->Resolve(selection).ok()) return std::make_shared<AuxiliaryProviderHandle>(local, generation);
  if (auxiliaryProviderPluginName(ref).empty()) return Errorf("auxiliary provider model %q is unavailable", ref);
  // Models an installed plug-in's sidecar serves need that sidecar started
  // for the handle, which this build does not do yet.
  return Errorf("auxiliary provider model %q is unavailable", ref);
}

}  // namespace tw::boot
