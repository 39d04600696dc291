#pragma once

// Runtime generations of the extension host as a call context carries them:
// the generation currently published, and the registry of host streams that
// a drained generation cancels. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"

namespace tw::extension {

// The generation currently published (0: none yet).
class PublishGate {
 public:
  uint64_t Published() const;
  void Publish(uint64_t generation);
  // Marks a generation as draining (0 does nothing).
  void BeginDrain(uint64_t generation);
  // A non-zero generation below the published one.
  bool IsStale(uint64_t generation) const;
  bool IsDraining(uint64_t generation) const;
  // Nothing published yet, or the generation is the published one.
  bool AdmitNewWork(uint64_t generation) const;

 private:
  mutable std::mutex mu_;
  uint64_t published_ = 0;       // guarded by mu_
  std::set<uint64_t> draining_;  // guarded by mu_
};

// Streams running under a generation; draining the generation cancels them.
class HostStreamRegistry {
 public:
  // Registers cancel under generation and returns the release that
  // unregisters it (once; any thread). Without a generation or a function
  // the release does nothing.
  std::function<void()> Track(uint64_t generation, std::function<void()> cancel);
  // Cancels every stream still registered under generation.
  void Drain(uint64_t generation);
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;                                                     // guarded by mu_
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> by_gen_;  // guarded by mu_
};

class ReceiptStore;

struct RuntimeOwner {
  std::shared_ptr<PublishGate> gate;
  std::shared_ptr<HostStreamRegistry> host_streams;
  // The effect receipts of the recent generations.
  std::shared_ptr<ReceiptStore> receipts;
};

// An owner with a fresh gate, host stream registry and receipt store.
std::shared_ptr<RuntimeOwner> NewRuntimeOwner();

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner);
// The owner bound in ctx, or null.
std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx);

}  // namespace tw::extension
