#include "boot/auxiliary_provider.h"

#include <atomic>
#include <vector>

#include "base/strings.h"
#include "boot/extension_boot.h"
#include "boot/model_provider.h"
#include "boot/runtime_services.h"
#include "boot/sidecar_approval.h"
#include "config/config.h"
#include "config/network.h"
#include "config/paths.h"
#include "extension/runtime.h"
#include "provider/provider.h"
#include "sidecar/manager.h"

namespace tw::boot {

namespace {

std::atomic<uint64_t> runtime_generations{0};

}  // namespace

uint64_t nextRuntimeGeneration() {
  return runtime_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error AuxiliaryProviderHandle::Close() {
  std::call_once(once_, [this] {
    if (manager_) (void)manager_->Close();
  });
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
  const std::string plugin = auxiliaryProviderPluginName(ref);
  if (plugin.empty()) return Errorf("auxiliary provider model %q is unavailable", ref);
  extension::protocol::SessionContext session;
  session.session_id = std::string(TrimSpace(session_id));
  session.workspace_root = std::string(TrimSpace(workspace_root));
  session.generation = generation;
  const std::string root(workspace_root);
  sidecar::StartResult started = sidecar::StartPackagesByName(
      ctx, config::TarnwickHomeDir(), nullptr, {plugin}, session,
      ExtensionRuntimeGate(root, CommandSandbox(*cfg, cfg->WriteRootsForRoot(root), {}), config::TarnwickHomeDir()));
  if (warn) {
    for (const std::string& p : started.problems) warn(p);
  }
  if (started.err) return started.err;
  auto handle = std::make_shared<AuxiliaryProviderHandle>(local, generation, started.manager);
  if (!started.manager) return handle;
  const std::vector<extension::contrib::Contribution> contributed = started.manager->Contributions();
  Result<std::map<extension::contrib::Slot, extension::contrib::ContributionSource>> claims =
      resolveReplacementClaims({&contributed});
  if (!claims.ok()) {
    (void)handle->Close();
    return claims.error();
  }
  Result<std::shared_ptr<provider::Resolver>> merged =
      mergeSidecarProviders(local, started.manager, *claims, extension::NewRuntimeOwner());
  if (!merged.ok()) {
    (void)handle->Close();
    return merged.error();
  }
  installSidecarStreamRouters(started.manager, *merged);
  if (Result<std::shared_ptr<provider::Provider>> p = (*merged)->Resolve(selection); !p.ok()) {
    (void)handle->Close();
    return Errorf("auxiliary provider model %q is unavailable: %w", {ref, p.error()});
  }
  handle->Resolver = *merged;
  return handle;
}

}  // namespace tw::boot
