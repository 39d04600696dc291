#pragma once

// The interactive side of `tarnwick setup`: the line-mode menu in which the
// user adds, edits, tests, re-keys and removes providers, picks the default
// model and finally saves or cancels. Every change is staged in the
// providerSetupSession (session.h); nothing is written before the save.
//
// Menus read the terminal on standard input; questions read lines from the
// line reader (standard input), results go to standard output and errors to
// standard error. One thread.

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cli/menu/menu.h"
#include "cli/setup/helpers.h"
#include "cli/setup/session.h"

namespace tw::netclient {
struct ProxySpec;
}

namespace tw::cli::setup {

// What the provider prompts hand to the staging step: the entries asked
// for, the key values entered by variable, whether the variable name was
// typed, and the name the prompt would have chosen itself.
struct promptedProvider {
  std::vector<config::ProviderEntry> entries;
  std::map<std::string, std::string> keys;
  bool typed = false;
  std::string autoEnv;
};

// The prompts behind "Add OpenAI-compatible provider" (anthropic false) and
// "Add Anthropic-compatible provider"; a cancelled menu gives
// menu::errSelectionCancelled.
using providerPrompts = std::function<Result<promptedProvider>(bool anthropic, const netclient::ProxySpec& proxy)>;
// Replaces the prompts and returns the previous ones.
providerPrompts setProviderPrompts(providerPrompts prompts);

// 0 saved, 1 cancelled or failed.
int runProviderSetupManager(providerSetupSession& s, std::string_view config_path, std::string_view env_path);

std::vector<menu::menuItem> providerManagerItems(const providerSetupSession& s);
bool addProviderToSession(providerSetupSession& s, bool anthropic);
bool addPrompted(providerSetupSession& s, lineReader& in, std::ostream& out, std::vector<config::ProviderEntry> entries,
                 std::map<std::string, std::string> keys, bool typed, std::string_view auto_env);
// (variable, still typed): the typed name once every provider may claim it,
// or the automatic name when the user gives up on typing one.
std::pair<std::string, bool> settleTypedKeyEnv(const providerSetupSession& s, lineReader& in, std::ostream& out,
                                               std::string_view label, const std::vector<std::string>& providers,
                                               std::string typed, std::string_view auto_env);
std::string keyEnvInUseText(const Error& err);

void manageProvider(providerSetupSession& s, int index);
void editProvider(providerSetupSession& s, config::ProviderEntry entry);
void updateProviderKey(providerSetupSession& s, config::ProviderEntry entry);
void testAndRefreshProvider(providerSetupSession& s, config::ProviderEntry entry);
void setDefaultProvider(providerSetupSession& s, config::ProviderEntry entry);
void removeProviderFromSession(providerSetupSession& s, config::ProviderEntry entry);

std::string promptOptionalAPIKeyEnvName(lineReader& in, std::ostream& out, std::string_view label,
                                        std::string_view current);
std::vector<std::string> splitModels(std::string_view text);
bool confirmSharedCredential(const config::Config& cfg, std::string_view current,
                             const config::ProviderEntry& candidate);
// Sets the variable to the staged key for a probe; the function returned
// puts the environment back (a no-op when either is empty).
std::function<void()> temporarilySetCredential(std::string_view variable, std::string_view value);

// 0 saved, 1 failed, 2 back to the menu.
int saveProviderSetupSession(providerSetupSession& s, std::string_view config_path, std::string_view env_path);

}  // namespace tw::cli::setup
