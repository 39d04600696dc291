#include "control/checkpoint_manager.h"

#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "checkpoint/store.h"
#include "control/controller.h"
#include "session/runtime.h"
#include "session/service.h"

namespace tw::control {

checkpointManager::checkpointManager() : mu_("controller checkpoints", LockRank::kControllerCheckpoint) {}

void checkpointManager::bindStore(std::shared_ptr<checkpoint::Store> store) {
  int64_t next = 0;
  std::map<int64_t, int64_t> by_message;
  std::map<int64_t, std::string> ids;
  if (store) {
    next = store->NextTurn();
    for (const auto& [turn, index] : store->Bounds()) by_message[index] = turn;
    ids = store->TurnIDs();
  }
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  bound_ = store_ != nullptr;
  turn_ = next;
  by_message_ = std::move(by_message);
  turn_ids_ = std::move(ids);
}

void checkpointManager::rebind(const std::string& session_dir, const std::string& workspace_root,
                               const checkpoint::Options& options) {
  bindStore(checkpoint::New(session_dir, workspace_root, options));
}

std::shared_ptr<checkpoint::Store> checkpointManager::store() const {
  std::lock_guard lock(mu_);
  return store_;
}

int64_t checkpointManager::turn() const {
  std::lock_guard lock(mu_);
  return turn_;
}

std::map<int64_t, int64_t> checkpointManager::turnsByMessageIndex() const {
  std::lock_guard lock(mu_);
  return by_message_;
}

std::map<int64_t, std::string> checkpointManager::turnIDs() const {
  std::lock_guard lock(mu_);
  return turn_ids_;
}

// The checkpoints of the exclusively bound session live in its directory;
// without one the workspace gets a memory-only store.
void Controller::rebindCheckpoints() {
  binding b = v3Binding();
  std::string dir;
  if (b.exclusive && b.service && b.runtime) {
    const session::SessionRef ref = b.runtime->Ref();
    Result<std::string> session_dir = b.service->SessionDir(Background(), ref.host_id, ref.session_id);
    if (session_dir.ok()) {
      dir = JoinPath(*session_dir, "file-checkpoints");
    } else {
      log::Warn("controller: resolve file checkpoint directory", {{"err", session_dir.error().Message()}});
    }
  }
  checkpoints_.rebind(dir, workspace_root_, checkpoint::Options{});
  if (std::shared_ptr<checkpoint::Store> store = checkpoints_.store(); store && b.runtime) {
    store->SetSessionID(b.runtime->Ref().session_id);
  }
}

}  // namespace tw::control
