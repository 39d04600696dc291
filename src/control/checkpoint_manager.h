#pragma once

// The controller's checkpoint manager: the file checkpoint store of the
// bound session (a memory-only store without one) and what it knows of
// its turns. Thread-safe (mu_, a leaf of the controller's locks).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/sync.h"

namespace tw::checkpoint {
struct Options;
class Store;
}  // namespace tw::checkpoint

namespace tw::control {

class checkpointManager {
 public:
  checkpointManager();
  // Binds a store and loads its bounds, next turn and turn identifiers.
  void bindStore(std::shared_ptr<checkpoint::Store> store);
  // Opens the store of a session directory ("": memory-only) for the
  // workspace root and binds it.
  void rebind(const std::string& session_dir, const std::string& workspace_root, const checkpoint::Options& options);
  std::shared_ptr<checkpoint::Store> store() const;
  // The next checkpoint turn of the bound store.
  int64_t turn() const;
  // Message index (where a turn's checkpoint was opened) to checkpoint turn.
  std::map<int64_t, int64_t> turnsByMessageIndex() const;
  std::map<int64_t, std::string> turnIDs() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<checkpoint::Store> store_;  // guarded by mu_
  int64_t turn_ = 0;                          // guarded by mu_
  bool bound_ = false;                        // guarded by mu_
  std::map<int64_t, int64_t> by_message_;     // guarded by mu_
  std::map<int64_t, std::string> turn_ids_;   // guarded by mu_
};

}  // namespace tw::control
