#pragma once

// Usage statistics of the chat: the one question that asks for the
// preference when none is configured, and the start of the reporter.

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/telemetry.h"

namespace tw::config {
struct Config;
}

namespace tw::cli {

// Saves the CLI telemetry mode to the user configuration under its edit
// lock: "cannot resolve config path" without one.
extern std::function<Error(std::string_view mode)> telemetryPreferenceSaver;

struct cliTelemetryStart {
  std::string version;
  bool interactive = false;
  std::string permission_mode;
  std::string session_mode;  // "copy", "resume", "continue" or "fresh"
  std::string surface;       // "tui"
};

// With no configured mode and statistics that would be on, asks once on
// `out` and reads the answer from `in` (empty or end of input: yes), saves
// it, and on "off" removes pending statistics; a failed save or clean-up is
// said on `err` and starts nothing. Then starts the reporter (none when
// statistics are off). `cfg` takes the chosen mode.
telemetry::ReporterPtr startCLITelemetryWithIO(std::istream& in, std::ostream& out, std::FILE* err, config::Config* cfg,
                                               const cliTelemetryStart& start);

}  // namespace tw::cli
