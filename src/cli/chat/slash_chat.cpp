// The dispatcher of the chat's slash commands: the queue commands first,
// then "/mcp__" prompts, then the 45 built-in commands by their canonical
// name, and last the fallback chain (documentation, custom commands,
// skills, extension actions, and otherwise a regular message).

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

// The limit "/diff-fold" sets when it turns folding on; a diffMaxLines of zero means folding is
// off.
constexpr int kDiffFoldLines = 40;

// The built-in commands whose handlers the dialogs and views own.
bool dialogCommand(std::string_view canon) {
  // builtinSlashAvailable asks this list too, so a name added here needs no second entry there.
  for (const char* c : {"/rewind", "/tree", "/branch", "/switch", "/theme", "/copy", "/help", "/clear", "/resume"}) {
    if (canon == c) return true;
  }
  return false;
}

// Expects a canonical name: aliases are not compared, so canonicalBuiltinSlashCommand must run
// first.
bool builtinName(std::string_view canon) {
  for (const builtinSlashSpec& b : builtinSlashSpecs()) {
    if (b.name == canon) return true;
  }
  return false;
}

}  // namespace

// A hand-kept list beside the table in slash.cpp. "/compact" and "/recover-context" have table
// rows but are absent here, so both give false. Aliases give false as well.
bool builtinSlashAvailable(std::string_view canon) {
  if (dialogCommand(canon) || canon == "/skills") return true;
  for (const char* c : {"/quit",
                        "/paste-image",
                        "/verbose",
                        "/mouse",
                        "/new",
                        "/cls",
                        "/todo",
                        "/diff-fold",
                        "/reload",
                        "/docs",
                        "/reload-cmd",
                        "/status",
                        "/sandbox",
                        "/export",
                        "/goal",
                        "/plan",
                        "/setup",
                        "/effort",
                        "/language",
                        "/currency",
                        "/context",
                        "/remember",
                        "/mcp",
                        "/model",
                        "/provider",
                        "/hooks",
                        "/preset",
                        "/plugins",
                        "/reasoning-language",
                        "/rename",
                        "/memory",
                        "/forget",
                        "/output-style"}) {
    if (canon == c) return true;
  }
  return false;
}

// Tries the handlers in a fixed order and stops at the first that claims the text. An empty
// command inside the result means the work was done in place and nothing is left to run.
std::optional<tui::Cmd> chatTUI::runSlashCommand(std::string_view raw) {
  // An owned copy, so the text stays valid after the composer is reset, even if raw is a view of
  // the composer's content.
  const std::string text(TrimSpace(raw));
  const i18n::Messages& t = i18n::Current();
  // The common ending of a handled command. Its argument is evaluated before the body runs, so in
  // done(runEffortCommand(text)) the handler finishes before the composer is cleared.
  auto done = [&](tui::Cmd c = tui::Cmd()) -> std::optional<tui::Cmd> {
    resetComposerInput();
    closeCompletion();
    return c;
  };
  if (std::optional<std::string> reply = handleQueueSlash(text)) {
    notice(*reply);
    // Must come before done(), which resets the input whose value is read here.
    clearQueuedPastes(input.Value());
    return done();
  }
  // The command word ends at the first space only.
  const std::string word(TrimSpace(std::string_view(text).substr(0, text.find(' '))));
  if (word.size() >= 6 && HasPrefix(word, "/mcp__")) {
    // A prompt of a connected server: fetched off the event loop (the
    // server answers in its own time), then sent as the message.
    std::shared_ptr<control::Controller> c = sessionController;
    if (!c) {
      notice(t.ErrorPrefix + " " + t.SlashUnknown + ": /" + termtext::Visible(word.substr(1)));
      return done();
    }
    // The lambda runs after this method has returned, so it holds its own copy of the text and a
    // shared pointer that keeps the controller alive even if the session switches to another one
    // meanwhile.
    return done([c, text](const Context& ctx) -> tui::Msg {
      control::Controller::mcpPromptText p = c->MCPPrompt(ctx, text);
      return mcpPromptResolvedMsg{text, std::move(p.text), p.found, std::move(p.err)};
    });
  }
  const std::string canon = canonicalBuiltinSlashCommand(word);
  if (canon == "/quit") return done(shutdownNow());
  if (canon == "/paste-image") return done(beginClipboardImagePaste());
  if (canon == "/verbose") {
    showReasoning = !showReasoning;
    notice(showReasoning ? "verbose on \xe2\x80\x94 thinking text will be shown"
                         : "verbose off \xe2\x80\x94 thinking text will stay collapsed");
    return done();
  }
  if (canon == "/mouse") {
    toggleMouseCapture();
    return done();
  }
  if (canon == "/new") {
    echoLocalCommand(text);
    // The view is reset only once the new session exists; on an error the old transcript stays on
    // screen.
    Error err = turnCtl ? turnCtl->NewSession() : Error::New("controller not ready");
    if (err) {
      notice(Sprintf("%s: %s", t.SlashNewFailed, termtext::Visible(err.Message())));
    } else {
      resetFreshContextView(false);
      notice(t.SlashNewDone);
    }
    return done();
  }
  // Clears only what is displayed. Unlike "/new" it doesn't call the controller here.
  if (canon == "/cls") {
    echoLocalCommand(text);
    // Runs before the blocks are cut to zero and the pending commits dropped, so that whatever it
    // adds is cleared with them.
    finalizeStreamed();
    truncateTranscriptBlocks(0);
    pendingCommit.clear();
    transcriptDirty = true;
    forceGotoBottom = true;
    notice(t.SlashClsDone);
    return done();
  }
  if (canon == "/todo") {
    echoLocalCommand(text);
    todosDismissed = true;
    notice(t.SlashTodoCleared);
    return done();
  }
  if (canon == "/diff-fold") {
    echoLocalCommand(text);
    // A toggle on zero: any nonzero limit is switched off, and switching on again sets
    // kDiffFoldLines, not the earlier value.
    if (diffMaxLines != 0) {
      diffMaxLines = 0;
      notice(t.DiffFoldDisabled);
    } else {
      diffMaxLines = kDiffFoldLines;
      notice(Sprintf(t.DiffFoldEnabledFmt, kDiffFoldLines));
    }
    return done();
  }
  if (canon == "/setup") {
    echoLocalCommand(text);
    openConnectionSetup();
    return done();
  }
  if (canon == "/effort") return done(runEffortCommand(text));
  if (canon == "/language") {
    echoLocalCommand(text);
    return done(runLanguageSubcommand(text));
  }
  if (canon == "/currency") {
    echoLocalCommand(text);
    return done(runCurrencySubcommand(text));
  }
  if (canon == "/context") {
    showContextReport(text);
    return done();
  }
  if (canon == "/remember") {
    const size_t sp = text.find_first_of(" \t");
    // For "/remember use tabs" the blank is at index 9 and the note starts at 10. Without an
    // argument rememberNote gets an empty view.
    rememberNote(sp == std::string::npos ? std::string_view() : std::string_view(text).substr(sp + 1));
    return done();
  }
  if (canon == "/reload") {
    echoLocalCommand(text);
    return done(runReloadCommand());
  }
  if (canon == "/reload-cmd") {
    echoLocalCommand(text);
    if (!turnCtl) {
      // Both the chat's own state and the controller are asked, so the commands are not replaced
      // while either reports a running turn.
      notice("controller not ready");
    } else if (state == stateRunning || (ctrl && ctrl->Running())) {
      notice("wait for the current turn to finish, then retry /reload-cmd");
    } else {
      const size_t before = commands.size();
      Error err = turnCtl->ReloadCommands(Background());
      // Read back even after an error, so the chat's list matches what the controller now holds.
      // The slash cache is dropped with it, or completion would go on offering the old commands.
      commands = turnCtl->Commands();
      slashCache.reset();
      notice(err ? "reload-cmd: " + termtext::Visible(err.Message())
                 : Sprintf("commands reloaded: %d \xe2\x86\x92 %d commands", before, commands.size()));
    }
    // Ends without done(), because completion is recomputed for the emptied composer instead of
    // just being closed.
    resetComposerInput();
    updateCompletion();
    return tui::Cmd();
  }
  if (canon == "/recover-context") {
    // Recovery from valid history needs the controller's recovery
    // submission, which this build does not offer yet.
    resetComposerInput();
    closeCompletion();
    return prepareControllerTurn(text, text, text, [](control::ComposerSession&) {
      return control::NotAvailableYet("recovery from valid history");
    });
  }
  if (canon == "/goal") {
    // The controller answers the goal command in place with notices; a goal
    // it sets starts its first turn through the usual admission.
    echoLocalCommand(text);
    Error err = turnCtl ? turnCtl->SubmitCommand(text) : Error::New("controller not ready");
    if (err) notice("goal: " + termtext::Visible(err.Message()));
    return done();
  }
  if (canon == "/plan") {
    // "/plan <task>" enters plan mode and sends the task.
    const size_t sp = text.find_first_of(" \t");
    // "/plan fix the test" gives the task "fix the test"; "/plan" alone, or followed by blanks
    // only, gives an empty one.
    const std::string task(sp == std::string::npos ? std::string_view() : TrimSpace(std::string_view(text).substr(sp)));
    // Echoed only without a task; otherwise the task itself goes out through submitPrompt.
    if (task.empty()) echoLocalCommand(text);
    if (!planMode) {
      if (enterPlanMode()) notice(t.PlanModeOn);
    } else if (task.empty()) {
      notice(t.PlanModeAlreadyOn);
    }
    if (task.empty()) return done();
    closeCompletion();
    // submitPrompt takes over from here with the task in the composer in place of the slash line.
    // Calling done() first would be pointless and calling it after would wipe the composer again,
    // so completion is closed by hand.
    input.SetValue(task);
    return submitPrompt();
  }
  if (canon == "/model" || canon == "/provider") {
    echoLocalCommand(text);
    // The subcommands return nothing and report a switch only by setting modelSwitchPending.
    // Comparing it before and after hands out pendingModelSwitch just when this call scheduled it;
    // without the earlier value, a switch already waiting would be started a second time.
    const bool wasPending = modelSwitchPending;
    if (canon == "/model") {
      runModelSubcommand(text);
    } else {
      runProviderCommand(text);
    }
    return done(!wasPending && modelSwitchPending ? pendingModelSwitch : tui::Cmd());
  }
  if (canon == "/skills") {
    echoLocalCommand(text);
    // The same check as for "/model": "/skills disable foo" schedules a rebuild once it is saved,
    // while "/skills list" leaves the flag alone and yields an empty command.
    const bool wasPending = modelSwitchPending;
    runSkillSubcommand(text);
    return done(!wasPending && modelSwitchPending ? pendingModelSwitch : tui::Cmd());
  }
  if (canon == "/reasoning-language") {
    echoLocalCommand(text);
    runReasoningLanguageCommand(text);
    return done();
  }
  if (canon == "/rename") {
    runRenameCommand(text);
    return done();
  }
  if (canon == "/memory") {
    echoLocalCommand(text);
    showMemory(text);
    return done();
  }
  if (canon == "/forget") {
    const size_t sp = text.find_first_of(" \t");
    // Unlike "/remember", the argument is trimmed on both sides before it is passed on.
    forgetMemory(sp == std::string::npos ? std::string_view() : TrimSpace(std::string_view(text).substr(sp + 1)));
    return done();
  }
  if (canon == "/output-style") {
    echoLocalCommand(text);
    showOutputStyles();
    return done();
  }
  if (canon == "/preset") {
    echoLocalCommand(text);
    return done(runPresetCommand(text));
  }
  if (canon == "/plugins") {
    echoLocalCommand(text);
    runPluginSubcommand(text);
    return done();
  }
  if (canon == "/hooks") {
    echoLocalCommand(text);
    runHooksSubcommand(text);
    return done();
  }
  // The report handler decides for itself whether the command is its own; false lets the checks
  // below go on.
  if (runSessionReportCommand(canon, text)) return done();
  if (dialogCommand(canon)) {
    // A command returned by the dialogs is passed on without done(), so the composer is left as
    // they set it. Only when they return nothing is it cleared here.
    if (std::optional<tui::Cmd> c = runDialogSlashCommand(text)) return c;
    return done();
  }
  // Both tests are needed: without builtinName, a custom command or a skill would be called
  // unavailable instead of reaching the fallback chain.
  if (builtinName(canon) && !builtinSlashAvailable(canon)) {
    echoLocalCommand(text);
    notice(canon + " is not available in this build yet");
    return done();
  }
  // The fallback chain: documentation, custom commands and skills (the turn
  // expands them), extension actions; an unclaimed word is noticed and
  // sent as a regular message.
  return runUnrecognizedSlash(text, word, canon);
}

}  // namespace tw::cli::chat
