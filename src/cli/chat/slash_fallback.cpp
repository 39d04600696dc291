// What the chat does with a slash command it has no handler for, in order:
// the documentation command, a custom command, a skill, an extension action,
// and otherwise a notice and the text sent as a regular message. Also the
// fresh-context view that "/new" and "/clear" leave behind.

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "control/chat_turns.h"
#include "control/slash_commands.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

std::string_view wordsAfterFirst(std::string_view text) {
  text = TrimSpace(text);
  const size_t sp = text.find_first_of(" \t\n");
  return sp == std::string_view::npos ? std::string_view() : TrimSpace(text.substr(sp));
}

}  // namespace

std::optional<tui::Cmd> chatTUI::runUnrecognizedSlash(std::string_view raw, std::string_view word,
                                                      std::string_view canon) {
  if (canon == "/docs" || control::IsBuiltinDocsSlash(word, commands, skills)) return runDialogSlashCommand(raw);
  const std::string_view name = word.substr(1);
  // A custom command: the controller expands its body; the model gets the
  // expansion, the transcript shows what was typed.
  if (turnCtl) {
    if (auto [expanded, found] = turnCtl->CustomCommand(raw); found) {
      const std::string typed(raw);
      for (const command::Command& c : commands) {
        if (c.Name != name) continue;
        for (const skill::Skill& s : skills) {
          if (s.SlashName() != name) continue;
          notice(
              Sprintf(i18n::Current().SlashCommandOverSkillFmt, termtext::Visible(name), termtext::Visible(c.Source)));
          break;
        }
        break;
      }
      resetComposerInput();
      closeCompletion();
      return prepareControllerTurn(typed, typed, expanded, [expanded = expanded](control::ComposerSession& c) {
        return c.SendWithRaw(expanded, expanded);
      });
    }
  }
  for (const command::Command& c : commands) {
    if (c.Name == name) return std::nullopt;
  }
  for (const skill::Skill& s : skills) {
    if (s.SlashName() != name && s.Name != name) continue;
    if (s.RunAs == "subagent" && s.Name == name && wordsAfterFirst(raw).empty()) {
      // A subagent skill needs its task.
      echoLocalCommand(raw);
      notice("usage: /" + std::string(name) + " <task>");
      resetComposerInput();
      closeCompletion();
      return tui::Cmd();
    }
    return std::nullopt;
  }
  if (ctrl) {
    if (std::optional<control::ExtensionActionView> a = control::MatchExtensionAction(ctrl->ExtensionActions(), word)) {
      echoLocalCommand(raw);
      resetComposerInput();
      closeCompletion();
      std::map<std::string, std::string> args = control::ParseExtensionActionArgs(Fields(wordsAfterFirst(raw)))
                                                    .value_or(std::map<std::string, std::string>{});
      // The action runs on the pool; the program's context ends it when the
      // chat quits, so an action that hangs cannot hold the exit.
      return tui::Cmd([session = ctrl, slash = a->Slash, args = std::move(args)](const Context& ctx) -> tui::Msg {
        Result<std::string> r = session->InvokeExtensionAction(ctx, slash, args);
        if (!r.ok()) return extensionActionMsg{"", r.error()};
        return extensionActionMsg{*r, Error()};
      });
    }
  }
  noticeUnrecognizedSlash(canon);
  return std::nullopt;
}

tui::Cmd chatTUI::applyMCPPrompt(const mcpPromptResolvedMsg& msg) {
  const i18n::Messages& t = i18n::Current();
  if (!msg.found) {
    const std::string_view typed = TrimSpace(msg.typed);
    const std::string_view word = typed.substr(0, typed.find(' '));
    notice(t.ErrorPrefix + " " + t.SlashUnknown + ": /" + termtext::Visible(word.substr(1)));
    return tui::Cmd();
  }
  if (msg.err) {
    const std::string line = t.ErrorPrefix + " " + termtext::sanitizeExternalDisplayText(msg.err.Message());
    appendTranscriptBlock(termtext::Wrap(line, transcriptWidth()));
    return tui::Cmd();
  }
  if (TrimSpace(msg.text).empty()) {
    notice(t.SlashPromptEmpty);
    return tui::Cmd();
  }
  // The transcript shows what was typed; the model gets the prompt.
  return startTurnWithRaw(msg.text, msg.typed, msg.typed, msg.text);
}

tui::Cmd chatTUI::applyExtensionAction(const extensionActionMsg& msg) {
  if (msg.err) {
    const std::string line =
        i18n::Current().ErrorPrefix + " " + termtext::sanitizeExternalDisplayText(msg.err.Message());
    appendTranscriptBlock(termtext::Wrap(line, transcriptWidth()));
  } else if (!TrimSpace(msg.message).empty()) {
    notice(termtext::Visible(TrimSpace(msg.message)));
  }
  return tui::Cmd();
}

void chatTUI::resetFreshContextView(bool clearTranscript) {
  finalizeStreamed();
  pending.clear();
  reasoning.clear();
  reasoningView.clear();
  todos.clear();
  todosDismissed = false;
  chooser.reset();
  pendingApproval.reset();
  queuedApprovals.clear();
  bubblePending = false;
  turnDiscarded = false;
  sessionCostQuote.reset();
  if (clearTranscript) {
    transcript.clear();
    transcriptSources.clear();
    pendingCommit.clear();
    clearToolSlots();
    sel = selection{};
  } else {
    appendTranscriptBlock("");
  }
  // The banner of the fresh context.
  commitReplayEntries({}, "");
  transcriptDirty = true;
  forceGotoBottom = true;
  transcriptScroll_ = 0;
}

}  // namespace tw::cli::chat
