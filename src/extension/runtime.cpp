#include "extension/runtime.h"

#include <vector>

#include "extension/receipts.h"

namespace tw::extension {

namespace {
const ContextKey<std::shared_ptr<const RuntimeOwner>> kOwnerKey{"extension.runtimeOwner"};
}  // namespace

uint64_t PublishGate::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

void PublishGate::Publish(uint64_t generation) {
  std::lock_guard lock(mu_);
  published_ = generation;
  draining_.erase(generation);
}

void PublishGate::BeginDrain(uint64_t generation) {
  if (generation == 0) return;
  std::lock_guard lock(mu_);
  draining_.insert(generation);
}

bool PublishGate::IsStale(uint64_t generation) const {
  std::lock_guard lock(mu_);
  return generation != 0 && published_ != 0 && generation < published_;
}

bool PublishGate::IsDraining(uint64_t generation) const {
  std::lock_guard lock(mu_);
  return draining_.contains(generation);
}

bool PublishGate::AdmitNewWork(uint64_t generation) const {
  std::lock_guard lock(mu_);
  return published_ == 0 || generation == published_;
}

std::shared_ptr<RuntimeOwner> NewRuntimeOwner() {
  auto o = std::make_shared<RuntimeOwner>();
  o->gate = std::make_shared<PublishGate>();
  o->host_streams = std::make_shared<HostStreamRegistry>();
  o->receipts = std::make_shared<ReceiptStore>();
  return o;
}

std::function<void()> HostStreamRegistry::Track(uint64_t generation, std::function<void()> cancel) {
  if (generation == 0 || !cancel) return [] {};
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    by_gen_[generation][id] = std::move(cancel);
  }
  auto released = std::make_shared<std::once_flag>();
  return [this, generation, id, released] {
    std::call_once(*released, [&] {
      std::lock_guard lock(mu_);
      auto it = by_gen_.find(generation);
      if (it == by_gen_.end()) return;
      it->second.erase(id);
      if (it->second.empty()) by_gen_.erase(it);
    });
  };
}

void HostStreamRegistry::Drain(uint64_t generation) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    auto it = by_gen_.find(generation);
    if (it == by_gen_.end()) return;
    for (auto& [id, fn] : it->second) cancels.push_back(std::move(fn));
    by_gen_.erase(it);
  }
  // Called outside the lock: a cancel may release its own registration.
  for (const std::function<void()>& fn : cancels) fn();
}

size_t HostStreamRegistry::Len() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [gen, streams] : by_gen_) n += streams.size();
  return n;
}

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner) {
  return WithValue(ctx, kOwnerKey, std::move(owner));
}

std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx) {
  const std::shared_ptr<const RuntimeOwner>* v = ctx.Value(kOwnerKey);
  return v ? *v : nullptr;
}

}  // namespace tw::extension
