/*
 * Tracks which runtime generation is published, which ones are draining and what must be cancelled
 * when a drain runs out of time, and records the side effects made meanwhile. Publishing a
 * generation starts the drain of the one before it; a sweep, a timer or a forced expiry ends that
 * drain, runs the registered cancels and leaves an irreversible receipt. Host streams hang on the
 * gate through one cancel hook per generation. The message guard and the file priors are tied to
 * the receipt store: when a receipt is evicted, the memory kept for it is released too. Callbacks
 * run after the lock that guarded their lookup is released, so they can call back into these
 * objects.
 */
#include "extension/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

#include "extension/receipts.h"
#include "fileutil/atomic_write.h"

namespace tw::extension {

namespace {
const ContextKey<std::shared_ptr<const RuntimeOwner>> kOwnerKey{"extension.runtimeOwner"};
}  // namespace

std::string DrainTimeoutText(uint64_t generation) {
  return "extension: generation " + std::to_string(generation) + " drain timed out";
}

// Generation 0 on either side means there is nothing to compare, and so is never stale. With 5
// published, 4 is stale while 5 and 6 are not.
bool StaleGeneration(uint64_t generation, uint64_t published) {
  return generation != 0 && published != 0 && generation < published;
}

// A missing store is replaced by a private one, so recordTimeout can use receipts_ without a
// check.
PublishGate::PublishGate(std::shared_ptr<ReceiptStore> receipts, Clock* clock)
    : receipts_(receipts ? std::move(receipts) : std::make_shared<ReceiptStore>()),
      clock_(clock ? clock : &RealClock()) {}

// A zero or negative duration leaves the current one in place. A watch already scheduled keeps its
// wait, but its sweep compares against the new value.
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

// Publishing the current generation again changes nothing and is not counted. Going back is
// allowed: with 5 published, Publish(6) starts draining 5, and a later Publish(5) starts draining
// 6 and takes 5 out of the drain.
void PublishGate::Publish(uint64_t generation) {
  if (generation == 0) return;
  {
    std::unique_lock lock(mu_);
    if (generation == published_) return;
    if (published_ != 0) draining_[published_] = clock_->Monotonic();
    // The new generation may have drained or expired earlier. If the expired mark stayed,
    // RegisterDrainCancel would cancel its new work at once.
    draining_.erase(generation);
    clearExpiredLocked(generation);
    published_ = generation;
  }
  Metrics().publishes.fetch_add(1);
}

// Restarts the clock of a generation that is already draining and lifts an earlier expiry. It
// neither changes the published generation nor starts a timer; ScheduleDrainWatch does the latter.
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

// Stricter than not being stale: once something is published, newer generations and generation 0
// are refused as well.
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
    // The check and the copy of the observer share one lock, and the observer runs after it, so it
    // may call the gate, even SetOnStale.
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

// Needs mu_ held exclusively. The set and the queue hold the same generations; the queue gives the
// order in which the oldest marks are forgotten beyond the limit. Marking a generation twice keeps
// its first place.
void PublishGate::markExpiredLocked(uint64_t generation) {
  if (expired_.insert(generation).second) expired_order_.push_back(generation);
  while (expired_order_.size() > kExpiredLimit) {
    expired_.erase(expired_order_.front());
    expired_order_.pop_front();
  }
}

// Needs mu_ held exclusively. Both containers must lose the generation, or a leftover queue entry
// would later erase a newer mark of the same generation.
void PublishGate::clearExpiredLocked(uint64_t generation) {
  if (expired_.erase(generation) == 0) return;
  std::erase(expired_order_, generation);
}

// Files cancel until the generation's drain ends, or runs it at once on the calling thread when
// the drain is already over. The result unregisters it and is harmless to call repeatedly.
std::function<void()> PublishGate::RegisterDrainCancel(uint64_t generation, std::function<void()> cancel) {
  if (generation == 0 || !cancel) return [] {};
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    const bool expired = expired_.contains(generation);
    // Over means marked expired, or stale without draining. With 6 published and 5 draining, a
    // cancel for 5 is filed, while one for 4 runs at once. Testing and filing under one exclusive
    // lock leaves no gap in which an expiry could miss the new entry.
    const bool over = expired || (!draining_.contains(generation) && StaleGeneration(generation, published_));
    if (!over) {
      // Identifiers start at 1, so an id still 0 below means that cancel was not moved away and
      // has to run now.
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
  // A gate that no shared_ptr owns has an expired weak pointer, so the action reaches it through
  // the raw one.
  PublishGate* raw = weak.expired() ? this : nullptr;
  // Copies of the returned function share this flag, so only the first call among them
  // unregisters.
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
  // The entry is gone when the drain has already taken it to run; unregistering then does nothing
  // and does not wait for the cancel.
  auto it = cancels_.find(generation);
  if (it == cancels_.end()) return;
  auto entry = it->second.find(id);
  if (entry == it->second.end()) return;
  dropped = std::move(entry->second);
  it->second.erase(entry);
  if (it->second.empty()) cancels_.erase(it);
  lock.unlock();
}

// Takes the generation's cancels out under the lock, so each runs once even when two expiries
// meet, then runs them unlocked in order of registration. The mark makes later registrations run
// at once.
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

// The identifier is fixed per generation, so a second time-out merges into the receipt still held.
// Call it without mu_: recording may run the store's eviction callback on this thread.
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

// Ends a drain whatever its age, and works for a generation that was never draining. Removing the
// drain, taking the cancels and setting the mark happen under one lock; the receipt is recorded
// after the cancels have run.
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
    // A drain exactly as old as the limit has expired. The watch wakes after just the remaining
    // time, so a strict comparison could find nothing to do and schedule another wait of zero.
    if (now - it->second >= drain_ttl_) {
      out.push_back(it->first);
      // Marked in the same locked step that ends the drain, so a cancel registered before
      // SweepAndForceExpire reaches this generation runs at once instead of being filed.
      markExpiredLocked(it->first);
      it = draining_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Ends every drain that has used up its time and returns those generations in ascending order. For
// each, the cancels run before the time-out receipt is recorded.
std::vector<uint64_t> PublishGate::SweepAndForceExpire() {
  std::vector<uint64_t> swept = sweepExpiredDrains();
  for (uint64_t g : swept) {
    fireDrainCancels(g);
    recordTimeout(g);
  }
  return swept;
}

// Sets one timer for the drain that ends first; while it is pending, further calls do nothing. It
// works only for a gate owned by a shared_ptr, because the timer holds a reference that keeps the
// gate alive until it fires.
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
    // Takes the shortest remaining time. With a limit of 30 s and drains begun 25 s and 10 s ago,
    // the timer fires after 5 s, and the next one is set for the 15 s left of the second. An
    // overdue drain gives a negative value, raised to zero below.
    for (const auto& [g, since] : draining_) wait = std::min(wait, drain_ttl_ - (now - since));
    if (wait < Duration::zero()) wait = Duration::zero();
  }
  clock_->AfterFunc(wait, [self] {
    self->SweepAndForceExpire();
    bool again = false;
    {
      std::unique_lock lock(self->mu_);
      // Cleared before scheduling again, or ScheduleDrainWatch would return at its check. That
      // call also takes mu_ itself, so it has to wait until this block has released it. Drains
      // begun while the timer was pending are picked up here.
      self->drain_watching_ = false;
      again = !self->draining_.empty();
    }
    if (again) self->ScheduleDrainWatch();
  });
}

Error PublishGate::AwaitReady(const Context& ctx, const Notification* ready) {
  // No notification means there is nothing to wait for, which counts as ready.
  if (!ready) return Error();
  return ready->Wait(ctx);
}

// ---------------------------------------------------------------------------
// Message guard.

namespace {
// The digits end at the first colon, so different pairs give different keys even when the message
// id contains colons.
std::string messageKey(uint64_t generation, std::string_view id) {
  return std::to_string(generation) + ":" + std::string(id);
}
}  // namespace

// Test and insertion are one step under the lock, so of several callers with the same pair only
// one gets true. An empty id cannot be told apart from another and is let through each time.
bool MessageSendGuard::TryRecord(uint64_t generation, std::string_view message_id) {
  if (message_id.empty()) return true;
  std::lock_guard lock(mu_);
  return seen_.insert(messageKey(generation, message_id)).second;
}

void MessageSendGuard::Forget(uint64_t generation, std::string_view message_id) {
  if (message_id.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(messageKey(generation, message_id)); it != seen_.end()) seen_.erase(it);
}

// Called for each receipt the store evicts, and lets the message be recorded again. The component,
// when set, holds the exact message id and is preferred. Otherwise the id is cut out of the
// receipt's: for generation 4, "message-sent:m1#gen-4" gives "m1", the suffix being the one the
// store adds to an identifier held under another generation.
void MessageSendGuard::ForgetReceipt(const EffectReceipt& r) {
  constexpr std::string_view kPrefix = "message-sent:";
  if (!std::string_view(r.id).starts_with(kPrefix)) return;
  std::string id = r.component;
  if (id.empty()) {
    id = r.id.substr(kPrefix.size());
    const std::string suffix = "#gen-" + std::to_string(r.generation);
    if (std::string_view(id).ends_with(suffix)) id.resize(id.size() - suffix.size());
  }
  Forget(r.generation, id);
}

// ---------------------------------------------------------------------------
// File priors.

bool FilePriorStore::Capture(std::string_view id, std::string_view path, std::string_view prior, bool existed) {
  // A limit of zero or less means no limit. A refused capture leaves an earlier prior for the same
  // id untouched.
  if (id.empty() || path.empty()) return false;
  const int64_t len = static_cast<int64_t>(prior.size());
  if (max_entry_bytes_ > 0 && len > max_entry_bytes_) return false;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  const int64_t held = it == by_id_.end() ? 0 : static_cast<int64_t>(it->second.content.size());
  // Replacing an entry counts only the difference: with 100 bytes retained, 40 of them under this
  // id, a new prior of 60 gives 120.
  const int64_t total = retained_ + len - held;
  if (max_bytes_ > 0 && total > max_bytes_) return false;
  filePrior p{std::string(path), std::string(prior), existed};
  if (it == by_id_.end()) {
    by_id_.emplace(std::string(id), std::move(p));
  } else {
    it->second = std::move(p);
  }
  retained_ = total;
  return true;
}

// Restores the path from a copy of the prior, so no lock is held during file access. The entry
// stays in the store, which allows another try after a failure; the caller forgets it on success.
Error FilePriorStore::Compensate(std::string_view id) const {
  filePrior p;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return Errorf("extension: no prior captured for %s", id);
    p = it->second;
  }
  struct stat st{};
  const bool present = ::lstat(p.path.c_str(), &st) == 0;
  if (!p.existed) {
    // The write created the file, so undoing it means removing it. A file already gone is the
    // wanted result, not a failure.
    if (::unlink(p.path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", p.path, errno);
    return Error();
  }
  // A link put at the path since the write is not followed: restoring
  // through it would write wherever it points.
  if (present && S_ISLNK(st.st_mode))
    return Errorf("extension: refusing to restore %s through a symbolic link", p.path);
  // The prior holds no permissions, so those of the regular file now at the path are kept; with
  // nothing there, 0644 is used.
  const mode_t mode = present && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
  return fileutil::AtomicWriteFileStrict(p.path, p.content, mode);
}

// Unknown ids are ignored, which the eviction callback relies on: it passes the id of every
// compensatable receipt, not just those of file writes.
void FilePriorStore::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  retained_ -= static_cast<int64_t>(it->second.content.size());
  if (retained_ < 0) retained_ = 0;
  by_id_.erase(it);
}

int64_t FilePriorStore::RetainedBytes() const {
  std::lock_guard lock(mu_);
  return retained_;
}

// ---------------------------------------------------------------------------
// Host streams.

struct HostStreamRegistry::state {
  explicit state(std::shared_ptr<PublishGate> g) : gate(std::move(g)) {}
  // The registry keeps the gate alive through this pointer. The hook filed with the gate holds the
  // state only weakly, so the two do not keep each other alive.
  const std::shared_ptr<PublishGate> gate;
  std::atomic<uint64_t> next_id{0};
  mutable Mutex mu{"extension.HostStreamRegistry", LockRank::kExtensionHostStreams};
  std::map<uint64_t, std::map<uint64_t, std::function<void()>>> by_gen;  // guarded by mu
  // Generations with a hook filed at the gate, so that many streams of one generation share a
  // single hook.
  std::set<uint64_t> drain_hooked;                                       // guarded by mu
};

HostStreamRegistry::HostStreamRegistry(std::shared_ptr<PublishGate> gate) {
  if (!gate) {
    std::fputs("host stream registry requires a publish gate\n", stderr);
    std::abort();
  }
  st_ = std::make_shared<state>(std::move(gate));
}

// Files the stream's cancel and returns an action that removes it without running it. Generation 0
// or an empty cancel is not tracked.
std::function<void()> HostStreamRegistry::Track(uint64_t generation, std::function<void()> cancel) {
  if (generation == 0 || !cancel) return [] {};
  const uint64_t id = st_->next_id.fetch_add(1) + 1;
  bool hook = false;
  {
    std::lock_guard lock(st_->mu);
    // Filed before the hook is registered, since a hook that runs at once must already find this
    // stream.
    st_->by_gen[generation].emplace(id, std::move(cancel));
    hook = st_->drain_hooked.insert(generation).second;
  }
  // Registered with mu released: a hook run at once locks mu itself.
  if (hook) {
    // The gate may run the hook at once (the drain is over), and so cancel
    // the stream just filed.
    std::weak_ptr<state> weak = st_;
    st_->gate->RegisterDrainCancel(generation, [weak, generation] {
      if (std::shared_ptr<state> st = weak.lock()) cancelGeneration(st, generation);
    });
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The action shares the state, so it still works after the registry is gone.
  return [st = st_, generation, id, done] {
    if (done->exchange(true)) return;
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(st->mu);
    auto it = st->by_gen.find(generation);
    if (it == st->by_gen.end()) return;
    auto entry = it->second.find(id);
    if (entry == it->second.end()) return;
    dropped.swap(entry->second);
    it->second.erase(entry);
    if (it->second.empty()) st->by_gen.erase(it);
  };
}

void HostStreamRegistry::cancelGeneration(const std::shared_ptr<state>& st, uint64_t generation) {
  if (generation == 0) return;
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(st->mu);
    if (auto it = st->by_gen.find(generation); it != st->by_gen.end()) {
      taken = std::move(it->second);
      st->by_gen.erase(it);
    }
    // With the entry gone, the next Track for this generation files a new hook; if its drain has
    // expired, that hook runs at once and cancels the late stream.
    st->drain_hooked.erase(generation);
  }
  for (auto& [id, fn] : taken) {
    if (fn) fn();
  }
}

void HostStreamRegistry::CancelGeneration(uint64_t generation) {
  cancelGeneration(st_, generation);
}

size_t HostStreamRegistry::Count(uint64_t generation) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->by_gen.find(generation);
  return it == st_->by_gen.end() ? 0 : it->second.size();
}

size_t HostStreamRegistry::Len() const {
  std::lock_guard lock(st_->mu);
  size_t n = 0;
  for (const auto& [gen, streams] : st_->by_gen) n += streams.size();
  return n;
}

// ---------------------------------------------------------------------------
// Runtime owner.

namespace {
EffectReceipt receipt(std::string id, std::string_view owner, uint64_t generation, EffectClass c, std::string status) {
  EffectReceipt r;
  r.id = std::move(id);
  r.owner = std::string(owner);
  r.generation = generation;
  r.effect_class = c;
  r.compensation_status = std::move(status);
  return r;
}
}  // namespace

// Builds the parts in order of dependence: the store's callback needs the priors and the guard,
// the gate needs the store, and the streams need the gate. The callback holds weak pointers, so
// the store does not extend the life of either.
std::shared_ptr<RuntimeOwner> NewRuntimeOwner(Clock* clock) {
  auto o = std::make_shared<RuntimeOwner>();
  o->file_priors = std::make_shared<FilePriorStore>();
  o->messages = std::make_shared<MessageSendGuard>();
  std::weak_ptr<FilePriorStore> priors = o->file_priors;
  std::weak_ptr<MessageSendGuard> messages = o->messages;
  o->receipts = std::make_shared<ReceiptStore>([priors, messages](const EffectReceipt& r) {
    // Once the receipt is dropped, its prior is dropped with it, which returns the bytes to the
    // prior store's budget.
    if (r.effect_class == EffectClass::kCompensatable) {
      if (std::shared_ptr<FilePriorStore> p = priors.lock()) p->Forget(r.id);
    }
    if (std::shared_ptr<MessageSendGuard> m = messages.lock()) m->ForgetReceipt(r);
  });
  o->gate = std::make_shared<PublishGate>(o->receipts, clock);
  o->host_streams = std::make_shared<HostStreamRegistry>(o->gate);
  return o;
}

void RuntimeOwner::RecordProviderSubmit(uint64_t generation, std::string_view id, std::string_view owner) const {
  receipts->Record(
      receipt("provider-submit:" + std::string(id), owner, generation, EffectClass::kIrreversible, "not_applicable"));
}

// Claims the pair in the guard first; when it is already claimed, nothing is recorded and the
// result is false.
bool RuntimeOwner::RecordMessageSentOnce(uint64_t generation, std::string_view id, std::string_view owner) const {
  if (!messages->TryRecord(generation, id)) return false;
  EffectReceipt r =
      receipt("message-sent:" + std::string(id), owner, generation, EffectClass::kIrreversible, "not_applicable");
  // Keeps the plain message id for ForgetReceipt, which otherwise would have to recover it from
  // the receipt's id.
  r.component = std::string(id);
  receipts->Record(std::move(r));
  return true;
}

// Records without asking the guard, so it neither detects an earlier send nor blocks a later
// RecordMessageSentOnce.
void RuntimeOwner::RecordMessageSent(uint64_t generation, std::string_view id, std::string_view owner) const {
  receipts->Record(
      receipt("message-sent:" + std::string(id), owner, generation, EffectClass::kIrreversible, "not_applicable"));
}

// Keeps the prior content for undoing the write and returns the id that ApplyFileWriteCompensation
// expects. The first write under generation 5 gets "file-write:5:1"; the counter runs on across
// generations. An id is returned even when the prior was too large to keep, as the status
// "prior_truncated" shows, and compensating it then fails.
std::string RuntimeOwner::RecordFileWrite(std::string_view path, bool existed, std::string_view prior) const {
  const uint64_t generation = gate->Published();
  const uint64_t seq = receipt_seq.fetch_add(1) + 1;
  std::string id = "file-write:" + std::to_string(generation) + ":" + std::to_string(seq);
  const bool retained = file_priors->Capture(id, path, prior, existed);
  EffectReceipt r = receipt(id, "write_file", generation, EffectClass::kCompensatable,
                            retained ? "prior_captured" : "prior_truncated");
  r.error = "prior_bytes=" + std::to_string(prior.size()) + " retained=" + (retained ? "true" : "false");
  receipts->Record(std::move(r));
  return id;
}

Error RuntimeOwner::ApplyFileWriteCompensation(std::string_view id) const {
  Error err = file_priors->Compensate(id);
  std::optional<EffectReceipt> held = receipts->Get(id);
  // Starting from the held receipt keeps its generation and owner, so the outcome merges into it.
  // When it is no longer held, a fresh one under generation 0 carries the outcome.
  EffectReceipt r = held ? *held : receipt(std::string(id), "", 0, EffectClass::kCompensatable, "");
  r.effect_class = EffectClass::kCompensatable;
  if (err) {
    r.compensation_status = "failed";
    r.error = err.Message();
    receipts->Record(std::move(r));
    return err;
  }
  // Dropped only after a successful restore; the failure path above keeps the prior for another
  // attempt.
  file_priors->Forget(id);
  r.compensation_status = "applied";
  r.error.clear();
  receipts->Record(std::move(r));
  return Error();
}

ResumeDecision RuntimeOwner::DecideResume(uint64_t generation) const {
  return extension::DecideResume(receipts.get(), generation);
}

Recoverability RuntimeOwner::AssessRecoverability(uint64_t generation) const {
  return receipts->AssessRecoverability(generation);
}

Error RuntimeOwner::TrackIrreversible(EffectScope* scope, std::string_view id, std::string_view owner) const {
  if (!scope) return Error();
  Effect e;
  e.id = std::string(id);
  e.owner = std::string(owner);
  e.effect_class = EffectClass::kIrreversible;
  e.dispose = [](const Context&) { return Error(); };
  // The scope decides first: when it refuses the effect, for instance as a duplicate id, nothing
  // reaches the store.
  if (Error err = scope->Track(std::move(e))) return err;
  receipts->Record(receipt(std::string(id), owner, scope->Generation(), EffectClass::kIrreversible, "not_applicable"));
  return Error();
}

Context WithRuntimeOwner(const Context& ctx, std::shared_ptr<const RuntimeOwner> owner) {
  // Without an owner the context is returned unchanged, so one set further out stays visible.
  if (!owner) return ctx;
  return WithValue(ctx, kOwnerKey, std::move(owner));
}

std::shared_ptr<const RuntimeOwner> RuntimeOwnerFromContext(const Context& ctx) {
  const std::shared_ptr<const RuntimeOwner>* v = ctx.Value(kOwnerKey);
  return v ? *v : nullptr;
}

}  // namespace tw::extension
