#pragma once

// The mutation barrier of a session's file checkpoints: tool calls that may
// write workspace files enter it as shared writers; rewinds, reverts and
// checkpoint freezes enter it exclusively, never waiting. Its generation
// rises whenever a writer or the exclusive holder leaves, so a preview taken
// before a later write can tell that it went stale.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace tw::checkpoint {

class MutationBarrier {
 public:
  // Waits while an exclusive holder is inside; fails with "mutation barrier
  // closed" once the barrier is closed (also when woken by Close).
  Error EnterWrite();
  // Enters as a writer unless an exclusive holder is inside or it is closed.
  bool TryEnterWrite();
  // One writer fewer; the generation rises when a writer was counted.
  void ExitWrite();
  // Waits while anyone is inside; fails with "mutation barrier closed".
  Error EnterExclusive();
  bool TryEnterExclusive();
  // Clears the exclusive flag and raises the generation.
  void ExitExclusive();
  bool Busy();
  // Refuses every later entry; those inside still leave normally.
  void Close();
  uint64_t Generation() const { return generation_.load(); }
  // Raises the generation without entering (previews made before go stale).
  void Bump() { generation_.fetch_add(1); }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  int64_t writers_ = 0;     // guarded by mu_
  bool exclusive_ = false;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tw::checkpoint
