/*
 * Runs the provider menu of the setup wizard until the user saves or cancels.
 * runProviderSetupManager first repairs unusable key variable names, then shows the menu and
 * passes each choice to a function that changes the shared session. Those functions work on copies
 * of a provider entry and hand them back through the session's methods, and typed keys wait in the
 * session as well. saveProviderSetupSession shows a summary, asks for consent and commits the
 * session. A key variable picked by the user goes through settleTypedKeyEnv, and
 * confirmSharedCredential asks before one variable serves two base URLs.
 */
#include "cli/setup/manager.h"
#include "cli/setup/prompts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <tuple>

#include "base/context.h"
#include "base/strings.h"
#include "cli/render/theme.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edits.h"
#include "config/network.h"
#include "config/paths.h"
#include "config/provider_settings.h"
#include "i18n/messages.h"
#include "netclient/proxy.h"

namespace tw::cli::setup {

using config::ProviderEntry;
using render::accent;
using render::dim;
using render::green;

namespace {

const i18n::Messages& msgs() {
  return i18n::Current();
}

// Menus write to the terminal directly: what the streams hold goes first.
void flushOutput() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void printError(const Error& err) {
  std::cerr << err.Message() << "\n";
  std::cerr.flush();
}

Result<int> selectOneFlushed(std::string_view title, const std::vector<menu::menuItem>& items) {
  flushOutput();
  return menu::selectOne(title, items);
}

// Holds the replaceable prompt function and returns it by reference, so that setProviderPrompts
// can exchange it. The default chooses the Anthropic or the custom dialogue by its first argument.
providerPrompts& promptsHook() {
  static providerPrompts prompts = [](bool anthropic, const netclient::ProxySpec& proxy) {
    return anthropic ? promptAnthropicProvider(proxy) : promptCustomProvider(proxy);
  };
  return prompts;
}

}  // namespace

// Hands back the function that was in place, so the caller can restore it with a second call.
providerPrompts setProviderPrompts(providerPrompts prompts) {
  providerPrompts previous = std::move(promptsHook());
  promptsHook() = std::move(prompts);
  return previous;
}

// The order of the rows is a contract with runProviderSetupManager: the providers at their own
// index, then the two ways to add, save and cancel. A row added or moved here needs the same
// change there.
std::vector<menu::menuItem> providerManagerItems(const providerSetupSession& s) {
  const i18n::Messages& m = msgs();
  std::vector<menu::menuItem> items;
  for (const ProviderEntry& p : s.cfg.providers) {
    // The list counts if it has entries; otherwise a single model counts as 1 and none as 0.
    int64_t models = !p.models.empty() ? static_cast<int64_t>(p.models.size()) : (p.model.empty() ? 0 : 1);
    auto staged = s.pendingConnectionCredentials.find(p.name);
    // The key counts as present in three cases: the entry names no variable, the credential store
    // holds a value, or a non-empty key is staged in this session and not yet saved.
    bool key_set = TrimSpace(p.api_key_env).empty() || CredentialIsSet(p.api_key_env) ||
                   (staged != s.pendingConnectionCredentials.end() && !staged->second.empty());
    std::string desc =
        Sprintf("%s · %d %s · %s", p.kind, models, m.SetupModelsUnit, key_set ? m.SetupKeySet : m.SetupKeyMissing);
    // The default may name the provider alone or refer to one of its models, so both forms are
    // compared.
    if (s.cfg.default_model == p.name || config::ModelRefsProvider(s.cfg.default_model, p.name)) {
      desc += " · " + m.SetupDefaultBadge;
    }
    items.push_back({p.name, std::move(desc)});
  }
  items.push_back({m.SetupAddOpenAI, m.CustomProviderDesc});
  items.push_back({m.SetupAddAnthropic, m.AnthropicProviderDesc});
  items.push_back({m.SetupSaveExit, m.SetupSaveExitDesc});
  items.push_back({m.SetupCancel, m.SetupCancelDesc});
  return items;
}

// Returns 0 after a save and 1 when the user cancels or the menu or the save fails. The repairs
// and edits are made in s and reach the file through saveProviderSetupSession.
int runProviderSetupManager(providerSetupSession& s, std::string_view config_path, std::string_view env_path) {
  auto [repaired, repairs] = repairInvalidProviderKeyEnvs(s.cfg.providers);
  for (size_t i = 0; i < repaired.size() && i < s.cfg.providers.size(); ++i) {
    // Only entries that the repair changed become operations. The snapshot of the old entry is
    // taken before s.cfg.providers[i] is replaced, since the operation needs both states.
    if (config::ProviderEntriesConfigEqual(repaired[i], s.cfg.providers[i])) continue;
    providerSetupOperation op;
    op.kind = providerSetupOpProvider;
    op.providerName = s.cfg.providers[i].name;
    op.beforeProvider = config::ProviderEntryConfigSnapshot(s.cfg.providers[i]);
    op.afterProvider = config::ProviderEntryConfigSnapshot(repaired[i]);
    s.operations.push_back(std::move(op));
    s.cfg.providers[i] = repaired[i];
  }
  for (const keyEnvRepair& r : repairs) {
    std::cerr << "  " << dim(Sprintf(msgs().RepairedAPIKeyEnvFmt, r.provider, r.oldName, r.newName)) << "\n";
  }
  for (;;) {
    // The rows are built anew in every round, so that the last action shows in them.
    Result<int> chosen = selectOneFlushed(msgs().SetupManagerTitle, providerManagerItems(s));
    if (!chosen.ok()) {
      if (!Is(chosen.error(), menu::errSelectionCancelled)) printError(chosen.error());
      std::cerr << "\n" << msgs().SetupCancelled << "\n";
      return 1;
    }
    // The count is taken before the action changes the list, so it matches the rows just shown.
    // With two providers, 0 and 1 manage one, 2 and 3 add one, 4 saves and 5 cancels.
    const int n = static_cast<int>(s.cfg.providers.size());
    const int index = *chosen;
    if (index < n) {
      manageProvider(s, index);
    } else if (index == n) {
      addProviderToSession(s, false);
    } else if (index == n + 1) {
      addProviderToSession(s, true);
    } else if (index == n + 2) {
      int result = saveProviderSetupSession(s, config_path, env_path);
      // 2 means that the user declined the summary: the menu comes back with the edits intact.
      // Success and failure both end the loop.
      if (result != 2) return result;
    } else {
      std::cout << msgs().SetupCancelled << "\n";
      std::cout.flush();
      return 1;
    }
  }
}

bool addProviderToSession(providerSetupSession& s, bool anthropic) {
  netclient::ProxySpec proxy = config::NetworkProxySpec(s.cfg);
  flushOutput();
  Result<promptedProvider> prompted = promptsHook()(anthropic, proxy);
  if (!prompted.ok()) {
    // Cancelling the dialogue is an ordinary way back to the menu and prints nothing; other errors
    // are shown.
    if (!Is(prompted.error(), menu::errSelectionCancelled)) printError(prompted.error());
    return false;
  }
  return addPrompted(s, std::cin, std::cout, std::move(prompted->entries), std::move(prompted->keys), prompted->typed,
                     prompted->autoEnv);
}

// Questions come first and changes after: until the shared-key check has passed for all entries, s
// is only read, so a refusal there leaves the session as it was. Then the entries are added, their
// keys are staged, and the default is reconsidered.
bool addPrompted(providerSetupSession& s, lineReader& in, std::ostream& out, std::vector<ProviderEntry> entries,
                 std::map<std::string, std::string> keys, bool typed, std::string_view auto_env) {
  // Only a name the user typed is checked for being claimable here; a name made up by the wizard
  // skips this step.
  if (typed && !keys.empty() && !entries.empty()) {
    const std::string& label =
        entries[0].kind == "anthropic" ? msgs().AnthropicPromptKeyEnv : msgs().CustomPromptKeyEnv;
    std::vector<std::string> names;
    for (const ProviderEntry& e : entries) names.push_back(e.name);
    // A copy and not a reference, because the loop below overwrites entries[0].api_key_env while
    // still comparing with it.
    const std::string old = entries[0].api_key_env;
    auto [settled, still_typed] = settleTypedKeyEnv(s, in, out, label, names, old, auto_env);
    typed = still_typed;
    if (settled != old) {
      for (ProviderEntry& e : entries) {
        if (e.api_key_env == old) e.api_key_env = settled;
      }
      // The key has to move along with the name, as the staging below matches keys to entries by
      // variable. If A_KEY is settled as B_KEY, the value stored under A_KEY is taken out before
      // the erase and filed under B_KEY.
      if (auto it = keys.find(old); it != keys.end()) {
        std::string value = std::move(it->second);
        keys.erase(it);
        keys[settled] = std::move(value);
      }
    }
  }
  for (const ProviderEntry& e : entries) {
    // The empty second argument says that no existing provider is being edited.
    if (!confirmSharedCredential(s.cfg, "", e)) return false;
  }
  if (Error err = s.add(entries)) {
    printError(err);
    return false;
  }
  s.addProviderAccess(entries);
  // One variable can serve several of the new entries, so its key is staged once for all the names
  // that use it.
  for (const auto& [variable, value] : keys) {
    std::vector<std::string> names;
    for (const ProviderEntry& e : entries) {
      if (e.api_key_env == variable) names.push_back(e.name);
    }
    if (Error err = s.setCredentialForProviders(names, variable, value)) {
      printError(err);
      return false;
    }
    // editProvider reads this record to tell a name the user picked from a placeholder, so a
    // made-up name must not be entered.
    if (typed) {
      for (const std::string& name : names) s.typedKeyEnv[name] = variable;
    }
  }
  s.promoteDefaultToNewProviders(entries);
  return true;
}

// Asks again until the name can be claimed for every listed provider, and returns it with true. A
// blank answer or ended input gives auto_env with false; that name is not checked here.
std::pair<std::string, bool> settleTypedKeyEnv(const providerSetupSession& s, lineReader& in, std::ostream& out,
                                               std::string_view label, const std::vector<std::string>& providers,
                                               std::string typed, std::string_view auto_env) {
  for (;;) {
    Error refusal;
    for (const std::string& name : providers) {
      // The first refusal is enough, since one name has to suit all the providers.
      refusal = s.cfg.CredentialKeyClaimable(typed, name);
      if (refusal) break;
    }
    if (!refusal) return {typed, true};
    out << keyEnvInUseText(refusal) << "\n" << msgs().SetupKeyEnvRetry << "\n";
    auto [name, was_typed] = promptAPIKeyEnvName(in, out, label, auto_env);
    if (!was_typed) return {std::string(auto_env), false};
    typed = name;
  }
}

// Words a key conflict by who holds the variable: another provider, the environment, or otherwise
// the credential store. Any other error keeps its own message.
std::string keyEnvInUseText(const Error& err) {
  const config::CredentialKeyInUseError* in_use = As<config::CredentialKeyInUseError>(err);
  if (in_use == nullptr) return err.Message();
  switch (in_use->holder) {
    case config::CredentialKeyHolder::kProvider:
      return Sprintf(msgs().SetupKeyEnvTakenFmt, in_use->key, in_use->provider);
    case config::CredentialKeyHolder::kEnvironment:
      return Sprintf(msgs().SetupKeyEnvShellFmt, in_use->key);
    default:
      return Sprintf(msgs().SetupKeyEnvStoredFmt, in_use->key);
  }
}

// A variable shared with a provider at the same base URL needs no question; a different URL does,
// because one key would then go to two places. current names the provider being edited, whose old
// entry must not count against its new one.
bool confirmSharedCredential(const config::Config& cfg, std::string_view current, const ProviderEntry& candidate) {
  if (candidate.api_key_env.empty()) return true;
  for (const ProviderEntry& p : cfg.providers) {
    if (p.name == current || p.name == candidate.name) continue;
    if (p.api_key_env != candidate.api_key_env || p.base_url == candidate.base_url) continue;
    std::string answer =
        ask(std::cin, std::cout, Sprintf(msgs().SetupSharedKeyWarningFmt, candidate.api_key_env, p.name, p.base_url),
            "y/N");
    // The question is asked for the first match only, and its answer settles the matter for the
    // rest. Enter returns "y/N" and so means no.
    return answerYes(answer);
  }
  return true;
}

void manageProvider(providerSetupSession& s, int index) {
  if (index < 0 || index >= static_cast<int>(s.cfg.providers.size())) return;
  const i18n::Messages& m = msgs();
  // Copied, not referenced, like the entry below: the actions change s.cfg.providers, and a
  // reference into it might not survive that.
  const std::string name = s.cfg.providers[static_cast<size_t>(index)].name;
  std::vector<menu::menuItem> items = {{m.SetupEditProvider, ""}, {m.SetupUpdateKey, ""},      {m.SetupTestRefresh, ""},
                                       {m.SetupSetDefault, ""},   {m.SetupRemoveProvider, ""}, {m.SetupBack, ""}};
  Result<int> chosen = selectOneFlushed(Sprintf(m.SetupProviderActionsFmt, name), items);
  if (!chosen.ok()) return;
  ProviderEntry copy = s.cfg.providers[static_cast<size_t>(index)];
  // The numbers are the positions in items above, so both have to change together. Back and values
  // outside the list do nothing.
  switch (*chosen) {
    case 0:
      editProvider(s, std::move(copy));
      break;
    case 1:
      updateProviderKey(s, std::move(copy));
      break;
    case 2:
      testAndRefreshProvider(s, std::move(copy));
      break;
    case 3:
      setDefaultProvider(s, std::move(copy));
      break;
    case 4:
      removeProviderFromSession(s, std::move(copy));
      break;
    default:
      break;
  }
}

// "a, b,,a" gives a and b: parts are trimmed, blanks dropped, and a repeated name keeps its first
// place.
std::vector<std::string> splitModels(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& part : Split(text, ",")) {
    std::string name(TrimSpace(part));
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

// Enter keeps current. Where current is empty, Enter returns an empty name, which callers read as
// no variable chosen. Ended input after an invalid answer also gives current, which keeps the loop
// finite.
std::string promptOptionalAPIKeyEnvName(lineReader& in, std::ostream& out, std::string_view label,
                                        std::string_view current) {
  for (;;) {
    std::string answer = ask(in, out, label, current);
    if (answer.empty() || config::IsValidCredentialKey(answer)) return answer;
    out << Sprintf(msgs().InvalidAPIKeyEnvFmt, answer) << "\n";
    if (!in.good()) return std::string(current);
  }
}

// All answers go into the local copy, and the session sees them at s.upsert. Declining the
// shared-key question therefore drops the new URL and models too.
void editProvider(providerSetupSession& s, ProviderEntry entry) {
  const i18n::Messages& m = msgs();
  entry.base_url = ask(std::cin, std::cout, m.CustomPromptBaseURL, entry.base_url);
  const std::string current_models = !entry.models.empty() ? Join(entry.models, ",") : entry.model;
  std::vector<std::string> models = splitModels(ask(std::cin, std::cout, m.SetupPromptModels, current_models));
  entry.models = models;
  // A single model is kept in both fields; with several, the list alone holds them.
  entry.model = models.size() == 1 ? models[0] : "";
  // The default survives if it is still listed, else the first model takes over: with default b,
  // the answer "a,c" makes it a.
  if (!models.empty() && std::find(models.begin(), models.end(), entry.default_model) == models.end()) {
    entry.default_model = models[0];
  }
  // A key staged under a name nobody typed is saved under a variable chosen
  // on save, not under the placeholder the entry carries until then: the
  // question offers none, Enter keeps it so, and a typed name is the one the
  // key is saved under.
  auto staged = s.pendingConnectionCredentials.find(entry.name);
  auto typed = s.typedKeyEnv.find(entry.name);
  // True when a non-empty key is staged and the record of typed names has no entry for this
  // provider or one that differs from its present variable.
  const bool chosen_on_save = staged != s.pendingConnectionCredentials.end() && !staged->second.empty() &&
                              (typed == s.typedKeyEnv.end() || typed->second != entry.api_key_env);
  std::optional<std::string> typed_now;
  // The old name and the staged key are copied now, because the name is replaced below and the
  // calls on s may alter the map that staged points into.
  const std::string placeholder = entry.api_key_env;
  const std::string staged_key = chosen_on_save ? staged->second : std::string();
  if (chosen_on_save) {
    std::string answer = promptOptionalAPIKeyEnvName(std::cin, std::cout, m.CustomPromptKeyEnv, "");
    if (!answer.empty()) {
      // The placeholder is passed as the fallback: if the user gives up on a refused name, the
      // entry keeps it, and typed_now stays empty so that no key is moved.
      auto [name, was_typed] =
          settleTypedKeyEnv(s, std::cin, std::cout, m.CustomPromptKeyEnv, {entry.name}, answer, placeholder);
      entry.api_key_env = name;
      if (was_typed) typed_now = name;
    }
  } else {
    entry.api_key_env = promptOptionalAPIKeyEnvName(std::cin, std::cout, m.CustomPromptKeyEnv, entry.api_key_env);
  }
  if (!confirmSharedCredential(s.cfg, entry.name, entry)) return;
  if (Error err = s.upsert({entry})) {
    printError(err);
    return;
  }
  if (typed_now) {
    // The staged key goes with its new name; the placeholder keeps no key
    // of its own unless another provider with a staged key reads it.
    if (Error err = s.setCredentialForProviders({entry.name}, *typed_now, staged_key)) {
      printError(err);
      return;
    }
    s.typedKeyEnv[entry.name] = *typed_now;
    // The edited entry is counted under its new name by now, so a match here is a provider that
    // still needs the placeholder's key.
    bool still_used = false;
    for (const ProviderEntry& p : s.cfg.providers) {
      if (s.pendingConnectionCredentials.count(p.name) && TrimSpace(p.api_key_env) == placeholder) still_used = true;
    }
    // The comparison with the new name matters when the user typed the placeholder itself: erasing
    // it would drop the key that was just staged.
    if (!still_used && placeholder != *typed_now) s.pendingCredentials.erase(placeholder);
  }
}

// An entry without a variable gets one first, typed or derived from its name, and then the key is
// asked for. An empty key stages nothing, but a variable chosen on the way stays in the entry.
void updateProviderKey(providerSetupSession& s, ProviderEntry entry) {
  const i18n::Messages& m = msgs();
  const bool had_env = !TrimSpace(entry.api_key_env).empty();
  bool typed = false;
  if (!had_env) {
    const std::string fallback = apiKeyEnvFromProviderName(entry.name);
    auto [name, was_typed] = promptAPIKeyEnvName(std::cin, std::cout, m.CustomPromptKeyEnv, fallback);
    // Only a typed name has to be settled; the fallback is accepted as it is. If settling falls
    // back too, was_typed turns false and the name is not recorded as typed.
    if (was_typed) {
      std::tie(name, was_typed) =
          settleTypedKeyEnv(s, std::cin, std::cout, m.CustomPromptKeyEnv, {entry.name}, name, fallback);
    }
    entry.api_key_env = name;
    typed = was_typed;
  }
  if (!confirmSharedCredential(s.cfg, entry.name, entry)) return;
  // An entry that already had a variable is unchanged up to here, so there is nothing to write
  // back.
  if (!had_env) {
    if (Error err = s.upsert({entry})) {
      printError(err);
      return;
    }
  }
  flushOutput();
  std::string key = menu::askSecret(std::cin, std::cout, Sprintf(m.SetupPromptAPIKeyFmt, entry.api_key_env));
  if (key.empty()) return;
  if (Error err = s.setCredentialForProviders({entry.name}, entry.api_key_env, key)) {
    printError(err);
    return;
  }
  if (typed) s.typedKeyEnv[entry.name] = entry.api_key_env;
}

// Sets the variable for the whole process and returns the function that undoes it, which the
// caller has to run. With an empty name or value nothing is set and the returned function does
// nothing.
std::function<void()> temporarilySetCredential(std::string_view variable, std::string_view value) {
  if (variable.empty() || value.empty()) return [] {};
  const std::string name(variable);
  const char* old = std::getenv(name.c_str());
  // The old value is copied, since the pointer from getenv may not outlive setenv. An absent
  // optional means the variable was unset, which is restored differently from one that was set to
  // an empty text.
  std::optional<std::string> previous;
  if (old != nullptr) previous = old;
  ::setenv(name.c_str(), std::string(value).c_str(), 1);
  return [name, previous] {
    if (previous) {
      ::setenv(name.c_str(), previous->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  };
}

// Fetches the provider's models and lets the user choose among them. The session changes only at
// the upsert, so a failed fetch, an empty list, a cancelled menu or an empty choice leaves the
// provider as it was.
void testAndRefreshProvider(providerSetupSession& s, ProviderEntry entry) {
  const i18n::Messages& m = msgs();
  auto staged = s.pendingConnectionCredentials.find(entry.name);
  // Declared first, so the variable is put back last, after the deadline,
  // on every way out.
  scopeExit restore(temporarilySetCredential(TrimSpace(entry.api_key_env),
                                             staged != s.pendingConnectionCredentials.end() ? staged->second : ""));
  // The key is resolved in a copy, so that what this fills in stays out of the entry given to
  // s.upsert.
  ProviderEntry probe = entry;
  probe.ResolveAPIKeyFromProcessEnvForProbe();
  // The ten seconds bound the fetch. The menu below does not take the context, so the user may
  // choose at leisure.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  scopeExit release(cancel);
  Result<std::vector<std::string>> ids = config::FetchModelsWithProxy(probe, ctx, config::NetworkProxySpec(s.cfg));
  if (!ids.ok()) {
    std::cerr << Sprintf(m.FetchModelsFailedFmt, entry.name, ids.error()) << "\n";
    return;
  }
  if (ids->empty()) {
    std::cerr << m.CustomFetchEmpty << "\n";
    return;
  }
  // The models enabled now start ticked, so Enter keeps them.
  std::vector<std::string> enabled = entry.models;
  if (enabled.empty() && !entry.model.empty()) enabled.push_back(entry.model);
  std::vector<menu::menuItem> items;
  std::vector<int> ticked;
  for (size_t i = 0; i < ids->size(); ++i) {
    items.push_back({(*ids)[i], ""});
    // ticked holds positions in ids: with a, b, c fetched and a and c enabled it is 0 and 2. An
    // enabled model that was not fetched has no row, so it drops out once a choice is applied.
    if (std::find(enabled.begin(), enabled.end(), (*ids)[i]) != enabled.end()) ticked.push_back(static_cast<int>(i));
  }
  flushOutput();
  Result<std::vector<int>> chosen = menu::selectMany(Sprintf(m.SelectModelsLabel, entry.name), items, ticked);
  if (!chosen.ok() || chosen->empty()) return;
  std::vector<std::string> models;
  for (int i : *chosen) models.push_back((*ids)[static_cast<size_t>(i)]);
  entry.models = models;
  // The list now holds the choice, even for one model, so the single field must not keep an older
  // name.
  entry.model.clear();
  // The provider's default as it stands: its own, else its first model.
  const std::string default_before =
      !entry.default_model.empty() ? entry.default_model : (enabled.empty() ? "" : enabled[0]);
  // With models b and c chosen, a default of c stays, while a or an empty default becomes b.
  // models is not empty here, because an empty choice has returned above.
  if (std::find(models.begin(), models.end(), entry.default_model) == models.end()) entry.default_model = models[0];
  if (Error err = s.upsert({entry})) {
    printError(err);
    return;
  }
  std::cout << "  " << green(Sprintf(m.FetchModelsSuccessFmt, static_cast<int64_t>(ids->size()), entry.name)) << "\n";
  // A default that is no longer enabled moves to the first chosen model:
  // said, not done behind the user's back.
  if (!default_before.empty() && entry.default_model != default_before) {
    std::cout << "  " << Sprintf(m.SetupSummaryDefaultFmt, entry.name + "/" + entry.default_model) << "\n";
  }
}

// The default is stored as provider and model, for example "p/m". A provider without models has
// nothing to offer, so the function returns without a menu.
void setDefaultProvider(providerSetupSession& s, ProviderEntry entry) {
  std::vector<std::string> candidates = entry.models;
  if (candidates.empty() && !entry.model.empty()) candidates.push_back(entry.model);
  if (candidates.empty()) return;
  std::vector<menu::menuItem> items;
  for (const std::string& c : candidates) items.push_back({c, ""});
  Result<int> chosen = selectOneFlushed(msgs().SetupSelectDefaultModel, items);
  if (!chosen.ok()) return;
  if (Error err = s.setDefaultModel(entry.name + "/" + candidates[static_cast<size_t>(*chosen)])) printError(err);
}

void removeProviderFromSession(providerSetupSession& s, ProviderEntry entry) {
  // Enter or ended input returns "y/N", which is not a yes, so removal needs an explicit y.
  if (!answerYes(ask(std::cin, std::cout, Sprintf(msgs().SetupConfirmRemoveFmt, entry.name), "y/N"))) return;
  if (Error err = s.remove(entry.name)) printError(err);
}

// Returns 0 when saved, 1 when the commit fails and 2 when the user declines;
// runProviderSetupManager goes back to its menu on 2 alone.
int saveProviderSetupSession(providerSetupSession& s, std::string_view config_path, std::string_view env_path) {
  const i18n::Messages& m = msgs();
  std::cout << "\n" << m.SetupSummaryTitle << "\n";
  for (const std::string& line : s.summary()) std::cout << "  " << line << "\n";
  std::string answer = ask(std::cin, std::cout, m.SetupConfirmSave, "Y/n");
  // Only n or N declines. Enter returns the default "Y/n" and therefore saves, as does any other
  // answer.
  if (answer == "n" || answer == "N") return 2;
  Result<bool> written = commitProviderSetupSession(s, config_path);
  if (!written.ok()) {
    const Error& err = written.error();
    // The two errors with wording of their own are tested before the general message: a conflict
    // names the item that changed meanwhile, and a key in use is explained by its holder.
    if (const providerSetupConflictError* conflict = As<providerSetupConflictError>(err)) {
      std::cerr << Sprintf(m.SetupConcurrentChangeFmt, conflict->item) << "\n";
    } else if (Is(err, config::kErrCredentialKeyInUse)) {
      std::cerr << m.WriteConfigErr << " " << keyEnvInUseText(err) << "\n";
    } else {
      std::cerr << m.WriteConfigErr << " " << err.Message() << "\n";
    }
    return 1;
  }
  // A commit can succeed with false, in which case no line for the configuration file is printed.
  if (*written) std::cout << "\n" << green("✓") << " " << displayPath(config_path) << "\n";
  if (!s.pendingCredentials.empty()) {
    std::string store = config::UserCredentialsPath();
    // env_path serves only when the user credential path is empty, and only for this message; the
    // commit above is not given it.
    if (store.empty()) store = std::string(env_path);
    std::cout << green("✓") << " " << displayPath(store) << "\n";
  }
  std::cout << "\n" << accent("◆") << " " << m.SetupComplete << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace tw::cli::setup
