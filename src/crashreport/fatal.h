#pragma once

// Fatal output capture. Some failures end the process before any code of
// the program can act on them (a fatal signal, an exception nothing
// catches). At such an end the handlers installed here print a fatal
// message and the stack of the failing thread to standard error and to a
// per-process log, "cli-crash-fatal/<pid>.log" of the data home; the next
// start turns every log left by a process that no longer exists into a
// crash report.
//
// The program entry uses these in this order, with the data home and the
// program's version:
//   1. CaptureFatalDumps(home, version)        reports of earlier processes
//   2. auto restore = InstallFatalOutput(home)  this process's log
//   3. InstallUncaughtExceptionCapture(home, version)
//   4. run the command line
//   5. restore()                                on every normal way out
// An exception that escapes step 4 ends in the terminate hook: it runs the
// fatal hooks, calls the restore itself, writes one report (CapturePanic
// with the exception's type name) and aborts, so it leaves exactly one
// report and no log.

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tw::crashreport {

// Turns the logs of dead processes into reports, oldest name first, and
// removes each captured log (a blank one without a report). A log whose
// report cannot be written stays for a later start. Logs of live processes
// and names that are not "<positive pid>.log" are left alone. A non-empty
// log named by this process's own id is an earlier process's (capture runs
// before this process installs its own log) and is captured like any
// other, unless this process has installed its log already. Never fails,
// prints nothing.
void CaptureFatalDumps(std::string_view home, std::string_view version);

// Routes this process's fatal output to its log (created or truncated,
// 0600, in a 0700 directory) besides standard error, and installs the fatal
// signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, on an
// alternate stack for the calling thread). Returns the restore function:
// it stops the copy to the log and removes the log; calling it again does
// nothing. With a blank home or on any failure the returned function does
// nothing (the handlers still print to standard error when they were
// installed). Call from the main thread before other threads start.
std::function<void()> InstallFatalOutput(std::string_view home);

// Installs the terminate hook for exceptions that nothing catches (see the
// top of this file). Keeps its own copies of home and version.
void InstallUncaughtExceptionCapture(std::string_view home, std::string_view version);

// The stack of the calling thread in the fatal-output format (function
// lines with demangled names and "(...)", location lines "\t<file>:<line>
// +0x<pc>"), for reports of failures that code catches. Allocates; not for
// signal handlers.
std::string CurrentStack();

// Whether a process with that id exists (also one of another user).
bool processAlive(pid_t pid);

// Splits fatal output into the report's message and stack: the first
// "fatal error:" line (sanitised, 256 bytes) or "panic: [redacted panic
// value]" for a "panic:" line, else "runtime crash output"; the stack from
// the first "thread <id> [...]:" line on, as it stood.
void splitFatalDump(std::string_view text, std::string& message, std::string& stack);

// Replaces the linkage names in the function lines of fatal output by
// their demangled forms (the signal handler cannot demangle).
std::string demangleFatalDump(std::string_view text);

}  // namespace tw::crashreport
