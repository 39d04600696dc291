// The chat's session-settings commands: /reasoning-language (the language
// the model reasons in, saved in the user's config.toml and applied to the
// live session), /rename (the title of this or a listed session), /memory
// (the long-term memory summary or a memory subcommand), /forget (archives
// one memory) and /output-style (the available styles).

#include "cli/chat/session_settings.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "base/time.h"
#include "cli/chat/chat.h"
#include "cli/chat/dialog.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/persist.h"
#include "config/provider_settings.h"
#include "control/controller.h"
#include "control/memory_command.h"
#include "i18n/messages.h"
#include "outputstyle/outputstyle.h"
#include "session/service.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Runs the settings commands: a handler returns at the first failed check with a notice, and
// otherwise does its work and reports the result in a notice or a transcript block. What it can do
// depends on the handles the chat holds: renaming and forgetting need sessionController, /memory
// also accepts ctrl, and /reasoning-language saves with neither. That command goes from checks to
// the config file and then to the live session, so the session is told only a value that was
// saved. Parsing and layout that need no chat state sit in free functions, and error text passes
// through termtext::Visible before display.
constexpr size_t kRenameListLimit = 10;
constexpr char kNotAttached[] = "session runtime is not attached";

// A decimal whole number with an optional sign.
bool wholeNumber(std::string_view w) {
  // The sign is accepted so that "/rename -1 x" is refused as a bad index and does not become the
  // title "-1 x".
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimLeft(std::string_view s) {
  const size_t at = s.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

// The text after the first n words of the line, trimmed.
std::string_view afterWords(std::string_view line, int n) {
  // Works on the raw line and not on tokens, so spacing inside a title survives: "/rename 2 a  b"
  // with n = 2 gives "a  b". With fewer than n words the rest becomes empty and stays empty.
  std::string_view rest = trimLeft(line);
  for (int i = 0; i < n; ++i) {
    const size_t end = rest.find_first_of(" \t\n\r");
    rest = end == std::string_view::npos ? std::string_view() : trimLeft(rest.substr(end));
  }
  return TrimSpace(rest);
}

}  // namespace

Result<std::string> parseCLIReasoningLanguage(std::string_view text) {
  std::string v = ToLowerASCII(TrimSpace(text));
  if (v == "auto" || v == "zh" || v == "en") return v;
  return Errorf("reasoning_language %q: must be auto|zh|en", text);
}

std::string cliReasoningLanguageMode(std::string_view text) {
  std::string v = ToLowerASCII(TrimSpace(text));
  // Never fails, unlike the parser above, which makes it fit for values already stored in a
  // configuration.
  return v == "zh" || v == "en" ? v : std::string("auto");
}

std::string renderMemory(int width, const memory::Set* set) {
  return viewProtectLines(control::RenderMemorySummary(set, Time{}), width);
}

std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active) {
  const int w = width < 1 ? 80 : width;
  std::string out = accent("output styles");
  for (const outputstyle::OutputStyle& s : styles) {
    const std::string name = termtext::sanitizeExternalDisplayText(s.name);
    const std::string kind = "(" + std::string(s.builtin ? "builtin" : "custom") + ")";
    // Compares the raw name, not the cleaned one shown in the row. An empty active name marks no
    // row.
    const bool is_active = !active.empty() && EqualFoldASCII(s.name, active);
    const int active_width = is_active ? 8 : 0;  // "  active"
    // The 5 counts the fixed spaces: two before the name, one after it and two after the kind. At
    // 80 columns a short name with "(custom)" leaves 80 - 16 - 8 - 5 = 51 cells, or 43 on the
    // active row. A name wider than 16 takes its real width from the description, and the floor of
    // 1 keeps the budget positive on a narrow terminal.
    const int budget = std::max(1, w - std::max(termtext::Width(name), 16) - termtext::Width(kind) - active_width - 5);
    out += "\n  " + padCells(name, 16) + " " + dim(kind) + "  " + viewCompactText(s.description, budget);
    if (is_active) out += "  " + accent("active");
  }
  // The two cells taken off the width are the hint's indent.
  out += "\n" + dim("  " + viewCompactText("set agent.output_style in tarnwick.toml to apply one (takes effect next "
                                           "session)",
                                           std::max(1, w - 2)));
  return out;
}

// ---- /reasoning-language

void chatTUI::runReasoningLanguageCommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // The command itself is the first word, so one word means no argument: report the configured
  // value and change nothing.
  if (words.size() <= 1) {
    Result<std::unique_ptr<config::Config>> cfg = config::Load();
    if (!cfg.ok()) {
      notice("reasoning-language: " + termtext::Visible(cfg.error().Message()));
      return;
    }
    // A missing config object reads as an empty value and so as "auto".
    const std::string mode =
        cliReasoningLanguageMode(*cfg ? config::NormalizeReasoningLanguage((*cfg)->agent.reasoning_language) : "");
    notice(Sprintf("reasoning-language: %s (usage: /reasoning-language auto|zh|en)", mode));
    return;
  }
  if (words.size() > 2) {
    notice("usage: /reasoning-language auto|zh|en");
    return;
  }
  // Either handle may be running a turn, so both are asked. The check comes before the edit, so a
  // refusal leaves the file as it was.
  if ((ctrl && ctrl->Running()) || (sessionController && sessionController->Running())) {
    notice("finish or cancel the current turn before changing reasoning-language");
    return;
  }
  Result<std::string> value = parseCLIReasoningLanguage(words[1]);
  if (!value.ok()) {
    notice("reasoning-language: " + termtext::Visible(value.error().Message()));
    return;
  }
  const std::string path = config::userConfigPath();
  if (path.empty()) {
    notice("reasoning-language: cannot resolve config path");
    return;
  }
  std::string stored;
  Error err = editUserConfig(path, [&](config::Config& cfg) -> Error {
    // The value is set in the config before the save writes it; an error from either step leaves
    // the callback and ends in the notice below, with the live session untouched.
    TW_TRY(cfg.SetReasoningLanguage(*value));
    // One line of the file changes; its comments and layout stay.
    TW_TRY(config::SaveReasoningLanguageTo(&cfg, path));
    // Read back from the edited config instead of copied from the argument, so that the notice and
    // the live session get the value as the config holds it.
    stored = cliReasoningLanguageMode(config::NormalizeReasoningLanguage(cfg.agent.reasoning_language));
    return Error();
  });
  if (err) {
    notice("reasoning-language: " + termtext::Visible(err.Message()));
    return;
  }
  // Without a session the value is saved for the next one; there is no
  // live agent to tell.
  if (sessionController) sessionController->SetReasoningLanguage(stored);
  notice(Sprintf("reasoning-language set to %s", stored));
}

// ---- /rename

chatTUI::renameTarget chatTUI::currentRenameTarget() const {
  // No controller and no bound session both give an empty target; the caller recognises it by the
  // empty sessionID.
  if (!sessionController) return {};
  auto [ref, bound] = sessionController->SessionRef();
  if (!bound) return {};
  return renameTarget{ref.host_id, ref.session_id};
}

Error chatTUI::renameSession(const renameTarget& target, const std::string& title) {
  if (target.sessionID.empty() || !sessionController) return Error::New(kNotAttached);
  auto [ref, bound] = sessionController->SessionRef();
  // Host and session id must both match, so a listed session that is in fact the current one is
  // also renamed through the controller. Other sessions, and a current one not held exclusively,
  // go through the service.
  if (bound && ref.host_id == target.hostID && ref.session_id == target.sessionID &&
      sessionController->UsesExclusiveSession()) {
    return sessionController->SetSessionTitle(Background(), title);
  }
  if (std::shared_ptr<session::Service> svc = sessionController->SessionService()) {
    return svc->SetTitle(Background(), session::SessionRef{target.hostID, target.sessionID}, title);
  }
  return Error::New(kNotAttached);
}

void chatTUI::runRenameCommand(std::string_view line) {
  const i18n::Messages& t = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    notice(t.RenameUsage);
    return;
  }
  renameTarget target;
  std::string title;
  // The numbered form needs a title after the number: "/rename 3 x" renames the third listed
  // session, while "/rename 3" gives the current session the title "3".
  if (words.size() >= 3 && wholeNumber(words[1])) {
    // The listed sessions are this workspace's, numbered as /resume
    // numbers them; renaming one needs the session's own store.
    if (!sessionController) {
      notice("rename: " + std::string(kNotAttached));
      return;
    }
    std::vector<resumeEntry> listed;
    if (resumeSrc.entries) {
      for (resumeEntry& e : resumeSrc.entries()) {
        // Skipped entries take no number, so the numbers count only the entries kept.
        if (!e.project.empty()) continue;
        listed.push_back(std::move(e));
        // The cap also limits the index: 11 is refused even when more sessions exist.
        if (listed.size() == kRenameListLimit) break;
      }
    }
    int64_t n = 0;
    std::string_view digits = words[1];
    // std::from_chars reads a minus sign but not a plus, so the plus has to go first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for int64_t sets ec and is refused here together with zero, negatives and
    // numbers past the end of the list. An empty list refuses every index, which keeps the n - 1
    // below in range.
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > static_cast<int64_t>(listed.size())) {
      notice(fillFormat(t.ResumeBadIndexFmt, {std::to_string(listed.size())}));
      return;
    }
    const resumeEntry& chosen = listed[static_cast<size_t>(n - 1)];
    target = renameTarget{chosen.hostID, chosen.sessionID};
    title = std::string(afterWords(line, 2));
  } else {
    target = currentRenameTarget();
    if (target.sessionID.empty()) {
      notice(t.RenameNoSession);
      return;
    }
    title = std::string(afterWords(line, 1));
  }
  if (title.empty()) {
    notice(t.RenameUsage);
    return;
  }
  if (Error err = renameSession(target, title)) {
    notice("rename: " + termtext::Visible(err.Message()));
    return;
  }
  notice(Sprintf(t.RenameDoneFmt, title));
}

// ---- /memory, /forget

void chatTUI::showMemory(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  // The line may arrive with or without the command; 7 is the length of "/memory".
  if (HasPrefix(rest, "/memory")) rest = TrimSpace(rest.substr(7));
  if (!ctrl && !sessionController) {
    notice("memory: " + std::string(kNotAttached));
    return;
  }
  std::string text;
  if (!rest.empty()) {
    // Subcommands go to sessionController even when ctrl is set, whereas the plain summary below
    // prefers ctrl.
    text = control::MemoryCommandText(sessionController.get(), rest);
  } else {
    // ctrl gives a plain pointer but sessionController a shared one; owned keeps that set alive
    // until the summary is rendered.
    std::shared_ptr<const memory::Set> owned;
    const memory::Set* set = nullptr;
    if (ctrl) {
      set = ctrl->Memory();
    } else {
      owned = sessionController->Memory();
      set = owned.get();
    }
    text = control::RenderMemorySummary(set, Time{});
  }
  appendTranscriptBlock(viewProtectLines(text, width));
}

void chatTUI::forgetMemory(std::string_view name) {
  const i18n::Messages& t = i18n::Current();
  // Tested before the controller, so a bare /forget shows its usage even with no session attached.
  if (name.empty()) {
    notice(t.ForgetUsage);
    return;
  }
  if (!sessionController) {
    notice("forget: " + std::string(kNotAttached));
    return;
  }
  if (Error err = sessionController->ForgetMemory(name)) {
    notice("forget: " + termtext::Visible(err.Message()));
    return;
  }
  notice(Sprintf(t.ForgetDoneFmt, name));
}

// ---- /output-style

void chatTUI::showOutputStyles() {
  // Listed anew on each call, so the block reflects the style directories at that moment.
  const std::vector<outputstyle::OutputStyle> styles = outputstyle::List(outputstyle::Dirs());
  if (styles.empty()) {
    notice(i18n::Current().OutputStyleNone);
    return;
  }
  appendTranscriptBlock(renderOutputStyles(width, styles, outputStyle));
}

}  // namespace tw::cli::chat
