// The chat's own handling of the slash commands that end in a dialog or a
// view change: "/rewind", "/resume", "/branch", "/switch", "/tree",
// "/clear", "/help", and every command the chat does not know, which is
// sent to the model as a regular message after a notice.

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "cli/chat/chat.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "control/branches.h"
#include "control/chat_turns.h"
#include "control/dialog_session.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "session/errors.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Runs the chat's dialog and view commands. runDialogSlashCommand picks a handler by the canonical
// name of the first typed word, echoes the line, runs the handler and empties the composer; a
// nullopt result leaves the text to the caller. The resume picker and the clear confirmation live
// in optional members: a command fills them, later keys change or reset them, and an empty
// optional means no dialog is open. Commands that change the session act on it first and rebuild
// the transcript only on success, through replayActiveBranch or resetFreshContextView.
std::string afterFirstWord(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t sp = t.find_first_of(" \t\n");
  if (sp == std::string_view::npos) return "";
  return std::string(TrimSpace(t.substr(sp)));
}

// The help section of one title: at most `limit` rows (0: all).
void writeHelpItems(std::string& out, int width, std::string_view title, const std::vector<compItem>& items,
                    size_t limit) {
  // An empty section writes nothing, not even its title, so renderHelp can pass each list without
  // checking it.
  if (items.empty()) return;
  out += "  " + dim(title) + "\n";
  const int w = width > 0 ? width : 80;
  size_t shown = limit == 0 ? items.size() : std::min(limit, items.size());
  for (size_t i = 0; i < shown; ++i) {
    const compItem& it = items[i];
    std::string label = termtext::Visible(it.label);
    const int pad = viewPadWidth(label, 18);
    // The 3 covers the two-cell indent and the space before the hint: with w at 80 and pad at 18,
    // the hint gets 59 cells. The floor of 1 keeps the value positive on a very narrow terminal.
    const int avail = std::max(1, w - pad - 3);
    // Padding counts display cells, not bytes, so wide characters still line up: "/help" takes 5
    // cells and gets 13 spaces. Without the floor of 0, a label over 18 cells would give a
    // negative number that turns into a huge size_t.
    std::string padded = label + std::string(static_cast<size_t>(std::max(0, 18 - termtext::Width(label))), ' ');
    out += "  " + padded + " " + dim(viewCompactText(termtext::Visible(it.hint), avail)) + "\n";
  }
  if (shown < items.size()) out += viewMore(static_cast<int>(items.size() - shown), "items") + "\n";
}

std::string twoDigits(int64_t v) {
  // 7 becomes "07" and 12 stays "12". Values must not be negative, since -1 would come out as
  // "0-1".
  return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

// ---- help

std::string renderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills, const std::vector<compItem>& prompts) {
  std::string out = viewHeader("commands") + "\n";
  std::vector<compItem> builtin = builtinSlashHelpItems();
  // Availability is looked up by the label from the built-in list, so this loop has to run before
  // the rename of "/docs" below.
  for (compItem& it : builtin) {
    if (!builtinSlashAvailable(it.label)) it.hint += " (not in this build yet)";
  }
  // The documentation command is listed under the name it resolves to with the loaded commands and
  // skills, so the help shows what the user has to type.
  renameSlashItem(builtin, "/docs", "/" + control::ResolvedBuiltinSlashName("docs", commands, skills));
  writeHelpItems(out, width, "built-in", builtin, 0);
  std::vector<compItem> custom;
  for (const command::Command& c : commands) {
    std::string hint = c.Description;
    // The plugin name leads and the description follows if there is one: plugin "fmt" with "format
    // code" reads "plugin fmt · format code".
    if (!c.Plugin.empty()) {
      hint = "plugin " + c.Plugin;
      if (!c.Description.empty()) hint += " \xc2\xb7 " + c.Description;
    }
    custom.push_back(compItem{"/" + c.Name, "", hint, false});
  }
  writeHelpItems(out, width, "custom", custom, 8);
  std::vector<compItem> skillItems;
  // The empty skill list asks who owns "docs" among the commands alone. On this result, a skill
  // with the same slash name is left out of the list below.
  const bool docs_by_command = control::ResolveSlashCommandOwner("docs", commands, {}) == 2;
  for (const skill::Skill& s : skills) {
    if (docs_by_command && s.SlashName() == "docs") continue;
    std::string desc = s.Description;
    // The prefix goes into desc before the plugin text is built, so a plugin's subagent skill
    // shows both, the plugin first.
    if (s.RunAs == "subagent") desc = "subagent \xc2\xb7 " + desc;
    std::string hint = desc;
    if (!s.Plugin.empty()) {
      hint = "plugin " + s.Plugin;
      if (!desc.empty()) hint += " \xc2\xb7 " + desc;
    }
    skillItems.push_back(compItem{"/" + s.SlashName(), "", hint, false});
  }
  writeHelpItems(out, width, "skills", skillItems, 8);
  writeHelpItems(out, width, "MCP prompts", prompts, 8);
  out += dim("  type a command, or press Tab after / for completion");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// MCP prompts come from the plugin host. With no host the list stays empty, and the help leaves
// out that section.
void chatTUI::showHelp() {
  std::vector<compItem> prompts;
  if (host) {
    for (const plugin::Prompt& p : host->Prompts()) prompts.push_back(compItem{"/" + p.Name, "", p.Description, false});
  }
  appendTranscriptBlock(renderHelp(width, commands, skills, prompts));
}

// ---- unknown commands

bool chatTUI::knownSlashWord(std::string_view word) const {
  const std::string canon = canonicalBuiltinSlashCommand(word);
  for (const builtinSlashSpec& b : builtinSlashSpecs()) {
    if (b.name == canon) return true;
  }
  // The prefix alone is enough here. Whether the prompt exists is settled later: applyMCPPrompt
  // has its own notice for a name that was not found.
  if (word.substr(0, 6) == "/mcp__") return true;
  std::string_view name = word.substr(1);
  if (control::IsBuiltinDocsSlash(word, commands, skills)) return true;
  for (const command::Command& c : commands) {
    if (c.Name == name) return true;
  }
  for (const skill::Skill& s : skills) {
    // A skill answers to its slash name as well as to its plain name.
    if (s.SlashName() == name || s.Name == name) return true;
  }
  if (ctrl) {
    for (const control::ExtensionActionView& a : ctrl->ExtensionActions()) {
      // Slash is compared with the whole word, leading slash included, unlike the command and
      // skill names above.
      if (a.Slash == word) return true;
    }
  }
  return false;
}

// Only tells the user; sending the text as a message is left to the caller, which gets nullopt
// from the dispatcher.
void chatTUI::noticeUnrecognizedSlash(std::string_view canonicalWord) {
  const i18n::Messages& t = i18n::Current();
  notice(fillFormat("%s: %s \xe2\x80\x94 %s",
                    {t.SlashUnknown, termtext::Visible(canonicalWord), t.SlashUnknownSentAsMessage}));
}

// ---- branches

void chatTUI::replayActiveBranch(std::string_view note) {
  // Open questions, waiting approvals and plan mode belong to the conversation being left, so they
  // are dropped before the new one is drawn. Plan mode is held both here and in the dialog
  // session, and the two have to be switched off together.
  chooser.reset();
  pendingApproval.reset();
  queuedApprovals.clear();
  planMode = false;
  if (control::DialogSession* d = dialogs()) d->SetPlanMode(false);
  // The text, its sources, the tool slots and the scroll position describe the same old view and
  // are reset together; otherwise the replay would land below the previous branch.
  transcript.clear();
  transcriptSources.clear();
  clearToolSlots();
  transcriptScroll_ = 0;
  // The active branch as one replayed block, the note below it.
  commitReplayBundle(ctrl ? ctrl->HistoryRecords() : std::vector<std::shared_ptr<const provider::Message>>{}, "");
  if (!note.empty()) appendTranscriptBlock(dim("  -- " + std::string(note) + " --"));
}

void chatTUI::showBranchTree() {
  if (!ctrl) return;
  auto branches = ctrl->Branches();
  if (!branches.ok()) {
    notice("tree: " + termtext::Visible(branches.error().Message()));
    return;
  }
  control::DialogSession* d = dialogs();
  // Without a dialog session the current branch ID is passed as an empty string.
  const std::string text = control::FormatBranchTree(*branches, d ? d->CurrentBranchID() : std::string());
  // Visible runs on the plain text, before renderBranchTree adds colour escapes of its own.
  // Wrapping comes last and uses at least 20 columns.
  std::string styled = renderBranchTree(termtext::Visible(text));
  appendTranscriptBlock(termtext::Wrap(styled, std::max(20, width)));
}

// Colours one row by splitting it at double spaces into ID, name, count and an optional tail. A
// row that doesn't have this shape comes back unchanged, so a change in the tree's text format
// costs colour but no content.
std::string renderBranchTreeLine(std::string_view line) {
  if (line == "branches:") return accent(line);
  size_t a = line.rfind("\xe2\x94\x9c\xe2\x94\x80 ");
  size_t b = line.rfind("\xe2\x94\x94\xe2\x94\x80 ");
  size_t at = std::string_view::npos;
  if (a != std::string_view::npos) at = a;
  // The later of the two connectors wins, so all the indentation of a nested row falls into the
  // prefix.
  if (b != std::string_view::npos && (at == std::string_view::npos || b > at)) at = b;
  if (at == std::string_view::npos) return std::string(line);
  // The connector is 7 bytes long: two box characters of 3 bytes each and a space.
  std::string_view prefix = line.substr(0, at + 7);
  std::string_view rest = line.substr(at + 7);
  std::vector<std::string> parts;
  // For "├─ b1  main  3 turns  current", the loop takes "b1" and "main" and leaves "3 turns
  // current" in rest, which is then split into count and tail.
  for (int i = 0; i < 2; ++i) {
    size_t dd = rest.find("  ");
    if (dd == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, dd));
    rest = rest.substr(dd + 2);
  }
  if (parts.size() < 2) return std::string(line);
  std::string_view count = rest, tail;
  if (size_t dd = rest.find("  "); dd != std::string_view::npos) {
    count = rest.substr(0, dd);
    tail = rest.substr(dd + 2);
  }
  std::string out = dim(prefix) + dim(parts[0]) + "  " + parts[1] + "  " + dim(count);
  if (TrimSpace(tail) == "current") {
    out += "  " + accent("current");
  } else if (!TrimSpace(tail).empty()) {
    out += "  " + std::string(tail);
  }
  return out;
}

std::string renderBranchTree(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& l : Split(text, "\n")) out.push_back(renderBranchTreeLine(l));
  return Join(out, "\n");
}

void chatTUI::runBranchCommand(std::string_view raw) {
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  Result<control::BranchTarget> target = control::ParseBranchTarget(afterFirstWord(raw));
  if (!target.ok()) {
    notice(termtext::Visible(target.error().Message()));
    return;
  }
  // Turns are counted from 1 in the command and from 0 in ForkNamed, so turn 3 forks at index 2.
  // If the fork returns an error, the view stays as it was.
  if (target->turn > 0) {
    if (!d->ForkNamed(target->turn - 1, target->name)) {
      replayActiveBranch(fillFormat("branched from turn %d", {std::to_string(target->turn)}));
    }
    return;
  }
  // Without a turn number the transcript is not replayed; success shows the tree instead.
  if (!d->Branch(target->name)) showBranchTree();
}

void chatTUI::runSwitchCommand(std::string_view raw) {
  std::string target = afterFirstWord(raw);
  if (target.empty()) {
    notice("usage: /switch <branch id|name>");
    return;
  }
  control::DialogSession* d = dialogs();
  if (d == nullptr) return;
  if (!d->SwitchBranch(target)) replayActiveBranch("switched branch");
}

// ---- clearing

tui::Cmd chatTUI::clearContext() {
  // The confirmation closes first, so it is gone whether clearing works or not.
  clearConfirm.reset();
  control::DialogSession* d = dialogs();
  if (d == nullptr && !turnCtl) return tui::Cmd();
  const i18n::Messages& t = i18n::Current();
  // The dialog session is preferred and turnCtl is the fallback; the check above ensures that one
  // of them is set. On an error the transcript stays on screen, as the view is reset only after a
  // successful clear.
  if (Error err = d != nullptr ? d->ClearSession() : turnCtl->ClearSession()) {
    notice(fillFormat("%s: %s", {t.SlashClearFailed, termtext::Visible(err.Message())}));
    return tui::Cmd();
  }
  resetFreshContextView(true);
  notice(t.SlashClearDone);
  return tui::ClearScreen();
}

// Must be called only while clearConfirm holds a value, since Enter and the movement keys
// dereference it. Value 0 is Clear and 1 is Cancel; "y" clears at once whichever row is selected,
// and an unlisted key leaves the dialog open.
tui::Cmd chatTUI::handleClearConfirmKey(const tui::KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "y" || k == "Y") return clearContext();
  if (k == "n" || k == "N" || k == "esc" || k == "ctrl+c") {
    clearConfirm.reset();
  } else if (k == "enter") {
    if (*clearConfirm == 0) return clearContext();
    clearConfirm.reset();
  } else if (k == "up" || k == "down" || k == "left" || k == "right" || k == "tab" || k == "shift+tab" || k == "j" ||
             k == "k") {
    *clearConfirm = 1 - *clearConfirm;
  }
  return tui::Cmd();
}

std::string chatTUI::renderClearConfirm() const {
  if (!clearConfirm) return "";
  const i18n::Messages& t = i18n::Current();
  std::string out = t.SlashClearPrompt + "\n";
  out += dim("This deletes the current transcript from local history and keeps only the system prompt.") + "\n\n";
  out += rowLine(*clearConfirm == 0, 1, "", "Clear", false) + "\n";
  out += rowLine(*clearConfirm == 1, 2, "", "Cancel", false);
  // An unknown width counts as 80, and the panel never gets narrower than 40 columns.
  const int w = std::max(40, width > 0 ? width : 80);
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(out);
}

// ---- resume

std::string sessionPickerLabel(const session::SessionInfo& s) {
  std::string text(TrimSpace(s.title));
  if (text.empty()) text = std::string(TrimSpace(s.preview));
  if (text.empty()) text = "(no user message yet)";
  text = termtext::Truncate(termtext::Visible(text), 60);
  return std::to_string(s.turns) + " turns \xc2\xb7 " + text;
}

std::string sessionPickerTime(WallTime t) {
  Time local = Time::FromWallTime(t).In(Zone::Local());
  // Adding the zone offset makes the remainder by 86400 the local time of day: 90061 leaves 3661,
  // which is 01:01.
  const int64_t secs = local.UnixSeconds() + local.OffsetSeconds();
  // The second remainder keeps times before 1970 positive: -3600 becomes 82800, or 23:00, rather
  // than a negative hour.
  const int64_t day_secs = ((secs % 86400) + 86400) % 86400;
  CivilDate d = local.Date();
  return std::to_string(d.year) + "-" + twoDigits(d.month) + "-" + twoDigits(d.day) + " " + twoDigits(day_secs / 3600) +
         ":" + twoDigits((day_secs / 60) % 60);
}

// A returned list is never empty; a missing source is treated like an empty one and gives the
// notice.
std::optional<std::vector<resumeEntry>> chatTUI::resumeEntriesOrNotice() {
  std::vector<resumeEntry> entries;
  if (resumeSrc.entries) entries = resumeSrc.entries();
  if (entries.empty()) {
    notice(i18n::Current().NoSessionToResume);
    return std::nullopt;
  }
  return entries;
}

void chatTUI::openResumePicker() {
  std::optional<std::vector<resumeEntry>> entries = resumeEntriesOrNotice();
  if (!entries) return;
  const i18n::Messages& t = i18n::Current();
  resumePicker p;
  p.entries = std::move(*entries);
  for (size_t i = 0; i < p.entries.size(); ++i) {
    if (resumeSrc.isActive && resumeSrc.isActive(p.entries[i])) p.active = static_cast<int>(i);
  }
  const int n = static_cast<int>(p.entries.size());
  // The cursor starts on the entry after the active one, as picking the active session would only
  // bring a notice. With five entries, active 1 starts at 2, and active 4 starts at 0.
  int initial = (p.active >= 0 && p.active + 1 < n) ? p.active + 1 : 0;
  p.quick.kind = "resume";
  p.quick.title = t.ResumePickTitle;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    const resumeEntry& e = p.entries[i];
    quickPickerItem it;
    // The path is the key by which handleResumePickerKey finds the entry again after a choice.
    it.ID = e.session.path;
    it.Label = sessionPickerLabel(e.session);
    it.Description = e.session.updated_at.value ? sessionPickerTime(*e.session.updated_at.value) : std::string();
    if (!e.project.empty()) {
      it.Label = "[" + e.project + "] " + it.Label;
      it.Description = e.project + " \xc2\xb7 " + it.Description;
    }
    if (static_cast<int>(i) == p.active) it.Status = "active";
    p.quick.items.push_back(std::move(it));
  }
  p.quick.selected = initial;
  p.sel = initial;
  resumePick = std::move(p);
}

void chatTUI::handleResumePickerKey(const tui::KeyMsg& key) {
  if (!resumePick) return;
  if (key.key == "ctrl+c") {
    resumePick.reset();
    return;
  }
  auto r = resumePick->quick.handleKey(key.key, key.text);
  resumePick->sel = resumePick->quick.selected;
  if (r.cancelled) {
    resumePick.reset();
    return;
  }
  if (r.chosen) {
    const auto& es = resumePick->entries;
    // The choice is matched by path, not by row number. If no entry matches, sel becomes -1, which
    // applyResumePick turns away.
    auto it = std::find_if(es.begin(), es.end(), [&](const resumeEntry& e) { return e.session.path == r.chosen->ID; });
    resumePick->sel = it == es.end() ? -1 : static_cast<int>(it - es.begin());
    applyResumePick();
  }
}

void chatTUI::applyResumePick() {
  if (!resumePick) return;
  // The picker is moved out and closed before any check, so each early return below leaves no
  // dialog behind.
  resumePicker p = std::move(*resumePick);
  resumePick.reset();
  if (p.sel < 0 || p.sel >= static_cast<int>(p.entries.size())) return;
  const resumeEntry& e = p.entries[static_cast<size_t>(p.sel)];
  const i18n::Messages& t = i18n::Current();
  if (resumeSrc.isActive && resumeSrc.isActive(e)) {
    notice(t.ResumeAlreadyActive);
    return;
  }
  if (state == 1 || (ctrl && ctrl->Running())) {
    notice(t.ResumeBusy);
    return;
  }
  // The current session is saved before the switch, and a failed snapshot stops the resume while
  // that session is still the active one.
  if (control::DialogSession* d = dialogs()) {
    if (Error err = d->Snapshot()) {
      notice("resume: snapshot current session: " + termtext::Visible(err.Message()));
      return;
    }
  }
  if (!resumeSrc.commit) {
    notice("resume: session service unavailable");
    return;
  }
  if (Error err = resumeSrc.commit(e)) {
    if (Is(err, session::ErrWriterOwned)) {
      notice("resume: this session is in use by another Tarnwick window or process");
    } else {
      notice("resume: " + termtext::Visible(err.Message()));
    }
    return;
  }
  replayActiveBranch(t.ResumedTitle);
}

// ---- dispatch

std::optional<tui::Cmd> chatTUI::runDialogSlashCommand(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  std::string word(t.substr(0, t.find_first_of(" \t\n")));
  const std::string canon = canonicalBuiltinSlashCommand(word);
  auto done = [&]() -> std::optional<tui::Cmd> {
    resetComposerInput();
    closeCompletion();
    return tui::Cmd();
  };
  if (canon == "/rewind") {
    echoLocalCommand(raw);
    openRewind();
    return done();
  }
  // A bare "/resume" opens the picker; with an argument the next branch handles it directly.
  if (canon == "/resume" && afterFirstWord(raw).empty()) {
    echoLocalCommand(raw);
    openResumePicker();
    return done();
  }
  if (canon == "/resume") {
    echoLocalCommand(raw);
    runResumeCommand(raw);
    return done();
  }
  if (canon == "/branch") {
    echoLocalCommand(raw);
    runBranchCommand(raw);
    return done();
  }
  if (canon == "/switch") {
    echoLocalCommand(raw);
    runSwitchCommand(raw);
    return done();
  }
  if (canon == "/tree") {
    echoLocalCommand(raw);
    showBranchTree();
    return done();
  }
  if (canon == "/theme") {
    echoLocalCommand(raw);
    // The returned Cmd must reach the program, so these branches reset the composer themselves
    // instead of using done(), which returns an empty Cmd.
    tui::Cmd cmd = runThemeSubcommand(raw);
    resetComposerInput();
    closeCompletion();
    return cmd;
  }
  if (canon == "/copy") {
    echoLocalCommand(raw);
    tui::Cmd cmd = runCopyCommand(raw);
    resetComposerInput();
    closeCompletion();
    return cmd;
  }
  if (canon == "/help") {
    echoLocalCommand(raw);
    showHelp();
    return done();
  }
  if (canon == "/clear") {
    echoLocalCommand(raw);
    control::DialogSession* d = dialogs();
    const std::string mode = d != nullptr ? d->ToolApprovalMode() : turnCtl ? turnCtl->ToolApprovalMode() : "";
    // In this approval mode the context is cleared without asking.
    if (mode == "danger-full-access") {
      tui::Cmd cmd = clearContext();
      resetComposerInput();
      closeCompletion();
      return cmd;
    }
    // The dialog opens on Cancel, so pressing Enter straight away deletes nothing.
    clearConfirm = 1;
    return done();
  }
  // Only the bare command shows the overview. With more text after it, the line falls through to
  // nullopt, and knownSlashWord keeps the notice away.
  if (control::IsBuiltinDocsSlash(word, commands, skills) && afterFirstWord(raw).empty()) {
    echoLocalCommand(raw);
    Result<std::string> overview = commandOverview ? commandOverview(i18n::CurrentLanguage(), word)
                                                   : Result<std::string>(Error::New("documentation is not available"));
    if (overview.ok()) {
      appendTranscriptBlock(*overview);
    } else {
      notice("docs: " + termtext::Visible(overview.error().Message()));
    }
    return done();
  }
  if (!knownSlashWord(word)) noticeUnrecognizedSlash(canon);
  return std::nullopt;
}

}  // namespace tw::cli::chat
