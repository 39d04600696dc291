#pragma once

// `tarnwick doctor`: the redacted installation report and the subcommands
// that diagnose credentials, catalogs, sessions and capabilities.

#include <string>
#include <vector>

namespace tw::cli {

// The words after "doctor" and the program's version. Without a subcommand
// prints the installation report (text, or JSON with --json). Exit codes:
// 0 success or help, 1 a failed check or write, 2 a usage error.
int doctorCommand(const std::vector<std::string>& args, const std::string& version);

}  // namespace tw::cli
