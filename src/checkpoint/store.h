#pragma once

// The per-session file-checkpoint store as the session sees it: opened once
// per session in "<session dir>/file-checkpoints", told the session id, and
// frozen while a session export copies the session's files. The full store
// (blobs, retention, transaction recovery) plugs in through SetStoreFactory;
// until one is installed, New gives a store that has only the mutation
// barrier, which is all the session itself needs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::checkpoint {

// Options of the store, passed through uninspected by the session.
struct Options {
  int64_t max_bytes = 0;  // 0: the store's default retention
};

class Store {
 public:
  virtual ~Store() = default;
  // The session id recorded in new checkpoints.
  virtual void SetSessionID(std::string_view id) = 0;
  // Runs fn holding the mutation barrier exclusively and the store lock;
  // fails with "file checkpoints have an active writer or rewind" when the
  // barrier is held.
  virtual Error FreezeSnapshot(const std::function<Error()>& fn) = 0;
};

using StoreFactory =
    std::function<std::shared_ptr<Store>(std::string_view dir, std::string_view workspace_root, const Options&)>;

// Installs the factory New uses (an empty one restores the default).
void SetStoreFactory(StoreFactory factory);

// Opens the store of directory `dir` for the workspace root.
std::shared_ptr<Store> New(std::string_view dir, std::string_view workspace_root, const Options& options);

}  // namespace tw::checkpoint
