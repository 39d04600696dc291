/*
 * Provides the line questions and name rules that the setup wizard is built from. The prompts read
 * a line, fall back to a default on blank or ended input, and check variable names against the
 * credential store's rule. The same rule finds the providers whose key variable needs repair, and
 * apiKeyEnvFromProviderName supplies the replacement. The remaining functions read the credential
 * store or a single configuration file and keep no state between calls.
 */
#include "cli/setup/helpers.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <set>

#include "base/strings.h"
#include "cli/setup/slugs.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/paths.h"
#include "i18n/messages.h"

namespace tw::cli::setup {

// The default is returned as it is printed. Callers use that for yes/no questions: Enter at "y/N"
// returns "y/N", which answerYes rejects, and Enter at "Y/n" returns a text that is not "n".
std::string ask(lineReader& in, std::ostream& out, std::string_view question, std::string_view def) {
  if (def.empty()) {
    out << question << ": ";
  } else {
    out << question << " [" << def << "]: ";
  }
  out.flush();
  std::string line;
  // A last line without a newline is still read as an answer; only a read that yields nothing
  // gives the default.
  if (!std::getline(in, line)) return std::string(def);
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return std::string(def);
  return std::string(answer);
}

bool answerYes(std::string_view answer) {
  return answer == "y" || answer == "Y";
}

std::pair<std::string, bool> promptAPIKeyEnvName(lineReader& in, std::ostream& out, std::string_view label,
                                                 std::string_view fallback) {
  for (;;) {
    std::string answer = ask(in, out, label, "");
    if (answer.empty()) return {std::string(fallback), false};
    if (config::IsValidCredentialKey(answer)) return {answer, true};
    out << Sprintf(i18n::Current().InvalidAPIKeyEnvFmt, answer) << "\n";
    // Input that has ended cannot give a better answer.
    if (!in.good()) return {std::string(fallback), false};
  }
}

// "my-api.v2" gives MY_API_V2_API_KEY, "7b" gives CUSTOM_7B_API_KEY, and "café" becomes CAF_, is
// trimmed to CAF and gives CAF_API_KEY.
std::string apiKeyEnvFromProviderName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  std::string out;
  // One "_" per character, not per byte of a multi-byte character.
  for (std::string_view rest = name; !rest.empty();) {
    DecodedRune d = DecodeRune(rest);
    // At least one byte is dropped in each round, so the loop ends whatever size the decoder
    // reports.
    rest.remove_prefix(d.size > 0 ? static_cast<size_t>(d.size) : 1);
    char32_t u = (d.rune >= U'a' && d.rune <= U'z') ? d.rune - U'a' + U'A' : d.rune;
    out.push_back(((u >= U'A' && u <= U'Z') || (u >= U'0' && u <= U'9')) ? static_cast<char>(u) : '_');
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) {
    // Names such as "中文" and "日本" both come down to "__"; the hash is taken of the name itself to
    // tell them apart.
    return "CUSTOM_" + fnv1a32Hex(name) + "_API_KEY";
  }
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out[0] >= '0' && out[0] <= '9') out = "CUSTOM_" + out;
  return out + "_API_KEY";
}

// The copy keeps the number and order of the providers, which lets runProviderSetupManager pair
// old and new entries by index.
std::pair<std::vector<config::ProviderEntry>, std::vector<keyEnvRepair>> repairInvalidProviderKeyEnvs(
    const std::vector<config::ProviderEntry>& providers) {
  std::vector<config::ProviderEntry> copy = providers;
  std::vector<keyEnvRepair> repairs;
  for (config::ProviderEntry& p : copy) {
    std::string_view env = TrimSpace(p.api_key_env);
    if (env.empty() || config::IsValidCredentialKey(env)) continue;
    // env is a view into p.api_key_env, so the repair has to copy the old name before the next
    // statement overwrites that string.
    keyEnvRepair r{p.name, std::string(env), apiKeyEnvFromProviderName(p.name)};
    p.api_key_env = r.newName;
    repairs.push_back(std::move(r));
  }
  return {std::move(copy), std::move(repairs)};
}

std::string displayPath(std::string_view path) {
  std::string home = config::userHomeDir();
  if (home.empty() || !HasPrefix(path, home)) return std::string(path);
  return "~" + std::string(path.substr(home.size()));
}

bool CredentialIsSet(std::string_view variable) {
  std::string_view name = TrimSpace(variable);
  if (name.empty()) return false;
  std::string store = config::UserCredentialsPath();
  return !store.empty() && config::envFileHasValue(store, name);
}

// A missing file is no error and gives an empty result. An error from looking up the path is
// passed on as it is, while a decoding error gains the path in front.
Result<fileDeclarations> InspectConfigFileDeclarations(std::string_view raw) {
  fileDeclarations out;
  std::string_view path = TrimSpace(raw);
  if (path.empty()) return out;
  TW_ASSIGN_OR_RETURN(config::ConfigPathStat st, config::statConfigPath(path));
  if (!st.exists) return out;
  config::Config alone;
  if (Error err =
          config::decodeConfigFileAlone(path, alone, {"desktop", "provider_access"}, &out.providerAccessDeclared)) {
    return Errorf("config %s: %w", path, err);
  }
  std::set<std::string> seen;
  for (const config::ProviderEntry& p : alone.providers) {
    std::string name(TrimSpace(p.name));
    // The test for an empty name comes first, so blanks do not enter seen; a failed insert marks a
    // repeated name.
    if (name.empty() || !seen.insert(name).second) continue;
    out.providers.push_back(std::move(name));
  }
  return out;
}

}  // namespace tw::cli::setup
