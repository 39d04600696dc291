#pragma once

// The controller's side of the session's file-checkpoint store: the manager
// that binds one store to the current session and remembers, per checkpoint
// turn, where that turn begins in the conversation and which durable turn it
// is; the records a turn carries from its checkpoint's opening to "turn
// done"; and the front ends' checkpoint, rewind, fork and branch operations
// as one role interface of the controller.
//
// Lock order: the manager's mu_ before the store's own lock (the one call
// made under mu_ is the store's NextTurn, when a backup is put back); no
// controller lock is ever held while mu_ is.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "checkpoint/records.h"
#include "checkpoint/transaction.h"
#include "checkpoint/turn_changes.h"
#include "control/branches.h"
#include "control/rewind.h"
#include "session/fork.h"

namespace tw::agent {
class Session;
}  // namespace tw::agent
namespace tw::checkpoint {
class MutationObserver;
class Store;
struct Options;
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

// The checkpoint, rewind, fork and branch operations of a session. Every
// failure of the rewind, fork and branch operations is also posted as one
// warning notice carrying the error's text, except where said otherwise.
class RewindAPI {
 public:
  virtual ~RewindAPI() = default;
  // The checkpoints of the session, oldest first (empty without a store).
  virtual std::vector<checkpoint::Meta> Checkpoints() const = 0;
  virtual std::pair<checkpoint::FileState, bool> CheckpointFileState(const std::string& path) const = 0;
  virtual std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const = 0;
  // Absent without a store or such a turn.
  virtual std::optional<checkpoint::TurnChanges> CheckpointTurnChanges(int64_t turn) const = 0;
  virtual bool CheckpointHasBoundary(int64_t turn) const = 0;

  // Previews a rewind to the start of a checkpoint turn.
  virtual std::pair<checkpoint::RewindPlan, Error> PrepareRewind(int64_t turn, RewindScope scope) = 0;
  // Commits a previewed plan; the controller stays on its session.
  virtual std::pair<checkpoint::RewindResult, Error> CommitRewind(const std::string& plan_id) = 0;
  // Commits a previewed plan; a conversation side moves the controller onto
  // the new branch.
  virtual std::pair<checkpoint::RewindResult, Error> CommitRewindInPlace(const std::string& plan_id) = 0;
  virtual std::pair<checkpoint::RewindResult, Error> UndoRewind(const std::string& transaction_id) = 0;
  virtual std::pair<checkpoint::RewindPlan, Error> PrepareFileRevert(const std::string& path) = 0;
  virtual std::pair<checkpoint::RewindResult, Error> CommitFileRevert(const std::string& plan_id,
                                                                      const std::string& resolution) = 0;

  // Cuts the session just before a checkpoint turn into a new branch and
  // moves the controller onto it; the name, trimmed, becomes its title.
  virtual Result<std::string> Fork(int64_t turn) = 0;
  virtual Result<std::string> ForkNamed(int64_t turn, const std::string& name) = 0;
  // Copies the whole session into a new branch and moves onto it.
  virtual Result<std::string> Branch(const std::string& name) = 0;

  // The sessions of the store as branches, oldest first.
  virtual Result<std::vector<BranchInfo>> Branches() = 0;
  virtual std::string CurrentBranchID() const = 0;
  virtual std::string BranchTreeText() = 0;
  // Moves the controller onto a branch named by identifier, prefix or title.
  virtual Result<BranchInfo> SwitchBranch(const std::string& target) = 0;

  // Forks without switching (the desktop's fork-from-here).
  virtual Result<session::ForkTargetSet> ForkTargets() = 0;
  virtual Result<session::ForkRequest> CheckpointForkRequest(int64_t turn) = 0;
  virtual Result<std::string> CreateForkSession(const session::ForkRequest& request, const std::string& title) = 0;
};

}  // namespace tw::control
