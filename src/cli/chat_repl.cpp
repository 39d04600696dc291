// The interactive chat's start-up: flags, the runtime, the session, the
// full-screen chat, and the orderly end.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "boot/boot.h"
#include "cli/chat/chat.h"
#include "cli/chat/intake.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/session_service.h"
#include "cli/setup/setup.h"
#include "cli/theme.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "session/service.h"
#include "session/session.h"
#include "tui/program.h"

namespace tw::cli {

namespace {

void chatError(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
}

Result<std::string> currentDirectory() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return ErrnoError("getcwd", ".", errno);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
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
  auto [code, go_on] = parseCommandFlags(fs, args, stdout, stderr);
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
  if (!TrimSpace(fs.GetString("resume")).empty() || fs.GetBool("continue") || fs.GetBool("copy")) {
    chatError("resuming a session in the chat is not available in this build yet; use `tarnwick run --resume`");
    return 1;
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
  // Nothing is built (and no session made) for a chat that cannot start.
  if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
    chatError("the chat needs an interactive terminal; use `tarnwick run <task>` without one");
    return 1;
  }
  // 5: the configuration's theme.
  configureCLIThemeFromConfigForTTYOutput();

  // 11: the event queue and its sink.
  auto queue = std::make_shared<chat::eventQueue>();
  auto session = std::make_shared<control::ChatSession>();
  event::SinkPtr sink = session->Observe(std::make_shared<chat::eventSink>(queue));

  // 12-15: the runtime.
  boot::Options bo;
  bo.workspace_root = *root;
  bo.model = fs.GetString("model");
  bo.max_steps = static_cast<int>(fs.GetInt("max-steps"));
  bo.max_steps_key = "--max-steps";
  bo.require_credentials = false;
  bo.sink = sink;
  bo.headless_approval_mode = mode->mode;
  bo.permission_allow = *rules;
  bo.additional_dirs = fs.GetStrings("add-dir");
  bo.agent_preset = fs.GetString("preset");
  if (!TrimSpace(fs.GetString("effort")).empty()) bo.effort = fs.GetString("effort");
  bo.stats_source = "cli";
  bo.session_service = cliSessionService(config::ProjectSessionDir(*root));
  Result<boot::BuildResult> built = boot::BuildRuntime(Background(), bo);
  // 14: an unknown model without any configuration file runs the setup
  // wizard, then builds once more.
  if (!built.ok() && Is(built.error(), boot::kErrUnknownModel) && setup::reconfigureOnUnknownModel(*root)) {
    if (int code = setup::rerunSetupForUnknownModel(); code != 0) return code;
    built = boot::BuildRuntime(Background(), bo);
  }
  if (!built.ok()) {
    chatError(built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> controller = built->controller;
  session->Bind(controller);
  // The chat keeps the headless approval mode until it answers approvals
  // itself, so no tool waits for an answer nobody can give.
  controller->ApplyHeadlessApprovalMode(mode->mode);

  // Every way out from here closes the controller, after the last turn.
  struct closer {
    std::shared_ptr<chat::eventQueue> q;
    std::shared_ptr<control::ChatSession> s;
    std::shared_ptr<control::Controller> c;
    std::shared_ptr<session::Service> sessions;
    ~closer() {
      // Nobody drains the queue any more: the sink discards from here on.
      q->Close();
      s->Cancel();
      c->Close();
      s->Wait();
      if (sessions) (void)sessions->Shutdown(Background());
    }
  } close_all{queue, session, controller, bo.session_service};

  // 16: a session is bound.
  {
    session::CreateOptions create;
    if (Result<session::SessionRef> ensured = controller->EnsureSession(Background(), create); !ensured.ok()) {
      chatError(ensured.error().Message());
      return 1;
    }
  }

  // 18-20: the chat model.
  int width = terminalWidth(STDOUT_FILENO);
  if (width < 1) width = 80;
  chat::chatTUI model;
  model.ctrl = session;
  model.turnCtl = session;
  model.eventCh = queue;
  model.width = width;
  model.label = controller->Label();
  model.modelRef = controller->ModelRef();
  model.planMode = mode->plan;
  model.attachmentRoot = *root;
  model.syncPasteIDStateFromHistory(session->History());

  // 25: the terminal program; hang-up and termination end it through the
  // orderly shutdown.
  tui::ProgramOptions po;
  po.on_terminate = [](int) { return tui::Msg(chat::tuiShutdownMsg{false}); };
  Error run_err;
  {
    tui::Program program(model, po);
    run_err = program.Run();
  }
  // 26-27.
  if (model.shutdownErr) chatError(model.shutdownErr.Message());
  if (run_err) {
    chatError(run_err.Message());
    return 1;
  }
  return 0;
}

}  // namespace tw::cli
