#pragma once

// The controller's side of the session's file-checkpoint store: the manager
// that binds one store to the current session and remembers, per checkpoint
// turn, where that turn begins in the conversation and which durable turn it
// is; and the records a turn carries from its checkpoint's opening to "turn
// done".
//
// Lock order: the manager's mu_ before the store's own lock (the one call
// made under mu_ is the store's NextTurn, when a backup is put back); no
// other controller lock is taken while mu_ is held.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "checkpoint/records.h"

namespace tw::agent {
class Session;
}  // namespace tw::agent
namespace tw::checkpoint {
class MutationObserver;
struct Options;
class Store;
}  // namespace tw::checkpoint

namespace tw::control {

// "checkpoints unavailable".
extern const Error kErrCheckpointsUnavailable;

// The checkpoint that a guarded turn opened.
struct guardedTurnCheckpoint {
  std::shared_ptr<agent::Session> session;  // the conversation current at the opening
  std::shared_ptr<checkpoint::Store> store;
  int64_t turn = 0;
  int64_t messageIndex = 0;  // the conversation's length at the opening
  int64_t openedAt = 0;      // Unix milliseconds
};

// Filled when the turn's checkpoint opens; read back for "turn done".
struct guardedTurnCompletion {
  std::shared_ptr<guardedTurnCheckpoint> checkpoint;
};

class checkpointManager {
 public:
  checkpointManager();
  struct begun {
    int64_t turn = 0;
    std::shared_ptr<checkpoint::Store> store;
    bool ok = false;
  };

  // Takes over the store's next turn number, boundaries and turn identities.
  void bindStore(std::shared_ptr<checkpoint::Store> store);
  // Opens a store on these arguments and binds it.
  void rebind(const std::string& dir, const std::string& workspace_root, const checkpoint::Options& options);
  bool enabled() const;
  std::shared_ptr<checkpoint::Store> storeRef() const;
  // Hands out the next turn number and opens that turn's checkpoint.
  begun beginWithObserver(std::string_view prompt, int64_t message_index, const std::string& turn_id,
                          const std::shared_ptr<checkpoint::MutationObserver>& observer);
  bool matchesBoundary(const std::shared_ptr<checkpoint::Store>& store, int64_t turn, int64_t message_index) const;
  std::pair<int64_t, bool> boundary(int64_t turn) const;
  // The turn identity of a checkpoint turn; "" when none is known.
  std::string turnID(int64_t turn) const;
  // Message index → checkpoint turn; the lower turn wins a shared index.
  std::map<int64_t, int64_t> turnsByMessageIndex() const;
  std::vector<checkpoint::Meta> list() const;
  std::pair<checkpoint::FileState, bool> fileState(std::string_view path) const;
  // Drops the checkpoints from the turn on, in the store and here.
  Error truncateFrom(int64_t turn);
  // Puts back the checkpoint metadata of a transaction's backup and takes
  // over the store's boundaries and next turn number.
  Error restoreBackup(std::string_view backup);
  // The next turn number to hand out (tests and benchmarks).
  int64_t nextTurn() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<checkpoint::Store> store_;  // guarded by mu_
  int64_t turn_ = 0;                          // guarded by mu_
  std::map<int64_t, int64_t> bound_;          // guarded by mu_
  std::map<int64_t, std::string> turnIDs_;    // guarded by mu_
};

}  // namespace tw::control
