#pragma once

// The application's own data, kept away from the file tools. The
// SessionDataGuard refuses writes into the session logs, desktop state,
// pending reports and project markers under the state root, and refuses the
// global hook settings file with a stronger text; an extra writable root
// lifts a protection only when it lies at or inside the protected area.
// It also refuses every write of the security stores it is given (grants,
// approvals, credentials, configuration snapshots, session stores: the
// files only the program writes, whose content later runs trust; and what
// later sessions load as code or instructions: plug-ins, skills, commands,
// presets, instruction files), which no writable root lifts and which hold
// whatever the workspace is.
// ManagedConfigPaths names the configuration files that a tool may write
// only after the user approves each write.
//
// Both are immutable values, copied into every writing tool.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::tool::builtin {

// A security store of the data home: a file, or a directory with
// everything below it.
struct SecurityStore {
  std::string path;
  bool tree = false;
  bool loaded = false;  // code or instructions that later sessions load
};

class SessionDataGuard {
 public:
  // The zero guard: refuses nothing, warns about nothing.
  SessionDataGuard() = default;

  // Nothing, or the refusal for a write of path (as the caller gives it).
  Error Check(std::string_view path) const;
  // The warning for a shell command that mentions the protected data; empty
  // when there is none.
  std::string CommandHint(std::string_view work_dir, std::string_view command) const;

  const std::string& stateRoot() const { return state_root_; }

 private:
  friend SessionDataGuard NewSessionDataGuard(std::string_view state_root, const std::vector<std::string>& allow,
                                              const std::vector<SecurityStore>& stores);
  // The store that holds the folded real path, or null.
  const SecurityStore* storeOf(std::string_view folded) const;
  // Whether the folded real path lies in a protected state-data area.
  bool denies(std::string_view folded) const;
  // Whether an extra root contains the path and lies at or inside the area.
  bool lifted(std::string_view folded_area, std::string_view folded_path) const;

  std::string state_root_;                // real path; empty disables the guard
  std::vector<std::string> allow_roots_;  // real paths
  std::vector<std::string> hint_needles_;
  std::vector<SecurityStore> stores_;  // real paths
};

// A guard for the state root (trimmed; blank or unresolvable gives the zero
// guard, which also guards no store), the configured extra writable roots
// and the security stores (blank paths skipped).
SessionDataGuard NewSessionDataGuard(std::string_view state_root, const std::vector<std::string>& allow,
                                     const std::vector<SecurityStore>& stores = {});

class ManagedConfigPaths {
 public:
  ManagedConfigPaths() = default;
  // Whether the real path of path is one of the managed files (exact).
  bool Match(std::string_view path) const;
  // Nothing when the write may proceed (after asking the approver bound to
  // the context), else the refusal or the approver's error.
  Error approve(const Context& ctx, std::string_view path) const;

 private:
  friend ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& paths);
  std::vector<std::string> paths_;
};

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& paths);

}  // namespace tw::tool::builtin
