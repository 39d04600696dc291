#pragma once

// The first code of every tarnwick process: the skill-watch helper check,
// the MCP client version, crash capture around the command line, and the
// exit status. main() is only a call of Main.

#include <functional>
#include <string>
#include <vector>

namespace tw::entry {

// Runs the command line: the argument list after the program name and the
// version text, giving the exit status. Bound to the front end
// (cli::RunWithBuildInfo with this build's version, commit and build time);
// tests replace it.
using RunCLIFunc = std::function<int(const std::vector<std::string>& args, const std::string& version)>;
extern RunCLIFunc runCLI;

// The program version of this build ("v0.0.7"), fixed when it was built.
const char* programVersion();

// Runs runCLI under crash capture and returns its status:
//   1. crash logs that earlier, dead processes left become reports;
//   2. this process's own fatal-output log is installed (call from the main
//      thread before other threads start);
//   3. the terminate hook for exceptions that escape other threads;
//   4. runCLI; on every way out the fatal-output log is removed.
// An exception that unwinds out of runCLI is caught here: the terminal
// hooks run, the log is removed, one crash report is written (the
// exception's type name only, never its text), "panic: ..." goes to
// standard error and the status is 2. A fatal signal on any thread is left
// to the fatal signal handler: it restores the terminal, writes the report
// to standard error and the log, and re-raises, so the process ends by that
// signal and the next start turns the log into a report.
int runWithCrashCapture(const std::vector<std::string>& args, const std::string& version);

// main(): the helper when TARNWICK_SKILL_WATCH_HELPER is exactly "1" (then
// 0, with nothing else done), else runWithCrashCapture over argv[1..].
int Main(int argc, char** argv);

}  // namespace tw::entry
