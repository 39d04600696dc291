#pragma once

// What the sandbox enforces for one command: whether it is confined, what it
// may write and read, whether it may reach the network. Built by runtime
// assembly (the base confinement), by the shell tool per call from the permission
// preset, and by the MCP client for confined servers. Plain values; every
// function here is thread-safe and never fails.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "sandbox/shell.h"

namespace tw::sandbox {

struct Confinement {
  // "enforce" confines the command; anything else (the configuration writes
  // "off") runs it unconfined. Compared exactly.
  std::string mode;
  // Nothing but "/dev/null" is writable; write roots and plan are ignored.
  bool read_only = false;
  // Directories the command may write, as the caller gives them.
  std::vector<std::string> write_roots;
  // Directories or files whose contents the command may not read.
  std::vector<std::string> forbid_read_roots;
  // Network allowed; false denies it.
  bool network = false;
  // With the network on: the host's own network, its loopback services
  // included. Without it (the default) the command gets a network namespace
  // of its own whose outside traffic the user-mode forwarder carries, with
  // no way to this machine's loopback.
  bool host_loopback = false;
  // Leave the host's temporary and cache directories out of the writable set.
  bool minimal_writes = false;
  // The shell the confinement was built for; confinement does not use it.
  Shell shell;
  // The session's private temporary directory; writable when not empty.
  std::string session_temp;
  // Directories denied for writing even inside a write root (the state root
  // and the data home).
  std::vector<std::string> protected_write_roots;
  // The repositories below the write roots (FindRepositories), when the
  // caller has looked for them already: a command's plan and its checks
  // then share one walk of the tree. Unset: each looks afresh.
  std::optional<std::vector<std::string>> repositories;

  bool Enforce() const { return mode == "enforce"; }
};

// The names of the variables that point a command's temporary files at the
// session temporary directory, in order.
inline constexpr std::string_view kSessionTempVars[] = {
    "TMPDIR", "TMP", "TEMP", "XDG_CACHE_HOME", "NPM_CONFIG_CACHE", "npm_config_cache", "GOCACHE",
};

// "NAME=dir" for every name above, in order; nothing for an empty dir.
std::vector<std::string> SessionTempEnv(std::string_view dir);
// The same as a map from name to dir; no map for an empty dir.
std::optional<std::map<std::string, std::string>> SessionTempEnvMap(std::string_view dir);

// A child context carrying the normalised permission preset ("workspace-write"
// and "danger-full-access" in any case with blanks around; anything else
// becomes "read-only").
Context WithPermissionPreset(const Context& ctx, std::string_view preset);
// The bound preset, or "workspace-write" when none is bound.
std::string PermissionPresetFrom(const Context& ctx);

}  // namespace tw::sandbox
