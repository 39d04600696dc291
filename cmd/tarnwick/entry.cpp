#include "entry.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "base/allocator.h"
#include "base/process_threads.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "config/paths.h"
#include "config/tables.h"
#include "crashreport/crashreport.h"
#include "crashreport/fatal.h"
#include "crashreport/fatal_hooks.h"
#include "plugin/client_version.h"
#include "proc/context_wake.h"
#include "skill/skillwatch/helper.h"

namespace tw::entry {

namespace {

// How long the exit waits for the process's threads still running.
constexpr Duration kExitThreadGrace = std::chrono::seconds(5);

int runFrontEnd(const std::vector<std::string>& args, const std::string& version) {
  return cli::RunWithBuildInfo(
      args, cli::BuildInfo{
                .version = version, .commit = buildinfo::Commit(), .build_time = buildinfo::BuildDate(), .target = ""});
}

std::string caughtExceptionType() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t->name());
}

// Removes the fatal-output log on every way out of runWithCrashCapture,
// and its directory when no other process has a log there (rmdir fails on
// a directory that is not empty), so that a clean run leaves nothing behind.
struct RestoreOnExit {
  std::function<void()> restore;
  std::string home;
  void run() {
    if (!restore) return;
    std::exchange(restore, nullptr)();
    if (!home.empty()) (void)::rmdir((home + "/cli-crash-fatal").c_str());
  }
  ~RestoreOnExit() { run(); }
};

}  // namespace

RunCLIFunc runCLI = runFrontEnd;

const char* programVersion() {
  return buildinfo::Version();
}

int runWithCrashCapture(const std::vector<std::string>& args, const std::string& version) {
  const std::string home = config::TarnwickHomeDir();
  crashreport::CaptureFatalDumps(home, version);
  RestoreOnExit restore{crashreport::InstallFatalOutput(home), home};
  crashreport::InstallUncaughtExceptionCapture(home, version);
  try {
    return runCLI(args, version);
  } catch (...) {
    // Whatever still holds the terminal in raw mode is put right first;
    // then the log goes, so that this failure leaves exactly one report.
    crashreport::RunFatalHooks();
    restore.run();
    const std::string type = caughtExceptionType();
    const std::string stack = crashreport::CurrentStack();
    (void)crashreport::CapturePanic(home, version, type, stack);
    std::fprintf(stderr, "panic: uncaught exception of type %s\n\n%s", type.c_str(), stack.c_str());
    std::fflush(stderr);
    return 2;
  }
}

int Main(int argc, char** argv) {
  // Before any thread starts: a turn's work runs on many short threads (tool
  // calls, streams, flushes), and with glibc's defaults each may take an arena
  // of its own that keeps what it freed. Two arenas; the thresholds stay
  // glibc's own: blocks of 1 MiB and more mapped on their own peaked no lower
  // over 40 tool rounds and made every copy of a large tool result fault its
  // pages in afresh (a 5 MB write took 0.35 s longer to reach the next
  // request).
  //
  // `doctor session` streams a whole stored session through the log's
  // read-ahead and decoding threads, whose blocks are freed by the thread
  // that reads them: with a second arena each page's frames are left behind
  // in the arena that decoded them, and the peak grew with the session
  // (about 5 MB at 64 MiB). It is a short command that no user waits on for
  // speed, so it keeps one arena.
  const bool one_arena = argc > 2 && std::string_view(argv[1]) == "doctor" && std::string_view(argv[2]) == "session";
  FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = one_arena ? 1 : 2});
  if (skill::skillwatch::MaybeRunHelper()) return 0;
  // A write to a closed pipe or socket is an error to handle, not the end of
  // the program; children start with the default disposition again.
  proc::IgnoreSIGPIPE();
  // Built-in tables first: a damaged one ends the process here. They are
  // built when first used, so commands that never read them (completion,
  // --version, --help) start quickly.
  config::CheckPackageTables();
  const std::string version = programVersion();
  plugin::SetMCPClientVersion(version);
  std::vector<std::string> args;
  if (argc > 1) args.assign(argv + 1, argv + argc);
  const int status = runWithCrashCapture(args, version);
  // Work that outlived its component (a flush, a tool call past its grace, a
  // child's waiter) ends before the globals it may touch are destroyed.
  (void)FinishProcessThreadTasks(kExitThreadGrace);
  return status;
}

}  // namespace tw::entry
