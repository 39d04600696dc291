#pragma once

// The login shell's PATH, learned by running the user's login shell and
// kept, so that neither a shell command nor a server start waits for the
// user's start-up files more than once.
//
// Learning runs the shell with "-l -i -c", "-l -c" and "-c" in turn, each
// followed by the probe script (kShellPATHScript; a marker line of either
// kShellPATHMarker or "__TARNWICK_PATH__=" counts, the last one wins), and
// stops at the first attempt that yields a PATH. Each attempt has a budget of
// 2 seconds from its start: a caller waits for it at most until then.
//
// An attempt is never signalled. A user's start-up files may take a lock
// (a lock file made under noclobber, a version manager's shim lock) that a
// killed shell leaves behind, and every later login shell of the user then
// waits on it. An attempt that runs over its budget runs on by itself, past
// this process's end if need be (its output goes to an in-memory file, never
// to a pipe that could break under it); no other attempt starts while it
// runs. Callers meanwhile get no PATH (their environment stays as it is).
// A thread waits for each attempt's end and takes its answer in then (and
// starts the next attempt when it yielded none), so that the answer is kept
// though no caller asks after that.
//
// Answers are kept in memory per shell for the life of the process. Once a
// store directory is named (StartLearningLoginPATH), they are also kept there
// in one file, keyed by the shell and the modification stamps of its
// start-up files (and of the shell itself), so that a later run knows the
// PATH without starting a shell at all; an edit of a start-up file makes the
// next run learn it again. The file is a disposable cache: replaced by
// rename without fsync, ignored when missing or damaged.
//
// Everything here is thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tw::tool::builtin {

// The budget of one attempt.
inline constexpr int kLoginPATHAttemptSeconds = 2;

// The outcome of asking for the PATH: the PATH found (may be empty) and
// whether the answer is final; an answer cut short by the caller's context
// or by an attempt that overran its budget is not.
struct ShellPATHProbe {
  std::string path;
  bool complete = true;
};

// Names the store directory ("" keeps answers in memory only).
void SetLoginPATHStore(std::string_view store_dir);

// Names the store directory (SetLoginPATHStore) and, when
// neither memory nor the store knows the PATH of `shell` (loginShell() when
// empty), starts its first attempt. Returns at once: nothing waits for the
// shell here.
void StartLearningLoginPATH(std::string_view store_dir, std::string shell = {});

// The PATH of `shell` when it is known now (from memory, the store, or an
// attempt that has ended meanwhile); never waits and never starts a shell.
std::optional<std::string> KnownLoginPATH(const std::string& shell);

// The PATH of `shell`: known, or learned now, waiting for each attempt at
// most until its budget ends or ctx ends. Empty shell: empty and complete.
ShellPATHProbe LearnLoginPATH(const Context& ctx, const std::string& shell);

// For tests: forgets what memory holds and forgets the store directory. An
// attempt still running is left to finish by itself.
void ForgetLoginPATHs();

// For tests: how many attempts have been started in this process.
int LoginPATHAttemptsStarted();

// The store file's name inside the store directory.
inline constexpr std::string_view kLoginPATHStoreFile = "login-path-v1";

}  // namespace tw::tool::builtin
