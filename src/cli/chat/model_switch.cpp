// "/model" and "/provider": the model reference saved as the default, the
// switch announced and the session's controller rebuilt for the new model
// in the background (the conversation carries over); without an argument a
// quick picker of the configured models or providers.

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/persist.h"
#include "control/chat_turns.h"
#include "control/controller.h"
#include "extension/protocol/model_ref.h"
#include "i18n/messages.h"
#include "provider/provider.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

// Everything before the first slash, so "p/m1" gives "p" and "plugin/acme/big" gives "plugin". A
// reference without a slash comes back whole.
std::string modelProviderPart(std::string_view ref) {
  const size_t slash = ref.find('/');
  return std::string(slash == std::string_view::npos ? ref : ref.substr(0, slash));
}

// The chat models of an entry, else its models, else its single model.
std::vector<std::string> modelProviderModels(const config::ProviderEntry& p) {
  std::vector<std::string> models = p.ChatModelList();
  if (models.empty()) models = p.models;
  if (models.empty() && !p.model.empty()) models.push_back(p.model);
  return models;
}

// Falls back to the first row when no item is marked active, for example when the current model is
// not in the list.
int pickerActiveIndex(const std::vector<quickPickerItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Status == "active") return static_cast<int>(i);
  }
  return 0;
}

}  // namespace

std::vector<std::string> mergeExtensionModelRefs(const std::vector<std::string>& refs,
                                                 const std::vector<provider::Descriptor>& catalog) {
  // An empty catalog returns the list as it came, repeats included; repeats are dropped only past
  // this point.
  if (catalog.empty()) return refs;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& r : refs) {
    if (seen.insert(r).second) out.push_back(r);
  }
  for (const provider::Descriptor& d : catalog) {
    const std::string ref(TrimSpace(d.ref));
    // Only references with a plugin owner are taken from the catalog, so it cannot add an ordinary
    // provider model that the configuration does not list. The ones taken follow the configured
    // ones, in catalog order.
    if (ref.empty() || extension::protocol::PluginRefOwner(ref).empty()) continue;
    if (seen.insert(ref).second) out.push_back(ref);
  }
  return out;
}

// Saving is best effort: the outcome is told by a notice and not returned, so the caller carries
// on with the switch whatever happens here.
void chatTUI::persistModel(std::string_view ref_in) {
  const std::string ref(ref_in);
  const std::string path = config::UserConfigPath();
  if (path.empty()) return;
  // The lock covers the load, the change and the save as one step, so another edit made under it
  // cannot slip in between and be overwritten. Release is by hand on both ways out; a new early
  // return has to release too.
  config::ReleaseFunc release = config::LockUserConfigEdits();
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  // A failed load is turned into an error here, so it shares the refusal path, where nothing is
  // written.
  Error err = cfg ? cfg->SetDefaultModel(ref) : Error::New("load for edit failed");
  if (err) {
    if (release) release();
    notice(Sprintf("model: persist refused: %s (ref=%s)", termtext::Visible(err.Message()), ref));
    return;
  }
  // One line of the file changes; its comments and layout stay.
  err = config::SaveDefaultModelTo(cfg.get(), path);
  if (release) release();
  if (err) {
    notice(Sprintf("model: persist save failed: %s (ref=%s, path=%s)", termtext::Visible(err.Message()), ref, path));
  } else {
    notice(Sprintf("model: persisted (ref=%s, path=%s)", ref, path));
  }
}

// Takes the whole command line: words[0] is the command and words[1] the reference. All refusals
// come before anything is saved or announced. On success the rebuild is only left in
// pendingModelSwitch; it does not run until a caller passes it on, as applyModelPick does.
void chatTUI::runModelSubcommand(std::string_view line) {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    openModelPicker();
    return;
  }
  const std::string ref = words[1];
  if (!buildController) {
    notice(t.ModelSwitchUnavailable);
    return;
  }
  if (runtimeSwitchBusy()) {
    notice(t.ModelSwitchBusy);
    return;
  }
  if (modelSwitchPending) {
    notice(t.RuntimeSwitchPending);
    return;
  }
  // Compared before the save, so choosing the current model leaves the configuration file
  // untouched.
  if (ref == modelRef) {
    notice(Sprintf(t.ModelAlreadyOnFmt, ref));
    return;
  }
  persistModel(ref);
  // A failed snapshot is reported but does not stop the switch.
  if (turnCtl) {
    if (Error err = turnCtl->Snapshot()) notice("model: snapshot failed: " + termtext::Visible(err.Message()));
  }
  notice(Sprintf(t.ModelSwitchingFmt, ref));
  // The command gets copies and never touches the chat itself, since it runs in the background.
  // The shared pointer keeps the old controller alive until the command is gone.
  std::shared_ptr<control::Controller> old = sessionController;
  auto build = buildController;
  const bool plan = planMode;
  modelSwitchPending = true;
  pendingModelSwitch = [build, old, ref, plan](const Context&) -> tui::Msg {
    controllerBuildSpec spec;
    spec.ModelRef = ref;
    // Both modes are read from the old controller when the command runs, not when it is scheduled,
    // so a change made in between is carried over. The captured plan flag serves only when there
    // was no controller.
    spec.ToolApprovalMode = old ? old->ToolApprovalMode() : std::string();
    spec.PlanMode = old ? old->PlanMode() : plan;
    spec.SystemPromptPolicy = 1;  // the conversation keeps its system prompt
    return buildSwitchedController(build, spec, old);
  };
}

void chatTUI::openModelPicker() {
  std::vector<provider::Descriptor> catalog =
      sessionController ? sessionController->ProviderCatalog() : std::vector<provider::Descriptor>{};
  const std::vector<std::string> refs = mergeExtensionModelRefs(modelRefs(), catalog);
  if (refs.empty()) {
    notice("model: no configured chat models");
    return;
  }
  quickPicker p;
  p.kind = "model";
  p.title = "Select model";
  for (const std::string& r : refs) {
    quickPickerItem it;
    it.ID = r;
    it.Label = r;
    if (r.find('/') != std::string::npos) it.Description = "Provider: " + modelProviderPart(r);
    if (r == modelRef) it.Status = "active";
    p.items.push_back(std::move(it));
  }
  p.selected = pickerActiveIndex(p.items);
  closeCompletion();
  quickPick = std::move(p);
}

void chatTUI::runProviderCommand(std::string_view line) {
  std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() >= 2) {
    switchToProvider(words[1]);
  } else {
    openProviderPicker();
  }
}

void chatTUI::openProviderPicker() {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    notice("provider: " + termtext::Visible(cfg.error().Message()));
    return;
  }
  const std::string current = modelProviderPart(modelRef);
  quickPicker p;
  p.kind = "provider";
  p.title = "Select provider";
  for (const config::ProviderEntry& e : (*cfg)->providers) {
    if (!e.Configured()) continue;
    // The same fallback order as modelProviderModels, so the number shown matches what
    // switchToProvider will offer. A provider with 0 models is still listed; choosing it ends in
    // the no-models notice.
    size_t count = e.ChatModelList().size();
    if (count == 0) count = e.models.size();
    if (count == 0) count = e.model.empty() ? 0 : 1;
    quickPickerItem it;
    it.ID = e.name;
    it.Label = e.name;
    it.Description = Sprintf("%s \xc2\xb7 %d model(s)", e.kind, static_cast<long long>(count));
    if (e.name == current) it.Status = "active";
    p.items.push_back(std::move(it));
  }
  if (p.items.empty()) {
    notice("provider: no configured providers");
    return;
  }
  p.selected = pickerActiveIndex(p.items);
  closeCompletion();
  quickPick = std::move(p);
}

void chatTUI::switchToProvider(std::string_view name_in) {
  const i18n::Messages& t = i18n::Current();
  const std::string name(name_in);
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    notice("provider: " + termtext::Visible(cfg.error().Message()));
    return;
  }
  // Points into the loaded configuration, so cfg has to stay alive as long as entry is used.
  const config::ProviderEntry* entry = nullptr;
  for (const config::ProviderEntry& e : (*cfg)->providers) {
    if (e.name == name && e.Configured()) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    notice(Sprintf(t.ProviderUnknownFmt, termtext::sanitizeExternalDisplayText(name)));
    return;
  }
  const std::vector<std::string> models = modelProviderModels(*entry);
  if (models.empty()) {
    notice(Sprintf(t.ProviderNoModelsFmt, termtext::sanitizeExternalDisplayText(name)));
    return;
  }
  if (models.size() == 1) {
    // Already on the provider's only model: said of the provider.
    if (modelRef == name + "/" + models[0]) {
      notice(Sprintf(t.ProviderAlreadyOnFmt, name));
      return;
    }
    // Sent through the command, so the checks, the save and the scheduling are those of a typed
    // line: "solo" with its model "only" becomes "/model solo/only".
    runModelSubcommand("/model " + name + "/" + models[0]);
    return;
  }
  quickPicker p;
  p.kind = "provider-model";
  p.title = Sprintf(t.ProviderPickLabel, name);
  for (const std::string& m : models) {
    quickPickerItem it;
    // The ID is the full reference because applyModelPick puts it into a "/model" line; the label
    // can stay short as the title names the provider.
    it.ID = name + "/" + m;
    it.Label = m;
    it.Description = name;
    if (it.ID == modelRef) it.Status = "active";
    p.items.push_back(std::move(it));
  }
  p.selected = pickerActiveIndex(p.items);
  closeCompletion();
  quickPick = std::move(p);
}

// No value means the kind is not handled here, while an empty command means it was handled and
// there is nothing to run. Picking a provider with several models puts a new picker into
// quickPick, so clearing quickPick after this call would lose it.
std::optional<tui::Cmd> chatTUI::applyModelPick(std::string_view kind, const quickPickerItem& item) {
  // Noted before the pick runs: a pick refused because a switch is already pending would otherwise
  // return that same rebuild a second time.
  const bool wasPending = modelSwitchPending;
  if (kind == "provider") {
    switchToProvider(item.ID);
  } else if (kind == "model" || kind == "provider-model") {
    runModelSubcommand("/model " + item.ID);
  } else {
    return std::nullopt;
  }
  // A choice that scheduled a rebuild hands it to the loop.
  return !wasPending && modelSwitchPending ? pendingModelSwitch : tui::Cmd();
}

}  // namespace tw::cli::chat
