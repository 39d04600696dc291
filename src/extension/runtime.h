#pragma once

// Runtime generations of the extension host as a call context carries them:
// the generation currently published, and the registry of host streams that
// a drained generation cancels. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace tw::extension {

// The generation currently published (0: none yet).
class PublishGate {
 public:
  uint64_t Published() const;
  void Publish(uint64_t generation);

 private:
  mutable std::mutex mu_;
  uint64_t published_ = 0;  // guarded by mu_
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

struct RuntimeOwner {
  std::shared_ptr<PublishGate> gate;
  std::shared_ptr<HostStreamRegistry> host_streams;
};

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner);
// The owner bound in ctx, or null.
std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx);

}  // namespace tw::extension
