#pragma once

// The progress of automatic folding of one conversation: whether the last
// automatic fold gave up on an input, and how many attempts were spent
// without landing. Written by the context manager while it holds the
// compaction gate, cleared by invalidation; mu guards the fields for readers
// outside the gate.

#include <cstdint>
#include <mutex>
#include <string>

namespace tw::agent {

struct compactionProgress {
  mutable std::mutex mu;
  bool stuck = false;          // guarded by mu: the last automatic fold gave up on stuckInputHash
  std::string stuckInputHash;  // guarded by mu
  int64_t consecutive = 0;     // guarded by mu: attempts spent without landing since the last reset
};

}  // namespace tw::agent
