// The chat's settings commands: /effort (the connection's reasoning
// effort), /language (the interface and answer language), /currency (the
// fee display currency), /context (the context window report), /remember
// (a quick project memory note) and the hooks view. Each change is written
// to its configuration file first and applied by rebuilding the controller;
// nothing is applied unless the file was written.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/pricing.h"
#include "config/provider_settings.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "hook/settings.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Counts bytes, not screen columns, and returns longer text whole: padTo("en", 6) adds four
// spaces, while a nine-byte text with n = 8 comes back unchanged.
std::string padTo(std::string_view text, size_t n) {
  std::string out(text);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

// A header or body member whose name suggests it carries a credential.
bool keyLikeMember(std::string_view name) {
  // Matches anywhere in the lower-cased name, so "X-Api-Key" is caught, and so is a harmless
  // "author" through "auth". A false match costs one extra confirmation in runEffortCommand.
  const std::string lower = ToLowerASCII(name);
  for (std::string_view w : {"key", "token", "secret", "auth", "password", "credential", "bearer", "cookie"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Holds the user edit lock across the load and the callback, so the callback has to save the file
// itself before it returns; nothing is written here.
Error editUserConfig(const std::string& path, const std::function<Error(config::Config&)>& edit) {
  config::ReleaseFunc unlock = config::LockUserConfigEdits();
  // Unlocks on every way out, including an error from the callback. It keeps a reference to
  // unlock, which is declared earlier and therefore outlives it.
  struct release {
    config::ReleaseFunc& fn;
    ~release() { fn(); }
  } release_lock{unlock};
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  return edit(*cfg);
}

namespace {

// Writes the effort into the user's file under its edit lock; the entry is
// copied there first when the file does not declare it.
Error saveEffort(const config::ProviderEntry& resolved, std::string_view level) {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("effort: cannot resolve user config directory");
  // The whole read, change and save runs inside one locked edit. Each TW_TRY leaves the callback
  // before SaveTo, so a refused change is not written.
  return editUserConfig(path, [&](config::Config& cfg) -> Error {
    if (cfg.Provider(resolved.name) == nullptr) {
      config::ProviderEntry copy = resolved;
      // Never a resolved key: only the variable that names it.
      copy.resolved_api_key.clear();
      copy.resolved_source = {};
      copy.credentials_frozen = false;
      TW_TRY(cfg.UpsertProvider(std::move(copy)));
    }
    // Looked up again because the first lookup may have found nothing and the entry was then added
    // by the upsert.
    const config::ProviderEntry* entry = cfg.Provider(resolved.name);
    // An anthropic entry given a real level also gets a thinking mode, but only when it has none:
    // a mode already set is kept, and an empty level (auto) leaves the field alone.
    if (entry->kind == "anthropic" && !level.empty() && TrimSpace(entry->thinking).empty()) {
      TW_TRY(cfg.SetProviderThinking(resolved.name, "adaptive"));
    }
    TW_TRY(cfg.SetProviderEffort(resolved.name, level));
    return cfg.SaveTo(path);
  });
}

}  // namespace

// ---- /effort

tui::Cmd chatTUI::runEffortCommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // The first word is the command itself. The min keeps the range valid when the line has no words
  // at all, giving begin() + 0 and an empty list.
  const std::vector<std::string> args(words.begin() + std::min<size_t>(1, words.size()), words.end());
  Result<configProviderResult> current = currentConfigProvider(modelRef);
  if (!current.ok()) {
    notice("effort: " + termtext::Visible(current.error().Message()));
    return tui::Cmd();
  }
  const config::ProviderEntry& entry = *current->entry;
  const config::EffortChoice cap = config::EffortCapabilityForEntry(&entry);
  // A connection without effort levels still lets a lone "auto" through; every other form, the
  // bare command included, ends here.
  if (!cap.choice && !(args.size() == 1 && args[0] == "auto")) {
    notice(Sprintf("effort is not configurable for %s", entry.name));
    return tui::Cmd();
  }
  if (args.empty()) {
    notice(Sprintf("effort for %s: %s (default: %s; options: %s)", entry.name, config::EffortDisplay(&entry),
                   cap.default_effort.empty() ? std::string("auto") : cap.default_effort, Join(cap.levels, "|")));
    return tui::Cmd();
  }
  if (args.size() > 1) {
    notice("usage: /effort " + Join(cap.levels, "|"));
    return tui::Cmd();
  }
  // The argument is checked against this entry's own levels before anything is parked or written;
  // the normalized form, not the typed word, is what gets saved.
  Result<std::string> level = config::NormalizeEffort(&entry, args[0]);
  if (!level.ok()) {
    notice(termtext::Visible(level.error().Message()));
    return tui::Cmd();
  }
  if (!buildController) {
    notice("model switching is unavailable in this session");
    return tui::Cmd();
  }
  // Checked before the file is touched, because the saved level is applied by building a new
  // controller, which must not happen beside running work.
  if (runtimeSwitchBusy()) {
    notice("finish or cancel active work and stop background jobs before changing effort");
    return tui::Cmd();
  }
  if (modelSwitchPending) {
    notice("wait for the current runtime switch to finish");
    return tui::Cmd();
  }
  // Gathers all that applyEffortChange needs, so the change can either run at once or wait for the
  // user's answer without resolving the model again.
  pendingEffort e;
  e.entry = current->entry;
  e.ref = current->modelRef;
  e.level = *level;
  // A connection declared elsewhere is copied into the user's file: a copy
  // that would carry credentials the user did not write there is confirmed
  // first.
  const bool declared =
      config::LoadForEditWithoutCredentials(config::userConfigPath())->Provider(entry.name) != nullptr;
  if (!declared) {
    std::vector<std::string> members;
    for (const auto& [k, v] : entry.headers) {
      if (keyLikeMember(k)) members.push_back("header " + k);
    }
    for (const auto& [k, v] : entry.extra_body) {
      if (keyLikeMember(k)) members.push_back("body member " + k);
    }
    // saveEffort clears the resolved key from the copy but keeps api_key_env, so a variable name
    // that came with a project_env source is listed for confirmation too.
    if (entry.resolved_source.kind == "project_env") members.push_back("api_key_env " + entry.api_key_env);
    if (!members.empty()) {
      // Picks the most exact origin at hand: the path of the project_env source, then the
      // configuration file of the workspace root, then a general phrase.
      std::string source = entry.resolved_source.kind == "project_env" ? entry.resolved_source.path : std::string();
      if (source.empty()) source = config::SourcePathForRoot(ctrl ? ctrl->WorkspaceRoot() : std::string());
      if (source.empty()) source = "another configuration";
      quickPicker confirm;
      confirm.kind = "effort-copy";
      confirm.title = Sprintf("Copy %s into your config.toml? It carries credentials of %s: %s", entry.name, source,
                              Join(members, ", "));
      confirm.items = {{"copy", "Copy and save", "", ""}, {"cancel", "Cancel", "", ""}};
      // Index 1 is Cancel, so accepting the preselected row saves nothing.
      confirm.selected = 1;
      // Parks the change until confirmEffortCopy takes it out. No file has been written at this
      // point, and the controller is unchanged.
      effortConfirm = std::move(e);
      closeCompletion();
      quickPick = std::move(confirm);
      return tui::Cmd();
    }
  }
  return applyEffortChange(e);
}

// Finishes or drops the change parked by runEffortCommand. With nothing parked it returns
// silently.
tui::Cmd chatTUI::confirmEffortCopy(bool accepted) {
  std::optional<pendingEffort> e = std::move(effortConfirm);
  // Moving from an optional leaves it engaged, so without the reset a second answer would find a
  // hollow pendingEffort and try to apply it.
  effortConfirm.reset();
  if (!e) return tui::Cmd();
  if (!accepted) {
    notice("effort: not saved");
    return tui::Cmd();
  }
  // Tested again because a turn or a switch may have started while the picker was open. The change
  // is dropped then, not queued.
  if (runtimeSwitchBusy() || modelSwitchPending || !buildController) {
    notice("effort: not saved");
    return tui::Cmd();
  }
  return applyEffortChange(*e);
}

// Saves the level, takes a snapshot of the session, then returns a command that builds the
// replacement controller. A failed save stops everything; a failed snapshot is reported and the
// switch goes on.
tui::Cmd chatTUI::applyEffortChange(const pendingEffort& e) {
  const config::ProviderEntry& entry = *e.entry;
  if (Error err = saveEffort(entry, e.level)) {
    const std::string text = err.Message();
    // saveEffort's own path error already starts with "effort: ", so the prefix is added only
    // where it is absent.
    notice(HasPrefix(text, "effort: ") ? text : "effort: " + text);
    return tui::Cmd();
  }
  const std::string shown = e.level.empty() ? std::string("auto") : e.level;
  notice(Sprintf("setting effort for %s to %s\xe2\x80\xa6", entry.name, shown));
  if (turnCtl) {
    if (Error err = turnCtl->Snapshot()) notice("effort: snapshot: " + termtext::Visible(err.Message()));
  }
  controllerBuildSpec spec;
  spec.ModelRef = e.ref;
  spec.ToolApprovalMode = turnCtl ? turnCtl->ToolApprovalMode() : std::string();
  spec.PlanMode = planMode;
  spec.EffortOverride = e.level;
  spec.SystemPromptPolicy = 1;
  // The command captures copies of the builder, the spec and the old controller instead of this,
  // so it does not depend on fields that change before it runs, and the old controller stays alive
  // until then.
  std::shared_ptr<control::Controller> old = sessionController;
  auto build = buildController;
  // Set before the command is handed out: while it holds, runEffortCommand and confirmEffortCopy
  // refuse to start a second switch.
  modelSwitchPending = true;
  pendingModelSwitch = [build, old, spec](const Context&) -> tui::Msg {
    return buildSwitchedController(build, spec, old);
  };
  notice(Sprintf("effort for %s set to %s", entry.name, shown));
  return pendingModelSwitch;
}

void chatTUI::refreshEffortStatus() {
  // Cleared first, so a failed lookup or a model without effort levels shows nothing rather than
  // the level of the model before it.
  effortLevel.clear();
  Result<configProviderResult> current = currentConfigProvider(modelRef);
  if (!current.ok()) return;
  if (config::EffortCapabilityForEntry(current->entry.get()).choice) {
    effortLevel = config::EffortDisplay(current->entry.get());
  }
}

// ---- /language

Result<std::string> normalizeLanguageArg(std::string_view arg) {
  const std::string v = ToLowerASCII(TrimSpace(arg));
  // The empty string is a valid result and means automatic; callers tell it from an error by ok().
  // So " Detect " gives "", "EN" gives "en" and "fr" gives the usage error.
  if (v.empty() || v == "auto" || v == "detect" || v == "default") return std::string();
  if (v == "en" || v == "english") return std::string("en");
  if (v == "zh" || v == "cn" || v == "chinese" || v == "\xe4\xb8\xad\xe6\x96\x87") return std::string("zh");
  return Error::New("usage: /language auto|en|zh");
}

// Builds one row per choice and marks the one equal to configured. The resolved language is added
// only to a marked "auto" row; a configured value outside the three codes leaves all rows
// unmarked.
std::string describeLanguages(std::string_view configured, std::string_view resolved) {
  const i18n::Messages& t = i18n::Current();
  const std::pair<std::string, std::string> rows[] = {
      {"auto", t.ArgLanguageAuto}, {"en", t.ArgLanguageEn}, {"zh", t.ArgLanguageZh}};
  std::vector<std::string> lines;
  for (const auto& [code, label_in] : rows) {
    std::string label = label_in;
    const bool current = code == configured;
    if (current) label += " \xc2\xb7 " + t.ArgThemeCurrent;
    if (current && code == "auto") label += " \xc2\xb7 " + std::string(resolved);
    lines.push_back((current ? "\xe2\x80\xa2 " : "  ") + padTo(code, 6) + " " + label);
  }
  return Join(lines, "\n");
}

bool sameConfigPath(std::string_view a, std::string_view b) {
  return a == b || config::samePath(a, b);
}

// After "auto" was written to another file, empties the language in the user's file as well, so no
// explicit choice stays behind there. Takes no lock of its own: runLanguageSubcommand already
// holds one covering both files.
Error clearUserLanguageOverride(std::string_view written) {
  const std::string user = config::userConfigPath();
  if (user.empty() || sameConfigPath(user, written)) return Error();
  struct stat st;
  if (::stat(user.c_str(), &st) != 0) {
    // No user file means nothing to clear, and returning here avoids creating one. Other stat
    // failures are reported, since the file may exist and still hold a language.
    if (errno == ENOENT) return Error();
    return ErrnoError("stat", user, errno);
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForEditReadOnlyStrict(user));
  // A file that sets no language is left alone instead of being rewritten without a change.
  if (TrimSpace(cfg->language).empty()) return Error();
  TW_TRY(cfg->SetLanguage(""));
  return cfg->SaveTo(user);
}

tui::Cmd chatTUI::runLanguageSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // Counts the arguments after the command word: "/language" gives 0 and shows the list,
  // "/language en" gives 1, and more than one gets the hint.
  const size_t n = words.empty() ? 0 : words.size() - 1;
  if (n == 0) {
    Result<std::unique_ptr<config::Config>> cfg = config::Load();
    if (!cfg.ok()) {
      notice("language: " + termtext::Visible(cfg.error().Message()));
      return tui::Cmd();
    }
    const std::string configured =
        TrimSpace((*cfg)->language).empty() ? std::string("auto") : std::string(TrimSpace((*cfg)->language));
    const std::string resolved = i18n::DetectLanguage(configured);
    const i18n::Messages& t = i18n::Current();
    notice(t.LanguageHeader + "\n" + describeLanguages(configured, resolved) + "\n" + t.LanguageHint);
    return tui::Cmd();
  }
  if (n > 1) {
    notice(i18n::Current().LanguageHint);
    return tui::Cmd();
  }
  Result<std::string> value = normalizeLanguageArg(words[1]);
  if (!value.ok()) {
    notice(termtext::Visible(value.error().Message()));
    return tui::Cmd();
  }
  // Comes after the argument is parsed and before any file is opened, so a refused change leaves
  // the disk as it was.
  if (!runtimeSettingChangeReady()) return tui::Cmd();
  // The configuration file found for the current directory is preferred, and the user's file is
  // used only when there is none. /currency differs here and goes to the user's file in each case.
  std::string path = config::SourcePathForRoot(".");
  if (path.empty()) path = config::userConfigPath();
  if (path.empty()) {
    notice("language: cannot resolve config path");
    return tui::Cmd();
  }
  // Run as a lambda so that the error macros return from it rather than from the command, and so
  // that the lock is released before the controller rebuild is scheduled.
  Error err = [&]() -> Error {
    std::vector<std::string> files = {path};
    const std::string user = config::userConfigPath();
    // The user's file joins the lock because clearing the override may write it. It is left out
    // when it is the same file, which would otherwise be listed twice.
    if (!user.empty() && !sameConfigPath(user, path)) files.push_back(user);
    TW_ASSIGN_OR_RETURN(config::ReleaseFunc unlock, config::LockConfigFilesEdits(files));
    struct release {
      config::ReleaseFunc& fn;
      ~release() { fn(); }
    } release_lock{unlock};
    TW_ASSIGN_OR_RETURN(std::unique_ptr<config::Config> cfg, config::LoadForEditReadOnlyStrict(path));
    TW_TRY(cfg->SetLanguage(*value));
    TW_TRY(cfg->SaveTo(path));
    if (value->empty()) TW_TRY(clearUserLanguageOverride(path));
    return Error();
  }();
  if (err) {
    notice("language: " + termtext::Visible(err.Message()));
    return tui::Cmd();
  }
  const std::string resolved = i18n::DetectLanguage(*value);
  refreshInputPlaceholder();
  if (ctrl && turnCtl) turnCtl->SetResponseLanguage(*value);
  const std::string text =
      Sprintf(i18n::Current().LanguageChangedFmt, value->empty() ? std::string("auto") : *value, resolved);
  // With a controller, the message is handed to the rebuild instead of being shown here; without
  // one there is nothing to rebuild and it is shown directly.
  if (ctrl) return scheduleCurrentControllerRebuild("language", text);
  notice(text);
  return tui::Cmd();
}

// ---- /currency

Result<std::string> parseCLIPricingCurrency(std::string_view arg) {
  const std::string v = ToUpperASCII(TrimSpace(arg));
  // As with the language, empty means automatic: "usd" gives "USD", "auto" gives "" and "eur" is
  // an error that quotes the argument as typed.
  if (v.empty() || v == "AUTO") return std::string();
  if (v == "CNY" || v == "USD") return v;
  return Errorf("pricing currency %q: must be auto|CNY|USD", arg);
}

std::string pricingCurrencyDisplay(std::string_view value) {
  const std::string v = ToUpperASCII(TrimSpace(value));
  return v.empty() ? std::string("auto") : v;
}

// The comparison is exact, so current has to be in the form pricingCurrencyDisplay returns:
// lower-case "auto", upper-case codes. The stored currency is shown in brackets on the "auto" row
// whichever row is marked.
std::string describePricingCurrencies(std::string_view current, std::string_view stored) {
  std::vector<std::string> lines;
  for (std::string_view row : {"auto", "CNY", "USD"}) {
    std::string line = (row == current ? "\xe2\x80\xa2 " : "  ") + std::string(row);
    if (row == "auto") line += " (" + std::string(stored) + ")";
    lines.push_back(std::move(line));
  }
  return Join(lines, "\n");
}

tui::Cmd chatTUI::runCurrencySubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  const size_t n = words.empty() ? 0 : words.size() - 1;
  const i18n::Messages& t = i18n::Current();
  if (n == 0) {
    Result<std::unique_ptr<config::Config>> cfg = config::Load();
    if (!cfg.ok()) {
      notice("currency: " + termtext::Visible(cfg.error().Message()));
      return tui::Cmd();
    }
    const std::string stored = config::normalizeDisplayCurrency((*cfg)->billing.display_currency);
    notice(t.CurrencyHeader + "\n" + describePricingCurrencies(pricingCurrencyDisplay(stored), stored) + "\n" +
           t.CurrencyHint);
    return tui::Cmd();
  }
  if (n > 1) {
    notice(t.CurrencyHint);
    return tui::Cmd();
  }
  Result<std::string> value = parseCLIPricingCurrency(words[1]);
  if (!value.ok()) {
    notice(termtext::Visible(value.error().Message()));
    return tui::Cmd();
  }
  if (!runtimeSettingChangeReady()) return tui::Cmd();
  const std::string path = config::userConfigPath();
  if (path.empty()) {
    notice("currency: cannot resolve user config path");
    return tui::Cmd();
  }
  // Filled inside the edit, from the configuration just changed, so the message can show both what
  // was asked for and the currency that resulted from it.
  std::string stored;
  Error err = editUserConfig(path, [&](config::Config& cfg) -> Error {
    TW_TRY(config::SetDisplayCurrency(&cfg, *value));
    stored = config::normalizeDisplayCurrency(cfg.billing.display_currency);
    return cfg.SaveTo(path);
  });
  if (err) {
    notice("currency: " + termtext::Visible(err.Message()));
    return tui::Cmd();
  }
  // For "/currency auto" the first value reads "auto" and the second is the normalized currency
  // read back during the edit.
  const std::string text = Sprintf(i18n::Current().CurrencyChangedFmt, pricingCurrencyDisplay(*value), stored);
  if (ctrl) return scheduleCurrentControllerRebuild("currency", text);
  notice(text);
  return tui::Cmd();
}

// ---- /context, /remember, the hooks view

void chatTUI::showContextReport(std::string_view line) {
  echoLocalCommand(line);
  std::pair<std::string, std::string> report =
      turnCtl ? turnCtl->ContextReport() : std::pair<std::string, std::string>{"context: unavailable", ""};
  std::string text = report.first;
  if (!report.second.empty()) text += "\n" + report.second;
  pendingCommit.push_back(text);
  transcript.push_back(text);
  // One source is added for the one block, keeping transcriptSources in step with transcript.
  transcriptSources.push_back(transcriptSource{});
  transcriptDirty = true;
}

void chatTUI::rememberNote(std::string_view note_in) {
  const std::string note(TrimSpace(note_in));
  if (note.empty()) {
    notice("nothing to remember");
    return;
  }
  // A session without a controller is turned into an error result, so both failures are reported
  // by the same branch below.
  Result<std::string> path =
      turnCtl ? turnCtl->QuickAdd("project", note) : Result<std::string>(Error::New("controller not ready"));
  if (!path.ok()) {
    notice("memory: " + termtext::Visible(path.error().Message()));
    return;
  }
  notice("remembered \xe2\x86\x92 " + *path);
}

std::string renderHooks(int w, const std::vector<hook::ResolvedHook>& hooks) {
  // A width of zero or less, as before the terminal size is known, falls back to 80 columns.
  if (w < 1) w = 80;
  std::string out = viewHeader(Sprintf("hooks (%d active)", static_cast<long long>(hooks.size()))) + "\n";
  for (const hook::ResolvedHook& h : hooks) {
    // A project's hook is shown as it runs: its controls visible, not
    // acted on or dropped.
    const std::string event = termtext::VisibleLine(h.event);
    // The event column is 16 wide or as wide as a longer event name. The rest of the row takes 21
    // columns: the indent of 2, two fields of 8 and three spaces. At w = 80 and p = 16 the command
    // gets 80 - 16 - 21 = 43.
    const int p = std::max(16, termtext::Width(event));
    const bool tool_event = h.event == "PreToolUse" || h.event == "PostToolUse" || h.event == "PermissionRequest";
    // Only the three tool events show a matcher, with "*" standing for an empty one; other events
    // show "-" even if the hook carries a match value.
    const std::string matcher = tool_event ? (h.match.empty() ? std::string("*") : h.match) : std::string("-");
    out += "  " + padTo(event, 16) + " " + dim(padTo(termtext::VisibleLine(h.scope), 8)) + " " +
           dim(padTo(termtext::VisibleLine(matcher), 8)) + " " +
           termtext::compactEnd(termtext::VisibleLine(h.command), std::max(1, w - p - 21)) + "\n";
  }
  out += "\n" +
         dim("  " + viewCompactText("config: project .tarnwick/settings.json + global <Tarnwick home>/settings.json",
                                    std::max(1, w - 2)));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tw::cli::chat
