/*
 * Runs the setup command: it picks the file to write, then starts the wizard, writes a default
 * configuration or refuses. setupConfig reads the arguments and chooses by whether the file exists
 * and whether both standard streams are terminals. interactiveSetup loads the configuration, asks
 * for the language, and hands a session holding the edits to the manager loop, which decides the
 * exit status. When a model is unknown, reconfigureOnUnknownModel tells whether the wizard may be
 * offered and rerunSetupForUnknownModel starts it on the default target.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/strings.h"
#include "cli/menu/menu.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "cli/setup/helpers.h"
#include "cli/setup/manager.h"
#include "cli/setup/session.h"
#include "cli/setup/setup.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "i18n/messages.h"

namespace tw::cli::setup {

namespace {

constexpr std::string_view kProductName = "tarnwick";

void setupUsage(std::ostream& out) {
  out << "usage: tarnwick setup [--local|-l] [path]\n"
         "Interactive configuration wizard. Writes a tarnwick config and stores the\n"
         "provider API key in Tarnwick's credential file, never in the config itself.\n"
         "  --local, -l   write ./tarnwick.toml instead of the user-global config\n"
         "  path          write the config to this path instead of the default\n";
}

std::string defaultConfigTarget() {
  std::string user = config::UserConfigPath();
  return user.empty() ? "tarnwick.toml" : user;
}

// The edit lock is taken before the existence check and held until after the save, so that another
// writer using the same lock cannot create the file in between. The outcomes after locking share
// one variable, which leaves a single way out where the lock is released.
int writeDefaultConfig(const std::string& path) {
  const i18n::Messages& m = i18n::Current();
  Result<config::ReleaseFunc> unlock = config::LockConfigFileEdits(path);
  if (!unlock.ok()) {
    std::cerr << m.WriteConfigErr << " " << unlock.error().Message() << "\n";
    return 1;
  }
  int result = 0;
  struct stat st;
  // lstat looks at the name itself, so a dangling symbolic link counts as an existing file and is
  // not written through. The stat in setupConfig follows links and reports such a path as missing.
  if (::lstat(path.c_str(), &st) == 0) {
    std::cerr << Sprintf(m.NotOverwritingFmt, path) << "\n";
    // With an error other than ENOENT it is unknown whether a file is there, so nothing is
    // written.
    result = 1;
  } else if (errno != ENOENT) {
    std::cerr << m.WriteConfigErr << " " << ErrnoError("lstat", path, errno).Message() << "\n";
    result = 1;
  } else if (Error err = config::Default().SaveTo(path)) {
    std::cerr << m.WriteConfigErr << " " << err.Message() << "\n";
    result = 1;
  } else {
    std::cout << Sprintf(m.WroteFileFmt, displayPath(path)) << "\n" << m.NextHint << "\n";
  }
  (*unlock)();
  return result;
}

}  // namespace

// The detected language comes first in the menu. Labels and codes are swapped together because the
// chosen row indexes codes: with "zh" detected, row 0 returns "zh" and row 1 "en".
Result<std::string> selectLanguage() {
  const std::string detected = i18n::DetectLanguage("");
  std::vector<menu::menuItem> items = {{"English", ""}, {"中文 (简体)", ""}};
  std::vector<std::string> codes = {"en", "zh"};
  if (detected == "zh") {
    std::swap(items[0], items[1]);
    std::swap(codes[0], codes[1]);
  }
  std::cout.flush();
  TW_ASSIGN_OR_RETURN(int chosen, menu::selectOne("Language · 语言", items));
  return codes[static_cast<size_t>(chosen)];
}

// The file is loaded before the first question, so one that cannot be loaded ends the wizard
// without costing the user any answers.
int interactiveSetup(std::string_view config_path, std::string_view env_path) {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForEditReadOnlyStrict(config_path);
  if (!cfg.ok()) {
    std::cerr << i18n::Current().WriteConfigErr << " " << cfg.error().Message() << "\n";
    return 1;
  }
  providerSetupSession s = newProviderSetupSessionForPath(std::move(**cfg), config_path);
  Result<std::string> language = selectLanguage();
  if (!language.ok()) {
    std::cerr << "\nsetup cancelled.\n";
    return 1;
  }
  // The choice is both applied to the session's configuration and recorded as an operation. The
  // old value has to be copied into the operation before the assignment replaces it.
  if (*language != s.cfg.language) {
    providerSetupOperation op;
    op.kind = providerSetupOpLanguage;
    op.beforeString = s.cfg.language;
    op.afterString = *language;
    s.operations.push_back(std::move(op));
    s.cfg.language = *language;
  }
  s.applyDeepSeekOfficialDefaultPricing();
  s.resetProviderSummaryBaseline();
  // The returned value is dropped, so the call counts for its effect; m is fetched after it for
  // that reason.
  i18n::DetectLanguage(*language);
  const i18n::Messages& m = i18n::Current();
  std::cout << "\n"
            << render::boxed({render::accent("◆") + " " + Sprintf(m.WelcomeTitleFmt, render::bold(kProductName)), "",
                              render::dim(m.NoConfigYet)})
            << "\n";
  return runProviderSetupManager(s, config_path, env_path);
}

// True only with a terminal on both sides and neither a project nor a user configuration found; a
// user path that is empty counts as not found.
bool reconfigureOnUnknownModel(std::string_view root) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return false;
  struct stat st;
  const std::string project = std::string(root) + "/tarnwick.toml";
  if (::stat(project.c_str(), &st) == 0) return false;
  const std::string user = config::UserConfigPath();
  return user.empty() || ::stat(user.c_str(), &st) != 0;
}

int rerunSetupForUnknownModel() {
  std::cerr << i18n::Current().ReconfigureOnUnknownModel << "\n";
  return interactiveSetup(defaultConfigTarget(), config::UserCredentialsPath());
}

int initHint() {
  std::cout << i18n::Current().InitHint << "\n";
  return 0;
}

int setupConfig(const std::vector<std::string>& args) {
  // Help is looked for in a pass of its own, so it wins wherever it stands: "--bogus --help"
  // prints the usage and returns 0 instead of 2.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      setupUsage(std::cout);
      return 0;
    }
  }
  for (const std::string& a : args) {
    // A path that begins with "-" is taken for a flag; it has to be given as "./-name".
    if (!a.empty() && a[0] == '-' && a != "--local" && a != "-l") {
      std::cerr << Sprintf("unknown setup flag %q\n\n", a);
      setupUsage(std::cerr);
      return 2;
    }
  }
  std::string config_path = defaultConfigTarget();
  // The last argument wins: "--local a.toml" writes a.toml, "a.toml --local" writes tarnwick.toml.
  for (const std::string& a : args) config_path = (a == "--local" || a == "-l") ? "tarnwick.toml" : a;
  const std::string env_path = config::UserCredentialsPath();
  struct stat st;
  const bool exists = ::stat(config_path.c_str(), &st) == 0;
  const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  // On a terminal an existing file is opened for editing. Without one, a missing file gets the
  // defaults and an existing file is refused with status 1.
  if (!exists || interactive) {
    if (!interactive) return writeDefaultConfig(config_path);
    int result = interactiveSetup(config_path, env_path);
    if (result != 0) return result;
    std::cout << Sprintf(i18n::Current().TryHintFmt, render::bold("tarnwick")) << "\n";
    return 0;
  }
  std::cerr << Sprintf(i18n::Current().NotOverwritingFmt, config_path) << "\n";
  return 1;
}

}  // namespace tw::cli::setup
