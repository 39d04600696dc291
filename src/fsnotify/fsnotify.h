#pragma once

// FsWatcher: the process's one wrapper of the kernel's per-directory change
// notification. A watcher watches directories (each directory and its
// direct entries, not deeper) and reports every change in them as an
// `Event` on a thread of its own; errors of the facility (a lost queue, a
// failed read) go to the error callback. Idle watchers sleep in one poll
// and wake for nothing.
//
// Threads: Add, Remove, Watches and Close may be called from any thread.
// The callbacks run on the watcher's thread, never under its lock; they
// must not call Close of the same watcher. Close (and the destructor) stop
// the thread and join it; after Close no callback runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::fsnotify {

// The kinds of a change, one bit each.
enum Op : uint32_t {
  kCreate = 1,
  kRemove = 2,
  kRename = 4,
  kWrite = 8,
  kChmod = 16,
};

// One change: the path of the entry concerned (the watched directory joined
// with the entry's name, or the directory itself for a change of the
// directory) and the set of its kinds.
struct Event {
  std::string path;
  uint32_t ops = 0;
};

class FsWatcher {
 public:
  using EventFunc = std::function<void(const Event&)>;
  using ErrorFunc = std::function<void(const Error&)>;

  // Makes a watcher and starts its thread; fails when the kernel gives no
  // notification instance (the per-user limit is spent).
  static Result<std::unique_ptr<FsWatcher>> Create(EventFunc on_event, ErrorFunc on_error);

  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `dir`. Adding a path again counts it again (each Add wants one
  // Remove); two paths of one directory share one kernel watch. Fails with
  // the kernel's error (no such directory, the watch limit reached) or when
  // the watcher is closed.
  Error Add(const std::string& dir);
  // Add of each of `dirs`, all or none: when one fails, the Adds already
  // made for the call are taken back and the error of the first failing
  // directory (in the list's order) is returned. A long list is handed to
  // the kernel from a few threads at once (its path lookups then overlap);
  // no event of a directory being added is lost meanwhile.
  Error AddAll(const std::vector<std::string>& dirs);
  // Takes back one Add of `dir`; the kernel watch goes with the last path
  // of its directory. Unknown paths are ignored.
  void Remove(const std::string& dir);
  // The number of kernel watches held.
  size_t Watches() const;
  // The notification descriptor (for diagnostics), -1 once closed.
  int Fd() const;
  // Stops the thread, drops every watch and closes the descriptor. A second
  // call does nothing.
  void Close();

 private:
  struct state;
  explicit FsWatcher(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace tw::fsnotify
