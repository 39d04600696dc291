// The interactive chat's start-up: flags, the runtime, the session, the
// full-screen chat, and the orderly end.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include "agent/agent.h"
#include "agent/context_report.h"
#include "base/strings.h"
#include "boot/authentication.h"
#include "boot/boot.h"
#include "boot/permission_memory.h"
#include "boot/provider_probe.h"
#include "buildinfo/buildinfo.h"
#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "cli/chat_start.h"
#include "cli/chat_telemetry.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/front_helpers.h"
#include "cli/resume_target.h"
#include "cli/run_errors.h"
#include "cli/session_service.h"
#include "cli/setup/setup.h"
#include "cli/theme.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "control/chat_dialogs.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "event/coalesce.h"
#include "extension/protocol/model_ref.h"
#include "history/source.h"
#include "jobs/jobs.h"
#include "productdocs/search.h"
#include "session/service.h"
#include "session/session.h"
#include "telemetry/telemetry.h"
#include "tui/program.h"
#include "tui/restore.h"

namespace tw::cli {

namespace {

void chatError(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
}

// An error stream whose lines go to the diagnostic log (masked there).
class diagnosticLines : public std::streambuf {
 public:
  explicit diagnosticLines(std::shared_ptr<chat::tuiDiagnostics> d) : d_(std::move(d)) {}
  ~diagnosticLines() override {
    if (!line_.empty()) d_->writeLine(line_);
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    std::lock_guard lock(mu_);
    if (c == '\n') {
      d_->writeLine(line_);
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  std::shared_ptr<chat::tuiDiagnostics> d_;
  std::mutex mu_;
  std::string line_;
};

Result<std::string> currentDirectory() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return ErrnoError("getcwd", ".", errno);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The chat's --resume takes an optional value: "--resume x" and "-r x" are
// joined, and a bare "--resume" or "-r" (last, or before another flag)
// opens the picker.
std::vector<std::string> chatResumeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = normalizeOptionalResumeArg(args);
  for (std::string& a : out) {
    if (a == "--") break;
    if (a == "--resume" || a == "-r") a = "--resume=" + std::string(kResumePickerMarker);
  }
  return out;
}

// "/resume" and its picker list this project's sessions and other
// projects' newest, and switch the chat's current controller to one.
void bindResumeSource(chat::chatTUI& model, const std::string& sessions_dir, presetResumeSteps preset) {
  chat::chatTUI* m = &model;
  model.resumeSrc.entries = [sessions_dir] {
    std::vector<chat::resumeEntry> out;
    for (resumeEntry& e : resumeEntries(sessions_dir)) {
      chat::resumeEntry c;
      c.session = std::move(e.session);
      c.project = std::move(e.project);
      c.hostID = e.target.ref.host_id;
      c.sessionID = e.target.ref.session_id;
      c.service = std::move(e.target.service);
      out.push_back(std::move(c));
    }
    return out;
  };
  model.resumeSrc.isActive = [m](const chat::resumeEntry& e) {
    resumeEntry entry;
    entry.session = e.session;
    entry.target.ref = session::SessionRef{e.hostID, e.sessionID};
    entry.target.service = e.service;
    return resumeEntryIsActive(m->sessionController.get(), entry);
  };
  model.resumeSrc.commit = [m, preset = std::move(preset)](const chat::resumeEntry& e) {
    return commitResumeTarget(m->sessionController.get(), session::SessionRef{e.hostID, e.sessionID}, e.service,
                              preset);
  };
}

}  // namespace

int chatREPL(const std::vector<std::string>& args) {
  FlagSet fs("tarnwick");
  fs.String("model", "", "", "provider name (default: config default_model)");
  fs.String("preset", "", "", "agent persona/tool preset id (default: default; resumed sessions keep their preset)");
  fs.Int("max-steps", "", 0, "one-off max tool-call rounds (0 = automatic)");
  fs.Bool("continue", "c", "resume the most recent saved session");
  fs.String("resume", "r", "", "resume by session ID/query, or open the picker when no value is given");
  fs.Bool("copy", "",
          "with --resume/--continue: duplicate the selected session and continue in the copy (escape hatch when the "
          "original is held by another Tarnwick process)");
  fs.String("dir", "", "",
            "change to this directory first (project root); config, sandbox and file tools resolve from here");
  fs.String("effort", "", "", "session reasoning effort override");
  fs.String("permission-mode", "", "workspace-write",
            "permission mode: read-only | workspace-write | danger-full-access | plan");
  fs.StringArray("add-dir", "allow tool access to an additional directory (repeatable)");
  fs.StringArray("allowed-tools", "comma or space-separated permission rules to allow");
  fs.StringArray("allowedTools", "alias for --allowed-tools");

  // 1-2: flags.
  auto [code, go_on] = parseCommandFlags(fs, chatResumeArgs(args), stdout, stderr);
  if (!go_on) return code;
  if (Error e = validateMaxSteps(fs.GetInt("max-steps"))) {
    chatError(e.Message());
    return 2;
  }
  std::vector<std::string> rule_values = fs.GetStrings("allowed-tools");
  for (const std::string& v : fs.GetStrings("allowedTools")) rule_values.push_back(v);
  Result<std::vector<std::string>> rules = splitAllowedToolRules(rule_values);
  if (!rules.ok()) {
    chatError(rules.error().Message());
    return 2;
  }
  Result<PermissionMode> mode = parsePermissionMode(fs.GetString("permission-mode"));
  if (!mode.ok()) {
    chatError(mode.error().Message());
    return 2;
  }
  // 3: the workspace.
  if (const std::string& dir = fs.GetString("dir"); !dir.empty() && ::chdir(dir.c_str()) != 0) {
    chatError(ErrnoError("chdir", dir, errno).Message());
    return 2;
  }
  Result<std::string> root = currentDirectory();
  if (!root.ok()) {
    chatError(root.error().Wrap("resolve --dir workspace root").Message());
    return 1;
  }
  // Nothing is built (and no session made) for a chat that cannot start;
  // the resume picker says so in its own words (or that there is nothing
  // to resume).
  if ((isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) &&
      normalizedResumeFlag(fs.GetString("resume")) == kResumePickerMarker) {
    const int picked =
        interactiveResumeTarget(fs.GetString("resume"), fs.GetBool("continue"), fs.GetBool("copy")).second;
    return picked != 0 ? picked : 1;
  }
  if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
    chatError("the chat needs an interactive terminal; use `tarnwick run <task>` without one");
    return 1;
  }
  // 4: the diagnostic log takes the process's log lines from here on; it is
  // closed on every way out.
  std::shared_ptr<chat::tuiDiagnostics> diag = chat::tuiDiagnostics::start(config::tarnwickHomeDir());
  struct diagCloser {
    std::shared_ptr<chat::tuiDiagnostics> d;
    ~diagCloser() { d->Close(); }
  } close_diag{diag};
  // 5: the configuration's theme.
  diag->Milestone("config_load_begin");
  configureCLIThemeFromConfigForTTYOutput();
  diag->Milestone("config_load_done");

  // 6-7: the session to continue; with --copy a duplicate of it.
  auto [target, resume_code] =
      interactiveResumeTarget(fs.GetString("resume"), fs.GetBool("continue"), fs.GetBool("copy"));
  if (resume_code != 0) return resume_code;
  std::string model_flag = fs.GetString("model");
  Result<std::unique_ptr<config::Config>> start_cfg = config::LoadForRootWithoutCredentialsReadOnly(*root);
  {
    const config::Config* c = start_cfg.ok() ? start_cfg->get() : nullptr;
    if (fs.GetBool("copy")) {
      Result<cliResumeTarget> copy = copyResumeTarget(model_flag, target, c);
      if (!copy.ok()) {
        chatError(copy.error().Message());
        return 1;
      }
      std::printf("continuing in a session copy: session-id:%s\n",
                  std::string(TrimSpace(copy->ref.session_id)).c_str());
      std::fflush(stdout);
      target = *copy;
    }
    // 10: a resumed session runs on its saved model unless --model says
    // otherwise.
    if (Error err = applyResumeTargetModel(model_flag, target, c)) {
      chatError(err.Message());
      return 1;
    }
  }

  // 8-9: usage statistics, asked for once when no preference is set.
  telemetry::ReporterPtr reporter;
  {
    cliTelemetryStart ts;
    ts.version = buildinfo::Version();
    ts.interactive = true;
    ts.permission_mode = fs.GetString("permission-mode");
    ts.session_mode = fs.GetBool("copy")                           ? "copy"
                      : !TrimSpace(fs.GetString("resume")).empty() ? "resume"
                      : fs.GetBool("continue")                     ? "continue"
                                                                   : "fresh";
    ts.surface = "tui";
    reporter = startCLITelemetryWithIO(std::cin, std::cout, stderr, start_cfg.ok() ? start_cfg->get() : nullptr, ts);
    std::cout.flush();
  }

  // 11: the event queue and its sink.
  auto queue = std::make_shared<chat::eventQueue>();
  auto session = std::make_shared<control::ChatDialogSession>();
  event::SinkPtr chat_sink =
      withNotifications(std::make_shared<chat::eventSink>(queue), start_cfg.ok() ? start_cfg->get() : nullptr);
  // The counting sink takes one event at a time.
  if (reporter) chat_sink = event::Sync(telemetry::Wrap(reporter, chat_sink));
  event::SinkPtr sink = session->Observe(chat_sink);

  // The chat's frame is on the screen while the runtime and the session are
  // built: characters typed into the prompt meanwhile are echoed at once,
  // other keys wait in the terminal for the loop, and a hang-up or
  // termination signal waits as the chat's shutdown message. A start that
  // fails gives the terminal back before it says why.
  int width = terminalWidth(STDOUT_FILENO);
  if (width < 1) width = 80;
  chat::chatTUI model;
  model.width = width;
  // 24: in the native-scrollback display the scrollback is cleared and the
  // live rows start at the foot, before the first frame.
  if (model.nativeScrollback) prepareNativeScrollback(stdout, model.bottomRows());
  // The resumed session opens before the first frame, so that the frame
  // shows its conversation; the controller binds this same runtime at 16.
  earlyResumedSession resumed(target);
  if (!model.nativeScrollback && resumed.binding && resumed.binding->Runtime() &&
      resumed.binding->Runtime()->Session()) {
    const std::shared_ptr<session::Session> s = resumed.binding->Runtime()->Session();
    std::vector<std::shared_ptr<const provider::Message>> history;
    for (session::MessagePtr& m : s->DisplayedConversation(s->DeriveMessages())) {
      if (m) history.push_back(std::move(m));
    }
    model.commitReplayBundle(history, "");
    model.replayCommitted = true;
  }

  tui::ProgramOptions po;
  po.on_terminate = [](int) { return tui::Msg(chat::tuiShutdownMsg{false}); };
  // The model is the program's until EndEarlyInput below.
  po.early_input = [&model](const tui::Msg& m) { return model.typedBeforeStart(m); };
  auto program = std::make_unique<tui::Program>(model, po);
  (void)program->Show();  // Run reports a terminal it cannot take

  // 12-15: the runtime.
  boot::Options bo;
  bo.mcp_host_profile = "interactive-v1";
  bo.workspace_root = *root;
  bo.model = model_flag;
  bo.max_steps = static_cast<int>(fs.GetInt("max-steps"));
  bo.max_steps_key = "--max-steps";
  bo.require_credentials = false;
  bo.sink = sink;
  bo.headless_approval_mode = mode->mode;
  bo.permission_allow = *rules;
  bo.additional_dirs = fs.GetStrings("add-dir");
  bo.agent_preset = fs.GetString("preset");
  // A resumed session keeps the preset it recorded.
  if (!target.empty()) {
    bo.agent_preset_source = {target.ref.host_id, target.ref.session_id};
    bo.agent_preset_service = target.service;
  }
  if (!TrimSpace(fs.GetString("effort")).empty()) bo.effort = fs.GetString("effort");
  bo.stats_source = "cli";
  // The configuration's load warnings are shown as notices.
  bo.on_config_load_warnings = boot::ConfigLoadWarningNotices(sink);
  // The runtime's error stream is the diagnostic log.
  diagnosticLines build_lines(diag);
  std::ostream build_err(&build_lines);
  bo.err = &build_err;
  diag->Milestone("controller_build_begin");
  bo.session_service = cliSessionService(config::ProjectSessionDir(*root));
  // The history search reads the global sessions after the project's own.
  bo.history_sources = cliHistorySources();
  Result<boot::BuildResult> built = boot::BuildRuntime(Background(), bo);
  // 14: an unknown model without any configuration file runs the setup
  // wizard, then builds once more.
  if (!built.ok() && Is(built.error(), boot::kErrUnknownModel) && setup::reconfigureOnUnknownModel(*root)) {
    program.reset();
    if (int code = setup::rerunSetupForUnknownModel(); code != 0) return code;
    built = boot::BuildRuntime(Background(), bo);
  }
  if (!built.ok()) {
    program.reset();
    chatError(built.error().Message());
    return setupFailureCode(built.error(), !bo.effort.empty());
  }
  diag->Milestone("controller_build_done");
  std::shared_ptr<control::Controller> controller = built->controller;
  session->Bind(controller);
  session->BindAgent(built->agent);
  // The flag's approval mode, then approvals go to the person: the chat
  // answers them in its banner.
  controller->ApplyHeadlessApprovalMode(mode->mode);
  controller->EnableInteractiveApproval();

  // Every way out from here closes the controllers, after the last turn:
  // the replaced ones in the order they were replaced, then the current one.
  struct closer {
    std::shared_ptr<chat::eventQueue> q;
    std::shared_ptr<control::ChatSession> s;
    std::vector<std::shared_ptr<control::Controller>> order;
    std::shared_ptr<session::Service> sessions;
    ~closer() {
      // Nobody drains the queue any more: the sink discards from here on.
      q->Close();
      s->Cancel();
      for (const std::shared_ptr<control::Controller>& c : order) {
        if (c) c->Close();
      }
      s->Wait();
      if (sessions) (void)sessions->Shutdown(Background());
    }
  } close_all{queue, session, {controller}, bo.session_service};

  // 16: the resumed session, else a fresh one, is bound.
  Error resume_err = commitStartupResume(controller.get(), target);
  resumed.release();
  if (Error err = resume_err) {
    program.reset();
    chatError(userFacingRunError(err).Message());
    return 1;
  }
  {
    session::CreateOptions create;
    if (Result<session::SessionRef> ensured = controller->EnsureSession(Background(), create); !ensured.ok()) {
      program.reset();
      chatError(userFacingRunError(ensured.error()).Message());
      return 1;
    }
  }

  // 17: the start-up notice: what is wrong with the model the chat runs on.
  std::string startup_notice;
  if (Result<std::unique_ptr<config::Config>> cfg = config::Load(); cfg.ok() && *cfg) {
    Result<cliModelChoice> choice = resolveModelForCLI(model_flag, **cfg);
    if (!choice.ok()) {
      startup_notice = choice.error().Message();
    } else if (!choice->ref.empty() && extension::protocol::PluginRefOwner(choice->ref).empty()) {
      if (Error err = (*cfg)->Validate(choice->ref)) startup_notice = err.Message();
    }
  }

  // 18-20: the chat model, the caller's again from here.
  if (program) program->EndEarlyInput();
  model.ctrl = session;
  model.turnCtl = session;
  model.eventCh = queue;
  model.label = controller->Label();
  model.modelRef = controller->ModelRef();
  // The "/" menu offers the custom commands and slash skills from the start.
  model.commands = session->Commands();
  model.skills = controller->SlashSkills();
  model.planMode = mode->plan;
  if (built->config) model.outputStyle = built->config->agent.output_style;
  model.missing = startup_notice;
  model.recovered = resumeRecoveryNotice(target);
  // 22: the footer's EFFORT label: the level --effort names, else the one
  // the controller runs with.
  model.effortLevel = std::string(TrimSpace(fs.GetString("effort")));
  model.attachmentRoot = *root;
  // "/docs" alone: the overview of the documentation this build carries.
  model.commandOverview = [](std::string_view lang, std::string_view word) {
    return productdocs::CommandOverviewFor(lang, word);
  };
  model.syncPasteIDStateFromHistory(session->History());
  model.diagnostics = diag;
  model.updateWatchdogStatusProvider();

  // 21: the rebuild seam. A rebuild keeps the run's options (model, sink,
  // approval mode, rules, directories, preset, effort) and builds for the
  // spec's model.
  model.sessionController = controller;
  if (model.effortLevel.empty()) model.refreshEffortStatus();
  // The --effort override was chosen for the model the chat started on: a
  // rebuild for another model drops it.
  bo.effort_model = controller->ModelRef();
  // A failed turn is told in the words `tarnwick run` uses for it.
  model.failureText = [](const Error& err) { return userFacingRunError(err).Message(); };
  // 23: a connection without a usable key is set up from inside the chat.
  // The probe reaches the provider through the configured proxy.
  model.probeConnection = [proxy = built->config ? config::NetworkProxySpec(*built->config) : netclient::ProxySpec{}](
                              const Context& ctx, std::string_view key, const config::ProviderEntry& entry) {
    return boot::ProbeProviderConnection(ctx, key, entry, proxy);
  };
  {
    // Also the state of the model's connection as the runtime was built
    // with it: a controller built without an initial state reads "ready".
    control::AuthenticationState auth = controller->Authentication();
    if (auth.Ready() && built->config) auth = boot::authenticationReader(*built->config)(controller->ModelRef());
    if (!auth.Ready()) {
      model.openConnectionSetup();
    } else if (built->config && model.missing.empty()) {
      // A local endpoint may go without a key, so its unset one holds
      // nothing back; it is said before the first request all the same.
      if (std::optional<config::ProviderEntry> entry = built->config->ResolveModel(controller->ModelRef())) {
        model.missing = boot::unsetOptionalKeyNotice(*entry);
      }
    }
  }
  auto generation = std::make_shared<std::atomic<uint64_t>>(1);
  // The build of the runtime in force: a rebuild from it may keep the
  // controller and restart only the sidecars whose plug-ins changed.
  struct runtimeInForce {
    std::mutex mu;
    std::shared_ptr<const boot::BuildResult> result;  // guarded by mu
  };
  auto in_force = std::make_shared<runtimeInForce>();
  in_force->result = std::make_shared<const boot::BuildResult>(*built);
  model.rebuildRuntime = [bo, generation, in_force](
                             const Context& ctx, const std::shared_ptr<control::Controller>& old,
                             const chat::controllerBuildSpec& spec) -> Result<chat::rebuiltRuntime> {
    boot::Options o = bo;
    // The reload runs on the runtime's own selection: its model unless the
    // spec names another, and the effort override rebound to that.
    o.model = !spec.ModelRef.empty() ? spec.ModelRef : old->ModelRef();
    if (!old->ModelRef().empty()) o.effort_model = old->ModelRef();
    if (spec.EffortOverride) {
      o.effort = *spec.EffortOverride;
      o.effort_model.clear();
    }
    // A /preset selection names the preset; any other rebuild keeps the
    // one the replaced runtime runs (chosen before the first turn, so the
    // session has not recorded it yet).
    if (spec.AgentPresetOverride) {
      o.agent_preset = *spec.AgentPresetOverride;
      o.agent_preset_source = {};
      o.agent_preset_service = nullptr;
    } else if (o.agent_preset_source.empty() && !old->AgentPreset().empty()) {
      o.agent_preset = old->AgentPreset();
    }
    std::shared_ptr<const boot::BuildResult> from;
    {
      std::lock_guard lock(in_force->mu);
      from = in_force->result;
    }
    Result<boot::BuildResult> rebuilt = from && from->controller == old
                                            ? boot::RebuildFrom(ctx, from.get(), std::move(o))
                                            : boot::Rebuild(ctx, old, std::move(o));
    TW_ASSIGN_OR_RETURN(boot::BuildResult r, std::move(rebuilt));
    {
      std::lock_guard lock(in_force->mu);
      in_force->result = std::make_shared<const boot::BuildResult>(r);
    }
    // As at start-up: the chat keeps the headless approval mode.
    r.controller->ApplyHeadlessApprovalMode(old->ToolApprovalMode());
    chat::rebuiltRuntime out;
    out.controller = r.controller;
    out.generation = generation->fetch_add(1) + 1;
    return out;
  };
  model.buildController =
      [rebuild = model.rebuildRuntime](
          const chat::controllerBuildSpec& spec,
          const std::shared_ptr<control::Controller>& current) -> Result<std::shared_ptr<control::Controller>> {
    if (!current) return Error::New("runtime replacement requires a current session controller");
    TW_ASSIGN_OR_RETURN(chat::rebuiltRuntime r, rebuild(Background(), current, spec));
    if (!spec.ToolApprovalMode.empty()) r.controller->SetToolApprovalMode(spec.ToolApprovalMode);
    return r.controller;
  };
  model.activateReplacement = [session](const std::shared_ptr<control::Controller>& old,
                                        const std::shared_ptr<control::Controller>& nw) -> Error {
    if (Error err = control::ActivateControllerReplacement(old, nw)) return err;
    session->Bind(nw);
    return Error();
  };
  {
    std::weak_ptr<control::Controller> wc = controller;
    std::weak_ptr<agent::Agent> wa = built->agent;
    model.statusSnapshot = [wc, wa] {
      chat::chatTUI::statusSnapshotData d;
      std::shared_ptr<control::Controller> c = wc.lock();
      if (!c) return d;
      d.attached = true;
      d.toolApprovalMode = c->ToolApprovalMode();
      d.autoApprove = c->AutoApproveTools();
      d.jobs = static_cast<int>(c->Jobs().size());
      d.goal = c->Goal();
      if (!TrimSpace(d.goal).empty()) {
        d.goalStatus = c->GoalStatus();
        const control::Controller::GoalLimitsView g = c->GoalLimits();
        d.goalRounds = g.rounds;
        d.goalRoundLimit = g.round_limit;
        d.goalTokens = g.tokens_used;
        d.goalTokenLimit = g.token_limit;
      }
      if (std::shared_ptr<agent::Agent> a = wa.lock()) {
        d.contextUsed = a->ContextUsedTokens();
        // The window and its fold threshold only: the full report counts
        // tokens over copies of the whole conversation.
        const agent::Agent::ContextLimitsView limits = a->ContextLimits();
        d.contextWindow = limits.window;
        if (limits.window > 0) {
          d.compactRatio = static_cast<double>(limits.fold_threshold) / static_cast<double>(limits.window);
        }
      }
      return d;
    };
  }
  // The status-line command is the user's own: the loader keeps a project's
  // [statusline] out of the configuration.
  model.cfg = built->config;
  if (built->config) {
    model.statuslineCmd = built->config->statusline.command;
    model.showTurnUsage = built->config->ui.show_turn_usage;
    model.showReasoning = built->config->ui.show_reasoning;
  }

  // A session whose agent preset differs from the chat's gets a controller
  // of its own, built like the start-up one with the session's preset; the
  // replaced controller is closed when the chat ends.
  presetResumeSteps preset_steps;
  preset_steps.prepare =
      [m = &model, bo](const session::SessionRef& ref,
                       const std::shared_ptr<session::Service>& svc) -> Result<std::shared_ptr<control::Controller>> {
    std::shared_ptr<control::Controller> current = m->sessionController;
    if (!current) return Error::New("session service unavailable");
    const bool busy = current->Running() || m->modelSwitchPending;
    return preparePresetResume(
        *current, busy, ref, svc,
        [&](const session::SessionRef& r,
            const std::shared_ptr<session::Service>& s) -> Result<std::shared_ptr<control::Controller>> {
          boot::Options o = bo;
          o.model = current->ModelRef();
          o.agent_preset_source = {r.host_id, r.session_id};
          o.agent_preset_service = s;
          TW_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(Background(), std::move(o)));
          built.controller->ApplyHeadlessApprovalMode(current->ToolApprovalMode());
          built.controller->EnableInteractiveApproval();
          return built.controller;
        });
  };
  preset_steps.publish = [m = &model, session](const std::shared_ptr<control::Controller>& next) -> Error {
    std::shared_ptr<control::Controller> previous = m->sessionController;
    session->Bind(next);
    m->sessionController = next;
    if (previous && previous != next) m->oldControllers.push_back(previous);
    m->label = next->Label();
    m->modelRef = next->ModelRef();
    m->updateWatchdogStatusProvider();
    m->refreshEffortStatus();
    return Error();
  };
  bindResumeSource(model, config::ProjectSessionDir(*root), std::move(preset_steps));

  // 25: the terminal program; hang-up and termination end it through the
  // orderly shutdown.
  Error run_err;
  {
    diag->Milestone("terminal_takeover_begin");
    if (!program) program = std::make_unique<tui::Program>(model, po);
    // The watchdog's kill restores the terminal first; when the loop does
    // not return after that, the process ends.
    auto killer = std::make_shared<chat::terminalKiller>(program.get());
    auto shutdown_target = std::make_shared<std::atomic<tui::Program*>>(program.get());
    diag->StartWatchdog(
        [shutdown_target](std::shared_ptr<chat::tuiShutdownCompletion> completion) {
          if (tui::Program* p = shutdown_target->load()) p->Send(chat::tuiShutdownMsg{false, std::move(completion)});
        },
        [killer] { killer->kill(); });
    run_err = program->Run();
    killer->returned();
    shutdown_target->store(nullptr);
    diag->Milestone("terminal_released");
    // The log stays the file's until the sessions are closed below.
    diag->StopWatchdog();
    program.reset();
  }
  // The conversation stays in the terminal: the alternate screen it was
  // drawn on is gone, so its last rows are written to the normal screen.
  if (!run_err) {
    constexpr int kRowsLeftOnScreen = 5000;
    const std::string left = model.leftOnScreen(kRowsLeftOnScreen);
    if (!left.empty()) {
      (void)std::fwrite(left.data(), 1, left.size(), stdout);
      (void)std::fflush(stdout);
    }
  }
  close_all.order = model.oldControllers;
  close_all.order.push_back(model.sessionController);
  // 26-27.
  // A store that refused the session's writes is told in the words a run
  // uses (a full disk says so and what to do).
  if (model.shutdownErr) chatError(userFacingRunError(model.shutdownErr).Message());
  if (run_err) {
    chatError(userFacingRunError(run_err).Message());
    return 1;
  }
  return 0;
}

}  // namespace tw::cli
