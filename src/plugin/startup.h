#pragma once

// What every start of an MCP server shares: the start-up failure, which
// carries the stage that failed, the time spent and the server's redacted
// standard-error tail beside its cause, and the start-up statistics file,
// which keeps per server name the durations of its last 20 start attempts
// in the directory "mcp" of the cache directory.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tw::plugin {

// The payload of a start-up failure (As<startupFailure>).
struct startupFailure {
  std::string Stage;  // "launch", "authorization", "connect", "initialize", "tools/list"
  Duration Elapsed{};
  std::string Stderr;  // trimmed, credentials redacted
  Error Err;
};

// "MCP startup <stage> failed after <elapsed>: <cause>", then "; stderr: "
// and the tail when there is one. An error that already holds a failure
// comes back unchanged (the innermost stage wins); no error gives none.
Error newStartupFailure(std::string_view stage, MonoTime start, std::string_view stderr_text, const Error& err,
                        Clock& clock = RealClock());
struct startupFailureDetails_t {
  std::string stage;
  Duration elapsed{};
  std::string stderr_text;
};
// The fields of the first failure in err's tree; empty values without one.
startupFailureDetails_t startupFailureDetails(const Error& err);
// A duration as "850µs", "312ms", "1.235s", "2m3.5s" (rounded to the
// millisecond from one millisecond on).
std::string formatElapsed(Duration d);

// The most samples a statistics file keeps.
inline constexpr size_t kStartupSamples = 20;

// The file of a server's statistics: "<slug, at most 235 bytes>-<FNV-1a of
// the name>.stats.json" in <cache>/mcp; empty without a cache directory.
std::string statsPath(std::string_view name);
// Appends one sample (whole milliseconds, truncated) to the server's file,
// keeping the last 20; the directory is made 0700, the file 0600. A write
// failure is logged ("plugin: record startup stats failed") and returned.
Error RecordStartup(std::string_view name, Duration elapsed);
// The samples stored for the server (oldest first); for tests and views.
std::vector<int64_t> startupSamples(std::string_view name);

}  // namespace tw::plugin
