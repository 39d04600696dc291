#pragma once

// The command-line program: dispatch of the first word, and the headless
// run. Exit codes: 0 success or help, 1 a failure while working, 2 a usage
// error.

#include <string>
#include <vector>

namespace tw::cli {

// The whole program after the program name.
int RunWithBuildInfo(const std::vector<std::string>& args);
// `tarnwick run <flags> <task>`.
int runAgent(const std::vector<std::string>& args);

// Whether a first word is handled by the interactive chat's flags.
bool isChatFlagWord(const std::string& word);
// The print shortcut: "-p"/"--print" first, or after chat flags before "--".
bool hasLeadingPrintFlag(const std::vector<std::string>& args);
std::vector<std::string> stripLeadingPrintFlag(const std::vector<std::string>& args);

}  // namespace tw::cli
