#pragma once

// The small questions and names of `tarnwick setup`: line questions, the
// default name of a provider's key variable and its repair, the display form
// of a path, whether the credential store holds a key, and what one
// configuration file declares by itself.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cli/menu/menu.h"

namespace tw::config {
struct ProviderEntry;
}

namespace tw::cli::setup {

using lineReader = menu::lineReader;

// Runs its function when the scope ends, on every way out.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Prints "<question> [<default>]: " (or "<question>: " without a default)
// on out, reads one line and returns it trimmed, or the default when the
// line is empty or input has ended.
std::string ask(lineReader& in, std::ostream& out, std::string_view question, std::string_view def);

// "y" or "Y" only (questions with the default "y/N").
bool answerYes(std::string_view answer);

// Asks for a variable name without a default until the answer is empty or a
// valid name: (fallback, false) for an empty answer, (name, true) otherwise.
std::pair<std::string, bool> promptAPIKeyEnvName(lineReader& in, std::ostream& out, std::string_view label,
                                                 std::string_view fallback);

// The default key variable of a provider: the name upper-cased with every
// character other than A-Z and 0-9 as "_", "_" trimmed, "_API_KEY"
// appended; "CUSTOM_" in front of a leading digit; "CUSTOM_<fnv32a>_API_KEY"
// when nothing is left.
std::string apiKeyEnvFromProviderName(std::string_view name);

struct keyEnvRepair {
  std::string provider;
  std::string oldName;
  std::string newName;
};
// A copy of the providers in which each invalid non-empty api_key_env is the
// name derived from the provider's name, and the repairs made.
std::pair<std::vector<config::ProviderEntry>, std::vector<keyEnvRepair>> repairInvalidProviderKeyEnvs(
    const std::vector<config::ProviderEntry>& providers);

// The path with the user's home directory at its start shown as "~".
std::string displayPath(std::string_view path);

// Whether the user credential store holds a non-empty value for the trimmed
// variable (the process environment is not consulted).
bool CredentialIsSet(std::string_view variable);

struct fileDeclarations {
  std::vector<std::string> providers;  // trimmed, non-empty, first occurrence, file order
  bool providerAccessDeclared = false;
};
// What the file at path declares by itself; nothing for an empty path or a
// missing file. "config <path>: <decode error>".
Result<fileDeclarations> InspectConfigFileDeclarations(std::string_view path);

}  // namespace tw::cli::setup
