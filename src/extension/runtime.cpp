#include "extension/runtime.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <vector>

#include "extension/receipts.h"

namespace tw::extension {

namespace {
const ContextKey<std::shared_ptr<const RuntimeOwner>> kOwnerKey{"extension.runtimeOwner"};
}  // namespace

std::string DrainTimeoutText(uint64_t generation) {
  return "extension: generation " + std::to_string(generation) + " drain timed out";
}

bool StaleGeneration(uint64_t generation, uint64_t published) {
  return generation != 0 && published != 0 && generation < published;
}

PublishGate::PublishGate(std::shared_ptr<ReceiptStore> receipts, Clock* clock)
    : receipts_(receipts ? std::move(receipts) : std::make_shared<ReceiptStore>()),
      clock_(clock ? clock : &RealClock()) {}

PublishGate& PublishGate::WithDrainTTL(Duration ttl) {
  if (ttl > Duration::zero()) {
    std::unique_lock lock(mu_);
    drain_ttl_ = ttl;
  }
  return *this;
}

void PublishGate::SetOnStale(std::function<void(uint64_t, std::string_view)> on_stale) {
  std::unique_lock lock(mu_);
  on_stale_ = std::move(on_stale);
}

uint64_t PublishGate::Published() const {
  std::shared_lock lock(mu_);
  return published_;
}

void PublishGate::Publish(uint64_t generation) {
  if (generation == 0) return;
  {
    std::unique_lock lock(mu_);
    if (generation == published_) return;
    if (published_ != 0) draining_[published_] = clock_->Monotonic();
    draining_.erase(generation);
    clearExpiredLocked(generation);
    published_ = generation;
  }
  Metrics().publishes.fetch_add(1);
}

void PublishGate::BeginDrain(uint64_t generation) {
  if (generation == 0) return;
  {
    std::unique_lock lock(mu_);
    clearExpiredLocked(generation);
    draining_[generation] = clock_->Monotonic();
  }
  Metrics().drains.fetch_add(1);
}

bool PublishGate::IsStale(uint64_t generation) const {
  std::shared_lock lock(mu_);
  return StaleGeneration(generation, published_);
}

bool PublishGate::IsDraining(uint64_t generation) const {
  std::shared_lock lock(mu_);
  return draining_.contains(generation);
}

bool PublishGate::AdmitNewWork(uint64_t generation) const {
  std::shared_lock lock(mu_);
  return published_ == 0 || generation == published_;
}

bool PublishGate::IsExpired(uint64_t generation) const {
  std::shared_lock lock(mu_);
  return expired_.contains(generation);
}

size_t PublishGate::PendingCancels(uint64_t generation) const {
  std::shared_lock lock(mu_);
  auto it = cancels_.find(generation);
  return it == cancels_.end() ? 0 : it->second.size();
}

bool PublishGate::DropStale(uint64_t generation, std::string_view reason) {
  std::function<void(uint64_t, std::string_view)> observer;
  {
    std::shared_lock lock(mu_);
    if (!StaleGeneration(generation, published_)) return false;
    observer = on_stale_;
  }
  Metrics().stale_drops.fetch_add(1);
  if (observer) observer(generation, reason);
  return true;
}

std::vector<uint64_t> PublishGate::DrainingGenerations() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(draining_.size());
  for (const auto& [g, since] : draining_) out.push_back(g);
  return out;
}

void PublishGate::markExpiredLocked(uint64_t generation) {
  if (expired_.insert(generation).second) expired_order_.push_back(generation);
  while (expired_order_.size() > kExpiredLimit) {
    expired_.erase(expired_order_.front());
    expired_order_.pop_front();
  }
}

void PublishGate::clearExpiredLocked(uint64_t generation) {
  if (expired_.erase(generation) == 0) return;
  std::erase(expired_order_, generation);
}

std::function<void()> PublishGate::RegisterDrainCancel(uint64_t generation, std::function<void()> cancel) {
  if (generation == 0 || !cancel) return [] {};
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    const bool expired = expired_.contains(generation);
    const bool over = expired || (!draining_.contains(generation) && StaleGeneration(generation, published_));
    if (!over) {
      id = ++cancel_id_;
      cancels_[generation].emplace(id, std::move(cancel));
    }
  }
  if (id == 0) {
    cancel();
    return [] {};
  }
  // The unregister action may outlive the gate; it then does nothing.
  std::weak_ptr<PublishGate> weak = weak_from_this();
  PublishGate* raw = weak.expired() ? this : nullptr;
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [weak, raw, generation, id, done] {
    if (done->exchange(true)) return;
    if (raw) {
      raw->unregister(generation, id);
    } else if (std::shared_ptr<PublishGate> g = weak.lock()) {
      g->unregister(generation, id);
    }
  };
}

void PublishGate::unregister(uint64_t generation, uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  auto it = cancels_.find(generation);
  if (it == cancels_.end()) return;
  auto entry = it->second.find(id);
  if (entry == it->second.end()) return;
  dropped = std::move(entry->second);
  it->second.erase(entry);
  if (it->second.empty()) cancels_.erase(it);
  lock.unlock();
}

void PublishGate::fireDrainCancels(uint64_t generation) {
  if (generation == 0) return;
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::unique_lock lock(mu_);
    if (auto it = cancels_.find(generation); it != cancels_.end()) {
      taken = std::move(it->second);
      cancels_.erase(it);
    }
    markExpiredLocked(generation);
  }
  for (auto& [id, fn] : taken) fn();
}

void PublishGate::recordTimeout(uint64_t generation) {
  EffectReceipt r;
  r.id = "drain-timeout-" + std::to_string(generation);
  r.generation = generation;
  r.effect_class = EffectClass::kIrreversible;
  r.compensation_status = "not_applicable";
  r.error = DrainTimeoutText(generation);
  receipts_->Record(std::move(r));
  Metrics().drains.fetch_add(1);
}

void PublishGate::ForceExpireDrain(uint64_t generation) {
  if (generation == 0) return;
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::unique_lock lock(mu_);
    if (auto it = cancels_.find(generation); it != cancels_.end()) {
      taken = std::move(it->second);
      cancels_.erase(it);
    }
    draining_.erase(generation);
    markExpiredLocked(generation);
  }
  for (auto& [id, fn] : taken) fn();
  recordTimeout(generation);
}

std::vector<uint64_t> PublishGate::sweepExpiredDrains() {
  std::vector<uint64_t> out;
  std::unique_lock lock(mu_);
  const MonoTime now = clock_->Monotonic();
  for (auto it = draining_.begin(); it != draining_.end();) {
    if (now - it->second >= drain_ttl_) {
      out.push_back(it->first);
      markExpiredLocked(it->first);
      it = draining_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<uint64_t> PublishGate::SweepAndForceExpire() {
  std::vector<uint64_t> swept = sweepExpiredDrains();
  for (uint64_t g : swept) {
    fireDrainCancels(g);
    recordTimeout(g);
  }
  return swept;
}

void PublishGate::ScheduleDrainWatch() {
  std::shared_ptr<PublishGate> self = weak_from_this().lock();
  if (!self) return;
  Duration wait;
  {
    std::unique_lock lock(mu_);
    if (draining_.empty() || drain_watching_) return;
    drain_watching_ = true;
    wait = drain_ttl_ > Duration::zero() ? drain_ttl_ : kDefaultDrainTTL;
    const MonoTime now = clock_->Monotonic();
    for (const auto& [g, since] : draining_) wait = std::min(wait, drain_ttl_ - (now - since));
    if (wait < Duration::zero()) wait = Duration::zero();
  }
  clock_->AfterFunc(wait, [self] {
    self->SweepAndForceExpire();
    bool again = false;
    {
      std::unique_lock lock(self->mu_);
      self->drain_watching_ = false;
      again = !self->draining_.empty();
    }
    if (again) self->ScheduleDrainWatch();
  });
}

Error PublishGate::AwaitReady(const Context& ctx, const Notification* ready) {
  if (!ready) return Error();
  return ready->Wait(ctx);
}

std::shared_ptr<RuntimeOwner> NewRuntimeOwner() {
  auto o = std::make_shared<RuntimeOwner>();
  o->receipts = std::make_shared<ReceiptStore>();
  o->gate = std::make_shared<PublishGate>(o->receipts);
  o->host_streams = std::make_shared<HostStreamRegistry>();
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
