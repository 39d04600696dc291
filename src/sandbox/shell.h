#pragma once

// The shell that runs every command of the agent, of hooks and of the user's
// own shell commands: a kind and an executable, resolved from the
// `[tools.shell]` settings (`prefer`, `path`) and what is installed, and the
// argument vector that runs a command text in it.
//
// Look-ups are cached process-wide in short-lived inventory snapshots (30
// seconds per settings key) so that runtime assembly, settings views and
// every shell command do not repeat PATH and file-system searches.
// Everything here is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace tw::sandbox {

// The kind of a shell. The numbers are compared across the system; any
// other value behaves as bash.
enum class ShellKind : int {
  kBash = 0,
  kPowerShell = 1,
  kZsh = 2,
  kSh = 3,
};

// "bash", "powershell", "zsh", "sh"; "bash" for any other value.
std::string_view String(ShellKind kind);
// Every kind but PowerShell.
bool IsPOSIX(ShellKind kind);

// A resolved shell. An empty path means the kind's text is the program name.
struct Shell {
  ShellKind kind = ShellKind::kBash;
  std::string path;

  friend bool operator==(const Shell&, const Shell&) = default;
  // For test output: "bash:/bin/bash".
  friend void PrintTo(const Shell& s, std::ostream* os);

  // The argument vector that runs `command` (program first). POSIX shells
  // get "-c" and the command with null-device redirections aimed at
  // "/dev/null"; PowerShell gets its non-interactive flags and the command
  // behind the UTF-8 preludes, null redirections aimed at "$null".
  std::vector<std::string> Argv(std::string_view command) const;
  // Whether the shell accepts "&&": every kind but PowerShell, and
  // PowerShell 7 ("pwsh").
  bool SupportsChaining() const;
};

// The build's operating-system name: "linux" or "darwin".
std::string_view SystemName();

// The UTF-8 prelude followed by script.
std::string PowerShellUTF8Script(std::string_view script);
// The command with every unquoted redirection to "/dev/null", "$null" or
// "nul" rewritten to `null_device`; everything else is copied as it is.
std::string NormalizeNullRedirects(std::string_view command, std::string_view null_device);

// One row of a capability list (JSON: "id", "variant", "available",
// "path", "source", "reason").
struct ExecutableCapability {
  std::string id;
  std::string variant;  // "system" for the POSIX shells
  bool available = false;
  std::string path;
  std::string source;  // "config", "path" or "standard-path"
  std::string reason;  // "not-found"

  friend bool operator==(const ExecutableCapability&, const ExecutableCapability&) = default;
};
TW_JSON_RECORD(ExecutableCapability, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(variant, "variant", json::OmitEmpty),
               TW_JSON_FIELD(available, "available"), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

// Resolves the shell for the settings as configured (untrimmed, any letter
// case). Never fails: the last resort is bash with the bare name "bash".
// A `prefer` that is not found or not recognised writes one warning line
// to `warnings` when it is given.
Shell ResolveShell(std::string_view prefer, std::string_view path, std::ostream* warnings);
// The configured path when it suits the preference ("bash", "pwsh",
// "powershell"), else empty.
std::string ConfiguredShellPathForPreference(std::string_view prefer, std::string_view path);
// The bash, zsh and sh rows for these settings.
std::vector<ExecutableCapability> ShellCapabilitiesForConfig(std::string_view prefer, std::string_view path);
// The git row ("path" or "standard-path" source; "not-found" or
// "not-usable") for the snapshot of these settings, discovered once per
// snapshot.
ExecutableCapability GitCapabilityForConfig(std::string_view prefer, std::string_view path);
// True when the program runs to exit status 0 with the arguments, within
// 15 seconds, with the child environment of tool subprocesses, no input
// and its output discarded.
bool ProbeExecutable(const std::string& program, const std::vector<std::string>& args);
// Forgets the cached inventory: the next request looks again.
void InvalidateShellInventory();
// A bash for the configured path, PATH or the fixed locations.
std::optional<Shell> ResolveExplicitBash(std::string_view path);

// ---------------------------------------------------------------------------
// The inventory behind the functions above, exposed so that tests can run
// the other system's branches against a machine of their own making.

// What a snapshot asks of the machine.
struct ShellSystem {
  // PATH search: the path found, or nothing.
  std::function<std::optional<std::string>(std::string_view name)> look_path;
  // Something that is not a directory exists at the path (links followed).
  std::function<bool(const std::string& path)> exists;
  // Whether a candidate is usable; empty accepts every path.
  std::function<bool(const std::string& path)> probe;
  // A git candidate is started only when the preflight passes (empty
  // passes every path); the probe then decides (empty accepts).
  std::function<bool(const std::string& path)> git_preflight;
  std::function<bool(const std::string& path)> git_probe;
};
// The real machine.
ShellSystem HostShellSystem();

// One cached set of look-ups for one (system, prefer, path) key. Shared
// read-only by everyone who got it, apart from its memos: each name is
// looked up on PATH and each path probed at most once in its life, and the
// capability rows are found on the first request for them.
class ShellSnapshot {
 public:
  ShellSnapshot(std::string goos, std::string prefer, std::string config_path, ShellSystem sys, MonoTime built_at);

  const std::string& key() const { return key_; }
  MonoTime built_at() const { return built_at_; }
  const std::string& goos() const { return goos_; }
  const std::vector<ExecutableCapability>& capabilities() const;

  // The resolution of the snapshot's settings (see ResolveShell).
  Shell Resolve(std::ostream* warnings) const;
  std::optional<Shell> ResolveExplicitBash() const;

  // Probe answers, memoised per path for the snapshot's life.
  bool Probe(const std::string& path) const;
  // The git row, discovered on the first call and kept for the snapshot's
  // life; concurrent first callers share one discovery.
  ExecutableCapability Git() const;

 private:
  bool Usable(const std::string& path) const;
  // sys_.look_path, memoised per name.
  std::optional<std::string> LookPath(std::string_view name) const;
  std::optional<std::string> NamedLookup(std::string_view name) const;
  std::optional<std::string> BashSearch() const;
  Shell AutoDetect() const;
  ExecutableCapability UnixShellCapability(const std::string& name) const;

  std::string key_;
  MonoTime built_at_;
  std::string goos_;
  std::string prefer_;
  std::string config_path_;
  ShellSystem sys_;
  mutable std::once_flag caps_once_;
  mutable std::vector<ExecutableCapability> caps_;  // written once under caps_once_
  mutable std::mutex probe_mu_;
  mutable std::unordered_map<std::string, bool> probe_cache_;  // guarded by probe_mu_
  mutable std::mutex look_mu_;
  mutable std::unordered_map<std::string, std::optional<std::string>> look_cache_;  // guarded by look_mu_
  mutable std::once_flag git_once_;
  mutable ExecutableCapability git_;  // written once under git_once_
};

// Finds git: the PATH hits for "git" and "git.exe", then the fixed
// install locations; each distinct candidate (cleaned, lower-cased) is
// tested once.
ExecutableCapability DiscoverGitCapability(const ShellSystem& sys);
// The platform's check of a git candidate before it is started: on macOS
// /usr/bin/git is only a stub without the developer tools; elsewhere every
// candidate passes.
bool GitCandidatePreflight(const std::string& path);

// The key of a snapshot: system, NUL, trimmed lower-cased prefer, NUL,
// trimmed and cleaned path.
std::string ShellInventoryKey(std::string_view goos, std::string_view prefer, std::string_view path);

// A process-wide cache of snapshots: one kept snapshot, reused for 30
// seconds per key; one build at a time, which other requesters wait for.
class ShellInventory {
 public:
  using BuildFunc = std::function<std::shared_ptr<const ShellSnapshot>(std::string_view goos, std::string_view prefer,
                                                                       std::string_view path)>;
  explicit ShellInventory(BuildFunc build, Clock& clock = RealClock());

  std::shared_ptr<const ShellSnapshot> Snapshot(std::string_view goos, std::string_view prefer, std::string_view path);
  void Invalidate();

 private:
  BuildFunc build_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable built_;                 // signalled when a build ends
  std::shared_ptr<const ShellSnapshot> current_;  // guarded by mu_
  bool building_ = false;                         // guarded by mu_
  uint64_t generation_ = 0;                       // guarded by mu_
};

// The inventory of this process (built from HostShellSystem).
ShellInventory& ProcessShellInventory();

// The configured-path filter: the trimmed path unless its base name belongs
// to another family than `kind`.
std::string ConfiguredShellPath(ShellKind kind, std::string_view path);

}  // namespace tw::sandbox
