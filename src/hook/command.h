#pragma once

// How a hook's command becomes a process: the "exec" mode (a program and its
// argument list, no shell) or the "shell" mode (a command text given to sh,
// bash or PowerShell). Programs named without a directory are looked up on
// this process's own search path, skipping relative entries ("", "."), and
// started by their absolute path: neither a file named "sh" in the working
// directory nor a PATH in the hook's own environment changes what starts.
//
// The Windows rules (a POSIX shell script named as a hook command runs
// through Git Bash) are pure functions of a platform name; on this platform
// they change nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hook/settings.h"

namespace tw::hook {

// The configured bash, used on Windows only.
struct RuntimeOptions {
  std::string bash_path;
};
// BashPath is the trimmed path when the shell name (trimmed) is "bash" in
// any case; otherwise empty.
RuntimeOptions RuntimeOptionsForShell(std::string_view shell_name, std::string_view shell_path);

// A process to start: the program's absolute path and its argument vector
// (the program name first).
struct HookProcess {
  std::string path;
  std::vector<std::string> args;
};

// The process for the execution fields of a hook. Fails with
// "unsupported hook execution mode %q" (the mode is compared exactly), the
// shell refusals of spawnShellCommand, or the lookup error of the program.
Result<HookProcess> spawnCommand(std::string_view command, std::string_view mode, std::string_view shell,
                                 const std::optional<std::vector<std::string>>& args, const RuntimeOptions& options);
// The shell mode: "" or "auto" runs sh -c, "bash" bash -c, "pwsh" and
// "powershell" the PowerShell of the shell inventory with an encoded
// command; "cmd" is Windows only; anything else is "unsupported hook shell %q".
Result<HookProcess> spawnShellCommand(std::string_view command, std::string_view shell, const RuntimeOptions& options);
// PowerShell with -NoProfile -NonInteractive -EncodedCommand and the UTF-8
// prelude followed by the command, as UTF-16LE in Base64.
HookProcess powerShellCommand(std::string_view executable, std::string_view command);
// The script behind powerShellCommand: the prelude, then the command.
std::string powerShellHookScript(std::string_view command);
// The executable of a shell kind (the numbering of sandbox::ShellKind): the
// trimmed path or the kind's default name, looked up on the search path; an
// absolute existing non-directory path is taken as it is. Else
// "hook shell %q is not executable".
Result<std::string> resolvedHookShellPath(int kind, std::string_view path);

// Hook output as text: converted to UTF-8 (a partial last character dropped
// when the stream was cut), remaining invalid bytes as U+FFFD, trimmed.
std::string decodeHookOutput(std::string_view bytes, bool truncated);

// Finds a Git Bash for a configured path (Windows); an error when none.
using BashResolver = std::function<Error(std::string_view bash_path)>;
// The runtime check of a hook's execution fields on a platform: on
// "windows", when the hook needs a POSIX shell, the resolver's error.
Error checkRuntimeForPlatform(const RuntimeOptions& options, std::string_view platform, const BashResolver& resolver,
                              const HookConfig& hook);

// The Windows rules.
struct WindowsSpawnInput {
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string mode;
  std::string shell;
  std::string cwd;
};
// On "windows", a shell-mode input without arguments whose command names a
// POSIX script becomes that script, single-quoted, run by bash.
WindowsSpawnInput normalizeWindowsHookSpawnInputForPlatform(WindowsSpawnInput input, std::string_view platform);
bool requiresWindowsBashForHook(const HookConfig& hook);
std::optional<std::string> windowsPOSIXScriptPath(std::string_view command, std::string_view cwd);
bool windowsShellMayUsePOSIXPath(std::string_view shell);
bool isPOSIXShellScriptFile(std::string_view path);
bool isWindowsBatchExecutable(std::string_view path);
bool isBarePOSIXShellWord(std::string_view word);
bool hasCommandStringFlag(const std::vector<std::string>& args);
// The words of a simple command (quotes and escaped quotes honoured); none
// for line breaks, an unquoted & ; < > |, or a quote left open.
std::optional<std::vector<std::string>> parseSimpleHookCommandFields(std::string_view command);
// A path in single quotes for a POSIX shell ('' for an empty path).
std::string singleQuoteShellPath(std::string_view path);

}  // namespace tw::hook
