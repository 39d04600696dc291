#pragma once

// The front ends' checkpoint, rewind, fork and branch operations as one
// role interface of the controller (the checkpoint manager is in
// checkpoint_manager.h).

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
#include "control/checkpoint_manager.h"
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
