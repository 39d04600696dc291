#pragma once

// What the model is told about the machine it works on: the operating
// system, the shell and which common developer tools are installed, so that
// it uses what exists and does not try what is missing.
//
// RunProbesWithOptions runs short version commands (probes) side by side,
// each limited to 2 seconds with its whole process group killed after,
// refuses to run programs inside the deny roots (the workspace), and keeps
// the results in memory for 5 minutes (process-wide) and in a snapshot file
// for 24 hours. FormatSection renders them as the Markdown section that
// runtime assembly places in the session-context block. Nothing here fails
// its caller: each probe's trouble is that probe's Error text.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"

namespace tw::environment {

// One probe command's outcome. The snapshot file's keys are the field
// names.
struct ProbeResult {
  std::string Command;  // exactly as passed in
  std::string Binary;   // the program word; the whole text for an empty or rejected command
  std::string Output;   // on success, the first line of the output
  bool Found = false;   // ran and exited 0 within the limit
  // When not found: "not found", "not trusted", "timeout", "empty command",
  // "invalid command: <reason>", the output's first line, or "exit <error>".
  std::string Error;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};
TW_JSON_RECORD(ProbeResult, TW_JSON_FIELD(Command, "Command"), TW_JSON_FIELD(Binary, "Binary"),
               TW_JSON_FIELD(Output, "Output"), TW_JSON_FIELD(Found, "Found"), TW_JSON_FIELD(Error, "Error"));

struct ProbeOptions {
  // Program name to the program to run instead of the one on PATH.
  std::map<std::string, std::string> overrides;
  // Directories whose programs are never run.
  std::vector<std::string> deny_roots;
  // Root of the snapshot cache; blank switches it off.
  std::string snapshot_dir;
  // The clock of the cache ages (not part of the request); null: the real one.
  Clock* clock = nullptr;
};

// The eleven probes runtime assembly passes, in order: go, python3, python,
// node, npm, rustc, cargo, git, make, rg and docker version commands.
std::vector<std::string> DefaultProbeCommands();

// One result per command, found first and then by Binary. Requests of the
// same commands and options share one run; waiting ignores ctx.
std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& commands,
                                              const ProbeOptions& options);

// The "## Environment" section, or "" when there are no results, no
// configured tools and both platform and shell are empty. An empty platform
// writes the build's own (Platform()).
std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view platform, std::string_view shell,
                          const std::map<std::string, std::string>& configured);

// The running build's operating system and processor, as "linux/amd64".
std::string Platform();

// The text that identifies one probe request; it keys both caches.
std::string Fingerprint(const std::vector<std::string>& commands, const ProbeOptions& options);
// The snapshot file of a request; "" when the snapshot directory is blank.
std::string SnapshotPath(const std::string& fingerprint, std::string_view snapshot_dir);

namespace internal {
// For tests: forgets the process-wide cache; the number of requests now
// waiting for another request's run.
void ResetProbeCache();
size_t ProbeWaiters();
}  // namespace internal

}  // namespace tw::environment
