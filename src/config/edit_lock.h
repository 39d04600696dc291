#pragma once

// Locks for editing configuration files. Every change of the user's
// config.toml, a project's tarnwick.toml or the credential store is a
// read-modify-write under these locks, because the desktop back-end and the
// command-line program share the data home and several threads of one
// process may edit at once.
//
// Lock order: the process-wide edit mutex (not reentrant), then the lock
// files of the configuration files in ascending order of their lock paths,
// then the credential edit lock (credential_store.h). While a file is
// locked its logical path is pinned to the physical file that was locked,
// so that loads and saves in this process keep reaching that file even if
// a symbolic link on the way changes.
//
// Lock files live in a per-user registry directory
// /tmp/tarnwick-config-locks-<16 hex>, which must be a real directory owned
// by the current user, mode 0700.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::config {

// Releases what a lock operation took; only the first call acts.
using ReleaseFunc = std::function<void()>;

// How long the lock-file waits last (5 s; tests may shorten it).
Duration ConfigEditLockTimeout();
void SetConfigEditLockTimeoutForTest(Duration timeout);

// Locks the user's config.toml for an edit. Never fails: when the file lock
// cannot be taken, the failure is recorded and a save of the user file made
// before the release fails with it ("save user config: ...").
ReleaseFunc LockUserConfigEdits();

// Locks one or several configuration files (with the edit mutex and pins).
// Fails with "lock config edits: ..." and then holds nothing.
Result<ReleaseFunc> LockConfigFileEdits(std::string_view path);
Result<ReleaseFunc> LockConfigFilesEdits(const std::vector<std::string>& paths);

// Only the cross-process lock of one file (no edit mutex, no pins).
Result<ReleaseFunc> acquireConfigFileEditLockWithTimeout(std::string_view path, Duration timeout);

// The recorded failure of the current LockUserConfigEdits, if any.
Error currentUserConfigEditLockError();

// The per-user registry directory (not created here).
Result<std::string> configEditLockRegistryDir();
// Moves the registry (tests only: the real one is shared by every process
// of the user); "" restores the real one.
void SetConfigEditLockRegistryDirForTest(std::string dir);
// The lock file of a resolved configuration path.
Result<std::string> configFileEditLockPathResolved(std::string_view resolved);

// Takes the exclusive lock of a lock file after securing its directory.
Result<ReleaseFunc> acquireConfigEditLockPath(const Context& ctx, std::string_view lock_path);

}  // namespace tw::config
