// "/preset": the agent presets of the workspace, the session's preset, and
// a selection before the first turn, applied by rebuilding the runtime in
// the background through the chat's one pending-switch guard; and the
// completion of its subcommands and preset ids.

#include <functional>

#include "agentpreset/preset.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "control/agent_presets.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

// Completes the arguments of "/preset" and runs the command itself. Completion splits the text at
// its last blank: the finished words before it decide what to offer, and the part after it filters
// the offers. Running checks the form of the line, reads the preset list once, and takes a
// selection through a row of guards to schedulePresetSelection. That call only marks a switch as
// pending and returns a command; the rebuild happens when the command is run, and its message
// carries the outcome back.
presetArgResult presetArgItems(std::string_view text, const std::function<Result<control::AgentPresetList>()>& list) {
  presetArgResult r;
  const size_t last = text.find_last_of(" \t");
  if (last == std::string_view::npos) return r;
  const std::vector<std::string> before = Fields(text.substr(0, last));
  if (before.empty() || before[0] != "/preset") return r;
  r.handled = true;
  r.start = static_cast<int>(last + 1);
  const std::string typed = ToLowerASCII(text.substr(last + 1));
  std::vector<compItem> items;
  if (before.size() == 1) {
    const std::string hint = i18n::Current().CmdPreset;
    items = {compItem{"list", "list", hint, false}, compItem{"current", "current", hint, false},
             compItem{"select", "select ", hint, true}};
  } else if (before.size() == 2 && before[1] == "select" && list) {
    Result<control::AgentPresetList> presets = list();
    if (presets.ok() && !presets->locked) {
      for (const agentpreset::Preset& p : presets->presets) items.push_back(compItem{p.id, p.id, p.description, false});
    }
  }
  for (compItem& it : items) {
    if (HasPrefix(it.label, typed)) r.items.push_back(std::move(it));
  }
  return r;
}

tui::Cmd chatTUI::runPresetCommand(std::string_view line) {
  const i18n::Messages& t = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  // "/preset" alone lists them all, the session's marked.
  const std::string sub = words.size() < 2 ? std::string("list") : words[1];
  // Subcommands are matched in exact letter case and with an exact word count, so "/preset LIST"
  // and "/preset list x" both get the usage line.
  const bool well_formed =
      ((sub == "list" || sub == "current") && words.size() <= 2) || (sub == "select" && words.size() == 3);
  if (!well_formed) {
    notice(t.PresetUsage);
    return tui::Cmd();
  }
  if (!sessionController) {
    notice(t.PresetUnavailable);
    return tui::Cmd();
  }
  Result<control::AgentPresetList> listed = sessionController->ListAgentPresets();
  if (!listed.ok()) {
    notice("preset: " + termtext::Visible(listed.error().Message()));
    return tui::Cmd();
  }
  if (sub == "list") {
    for (const agentpreset::Preset& p : listed->presets) {
      notice(Sprintf("%s%s [%s] \xe2\x80\x94 %s", termtext::Visible(p.id), p.id == listed->current ? " *" : "",
                     termtext::Visible(p.scope), termtext::Visible(p.description)));
    }
    for (const std::string& problem : listed->problems) notice("preset: " + termtext::Visible(problem));
    if (listed->locked) notice(t.PresetLocked);
    return tui::Cmd();
  }
  if (sub == "current") {
    notice(Sprintf(t.PresetCurrentFmt, listed->current));
    if (listed->locked) notice(t.PresetLocked);
    return tui::Cmd();
  }
  // Normalized before the comparison below, so "Default" is recognized as the current preset
  // default.
  const std::string id = agentpreset::NormalizeID(words[2]);
  // Tested before the comparison with the current id, so a locked session reports the lock even
  // when its own preset is selected.
  if (listed->locked) {
    notice(t.PresetLocked);
    return tui::Cmd();
  }
  if (id == listed->current) {
    notice(Sprintf(t.PresetCurrentFmt, id));
    return tui::Cmd();
  }
  if (!rebuildRuntime) {
    notice(t.RuntimeRefreshUnavailable);
    return tui::Cmd();
  }
  // A busy runtime, such as one with a turn running, is refused here; the next check refuses a
  // switch already handed out whose result has not come back.
  if (runtimeSwitchBusy()) {
    notice(t.RuntimeRefreshBusy);
    return tui::Cmd();
  }
  if (modelSwitchPending) {
    notice(t.RuntimeSwitchPending);
    return tui::Cmd();
  }
  // The id is not looked up here: one that names no preset fails in the
  // rebuild, which keeps the current controller.
  return schedulePresetSelection(id);
}

tui::Cmd chatTUI::schedulePresetSelection(const std::string& id) {
  // Checked again here, so the function holds for a caller that has not gone through the guards of
  // runPresetCommand.
  if (!sessionController || !rebuildRuntime) {
    notice(i18n::Current().RuntimeRefreshUnavailable);
    return tui::Cmd();
  }
  controllerBuildSpec spec;
  spec.ModelRef = modelRef;
  spec.AgentPresetOverride = id;
  // Set before the command is returned, so a second selection made while the rebuild is
  // outstanding is refused.
  modelSwitchPending = true;
  // The command runs later, so it captures copies and does not read the chat's members. The shared
  // pointer keeps the old controller alive until the rebuild is done.
  auto rebuild = rebuildRuntime;
  std::shared_ptr<control::Controller> old = sessionController;
  const std::string selected = Sprintf(i18n::Current().PresetSelectedFmt, id);
  pendingModelSwitch = [rebuild, old, spec, selected](const Context&) -> tui::Msg {
    return rebuiltRuntimeSwitch(rebuild(Background(), old, spec), spec, old, "preset", selected);
  };
  return pendingModelSwitch;
}

}  // namespace tw::cli::chat
