#pragma once

// The environment of shell-tool commands. A program started from the
// desktop inherits a short PATH; commands get the login shell's PATH
// instead, followed by the entries of the current PATH that it lacks. The
// login shell's PATH is learned once per login shell program and kept
// (login_path.h: for the life of the process, and across runs once a store
// is named; answers cut short by the caller's cancellation or by a shell that
// overran its budget are not kept). Also the small helpers for "NAME=value"
// environment lists.
//
// Everything here is thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "tool/builtin/login_path.h"

namespace tw::tool::builtin {

// ---------------------------------------------------------------------------
// Environment lists: entries "NAME=value", names compared exactly.

// A new list in which the first entry named `name` is replaced in place,
// later ones dropped, or the entry appended when there was none. Entries
// without "=" stay.
std::vector<std::string> setEnvValue(const std::vector<std::string>& env, std::string_view name,
                                     std::string_view value);
// The value of the last entry named `name`, and whether there was one.
std::pair<std::string, bool> envValue(const std::vector<std::string>& env, std::string_view name);
// setEnvValue for every override in order; overrides without "=" or with an
// empty name are skipped.
std::vector<std::string> applyEnvOverrides(std::vector<std::string> env, const std::vector<std::string>& overrides);

// ---------------------------------------------------------------------------
// Login-shell PATH.

// The marker line the probe prints before the PATH.
inline constexpr std::string_view kShellPATHMarker = "__TARNWICK_BASH_PATH__=";
// The probe script (46 characters).
inline constexpr std::string_view kShellPATHScript = R"(printf '\n__TARNWICK_BASH_PATH__=%s\n' "$PATH")";

// The child environment (secrets::ProcessEnv) with PATH replaced by the
// login shell's PATH merged with the current one; unchanged when the merge
// changes nothing.
std::vector<std::string> bashCommandEnv(const Context& ctx);

// The PATH source bashCommandEnv asks; cachedBashShellPATH unless replaced.
using ShellPATHSource = std::function<std::string(const Context&)>;
// Replaces the source (an empty function restores the default) and returns
// the previous one. For tests.
ShellPATHSource SetShellPATHSource(ShellPATHSource source);

// The login shell's PATH, known or learned (LearnLoginPATH).
std::string cachedBashShellPATH(const Context& ctx);
// Empties the cache (ForgetLoginPATHs; for tests).
void resetShellPATHCache();

// The login shell's PATH as LearnLoginPATH gives it.
ShellPATHProbe defaultBashShellPATH(const Context& ctx);
// The same for a given shell program (empty: no probe).
ShellPATHProbe probeShellPATH(const Context& ctx, const std::string& shell);

// $SHELL (looked up on PATH when it is a bare name, else used when it is an
// executable file), else the first of /bin/zsh, /bin/bash, /bin/sh; empty
// when none.
std::string loginShell();
// The PATH after the last line that begins with the marker (CRLF read as
// LF), trimmed; empty without one.
std::string parseShellPATH(std::string_view output, std::string_view marker);
// The entries of first, then those of second it lacks; blanks and repeats
// dropped; joined with ":".
std::string mergePathLists(std::string_view first, std::string_view second);
// An existing non-directory with any execute bit.
bool isExecutableFile(const std::string& path);

}  // namespace tw::tool::builtin
