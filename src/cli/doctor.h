#pragma once

// `tarnwick doctor`: so far its `capabilities` word, the capability
// diagnostics of the workspace as JSON or text.

#include <string>
#include <vector>

namespace tw::cli {

// The words after "doctor". `capabilities [--json] [--live]` prints the
// report and exits 1 when an issue is an error, else 0; help exits 0, a bad
// flag 2; every other word answers that it is not in this build yet (1).
int doctorCommand(const std::vector<std::string>& args);

}  // namespace tw::cli
