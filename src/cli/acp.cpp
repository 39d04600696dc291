// `tarnwick acp` and its session factory.

#include "cli/acp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/front_helpers.h"
#include "cli/session_service.h"
#include "cli/signal_canceller.h"
#include "command/command.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "control/controller.h"
#include "control/inbox_api.h"
#include "event/records.h"
#include "extension/protocol/model_ref.h"
#include "extension/uihub/hub.h"
#include "history/indexed.h"
#include "plugin/host.h"
#include "sandbox/wrap.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/service.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/skill.h"
#include "stats/manager.h"
#include "stats/writer.h"
#include "termtext/termtext.h"

namespace tw::cli {

namespace {}  // namespace
// Serves editor sessions over a protocol stream on standard input and output, and adapts the
// runtime controller to the role interfaces the server calls. acpCommand turns the flags into
// fields of one acpFactory, moves the protocol to its own descriptor and hands the factory to
// acp::Serve. To make a session, the factory settles the directory, loads its configuration, fills
// the boot options, builds a controller and wraps it with acpControllerRoles. realController
// unwraps it again wherever a second controller is passed in, as in a rebuild or a replacement.
// Session services given to sessions are collected under services_mu_, and acpCommand shuts them
// down after Serve returns.
std::shared_ptr<control::Controller> realController(const acp::Controller& c);
namespace {

// Errors go to standard error because standard output belongs to the protocol.
void acpErrorLine(std::string_view text) {
  std::fprintf(stderr, "error: %s\n", termtext::Visible(text).c_str());
}

// The server's roles over one real controller.
class controllerRoles final : public acp::SessionTurns,
                              public acp::SessionStore,
                              public acp::SessionCommands,
                              public acp::SessionReplacement,
                              public acp::SessionInbox {
 public:
  // The methods use c_ without a check, so it must not be null; acpControllerRoles tests the
  // pointer before it constructs the roles.
  explicit controllerRoles(std::shared_ptr<control::Controller> c) : c_(std::move(c)) {}
  const std::shared_ptr<control::Controller>& controller() const { return c_; }

  // SessionTurns
  Error RunTurnWithRaw(const Context& ctx, std::string_view input, std::string_view raw,
                       std::string_view skill) override {
    return c_->RunTurnWithRaw(ctx, input, raw, skill);
  }
  std::optional<provider::ProtocolRecoveryAction> PendingProtocolRecovery() const override {
    return c_->PendingProtocolRecovery();
  }
  Error RunProtocolRecoveryWithAdmission(const Context& ctx, std::string_view id, std::string_view guidance,
                                         const std::function<Error()>& admitted) override {
    return c_->RunProtocolRecoveryWithAdmission(ctx, id, guidance, admitted);
  }
  std::vector<provider::Message> History() const override { return c_->History(); }
  std::string Goal() const override { return c_->Goal(); }
  std::string GoalStatus() const override { return c_->GoalStatus(); }
  control::GoalRuntimeView GoalRuntime() const override { return c_->GoalRuntime(); }
  Error SetGoalDurable(std::string_view objective) override { return c_->SetGoalDurable(objective); }
  bool PlanMode() const override { return c_->PlanMode(); }
  void SetPlanMode(bool on) override { c_->SetPlanMode(on); }

  // SessionStore
  bool HasSessionService() const override { return c_->SessionService() != nullptr; }
  // The server needs to know only whether the binding worked, so the returned reference is dropped
  // and an empty Error stands for success.
  Error BindFreshSession(const Context& ctx, const std::string& session_id) override {
    Result<session::SessionRef> ref = c_->BindFreshSession(ctx, session_id);
    return ref.ok() ? Error() : ref.error();
  }
  // Deleting is idempotent: a session that is already gone counts as deleted, and so does any
  // session when there is no service to hold it. Other errors reach the caller.
  Error DeleteStoredSession(const Context& ctx, const std::string& session_id) override {
    std::shared_ptr<session::Service> svc = c_->SessionService();
    if (!svc) return Error();
    Error err = svc->Delete(ctx, session::SessionRef{svc->HostID(), session_id});
    if (err && Is(err, session::ErrSessionNotFound)) return Error();
    return err;
  }

  // Keeps "absent" apart from "could not tell": a missing service, query or session gives false,
  // while any other Stat failure is returned as an error and must not be read as absence.
  Result<bool> StoredSessionExists(const Context& ctx, const std::string& session_id) override {
    std::shared_ptr<session::Service> svc = c_->SessionService();
    if (!svc || !svc->Query()) return false;
    Result<session::SessionInfo> info = svc->Query()->Stat(ctx, svc->HostID(), session_id);
    if (info.ok()) return true;
    if (Is(info.error(), session::ErrSessionNotFound) || Is(info.error(), kErrNotExist)) return false;
    return info.error();
  }
  Error OpenStoredSession(const Context& ctx, const std::string& session_id) override {
    std::shared_ptr<session::Service> svc = c_->SessionService();
    // Unlike deleting, opening cannot succeed without a service, so its absence is an error here.
    if (!svc) return Error::New("session service is unavailable");
    Result<session::SessionRef> opened = c_->OpenSession(ctx, session::SessionRef{svc->HostID(), session_id});
    return opened.ok() ? Error() : opened.error();
  }

  // SessionInbox
  Error EnsureBound(const Context& ctx) override {
    Result<session::SessionRef> ref = c_->EnsureSession(ctx, session::CreateOptions{});
    return ref.ok() ? Error() : ref.error();
  }
  bool Running() const override { return c_->Running(); }
  Result<sessioninbox::InboxReceipt> Enqueue(std::string_view intent, std::string_view text,
                                             std::string_view idempotency, std::string_view source) override {
    control::InboxRequest req;
    req.Intent = std::string(intent);
    // The protocol supplies a single text, so the displayed, raw and submitted forms all start out
    // equal.
    req.Display = req.Raw = req.Submit = std::string(text);
    req.Idempotency = std::string(idempotency);
    req.Source = std::string(source);
    // The intent "steer" takes the controller's enqueue-and-steer path; any other intent is queued
    // as it stands, with the intent kept in the request.
    if (intent == "steer") return c_->TryEnqueueAndSteer(req);
    return c_->EnqueueInbox(req);
  }
  sessioninbox::InboxSnapshot InboxState() override { return c_->InboxSnapshot(); }
  Result<std::pair<sessioninbox::InboxItemMeta, sessioninbox::PromptEnvelope>> Read(std::string_view id) override {
    return c_->ReadInboxItem(id);
  }
  Result<sessioninbox::InboxItemMeta> Update(std::string_view id, std::string_view text) override {
    // The one text replaces all three forms, which keeps them equal just as Enqueue made them.
    return c_->UpdateInboxItem(id, text, text, text);
  }
  Error Delete(std::string_view id) override { return c_->DeleteInboxItem(id); }
  Error Move(std::string_view id, int index) override { return c_->MoveInboxItem(id, index); }
  Error SetPaused(bool paused) override { return c_->SetInboxPaused(paused); }
  Error Retry(std::string_view id) override { return c_->RetryInboxItem(id); }
  Error Refresh(std::string_view id) override { return c_->RefreshInboxReferences(id); }
  Error RunInboxTurn(const Context& ctx, std::string_view id) override { return c_->RunInboxTurn(ctx, id); }

  // SessionReplacement
  Error ActivateReplacement(const acp::Controller& next) override {
    // Only a controller wrapped by acpControllerRoles can be unwrapped. Anything else is refused
    // here, before the activation touches the current controller.
    std::shared_ptr<control::Controller> fresh = realController(next);
    if (!fresh) return Error::New("the replacement is not a runtime controller");
    return control::ActivateControllerReplacement(c_, fresh);
  }
  void ActivateGoalDriverAfterRebuild() override { c_->ActivateGoalDriverAfterRebuild(); }
  Binding SessionBinding() const override {
    control::Controller::sessionBinding b = c_->SessionBinding();
    // An unbound controller yields an empty binding, so neither pointer is set.
    if (!b.bound) return {};
    return {std::move(b.service), std::move(b.runtime)};
  }
  bool ModelReplacementBlocked() const override { return control::Controller::ModelReplacementBlocked(c_); }
  BackgroundReservation ReserveBackgroundReplacement() override {
    control::Controller::backgroundReservation r = control::Controller::ReserveBackgroundReplacement(c_);
    BackgroundReservation out;
    out.scope = std::move(r.scope);
    out.err = std::move(r.err);
    // A no-op stands in for a missing release function, so the caller can invoke release without
    // testing it first.
    out.release = r.release ? std::move(r.release) : std::function<void()>([] {});
    // The lambda owns the moved commit function and captures nothing of this object, so it stays
    // usable after this call returns. It also translates the server's controller type into the
    // runtime's. With no commit function there is nothing to do, which counts as success.
    out.commit = [commit = std::move(r.commit)](const acp::Controller& next) -> Error {
      if (!commit) return Error();
      return commit(realController(next));
    };
    return out;
  }
  std::shared_ptr<jobs::SessionBackgroundScope> BackgroundScope() const override { return c_->BackgroundScope(); }
  std::shared_ptr<void> SessionTemp() const override {
    if (!c_->SessionTemp()) return nullptr;
    // The manager travels as a pointer to void, which hides its type from the interface.
    // sessionBootOptions casts it back to sessiontemp::Manager, so the type made here and the type
    // named there must change together.
    return std::make_shared<sessiontemp::Manager>(c_->SessionTemp());
  }
  std::shared_ptr<persistentshell::Manager> PersistentShell() const override { return c_->PersistentShell(); }
  Error InheritLifecycle(const acp::Controller& previous) override {
    std::shared_ptr<control::Controller> old = realController(previous);
    // A previous controller of another kind has nothing to inherit, so this is success, not an
    // error as in ActivateReplacement.
    if (!old) return Error();
    // The lifecycle comes first: if it fails, the macro returns and none of the old session's
    // authorizations are carried over.
    TW_TRY(c_->InheritLifecycleFrom(old));
    const control::SessionAuthorizations auth = old->snapshotSessionAuthorizations();
    c_->RestoreSessionAuthorizations(auth.Grants, auth.WriteRoots, auth.externalFolderRefs);
    return Error();
  }
  Error AdoptRebuiltModelContext(const std::vector<provider::Message>& messages) override {
    return c_->AdoptRebuiltModelContext(messages);
  }

  // SessionCommands
  std::vector<acp::CustomCommandView> Commands() const override {
    std::vector<acp::CustomCommandView> out;
    // The local shared pointer keeps this command list alive for the whole loop, even if the
    // controller swaps in another list meanwhile.
    if (std::shared_ptr<const std::vector<command::Command>> cmds = c_->Commands()) {
      for (const command::Command& cmd : *cmds) out.push_back({cmd.Name, cmd.Description, cmd.ArgHint});
    }
    return out;
  }
  std::vector<acp::SlashSkillView> SlashSkills() const override {
    std::vector<acp::SlashSkillView> out;
    for (const skill::Skill& s : c_->SlashSkills()) {
      std::string name = s.SlashName();
      // Removes one leading slash, so "/review" is listed as "review". RunSkillWithName puts the
      // slash back when the skill is invoked.
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
      out.push_back({std::move(name), s.Description});
    }
    return out;
  }
  std::vector<acp::MCPPromptView> Prompts() const override {
    std::vector<acp::MCPPromptView> out;
    if (std::shared_ptr<plugin::Host> host = c_->Host()) {
      // The last field tells the client whether the prompt takes arguments at all, not which ones.
      for (const plugin::Prompt& p : host->Prompts()) out.push_back({p.Name, p.Description, !p.Args.empty()});
    }
    return out;
  }
  std::vector<acp::ExtensionActionEntry> ExtensionActions() const override {
    std::vector<acp::ExtensionActionEntry> out;
    if (const std::shared_ptr<extension::uihub::Hub>& hub = c_->ExtensionUI()) {
      for (const extension::uihub::ActionView& a : hub->Actions()) {
        out.push_back({a.plugin_id, a.action_id, a.label, a.slash});
      }
    }
    return out;
  }
  // The name must match exactly, including case, and the first match wins. An empty optional means
  // no command has that name, which differs from a command that renders to empty text.
  std::optional<std::string> CustomCommand(std::string_view name, const std::vector<std::string>& args) override {
    if (std::shared_ptr<const std::vector<command::Command>> cmds = c_->Commands()) {
      for (const command::Command& cmd : *cmds) {
        if (cmd.Name == name) return cmd.Render(args);
      }
    }
    return std::nullopt;
  }
  std::optional<acp::SkillInvocation> RunSkillWithName(std::string_view name, std::string_view args) override {
    // Rebuilds the typed form that the controller parses: name "review" with args "a b" gives
    // "/review a b", and empty args give "/review" with no trailing space.
    std::string input = "/" + std::string(name);
    if (!args.empty()) input += " " + std::string(args);
    control::Controller::skillInvocation s = c_->RunSkillWithName(input);
    if (!s.found) return std::nullopt;
    return acp::SkillInvocation{std::move(s.text), std::move(s.name)};
  }
  // The two layers answer different questions: an empty optional means no such prompt exists,
  // while an error inside it means the prompt was found but could not be fetched.
  std::optional<Result<std::string>> MCPPrompt(const Context& ctx, std::string_view name,
                                               std::string_view args) override {
    std::string input = "/" + std::string(name);
    if (!args.empty()) input += " " + std::string(args);
    control::Controller::mcpPromptText p = c_->MCPPrompt(ctx, input);
    if (!p.found) return std::nullopt;
    if (p.err) return Result<std::string>(p.err);
    return Result<std::string>(std::move(p.text));
  }
  Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view slash,
                                            const std::map<std::string, std::string>& args) override {
    const std::shared_ptr<extension::uihub::Hub>& hub = c_->ExtensionUI();
    if (!hub) return Error::New("extension UI is not available on this host");
    // The slash name carries both the plugin id and the action id; a name that does not split into
    // them is rejected before the hub is asked to run anything.
    auto [plugin_id, action_id, ok] = extension::uihub::ParseSlashName(slash);
    if (!ok) return Errorf("invalid action id %q", slash);
    TW_ASSIGN_OR_RETURN(extension::uihub::Hub::ActionAnswer a,
                        hub->InvokeAction(ctx, plugin_id, action_id, hub->SessionID(), args));
    return a.message;
  }

 private:
  // Shared ownership: the controller lives at least as long as any role handed to the server.
  std::shared_ptr<control::Controller> c_;
};

// The session directory of params: Cwd trimmed, else the process's.
Result<std::string> sessionDirectory(std::string_view requested) {
  std::string dir(TrimSpace(requested));
  if (dir.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) dir = buf;
  }
  // A relative path such as "src" is refused, not resolved against the process directory, which
  // need not be the one the client means.
  if (!dir.empty() && dir.front() != '/') return Errorf("session cwd must be an absolute path: %s", dir);
  return dir;
}

// The provider entry of a model reference, by the configuration's lookup.
std::optional<config::ProviderEntry> resolveEntry(const config::Config& cfg, std::string_view ref) {
  // A blank reference means no model was chosen, so it yields no entry without consulting the
  // configuration.
  if (TrimSpace(ref).empty()) return std::nullopt;
  return cfg.ResolveModel(TrimSpace(ref));
}

bool isPluginRef(std::string_view ref) {
  // The reference counts as a plugin's when an owner can be parsed from it. GetSessionConfigState
  // uses this to accept models that the configured providers do not list.
  return !extension::protocol::PluginRefOwner(TrimSpace(ref)).empty();
}

}  // namespace

acp::Controller acpControllerRoles(const std::shared_ptr<control::Controller>& ctrl) {
  acp::Controller out;
  if (!ctrl) return out;
  // One roles object fills five fields, so they share a single controller, while lifecycle and
  // approvals point to the controller directly. A null controller yields a default-constructed
  // result instead.
  auto roles = std::make_shared<controllerRoles>(ctrl);
  out.lifecycle = ctrl;
  out.approvals = ctrl;
  out.turns = roles;
  out.store = roles;
  out.commands = roles;
  out.replacement = roles;
  out.inbox = roles;
  return out;
}

std::shared_ptr<control::Controller> realController(const acp::Controller& c) {
  // Inspects the turns role because acpControllerRoles stores its roles object there. The cast
  // gives null for an empty field or for another implementation, so callers must check the result.
  auto* roles = dynamic_cast<controllerRoles*>(c.turns.get());
  return roles ? roles->controller() : nullptr;
}

// Blank texts are skipped and the winner is returned trimmed: {"  ", " p/m "} gives "p/m". Callers
// list the session's own model before the command's default, so the order sets the precedence.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return "";
}

std::vector<acp::SessionConfigSelectOption> acpModelOptions(const config::Config* cfg) {
  std::vector<acp::SessionConfigSelectOption> out;
  if (!cfg) return out;
  for (const config::ProviderEntry& p : cfg->providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) {
      // The value has the form "provider/model", so provider "p" with models "a" and "b" gives
      // "p/a" and "p/b". GetSessionConfigState writes the current model in the same form and
      // compares the two as strings.
      const std::string ref = p.name + "/" + m;
      out.push_back({ref, ref, p.name});
    }
  }
  return out;
}

std::vector<acp::SessionConfigSelectOption> acpEffortOptions(const std::vector<std::string>& levels) {
  std::vector<acp::SessionConfigSelectOption> out;
  out.reserve(levels.size());
  for (const std::string& level : levels) {
    std::string name;
    // Raising just the first letter would give "Xhigh", so this level has its own spelling. Others
    // follow the rule: "low" becomes "Low". Only the label changes; the value remains the raw
    // level.
    if (level == "xhigh") {
      name = "XHigh";
    } else if (!level.empty()) {
      name = level;
      // Plain ASCII arithmetic, independent of the locale: 'h' is 104, and 104 - 97 + 65 is 72,
      // 'H'. Other first characters are left alone.
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    out.push_back({level, std::move(name), ""});
  }
  return out;
}

// ---------------------------------------------------------------------------
// acpFactory

std::string acpFactory::SessionDir() const {
  return config::SessionDir();
}

bool acpFactory::isSandboxAvailable() const {
  // A probe set on the factory takes the place of the real check.
  if (sandbox_available) return sandbox_available();
  return sandbox::Available();
}

std::string acpFactory::effectiveACPPlannerMode(const config::Config* cfg, std::string_view model_ref) const {
  if (planner_off || !cfg) return "off";
  const std::string planner(TrimSpace(cfg->agent.planner_model));
  if (planner.empty()) return "off";
  std::optional<config::ProviderEntry> p = resolveEntry(*cfg, planner);
  std::optional<config::ProviderEntry> s = resolveEntry(*cfg, model_ref);
  // Two resolved entries are compared by model, not by provider, so a planner that reaches the
  // same model through another provider still reports "off". A reference that does not resolve
  // also gives "off".
  if (p && s && p->model != s->model) return "on";
  return "off";
}

Result<std::shared_ptr<const config::Config>> acpFactory::sessionConfig(const std::string& dir,
                                                                        const acp::SessionParams& params) const {
  // The configuration is loaded afresh on each call, so the flag overrides below change this copy
  // and not another session's.
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(dir));
  if (network_override) cfg->sandbox.network = *network_override;
  if (bash_override == "enforce") cfg->sandbox.bash = "enforce";
  if (workspace_only) {
    cfg->sandbox.workspace_root = dir;
    // Extra roots from the configuration would widen the writable area beyond the session
    // directory, so the list is emptied when the root is pinned.
    cfg->sandbox.allow_write.clear();
  }
  // A present but blank override is "auto": the configured effort of the
  // session's provider is set aside.
  if (params.effort_override && TrimSpace(*params.effort_override).empty()) {
    // This must pick the same model as o.model in sessionBootOptions; otherwise the effort of a
    // provider the session does not use would be cleared.
    const std::string ref = firstNonEmpty({params.model, model});
    if (std::optional<config::ProviderEntry> e = resolveEntry(*cfg, ref)) {
      // resolveEntry returns a copy, so clearing its effort would change nothing. The entry is
      // found again by name in the list that the session will read.
      for (config::ProviderEntry& p : cfg->providers) {
        if (p.name == e->name) p.effort.clear();
      }
    }
  }
  return std::shared_ptr<const config::Config>(std::move(cfg));
}

Result<boot::Options> acpFactory::sessionBootOptions(const acp::SessionParams& params,
                                                     std::shared_ptr<const config::Config> cfg) const {
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDirectory(params.cwd));
  // A caller may pass a configuration it has already prepared; without one it is loaded here with
  // the factory's overrides applied.
  if (!cfg) {
    TW_ASSIGN_OR_RETURN(cfg, sessionConfig(dir, params));
  }
  boot::Options o;
  o.require_credentials = true;
  o.stats_source = "cli";
  o.model = firstNonEmpty({params.model, model});
  o.background_scope = params.background_scope;
  o.session_runtime = params.session_runtime;
  // Restores the type that SessionTemp on the roles hid, and copies the manager into the options.
  if (params.session_temp) o.session_temp = *std::static_pointer_cast<const sessiontemp::Manager>(params.session_temp);
  o.persistent_shell = params.persistent_shell;
  o.sink = params.sink;
  // An override has three states: absent keeps the configured effort, blank was already handled by
  // sessionConfig clearing it, and a value such as " high " is passed on trimmed as "high".
  if (params.effort_override && !TrimSpace(*params.effort_override).empty()) {
    o.effort = std::string(TrimSpace(*params.effort_override));
  }
  o.file_overlay = params.file_overlay;
  o.terminal_runner = params.terminal;
  o.extra_plugins = params.mcp_servers;
  o.mcp_host_profile = params.mcp_interactions ? "interactive-v1" : "core-v1";
  o.workspace_root = dir;
  o.config = std::move(cfg);
  o.session_service = cliSessionService(config::ProjectSessionDir(dir));
  if (o.session_service) {
    // Sessions can be given the same service, so it is recorded once by pointer and shut down
    // once. The lock covers both the search and the insertion, so two concurrent calls cannot both
    // add it.
    std::lock_guard<std::mutex> l(services_mu_);
    bool known = false;
    for (const auto& s : services_) known = known || s == o.session_service;
    if (!known) services_.push_back(o.session_service);
  }
  o.history_sources = cliHistorySources();
  if (planner_off) o.ablation = ablation::Set::Of({ablation::Module(ablation::kPlanner)});
  return o;
}

Result<acp::Controller> acpFactory::NewSession(const Context& ctx, const acp::SessionParams& params) {
  TW_ASSIGN_OR_RETURN(boot::Options o, sessionBootOptions(params));
  // A controller for the session's current runtime (a switch of model or
  // effort) goes on with the conversation's own system prompt.
  if (params.session_runtime) o.reload.keep_system_prompt = true;
  TW_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(ctx, std::move(o)));
  return acpControllerRoles(built.controller);
}

Result<acp::Controller> acpFactory::RebuildSession(const Context& ctx, const acp::SessionParams& params,
                                                   const acp::Controller& current) {
  std::shared_ptr<control::Controller> old = realController(current);
  // A rebuild starts from the old controller, so it fails here unless current came from
  // acpControllerRoles.
  if (!old) return Error::New("rebuilding a conversation requires a current session runtime");
  TW_ASSIGN_OR_RETURN(boot::Options o, sessionBootOptions(params));
  // An extension reload composes the system prompt anew.
  TW_ASSIGN_OR_RETURN(boot::BuildResult built, boot::Rebuild(ctx, old, std::move(o)));
  return acpControllerRoles(built.controller);
}

Result<acp::SessionConfigState> acpFactory::GetSessionConfigState(const Context&,
                                                                  const acp::SessionConfigStateParams& params) {
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDirectory(params.cwd));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(dir));
  // The model is chosen by the command line's rules, with the session's own model ahead of the
  // factory's default.
  TW_ASSIGN_OR_RETURN(cliModelChoice choice, resolveModelForCLI(firstNonEmpty({params.model, model}), *cfg));
  std::string ref(TrimSpace(choice.ref));
  if (ref.empty()) return Error::New("no default_model configured");
  const bool plugin_model = isPluginRef(ref);
  std::optional<config::ProviderEntry> entry = resolveEntry(*cfg, ref);
  // A plugin model may lack a provider entry, so only a reference that is neither configured nor a
  // plugin's is unknown. A provider that exists but is not set up gets its own message.
  if (!entry && !plugin_model) return Errorf("unknown model %s", quoteGo(ref));
  if (entry && !entry->Configured()) return Errorf("model %s is not configured", quoteGo(ref));
  // Rewrites whatever form was given to the full one: if "m" resolves to provider "p", ref becomes
  // "p/m" and can match the option values below.
  if (entry) ref = entry->name + "/" + entry->model;

  std::vector<acp::SessionConfigSelectOption> choices = acpModelOptions(cfg.get());
  bool listed = false;
  for (const auto& c : choices) listed = listed || c.value == ref;
  // The current value must be among the choices, so a model missing from the list, such as a
  // plugin's, is appended.
  if (!listed) choices.push_back({ref, ref, entry ? entry->name : ""});

  // A plugin model without an entry goes on with a default one, so the effort code below needs no
  // separate path.
  config::ProviderEntry e = entry.value_or(config::ProviderEntry{});
  acp::SessionConfigState out;
  if (params.effort_override) {
    if (!TrimSpace(*params.effort_override).empty()) {
      TW_ASSIGN_OR_RETURN(std::string normal, config::NormalizeEffort(&e, TrimSpace(*params.effort_override)));
      e.effort = normal;
      out.effort_override = normal;
    } else {
      e.effort.clear();
      // Hands the blank override back as it came, so the reported state still shows that one was
      // given.
      out.effort_override = *params.effort_override;
    }
  }
  // The effort is checked after the override is applied and before any option is filled in, so an
  // unsupported combination fails instead of being offered.
  TW_TRY(config::ReasoningCapabilityForEntry(&e).Validate(e.model, config::EffectiveEffort(&e)));

  out.model = ref;
  acp::SessionConfigOption model_opt;
  model_opt.id = "model";
  model_opt.name = "Model";
  model_opt.category = "model";
  model_opt.type = "select";
  model_opt.current_value = ref;
  model_opt.options = std::move(choices);
  out.config_options.push_back(std::move(model_opt));

  const config::EffortChoice effort = config::EffortCapabilityForEntry(&e);
  // A model without effort levels gets just the model selector.
  if (effort.levels.empty()) return out;
  std::string current = config::EffortDisplay(&e);
  bool offered = false;
  for (const std::string& l : effort.levels) offered = offered || l == current;
  // The display form may not be one of the levels on offer; the effective effort is used then as
  // the selected value.
  if (!offered) current = config::EffectiveEffort(&e);
  acp::SessionConfigOption effort_opt;
  effort_opt.id = "effort";
  effort_opt.name = "Effort";
  effort_opt.category = "thought_level";
  effort_opt.type = "select";
  effort_opt.current_value = current;
  effort_opt.options = acpEffortOptions(effort.levels);
  out.config_options.push_back(std::move(effort_opt));
  return out;
}

Result<acp::SessionRuntimeState> acpFactory::GetSessionRuntimeState(const Context&,
                                                                    const acp::SessionRuntimeStateParams& params) {
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDirectory(params.cwd));
  // This loads the plain configuration, not the one from sessionConfig, so the factory's overrides
  // are applied again below. A change to an override in one place must be matched in the other.
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForRoot(dir));
  acp::SessionRuntimeState out;
  out.planner_mode = effectiveACPPlannerMode(cfg.get(), params.model);
  std::vector<std::string> roots = workspace_only ? std::vector<std::string>{dir} : cfg->WriteRootsForRoot(dir);
  bool network = network_override ? *network_override : cfg->sandbox.network;
  std::string mode = config::BashMode(*cfg);
  if (bash_override == "enforce") mode = "enforce";
  bool available = true;
  if (mode == "enforce") {
    available = isSandboxAvailable();
  } else {
    // Only the enforced sandbox restricts the network, so in any other mode it is reported as
    // enabled, even when the flag or the configuration says off.
    network = true;
  }
  // acpCommand sets require_sandbox only for an explicit "--sandbox-bash enforce". If enforcement
  // comes from the configuration alone, a missing sandbox is reported through the available field
  // and is not an error.
  if (require_sandbox && !available) {
    return Errorf("effective bash sandbox unavailable: %s", sandbox::UnavailableMessage());
  }
  out.sandbox.mode = mode;
  out.sandbox.engine = mode == "enforce" ? "bubblewrap (bwrap)" : "none";
  out.sandbox.available = available;
  out.sandbox.workspace_root = dir;
  out.sandbox.write_roots = std::move(roots);
  out.sandbox.network_enabled = network;
  return out;
}

void acpFactory::shutdownSessionServices() {
  std::vector<std::shared_ptr<session::Service>> services;
  {
    std::lock_guard<std::mutex> l(services_mu_);
    // Taking the list out under the lock lets the shutdowns run without holding the mutex, and a
    // second call finds nothing left to shut down.
    services.swap(services_);
  }
  // A fresh context is used because the serving one has been cancelled by now. One failing service
  // does not keep the others from being shut down.
  for (const auto& s : services) (void)s->Shutdown(Background());
}

// ---------------------------------------------------------------------------
// acpCommand

int acpCommand(const std::vector<std::string>& args, const std::string& version) {
  // The exit code is 2 for an invalid policy value, 1 when the stream cannot be set up or serving
  // fails, and 0 after a normal end; parsing supplies its own code. Flags are checked before any
  // descriptor is touched.
  FlagSet fs("acp");
  fs.String("model", "", "", "provider name (default: config default_model)");
  fs.String("planner", "", "auto", "planner policy: auto | off");
  fs.String("sandbox-network", "", "auto", "sandbox network policy: auto | on | off");
  fs.String("sandbox-bash", "", "auto", "bash sandbox policy: auto | enforce");
  fs.Bool("workspace-only", "", "ignore configured extra write roots and confine writes to the session cwd");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;

  auto factory = std::make_shared<acpFactory>();
  factory->model = fs.GetString("model");
  // Policy values are compared trimmed and in lower case, so " OFF " works like "off".
  const std::string planner = ToLower(TrimSpace(fs.GetString("planner")));
  if (planner != "auto" && planner != "off") {
    acpErrorLine("planner must be auto or off");
    return 2;
  }
  factory->planner_off = planner == "off";
  const std::string network = ToLower(TrimSpace(fs.GetString("sandbox-network")));
  // For "auto" the override stays unset, which leaves the configured network setting in force;
  // unset is therefore not the same as false.
  if (network == "on" || network == "off") {
    factory->network_override = network == "on";
  } else if (network != "auto") {
    acpErrorLine("sandbox-network must be auto, on, or off");
    return 2;
  }
  const std::string bash = ToLower(TrimSpace(fs.GetString("sandbox-bash")));
  if (bash != "auto" && bash != "enforce") {
    acpErrorLine("sandbox-bash must be auto or enforce");
    return 2;
  }
  factory->bash_override = bash;
  factory->require_sandbox = bash == "enforce";
  factory->workspace_only = fs.GetBool("workspace-only");

  // The protocol owns descriptor 1: it goes on a private duplicate that no
  // child inherits, and descriptor 1 itself points at standard error, so
  // nothing else that writes there (a library, an inheriting child) can
  // corrupt the stream or forge a message to the editor.
  const int proto = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // The lower bound of 3 keeps the duplicate clear of the standard descriptors even if one of them
  // was closed at startup.
  if (proto < 0) {
    acpErrorLine(std::string("duplicate standard output: ") + std::strerror(errno));
    return 1;
  }
  // Text still held in the stdio buffer is written to whatever descriptor 1 refers to at flush
  // time, so it has to go out before the redirection.
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    acpErrorLine(std::string("redirect standard output: ") + std::strerror(errno));
    ::close(proto);
    return 1;
  }
  // A closed editor end is a write error (EPIPE), not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);

  Error served;
  {
    auto [ctx, cancel] = WithCancel(Background());
    // The callback holds its own copy of cancel. The enclosing block ends the canceller before the
    // cleanup steps below begin.
    SignalCanceller signals([cancel = cancel] { cancel(); });
    served = acp::Serve(ctx, STDIN_FILENO, proto, factory, "tarnwick", version);
    cancel();
  }
  ::close(proto);
  // The serving error is kept until the end, so this cleanup runs whether Serve succeeded or
  // failed.
  factory->shutdownSessionServices();
  {
    // One two-second deadline covers all four steps together, so slow early steps leave less for
    // later ones. They are best effort: their errors are dropped and do not alter the exit code.
    auto [stop_ctx, stop] = WithTimeout(Background(), std::chrono::seconds(2));
    (void)stats::Flush(stop_ctx, config::StatsDir());
    (void)stats::CloseUsageCatalogs(stop_ctx);
    (void)stats::CloseRecordDispatchers(stop_ctx);
    (void)history::CloseSharedCatalog(stop_ctx);
  }
  if (served) {
    acpErrorLine(served.Message());
    return 1;
  }
  return 0;
}

}  // namespace tw::cli
