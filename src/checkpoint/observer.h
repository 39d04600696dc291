#pragma once

// The one object through which everything that writes workspace files on a
// session's behalf reports to its checkpoint store: before- and
// after-captures with a mutation sequence shared by the root observer and
// all its clones, coverage gaps, and the registry of background writers
// (each holding one writer slot of the store's barrier until it leaves).
//
// Lock order: the registry's mutex, then the store's, then the barrier's.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"

namespace tw::diff {
struct Change;
}

namespace tw::checkpoint {

class Store;

class MutationObserver {
 public:
  // The root observer of a session: writer "root", ownership turn 0.
  static std::shared_ptr<MutationObserver> New(std::shared_ptr<Store> store);
  // An observer sharing the store, the registry and the sequence.
  std::shared_ptr<MutationObserver> CloneForSubagent(std::string_view writer_id, int64_t ownership_turn,
                                                     bool background) const;

  const std::shared_ptr<Store>& store() const { return store_; }
  const std::string& writer_id() const { return writer_id_; }
  void SetOwnershipTurn(int64_t turn);
  int64_t OwnershipTurn();

  // Registers a background writer and takes a barrier writer slot for it;
  // fails with "register background writer: mutation barrier closed".
  Error RegisterWriter(std::string_view id, std::string_view kind, int64_t turn);
  void UnregisterWriter(std::string_view id);
  // The registered writers, sorted by identifier.
  std::vector<ActiveWriter> ActiveWriters() const;
  bool HasActiveWriters() const { return !ActiveWriters().empty(); }

  void BeforeMutation(std::string_view path, std::string_view tool, std::string_view source);
  void BeforeMutationFromChange(std::string_view tool, const diff::Change& change);
  // True when the path has a captured entry and the file now differs from
  // its before-state.
  bool AfterMutation(std::string_view path, std::string_view tool);
  void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool, std::string_view path);
  // A gap for every writer registered before `turn`.
  void NoteCrossTurnBackgroundWriter(int64_t turn);

 private:
  struct registry {
    mutable std::mutex mu;
    std::map<std::string, ActiveWriter> writers;
    std::map<std::string, bool> barrier_held;
  };
  std::vector<ActiveWriter> snapshotLocked() const;

  std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::shared_ptr<registry> reg_;
  int64_t ownership_turn_ = 0;  // guarded by mu_
  std::string writer_id_ = "root";
  bool background_ = false;
  std::shared_ptr<std::atomic<int64_t>> seq_;
};

}  // namespace tw::checkpoint
