#include "boot/extension_boot.h"

#include <set>
#include <utility>

#include "base/strings.h"
#include "command/command.h"
#include "control/controller.h"
#include "extension/builder.h"
#include "extension/contrib/slots.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/receipts.h"
#include "extension/uihub/hub.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "sidecar/client.h"
#include "sidecar/manager.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

namespace contrib = extension::contrib;
namespace dispatch = extension::dispatch;

// The dispatcher's view of a running sidecar client.
class sidecarDispatchClient final : public dispatch::Client {
 public:
  explicit sidecarDispatchClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  tw::Result<extension::protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                                             const json::RawMessage& payload,
                                                             Duration timeout) override {
    return c_->Intercept(ctx, point, payload, timeout);
  }
  tw::Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload) override {
    return c_->TryNotifyEvent(point, payload);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

}  // namespace

dispatch::ClientLookup sidecarClientResolver(const std::shared_ptr<sidecar::Manager>& m) {
  std::weak_ptr<sidecar::Manager> weak = m;
  return [weak](std::string_view plugin) -> std::shared_ptr<dispatch::Client> {
    std::shared_ptr<sidecar::Manager> m = weak.lock();
    if (!m) return nullptr;
    std::shared_ptr<sidecar::Client> c = m->Get(plugin);
    if (!c) return nullptr;
    return std::make_shared<sidecarDispatchClient>(std::move(c));
  };
}

std::set<std::string> requiredRuntimeSet(const sidecar::Manager& m) {
  std::set<std::string> out;
  for (const std::shared_ptr<sidecar::Client>& c : m.Clients()) {
    if (c->Required()) out.insert(c->PluginID());
  }
  return out;
}

void bindExtensionUI(const extensionBoot& eb, const std::shared_ptr<sidecar::Manager>& m) {
  if (!eb.ui || !m) return;
  std::weak_ptr<sidecar::Manager> weak = m;
  eb.ui->SetResolver([weak](std::string_view plugin) -> std::shared_ptr<extension::uihub::ActionClient> {
    std::shared_ptr<sidecar::Manager> m = weak.lock();
    std::shared_ptr<sidecar::Client> c = m ? m->Get(plugin) : nullptr;
    return c ? extension::uihub::SidecarActions(std::move(c)) : nullptr;
  });
  for (const std::shared_ptr<sidecar::Client>& c : m->Clients()) {
    const std::vector<extension::protocol::UIActionDecl> actions = c->Handshake().ui_actions;
    if (actions.empty()) continue;
    if (Error err = eb.ui->RegisterActions(c->PluginID(), actions)) {
      eb.warn(Errorf("%s: extension UI actions not registered: %v", c->PluginID(), err).Message());
    }
  }
}

namespace {

Result<std::shared_ptr<extension::RuntimeSet>> activateSidecarRuntimeSet(
    const std::shared_ptr<const extension::RuntimeSnapshot>& snapshot, const std::shared_ptr<sidecar::Manager>& m) {
  std::shared_ptr<extension::RuntimeSet> set = extension::NewRuntimeSet(snapshot->Generation());
  extension::Effect manager;
  manager.id = "sidecar-manager";
  manager.owner = "boot";
  manager.component = "extension-runtimes";
  manager.effect_class = extension::EffectClass::kReleasable;
  manager.dispose = [m](const Context&) { return m->Close(); };
  if (Error err = set->Track(std::move(manager))) {
    (void)m->Close();
    return err;
  }
  if (Error err = extension::TrackUIHub(set->Scope().get(), snapshot->Generation())) {
    (void)set->Close();
    return err;
  }
  for (const std::shared_ptr<sidecar::Client>& c : m->Clients()) {
    (void)extension::TrackEventSubscription(set->Scope().get(), "sidecar:" + c->PluginID(), [] { return Error(); });
  }
  return set;
}

std::string mcpNormalizedServerName(std::string_view name) {
  return plugin::normalizeName(name);
}

contrib::ContributionSource legacyToolSource(std::string_view name,
                                             const std::map<std::string, const plugin::Spec*>& specs) {
  contrib::ContributionSource src;
  if (name.starts_with("mcp__")) {
    std::string_view rest = name.substr(5);
    const size_t sep = rest.find("__");
    if (sep != std::string_view::npos && sep > 0 && sep + 2 < rest.size()) {
      auto it = specs.find(std::string(rest.substr(0, sep)));
      if (it != specs.end()) {
        src.scope = std::string(contrib::kScopePlugin);
        std::string package(TrimSpace(it->second->Package));
        src.plugin_id = package.empty() ? it->second->Name : package;
        std::string origin(TrimSpace(it->second->ConfigSource));
        src.origin = origin.empty() ? std::string("mcp") : origin;
        return src;
      }
    }
  }
  src.scope = std::string(contrib::kScopeBuiltin);
  src.origin = "builtin";
  return src;
}

// A reference "<provider>/<model>" with text on both sides and one "/".
bool providerModelRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < ref.size() &&
         ref.find('/', slash + 1) == std::string_view::npos;
}

class hubBinder final : public sidecar::UIBinder {
 public:
  explicit hubBinder(std::shared_ptr<extension::uihub::Hub> hub) : hub_(std::move(hub)) {}
  Result<extension::protocol::UIPublishResult> Publish(const Context& ctx,
                                                       const extension::protocol::UIPublishParams& p) override {
    return hub_->Publish(ctx, p);
  }
  Result<extension::protocol::UIRequestResult> Request(const Context& ctx,
                                                       const extension::protocol::UIRequestParams& p) override {
    return hub_->Request(ctx, p);
  }
  void ClientCrashed(std::string_view plugin) override { hub_->ClientCrashed(plugin); }
  std::shared_ptr<sidecar::UIHandler> HandlerFor(std::string_view plugin) override { return hub_->HandlerFor(plugin); }

 private:
  std::shared_ptr<extension::uihub::Hub> hub_;
};

}  // namespace

std::shared_ptr<sidecar::UIHandler> hubUIBinder(std::shared_ptr<extension::uihub::Hub> hub) {
  if (!hub) return nullptr;
  return std::make_shared<hubBinder>(std::move(hub));
}

bool kernelID(std::string_view id) {
  if (TrimSpace(id).empty()) return false;
  return id.find_first_of(" \t\n") == std::string_view::npos;
}

std::vector<contrib::Contribution> legacyContributions(const legacyInputs& in) {
  std::vector<contrib::Contribution> out;
  std::map<std::string, const plugin::Spec*> specs;
  for (const plugin::Spec& s : in.mcp_specs) specs.emplace(mcpNormalizedServerName(s.Name), &s);
  if (in.registry) {
    for (const tool::ContractEntry& e : in.registry->ContractEntries()) {
      if (!extension::ValidToolID(e.name)) continue;
      contrib::Contribution c;
      c.kind = std::string(contrib::kKindTool);
      c.id = e.name;
      c.source = legacyToolSource(e.name, specs);
      c.payload = contrib::Payload::Of(e);
      out.push_back(std::move(c));
    }
  }
  for (const skill::Skill& s : in.skills) {
    if (kernelID(s.SlashName())) out.push_back(contrib::SkillContribution(s));
  }
  for (const command::Command& c : in.commands) {
    if (kernelID(c.Name)) out.push_back(contrib::CommandContribution(c));
  }
  for (const plugin::Spec& s : in.mcp_specs) {
    if (kernelID(s.Name)) out.push_back(contrib::MCPServerContribution(s));
  }
  for (const provider::Descriptor& d : in.providers) {
    if (providerModelRef(d.ref)) out.push_back(contrib::ProviderContribution(d));
  }
  return out;
}

Result<std::map<contrib::Slot, contrib::ContributionSource>> resolveReplacementClaims(
    const std::vector<const std::vector<contrib::Contribution>*>& lists) {
  contrib::ReplaceClaims claims;
  for (const std::vector<contrib::Contribution>* list : lists) {
    for (const contrib::Contribution& c : *list) {
      const contrib::SlotClaimer* claimer = c.payload.AsSlotClaimer();
      if (!claimer) continue;
      for (const contrib::Slot& slot : claimer->ReplacementSlots()) TW_TRY(claims.Claim(slot, c.source));
    }
  }
  return claims.Claims();
}

Result<std::shared_ptr<sidecar::Manager>> preflightExtensionRuntimes(const Context& ctx, std::string_view home,
                                                                     const std::shared_ptr<sidecar::Manager>& previous,
                                                                     const extension::RuntimePlan* plan,
                                                                     const extensionBoot& eb) {
  if (TrimSpace(home).empty()) return std::shared_ptr<sidecar::Manager>();
  sidecar::RuntimePackages pkgs = sidecar::LoadRuntimePackages(home);
  if (pkgs.packages.empty()) {
    for (const std::string& p : pkgs.problems) eb.warn(p);
    return std::shared_ptr<sidecar::Manager>();
  }
  sidecar::StartResult started =
      sidecar::StartPackagesWithPlan(ctx, home, hubUIBinder(eb.ui), previous, plan, eb.session, eb.gate);
  for (const std::string& p : started.problems) eb.warn(p);
  if (started.err) return started.err;
  if (started.manager && !started.manager->Clients().empty()) return started.manager;
  if (started.manager) (void)started.manager->Close();
  return std::shared_ptr<sidecar::Manager>();
}

Result<assembledSnapshot> assembleLegacySnapshot(const Context& ctx, uint64_t generation,
                                                 std::shared_ptr<sidecar::Manager> manager, const legacyInputs& in,
                                                 const extensionBoot& eb) {
  auto legacy = std::make_shared<const std::vector<contrib::Contribution>>(legacyContributions(in));
  extension::Builder builder;
  builder.WithGeneration(generation).WithConflictPolicy(extension::ConflictPolicy::kWarn);
  builder.AddContributor(std::make_shared<contrib::ContributorFunc>(
      "boot-legacy", [legacy](const Context&) -> Result<std::vector<contrib::Contribution>> { return *legacy; }));
  std::string prompt = in.system_prompt;
  std::map<contrib::Slot, contrib::ContributionSource> claims;
  std::set<std::string> required;
  dispatch::ClientLookup clients;
  const auto close = [&manager] {
    if (manager) (void)manager->Close();
  };
  if (manager && manager->Clients().empty()) {
    close();
    manager = nullptr;
  }
  if (manager) {
    bindExtensionUI(eb, manager);
    auto live = std::make_shared<const std::vector<contrib::Contribution>>(manager->Contributions());
    builder.AddContributor(std::make_shared<contrib::ContributorFunc>(
        "boot-extension-runtimes",
        [live](const Context&) -> Result<std::vector<contrib::Contribution>> { return *live; }));
    builder.WithActivator([manager](const Context&, const std::shared_ptr<const extension::RuntimeSnapshot>& s) {
      return activateSidecarRuntimeSet(s, manager);
    });
    Result<std::map<contrib::Slot, contrib::ContributionSource>> resolved =
        resolveReplacementClaims({legacy.get(), live.get()});
    if (!resolved.ok()) {
      close();
      return resolved.error();
    }
    claims = std::move(*resolved);
    required = requiredRuntimeSet(*manager);
    clients = sidecarClientResolver(manager);
    if (!eb.skip_prompt_strategy && claims.contains(std::string(dispatch::kSlotSystemPrompt))) {
      dispatch::Options o;
      o.replacements = claims;
      o.clients = clients;
      o.required = required;
      o.warn = eb.on_warning;
      std::shared_ptr<dispatch::InterceptionDispatcher> strategy = dispatch::New(std::move(o));
      dispatch::Payload payload = dispatch::SystemPromptPayload{prompt, eb.session.workspace_root};
      if (Error err =
              strategy->RunStrategy(ctx, dispatch::kSlotSystemPrompt, dispatch::kPointSystemPromptBuild, payload)) {
        close();
        return err;
      }
      prompt = std::get<dispatch::SystemPromptPayload>(payload).prompt;
    }
  }
  if (!in.preset_prompt.empty()) prompt = in.preset_prompt;
  if (in.preserved_prompt) prompt = *in.preserved_prompt;
  builder.WithSystemPrompt(prompt);
  Result<extension::BuildResult> built = builder.Build(ctx);
  if (!built.ok()) {
    close();
    return built.error();
  }
  assembledSnapshot out;
  out.snapshot = built->snapshot;
  out.runtime = built->runtime_set;
  out.system_prompt = prompt;
  if (manager) {
    if (eb.skip_prompt_strategy && eb.previous_dispatcher) {
      out.dispatcher = eb.previous_dispatcher;
    } else {
      dispatch::Options o;
      o.chain = out.snapshot->InterceptorChain();
      o.replacements = out.snapshot->Replacements();
      o.clients = clients;
      o.required = required;
      o.warn = eb.on_warning;
      out.dispatcher = dispatch::New(std::move(o));
    }
    out.dispatcher->Event(dispatch::kPointSystemPromptBuild,
                          dispatch::SystemPromptPayload{prompt, eb.session.workspace_root});
  }
  return out;
}

bool hardExtensionError(const Error& err) {
  return As<sidecar::RequiredStartError>(err) != nullptr || As<contrib::SlotConflictError>(err) != nullptr ||
         As<dispatch::BlockError>(err) != nullptr || As<dispatch::InterceptFailure>(err) != nullptr ||
         As<dispatch::InterceptViolation>(err) != nullptr;
}

void extensionUIGate::Ready(const std::shared_ptr<control::Controller>& controller) {
  {
    std::lock_guard lock(mu_);
    controller_ = controller;
  }
  settled_.Notify();
}

void extensionUIGate::Failed() {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  settled_.Notify();
}

std::shared_ptr<control::Controller> extensionUIGate::Current() const {
  std::lock_guard lock(mu_);
  return controller_.lock();
}

Result<extension::uihub::RequestAnswer> extensionUIGate::Request(const Context& ctx,
                                                                 const extension::uihub::HubRequest& request) const {
  if (std::shared_ptr<control::Controller> c = Current()) return deliver_(ctx, c, request);
  if (Error err = settled_.Wait(ctx)) return err;
  bool failed = false;
  std::shared_ptr<control::Controller> c;
  {
    std::lock_guard lock(mu_);
    failed = failed_;
    c = controller_.lock();
  }
  if (c) return deliver_(ctx, c, request);
  if (failed) return Error::New("extension UI request arrived but the session build failed");
  return Error::New("extension UI request: controller readiness signalled without a controller");
}

Result<extension::uihub::RequestAnswer> askThroughController(const Context& ctx,
                                                             const std::shared_ptr<control::Controller>& controller,
                                                             const extension::uihub::HubRequest& request) {
  std::weak_ptr<control::Controller> weak = controller;
  return extension::uihub::AskRequestFunc(
      [weak](const Context& c, const std::vector<event::AskQuestion>& q) -> Result<std::vector<event::AskAnswer>> {
        std::shared_ptr<control::Controller> live = weak.lock();
        if (!live) return Error::New("extension UI request arrived but the session build failed");
        return live->Ask(c, q);
      })(ctx, request);
}

}  // namespace tw::boot
