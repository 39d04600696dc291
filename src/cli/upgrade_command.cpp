// `tarnwick upgrade` / `tarnwick update`: the flags; the work is in
// cli/upgrade.

#include <cstdio>

#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/upgrade/upgrade.h"
#include "i18n/messages.h"

namespace tw::cli {

// Turns the words after the command into an UpgradeSyntax and then into an exit status: help goes
// to stdout with 0, a usage error to stderr with 2, and anything else returns what runUpgrade
// reports for the default environment.
UpgradeSyntax parseCLIUpgradeSyntax(const std::vector<std::string>& args) {
  UpgradeSyntax s;
  FlagSet fs("upgrade");
  fs.Bool("check", "", "check for updates without installing");
  fs.Bool("force", "", "reinstall even if already on the latest version");
  Error err = fs.Parse(args);
  // Parse reports a help request through the same Error as a real mistake, so it has to be
  // recognised before the general error check.
  if (IsHelpRequest(err)) {
    s.help = true;
    s.help_text = fs.Help();
    return s;
  }
  if (err) {
    s.error = err;
    return s;
  }
  if (!fs.Args().empty()) {
    s.error = Error::New("upgrade accepts no positional arguments");
    return s;
  }
  s.check = fs.GetBool("check");
  s.force = fs.GetBool("force");
  return s;
}

int upgradeCommand(const std::vector<std::string>& args, const std::string& version) {
  UpgradeSyntax s = parseCLIUpgradeSyntax(args);
  if (s.help) {
    std::fputs(s.help_text.c_str(), stdout);
    return 0;
  }
  if (s.error) {
    std::fprintf(stderr, "%s %s\n", i18n::Current().ErrorPrefix.c_str(), s.error.Message().c_str());
    return 2;
  }
  return upgrade::runUpgrade({.check = s.check, .force = s.force}, version, upgrade::UpgradeEnv{});
}

}  // namespace tw::cli
