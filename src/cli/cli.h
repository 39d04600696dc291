#pragma once

// The command-line program: dispatch of the first word, and the headless
// run. Exit codes: 0 success or help, 1 a failure while working, 2 a usage
// error.

#include <string>

#include <vector>
#include "base/error.h"

namespace tw::cli {

// What the program knows about its own build. Blank fields take defaults
// where they are shown: version "dev", commit the build's recorded revision
// (12 characters) else "unknown", build time "unknown", target
// "<os>/<arch>" of this build.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string build_time;  // UTC, "2006-01-02T15:04:05Z"
  std::string target;
};

// The whole program after the program name.
int RunWithBuildInfo(const std::vector<std::string>& args, const BuildInfo& info);
int RunWithBuildInfo(const std::vector<std::string>& args);
// `tarnwick upgrade` (and `update`): the arguments after the word and the
// program's version; 0 done, up to date or help, 1 a failure, 2 wrong usage.
int upgradeCommand(const std::vector<std::string>& args, const std::string& version);
// The flags of `upgrade`: --check, --force, help, or the usage error.
struct UpgradeSyntax {
  bool check = false;
  bool force = false;
  bool help = false;
  std::string help_text;
  Error error;
};
UpgradeSyntax parseCLIUpgradeSyntax(const std::vector<std::string>& args);

// `tarnwick run <flags> <task>`.
int runAgent(const std::vector<std::string>& args);
// The interactive chat: its flags after the program name (or after "chat"
// and "code").
int chatREPL(const std::vector<std::string>& args);

// Whether a first word is handled by the interactive chat's flags.
bool isChatFlagWord(const std::string& word);
// The print shortcut: "-p"/"--print" first, or after chat flags before "--".
bool hasLeadingPrintFlag(const std::vector<std::string>& args);
std::vector<std::string> stripLeadingPrintFlag(const std::vector<std::string>& args);

}  // namespace tw::cli
