// The headless run: one prompt, run to completion without a person at the
// keyboard.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "ablation/ablation.h"
#include "agent/agent.h"
#include "agent/text_sink.h"
#include "agentpreset/preset.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/exit_memory.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/permission_memory.h"
#include "buildinfo/buildinfo.h"
#include "cli/chat/diagnostics.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/front_helpers.h"
#include "cli/headless_input.h"
#include "cli/machine_identity.h"
#include "cli/metrics.h"
#include "cli/output.h"
#include "cli/render/markdown.h"
#include "cli/resume_target.h"
#include "cli/run_errors.h"
#include "cli/run_sink.h"
#include "cli/session_service.h"
#include "cli/signal_canceller.h"
#include "cli/theme.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "config/tables.h"
#include "control/controller.h"
#include "control/explain.h"
#include "event/coalesce.h"
#include "event/event.h"
#include "history/indexed.h"
#include "history/source.h"
#include "i18n/messages.h"
#include "netclient/http.h"
#include "notify/notify.h"
#include "proc/orphans.h"
#include "provider/reasoning.h"
#include "sandbox/confinement.h"
#include "sandbox/wrap.h"
#include "session/errors.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "session/projection.h"
#include "session/service.h"
#include "session/session.h"
#include "stats/manager.h"
#include "stats/writer.h"
#include "taskmonitor/control.h"
#include "telemetry/telemetry.h"
#include "termtext/termtext.h"
#include "trajectory/recorder.h"

namespace tw::cli {

namespace {

constexpr const char* kUsageRunHint = "usage: tarnwick -p [--model NAME] <task>";

void errorLine(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", termtext::Visible(text).c_str());
}

// A session that another process is writing: the store's own line, then
// what the person can do about it.
void sessionOpenErrorLines(const Error& raw) {
  const Error err = userFacingRunError(raw);
  errorLine(err.Message());
  if (Is(err, session::ErrWriterOwned)) {
    std::fprintf(stderr,
                 "another tarnwick is working in this session; wait for it to finish, or add --copy to continue in a "
                 "copy of the session\n");
  }
}

// The run was ended by a signal: said as that, not as the context's
// cancellation, with the session to resume in text mode.
void reportInterrupted(std::FILE* out, int sig, std::string_view format, const std::string& session_id) {
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
  std::string text = Sprintf("\n%s run interrupted (%s)\n", {i18n::Current().ErrorPrefix, std::string(name)});
  if (format == "text" && !session_id.empty()) {
    text += Sprintf("to continue it: tarnwick run --resume %s <task>  (session-id:%s)\n", {session_id, session_id});
  }
  std::fwrite(text.data(), 1, text.size(), out);
}

// Closes the shared history catalog on a thread of the process, within its
// 2-second deadline; a later close waits for this one.
void closeHistoryCatalogInBackground() {
  try {
    GoProcessThread([] {
      auto [stop_ctx, stop] = WithTimeout(Background(), std::chrono::seconds(2));
      (void)history::CloseSharedCatalog(stop_ctx);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the run's own close does it.
  }
}

Result<std::string> workingDirectory() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return ErrnoError("getcwd", ".", errno);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

int runAgent(const std::vector<std::string>& args) {
  FlagSet fs("run");
  fs.String("model", "", "", "provider name (default: config default_model)");
  fs.String("preset", "", "", "agent persona/tool preset id (default: default; resumed sessions keep their preset)");
  fs.Int("max-steps", "", 0, "one-off max tool-call rounds (0 = automatic)");
  fs.Bool("show-thinking", "", "show thinking text instead of the collapsed thinking marker");
  fs.String("metrics", "", "", "write a JSON token/cache/cost summary of the run to this path");
  fs.String("trajectory", "", "",
            "append a timestamped JSONL trajectory of the run's full event stream (tool calls, reasoning, decisions) "
            "to this path");
  fs.String("ablate", "", "",
            "benchmark arm: comma-separated subsystems to switch off (evidence, planner, subagent, retrieval, "
            "compaction; none|all)");
  fs.String("dir", "", "",
            "change to this directory first (project root); config, sandbox and file tools resolve from here");
  fs.Bool("continue", "c", "resume the most recent saved session");
  fs.String("resume", "r", "",
            "resume by session file path, session ID, machine session ID, or preview query (takes precedence over "
            "--continue)");
  fs.Bool("copy", "",
          "with --resume/--continue: duplicate the session and continue in the copy (escape hatch when the original "
          "is held by another Tarnwick process)");
  fs.String("effort", "", "", "session reasoning effort override");
  fs.String("permission-mode", "", "workspace-write",
            "permission mode: read-only | workspace-write | danger-full-access");
  fs.Bool("auto", "y", "deprecated compatibility flag; uses workspace-write", true);
  fs.Bool("print", "p", "print only the final response");
  fs.Bool("events-jsonl", "", "emit a redacted structured event stream as JSONL");
  fs.String("output-format", "", "text", "output format: text | json | stream-json");
  fs.StringArray("add-dir", "allow tool access to an additional directory (repeatable)");
  fs.StringArray("allowed-tools", "comma or space-separated permission rules to allow");
  fs.StringArray("allowedTools", "alias for --allowed-tools");

  auto [code, go_on] = parseCommandFlags(fs, args, stdout, stderr);
  if (!go_on) return code;
  if (Error e = validateMaxSteps(fs.GetInt("max-steps"))) {
    errorLine(e.Message());
    return 2;
  }
  std::string mode_text = fs.GetString("permission-mode");
  if (fs.GetBool("auto")) {
    if (fs.Changed("permission-mode")) {
      errorLine("--auto/-y cannot be combined with --permission-mode");
      return 2;
    }
    mode_text = "workspace-write";
  }
  std::vector<std::string> rule_values = fs.GetStrings("allowed-tools");
  for (const std::string& v : fs.GetStrings("allowedTools")) rule_values.push_back(v);
  Result<std::vector<std::string>> rules = splitAllowedToolRules(rule_values);
  if (!rules.ok()) {
    errorLine(rules.error().Message());
    return 2;
  }
  Result<std::string> format = parseRunOutputFormat(fs.GetString("output-format"));
  if (!format.ok()) {
    errorLine(format.error().Message());
    return 2;
  }
  if (fs.GetBool("events-jsonl")) {
    if (fs.Changed("output-format")) {
      errorLine("--events-jsonl cannot be combined with --output-format");
      return 2;
    }
    *format = "events-jsonl";
  }
  // Every module an arm can switch off is absent from this build, so a
  // parsed arm changes nothing yet.
  Result<ablation::Set> ablate = ablation::Parse(fs.GetString("ablate"));
  if (!ablate.ok()) {
    errorLine(ablate.error().Message());
    return 2;
  }
  Result<PermissionMode> mode = parsePermissionMode(mode_text);
  if (!mode.ok()) {
    errorLine(mode.error().Message());
    return 2;
  }
  if (mode->plan) {
    errorLine("--permission-mode plan requires an interactive session");
    return 2;
  }
  if (!fs.GetString("dir").empty() && ::chdir(fs.GetString("dir").c_str()) != 0) {
    errorLine(ErrnoError("chdir", fs.GetString("dir"), errno).Message());
    return 2;
  }
  Result<std::string> root = workingDirectory();
  if (!root.ok()) {
    errorLine(root.error().Wrap("workspace root").Message());
    return 1;
  }
  std::string prompt = headlessPrompt(fs.Args());
  if (prompt.empty()) {
    std::fprintf(stderr, "%s\n", kUsageRunHint);
    return 2;
  }
  auto [ctx, cancel] = WithCancel(Background());
  SignalCanceller signals(cancel);
  // What the tools' commands leave running outside their process groups
  // (setsid, nohup ... & disown) is adopted here and ended when the run
  // ends, after the runtime has closed; a SIGINT, SIGTERM or SIGHUP ends the
  // run the same way.
  proc::OrphanReaper orphans;
  // The run sends a request: its HTTP libraries load while the session and
  // the runtime are prepared. A thread start waits while a library loads,
  // so the run's long-lived threads start before, and the built-in provider
  // tables, which the runtime's model check reads, are built beside them
  // once the digests' library, which the run needs at once, has loaded here
  // (a load beside their building took twice as long).
  StartRealClockTimers();
  (void)Sha256({});
  try {
    GoProcessThread([] { config::InitPackageTables(); });
  } catch (const std::system_error&) {
    // No thread to spare: the tables are built at their first use.
  }
  netclient::PreloadInBackground();
  // The run lists its stores once or twice (the resume target, the history
  // catalog's first pass): no change notifications for them.
  ListSessionStoresWithoutWatching();

  // The machine records name sessions only by their opaque ids.
  std::string machine_key;
  if (*format == "events-jsonl") {
    Result<std::string> key = loadMachineIdentityKey();
    if (!key.ok()) {
      errorLine("machine identity is unavailable");
      return 1;
    }
    machine_key = *key;
  }

  auto [target, resume_code] = headlessResumeTarget(fs.GetString("resume"), fs.GetBool("continue"), fs.GetBool("copy"));
  if (resume_code != 0) return resume_code;
  const bool print = fs.GetBool("print");
  // A resumed session keeps its model unless --model says otherwise; a stored
  // model the configuration no longer has falls back to the configured one.
  std::string model = fs.GetString("model");
  // Read once for the resume target, the sandbox probe and the counters.
  Result<std::unique_ptr<config::Config>> settings = config::LoadForRootWithoutCredentialsReadOnly(*root);
  {
    const config::Config* c = settings.ok() ? settings->get() : nullptr;
    if (fs.GetBool("copy")) {
      Result<cliResumeTarget> copy = copyResumeTarget(model, target, c);
      if (!copy.ok()) {
        errorLine(copy.error().Message());
        return 1;
      }
      std::fprintf(*format == "text" && !print ? stdout : stderr, "continuing in a session copy: session-id:%s\n",
                   std::string(TrimSpace(copy->ref.session_id)).c_str());
      target = *copy;
    }
    if (Error err = applyResumeTargetModel(model, target, c)) {
      errorLine(err.Message());
      return 1;
    }
    // The runtime's start-up waits for the sandbox probe when commands are
    // confined: started now, it runs while the run is being set up.
    if (c && config::BashMode(*c) == "enforce") sandbox::StartAvailabilityProbe(config::CacheDir());
  }

  // The process's internal log lines go to a log file under the data home,
  // made only when there is one: the terminal gets the run's own output and
  // its failures in the user's words.
  chat::runLogCapture run_log(config::tarnwickHomeDir());
  const auto start = std::chrono::steady_clock::now();
  // The resumed session opens as the chat opens it (from its recovery
  // cache, however long its log), on a thread of its own while the runtime
  // is built.
  backgroundResumedSession resumed(target);

  // Usage counters (headless runs count only with mode "on").
  telemetry::ReporterPtr reporter;
  {
    telemetry::StartOptions to;
    to.mode = config::CLITelemetryMode(settings.ok() ? settings->get() : nullptr);
    to.version = buildinfo::Version();
    to.home = config::TarnwickHomeDir();
    to.interactive = false;
    if (settings.ok()) to.proxy = config::NetworkProxySpec(**settings);
    to.cli_mode = "run";
    to.permission_mode = mode_text;
    to.session_mode = fs.GetBool("copy")                           ? "copy"
                      : !TrimSpace(fs.GetString("resume")).empty() ? "resume"
                      : fs.GetBool("continue")                     ? "continue"
                                                                   : "fresh";
    to.language = std::string(i18n::CurrentLanguage());
    reporter = telemetry::Start(std::move(to));
  }
  // The runtime reads the configuration of its own.
  if (settings.ok()) settings->reset();
  if (*format == "text" && !print && isatty(STDOUT_FILENO) == 1) configureCLIThemeFromConfigForTTYOutput();
  const std::string metrics_path = fs.GetString("metrics");
  runSinks sinks = buildRunSink(*format, print, fs.GetBool("show-thinking"), metrics_path, fs.GetString("trajectory"),
                                nullptr, reporter);
  if (sinks.err) {
    errorLine(sinks.err.Message());
    return 1;
  }
  std::shared_ptr<RunOutputSink> output = sinks.output;
  std::shared_ptr<metricsSink> metrics = sinks.metrics;
  event::SinkPtr sink = sinks.outer;
  struct recorderCloser {
    std::shared_ptr<trajectory::Recorder> r;
    void close() {
      if (!r) return;
      if (Error e = r->Close()) errorLine(e.Message());
      r.reset();
    }
    ~recorderCloser() { close(); }
  } close_recorder{sinks.recorder};
  // One event at a time; audit records pass on to the chain behind it.
  sink = event::Sync(sink);

  boot::Options bo;
  bo.workspace_root = *root;
  bo.model = model;
  bo.max_steps = static_cast<int>(fs.GetInt("max-steps"));
  bo.max_steps_key = "--max-steps";
  bo.require_credentials = true;
  bo.sink = sink;
  bo.headless_approval_mode = mode->mode;
  bo.permission_allow = *rules;
  bo.additional_dirs = fs.GetStrings("add-dir");
  bo.agent_preset = fs.GetString("preset");
  bo.effort = fs.GetString("effort");
  bo.stats_source = "cli";
  // A one-shot run shows no usage statistics: its records go to the day
  // files, and the catalog indexing them is left to the processes that ask.
  bo.open_usage_catalog = false;
  // Nor is the history catalog opened, and the saved sessions indexed,
  // unless the run searches its history: the chat's start indexes them.
  bo.open_history_catalog = false;
  bo.session_service = cliSessionService(config::ProjectSessionDir(*root));
  // The history search reads the global sessions after the project's own.
  bo.history_sources = cliHistorySources();
  bo.ablation = *ablate;
  // The configuration's load warnings are shown as notices.
  bo.on_config_load_warnings = boot::ConfigLoadWarningNotices(sink);
  // Destroyed after the controller has closed: the records still queued
  // reach the day files, then the usage catalogs and the record
  // dispatchers stop, all within one 2-second deadline.
  struct statsCloser {
    ~statsCloser() {
      auto [stop_ctx, stop] = WithTimeout(Background(), std::chrono::seconds(2));
      (void)stats::Flush(stop_ctx, config::StatsDir());
      (void)stats::CloseUsageCatalogs(stop_ctx);
      (void)stats::CloseRecordDispatchers(stop_ctx);
    }
  } close_stats;
  // After the controller: the history catalog's worker has stopped (its
  // close began with the controller's) before the process ends, within its
  // own 2-second deadline.
  struct historyCloser {
    ~historyCloser() {
      auto [stop_ctx, stop] = WithTimeout(Background(), std::chrono::seconds(2));
      (void)history::CloseSharedCatalog(stop_ctx);
    }
  } close_history;
  // A resumed session keeps the preset it recorded, which its open reads.
  // The runtime is built beside the open for the preset the run asks for,
  // its events held; it stays when the session recorded the same one, else
  // it is closed unseen and the runtime built again for the session's own
  // preset (so is it when the session did not open here: its build reads
  // the preset from the store and the binding below says why it failed).
  std::shared_ptr<heldEventSink> held;
  if (!target.empty()) {
    held = std::make_shared<heldEventSink>(sink);
    bo.sink = held;
    bo.on_config_load_warnings = boot::ConfigLoadWarningNotices(held);
  }
  Result<boot::BuildResult> built = boot::BuildRuntime(ctx, bo);
  if (held) {
    const std::optional<std::string> recorded = resumed.RecordedAgentPreset();
    if (built.ok() && recorded && *recorded == agentpreset::NormalizeID(bo.agent_preset)) {
      held->Release();
    } else {
      held->Discard();
      if (built.ok()) built->controller->Close();
      bo.sink = sink;
      bo.on_config_load_warnings = boot::ConfigLoadWarningNotices(sink);
      bo.agent_preset_source = {target.ref.host_id, target.ref.session_id};
      bo.agent_preset_service = target.service;
      built = boot::BuildRuntime(ctx, bo);
    }
  }
  if (!built.ok()) {
    const Error build_err = userFacingRunError(built.error());
    if (!output || *format == "text") {
      errorLine(build_err.Message());
    } else if (Error fe = output->Finalize("", start, build_err)) {
      errorLine(fe.Message());
    }
    // An effort the model does not support is a bad value of the run's.
    if (As<provider::UnsupportedReasoningEffort>(built.error())) return 2;
    return 1;
  }
  std::shared_ptr<control::Controller> controller = built->controller;
  // The run is the only user of the process's session service: once the
  // controller has closed, the service's writers are shut down too.
  struct closer {
    std::shared_ptr<control::Controller> c;
    std::shared_ptr<session::Service> sessions;
    // The run said already that it failed: what the shutdown meets then
    // (the same full disk, say) is not told a second time.
    bool failed = false;
    ~closer() {
      taskmonitor::SetJobKiller(nullptr);
      // The turn is over and nothing searches the history any more: the
      // catalog's worker stops beside the controller's close.
      closeHistoryCatalogInBackground();
      // The answer is out and the process ends next: the session's log is
      // flushed as ever and the recovery cache told how far it reaches, but
      // the recovery checkpoint and recent snapshot (encoded from the whole
      // conversation, disposable) are left to the next open, which replays
      // the log past the last one.
      if (sessions) sessions->LeaveRecoveryToNextOpen();
      c->Close();
      if (sessions) {
        if (Error err = sessions->Shutdown(Background()); err && !failed) errorLine(userFacingRunError(err).Message());
      }
      // The session is closed and the process ends next: the conversation's
      // blocks go back with the process, not one by one.
      LeaveMemoryToExit();
    }
  } close_controller{controller, bo.session_service};
  // 23: the task commands stop this run's background jobs through it.
  taskmonitor::SetJobKiller(std::make_shared<ctrlKillerAdapter>(controller));
  controller->ApplyHeadlessApprovalMode(mode->mode);
  // A session that cannot be opened or made ends the run; a machine
  // output still ends with its result record, which carries the error.
  auto failBeforeTurn = [&](const Error& err) {
    sessionOpenErrorLines(err);
    if (output && *format != "text") {
      if (Error fe = output->Finalize("", start, userFacingRunError(err))) errorLine(fe.Message());
    }
    close_controller.failed = true;
    return 1;
  };
  if (!target.empty()) {
    Result<session::SessionRef> opened =
        controller->OpenSessionFromService(Background(), resumeTargetService(target), target.ref);
    resumed.Wait().release();
    if (!opened.ok()) return failBeforeTurn(opened.error());
    if (std::string notice = resumeRecoveryNotice(target); !notice.empty()) {
      std::fprintf(stderr, "%s\n", termtext::Visible(notice).c_str());
    }
  }
  {
    session::CreateOptions create;
    create.cwd = *root;
    create.kind = std::string(session::kSessionKindHeadlessRun);
    if (Result<session::SessionRef> ensured = controller->EnsureSession(ctx, create); !ensured.ok()) {
      return failBeforeTurn(ensured.error());
    }
  }
  Error run_err = userFacingRunError(
      control::explainError(controller->Run(sandbox::WithPermissionPreset(ctx, mode->mode), prompt)));
  RunCompletion completion = classifyRunCompletion(run_err);
  close_controller.failed = static_cast<bool>(run_err);
  // The end of an unattended run is announced (best effort, never reported).
  if (built->config) {
    const config::NotificationsConfig& n = built->config->notifications;
    event::Event done;
    done.kind = event::Kind::kTurnDone;
    done.err = run_err;
    done.outcome = completion.turn_outcome;
    notify::PlatformSender platform;
    notify::SendEvent(&platform, n.enabled, n.turn_done, n.approval_request, n.ask_request, done);
  }
  if (metrics) {
    RunMetrics final_metrics = metrics->Snapshot();
    final_metrics.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    final_metrics.outcome = completion.outcome;
    final_metrics.arm = ablate->Arm();
    if (built->agent) final_metrics.MergeCapabilityAudit(built->agent->CapabilityAudit().get());
    if (Error err = writeMetrics(metrics_path, std::move(final_metrics))) errorLine(err.Message());
  }
  if (output) {
    std::string session_id = controller->parentSessionID();
    if (*format == "events-jsonl") session_id = machineSessionIDWithKey(session_id, machine_key);
    if (Error fe = output->Finalize(session_id, start, run_err)) {
      errorLine(fe.Message());
      return 1;
    }
  }
  close_recorder.close();
  const bool answer_line_open = sinks.text && sinks.text->LineOpen();
  // A goal stopped at a limit: the text output showed the line as a
  // warning; every other output ends with it on standard error.
  if (std::string stop = controller->GoalLimitStop(); !stop.empty() && !sinks.text) {
    std::fprintf(stderr, "%s\n", stop.c_str());
  }
  if (run_err && signals.Received() != 0) {
    if (*format == "text" || !output)
      reportInterrupted(stderr, signals.Received(), *format, controller->parentSessionID());
    // A failure of its own that came with the interruption is still told.
    if (!Is(run_err, kErrCanceled))
      reportRunFailure(stderr, *format, output != nullptr, run_err, completion, answer_line_open);
  } else {
    reportRunFailure(stderr, *format, output != nullptr, run_err, completion, answer_line_open);
  }
  return completion.exit_code;
}

}  // namespace tw::cli
