/*
 * Manages the live session runtimes of one host, at most one active runtime per session. Opening
 * finds or creates the runtime in active_, and each client then holds a counted binding on it.
 * When the last binding is released the runtime is flushed and becomes idle, to be closed by a
 * timer or earlier when idle runtimes exceed a memory budget. Closing is announced in retiring_
 * with a notification that others wait on, and its result is kept in closed_. mu_ guards these
 * maps and is released while a runtime closes, so state is checked again after relocking.
 */
#include "session/service.h"

#include <algorithm>

#include "session/errors.h"
#include "session/manifest.h"
#include "session/store.h"

namespace tw::session {

// ---------------------------------------------------------------------------
// IdlePool.

std::vector<IdlePool::entry> IdlePool::add(const std::shared_ptr<Service>& service,
                                           const std::shared_ptr<Runtime>& runtime, int64_t bytes, uint64_t epoch) {
  // Adding a runtime that is already pooled first takes out its old entry, so its bytes are not
  // counted twice and it becomes the newest. The pool only picks victims; the caller must close
  // the returned entries.
  std::lock_guard l(mu_);
  if (auto it = entries_.find(runtime.get()); it != entries_.end()) {
    used_ -= it->second.bytes;
    entries_.erase(it);
  }
  ++clock_;
  // The order comes from the pool's own counter, which makes entries of different services
  // comparable. The epoch is only carried along, for the service that issued it.
  entries_[runtime.get()] = entry{service, runtime, bytes, clock_, epoch};
  used_ += bytes;
  std::vector<entry> evicted;
  // Evicts the oldest entries until the rest fits. With a budget of 100, entries of 60 and 30 and
  // a new one of 50 make 140, so the 60 goes and 80 remain. An entry larger than the whole budget
  // pushes out everything, itself included.
  while (used_ > kIdleBudgetBytes && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    used_ -= oldest->second.bytes;
    evicted.push_back(std::move(oldest->second));
    entries_.erase(oldest);
  }
  return evicted;
}

void IdlePool::remove(const Runtime* runtime) {
  std::lock_guard l(mu_);
  // A runtime that is not pooled, for example because it was just evicted, is left alone, so its
  // bytes are subtracted only once.
  if (auto it = entries_.find(runtime); it != entries_.end()) {
    used_ -= it->second.bytes;
    entries_.erase(it);
  }
}

int64_t IdlePool::used() const {
  std::lock_guard l(mu_);
  return used_;
}

// ---------------------------------------------------------------------------
// Service.

Result<std::shared_ptr<Service>> Service::NewService(const std::string& host_id,
                                                     std::shared_ptr<FilesystemPersistence> persistence, Clock& clock) {
  if (host_id.empty() || !persistence) return Error::New("session: host id and persistence are required");
  std::shared_ptr<Service> s(new Service());
  s->host_id_ = host_id;
  s->persistence_ = std::move(persistence);
  // Only a pointer is kept, so the clock must outlive the service.
  s->clock_ = &clock;
  s->query_ = Query::newQuery(host_id, s->persistence_, s, clock);
  return s;
}

Service::~Service() {
  // Timers are collected under the lock but stopped outside it. Retirement tasks use a plain
  // pointer to the service, so the destructor waits for them before the members go away.
  std::vector<std::shared_ptr<TimerHandle>> timers;
  {
    std::lock_guard l(mu_);
    for (auto& [rt, t] : idle_timers_) timers.push_back(t);
    idle_timers_.clear();
  }
  for (auto& t : timers) t->Stop();
  tasks_.Wait();
}

void Service::MetadataOnlyListings() {
  if (query_) query_->SetMetadataOnly(true);
}

// Setting a coordinator also switches the query side to metadata-only listings, as
// MetadataOnlyListings does on its own.
void Service::ConfigureHistoryMaintenance(std::shared_ptr<historywork::Coordinator> coordinator) {
  if (!query_) return;
  query_->SetMaintenance(std::move(coordinator));
  query_->SetMetadataOnly(true);
}

Error Service::validate(const SessionRef& ref) const {
  if (ref.host_id.empty() || ref.host_id != host_id_) {
    return Errorf("session: session host %q does not match service host %q", ref.host_id, host_id_);
  }
  return validateSessionID(ref.session_id);
}

// The caller must hold mu_. Compares the pointer and not just the ref, because after a close and
// reopen the same ref may belong to a newer runtime.
bool Service::activeLocked(const session::Runtime* rt) const {
  auto it = active_.find(rt->Ref());
  return it != active_.end() && it->second.get() == rt;
}

int64_t Service::idleUsed() const {
  std::lock_guard l(mu_);
  return idle_used_;
}

// Creates the session and its runtime without entering it in active_, so Open and Runtime cannot
// find it yet. The caller finishes with Publish or Discard.
Result<std::shared_ptr<PreparedRuntime>> Service::PrepareCreate(const Context& ctx, const CreateOptions& opts) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> sess, persistence_->Create(opts));
  sess->externalizeDurableHistory();
  auto rt = session::Runtime::newRuntime(host_id_, sess->ID(), sess);
  // The close gets a fresh context, so a cancelled request cannot stop the cleanup, and both
  // errors are reported.
  if (!rt.ok()) return Join({rt.error(), sess->close(Context())});
  (*rt)->owner_ = weak_from_this();
  auto prepared = std::make_shared<PreparedRuntime>();
  prepared->service_ = weak_from_this();
  prepared->runtime_ = *rt;
  prepared->instance_ = randomID();
  return prepared;
}

Result<RuntimeOwner> Service::Publish(const std::shared_ptr<PreparedRuntime>& prepared) {
  if (!prepared || prepared->service_.lock().get() != this || !prepared->runtime_) {
    return Error::New("session: invalid prepared runtime");
  }
  // Locks are taken in the order prepared->mu_, then mu_. The first one makes Publish and Discard
  // of the same object exclude each other.
  std::lock_guard pl(prepared->mu_);
  if (prepared->discarded_) return Error::New("session: prepared runtime was discarded");
  RuntimeOwner owner;
  owner.service_ = shared_from_this();
  owner.runtime_ = prepared->runtime_;
  owner.instance_ = prepared->instance_;
  // Publishing again is harmless and returns an owner with the same instance.
  if (prepared->published_) return owner;
  {
    std::lock_guard l(mu_);
    const SessionRef ref = prepared->runtime_->Ref();
    if (auto it = active_.find(ref); it != active_.end() && it->second != prepared->runtime_) {
      return Errorf("%w: %s", ErrSessionExists, ref.session_id);
    }
    // Forgets the result of an earlier close, which Service::Close would otherwise be able to
    // return for this session later on.
    closed_.erase(ref);
    prepared->runtime_->instance_ = prepared->instance_;
    active_[ref] = prepared->runtime_;
  }
  prepared->published_ = true;
  return owner;
}

// A null or foreign object counts as nothing to discard and yields no error. The object's lock is
// held through the close, so a concurrent Publish waits and then sees discarded_.
Error Service::Discard(const Context& ctx, const std::shared_ptr<PreparedRuntime>& prepared) {
  if (!prepared || prepared->service_.lock().get() != this || !prepared->runtime_) return {};
  std::lock_guard pl(prepared->mu_);
  if (prepared->published_) return Error::New("session: published runtime cannot be discarded");
  prepared->discarded_ = true;
  return prepared->runtime_->close(ctx);
}

Result<std::shared_ptr<Runtime>> Service::Create(const Context& ctx, const CreateOptions& opts) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<PreparedRuntime> prepared, PrepareCreate(ctx, opts));
  auto owner = Publish(prepared);
  // Publishing fails, for instance, when the session id is already active. The prepared runtime is
  // then closed under a fresh context and the publishing error is returned.
  if (!owner.ok()) {
    (void)Discard(Context(), prepared);
    return owner.error();
  }
  return prepared->runtime_;
}

Result<RuntimeOwner> Service::Owner(const std::shared_ptr<session::Runtime>& runtime) {
  if (!runtime || runtime->owner_.lock().get() != this) return ErrRuntimeNotAttached;
  std::lock_guard l(mu_);
  // The instance is set when a runtime enters active_, so an empty one means it was never
  // published or opened here.
  if (runtime->instance_.empty() || !activeLocked(runtime.get())) return ErrRuntimeNotAttached;
  RuntimeOwner owner;
  owner.service_ = shared_from_this();
  owner.runtime_ = runtime;
  owner.instance_ = runtime->instance_;
  return owner;
}

Result<std::shared_ptr<ClientBinding>> RuntimeOwner::Bind() const {
  if (!service_ || !runtime_) return ErrRuntimeNotAttached;
  return service_->Bind(runtime_);
}

// Passes the instance along, so the handle closes only the incarnation it was issued for. The
// close is not forced: clients that are still bound make it fail with ErrRuntimeBound.
Error RuntimeOwner::Close(const Context& ctx) const {
  if (!service_ || !runtime_) return ErrRuntimeNotAttached;
  return service_->closeRuntime(ctx, runtime_, instance_, false);
}

// Used when an open attempt fails: drops the reservation and wakes the waiters, which then loop in
// openRuntime and try for themselves.
void Service::finishPrepare(const SessionRef& ref) {
  std::lock_guard l(mu_);
  if (auto it = preparing_.find(ref); it != preparing_.end()) {
    it->second.done->Notify();
    preparing_.erase(it);
  }
}

// Returns the active runtime or opens the session for writing. Concurrent callers for one session
// share a single attempt: the first reserves the ref in preparing_, the others wait for it and
// then look again.
Result<std::shared_ptr<Runtime>> Service::openRuntime(const Context& ctx, const std::string& host_id,
                                                      const std::string& session_id) {
  const SessionRef ref{host_id, session_id};
  TW_TRY(validate(ref));
  for (;;) {
    std::unique_lock l(mu_);
    if (auto it = active_.find(ref); it != active_.end()) return it->second;
    if (auto it = preparing_.find(ref); it != preparing_.end()) {
      std::shared_ptr<Notification> done = it->second.done;
      l.unlock();
      TW_TRY(done->Wait(ctx));
      continue;
    }
    // The reservation is made under the same lock as the two lookups, so two callers cannot both
    // get past them. Each way out below must remove it and notify, or the waiters would hang until
    // their contexts end.
    preparing_[ref] = prepareAttempt{};
    break;
  }
  auto opened = persistence_->OpenContext(ctx, session_id, "write");
  if (!opened.ok()) {
    finishPrepare(ref);
    return opened.error();
  }
  std::shared_ptr<session::Session> sess = *opened;
  // A session left interrupted is put in order before a runtime is built on it. On failure the
  // session is closed before the waiters wake, since the next of them opens it for writing again.
  auto recovered = sess->RecoverInterrupted(ctx);
  if (!recovered.ok()) {
    (void)sess->close(Context());
    finishPrepare(ref);
    return Errorf("session: close interrupted runtime: %w", recovered.error());
  }
  sess->externalizeDurableHistory();
  auto rt = session::Runtime::newRuntime(host_id, session_id, sess);
  if (!rt.ok()) {
    Error err = Join({rt.error(), sess->close(Context())});
    finishPrepare(ref);
    return err;
  }
  (*rt)->owner_ = weak_from_this();
  // The reservation is removed and the runtime entered under one hold of mu_, so no caller can
  // find neither of them and start a second open.
  std::unique_lock l(mu_);
  std::shared_ptr<Notification> done;
  if (auto it = preparing_.find(ref); it != preparing_.end()) {
    done = it->second.done;
    preparing_.erase(it);
  }
  // Publish does not look at preparing_, so another runtime may have become active while this one
  // was being opened. That one wins, and the new one is closed after the lock is released.
  if (auto it = active_.find(ref); it != active_.end()) {
    std::shared_ptr<session::Runtime> winner = it->second;
    if (done) done->Notify();
    l.unlock();
    (void)(*rt)->close(Context());
    return winner;
  }
  closed_.erase(ref);
  (*rt)->instance_ = randomID();
  active_[ref] = *rt;
  if (done) done->Notify();
  return *rt;
}

Result<std::shared_ptr<ClientBinding>> Service::Bind(const std::shared_ptr<session::Runtime>& runtime) {
  if (!runtime || runtime->owner_.lock().get() != this) return ErrRuntimeNotAttached;
  std::lock_guard l(mu_);
  // This test comes before the active check because a retiring runtime is still listed in active_.
  // The separate error tells Open to wait and retry.
  if (retiring_.count(runtime.get())) return ErrRuntimeRetiring;
  if (!activeLocked(runtime.get())) return ErrRuntimeNotAttached;
  ++bindings_[runtime.get()];
  // A bound runtime must not retire. Removing the idle data stops the timer and also drops the
  // stamp, so a retirement task that has already started finds no match and gives up.
  retire_idle_.erase(runtime.get());
  if (idle_timers_.count(runtime.get())) removeIdleCacheLocked(runtime.get(), true);
  auto b = std::make_shared<ClientBinding>();
  b->service_ = shared_from_this();
  b->runtime_ = runtime;
  return b;
}

// Opens and binds in one step. If retirement begins between the two, it waits for the close to
// finish and starts over, which opens the session anew or finds the runtime still active.
Result<std::shared_ptr<ClientBinding>> Service::Open(const Context& ctx, const std::string& host_id,
                                                     const std::string& session_id) {
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Runtime> rt, openRuntime(ctx, host_id, session_id));
    auto b = Bind(rt);
    if (b.ok() || !Is(b.error(), ErrRuntimeRetiring)) return b;
    std::shared_ptr<Notification> signal;
    {
      std::lock_guard l(mu_);
      if (auto it = retiring_.find(rt.get()); it != retiring_.end()) signal = it->second;
    }
    // No signal means that the retirement ended after Bind refused, so the loop can retry at once.
    if (signal) TW_TRY(signal->Wait(ctx));
  }
}

// Returns null both for an invalid ref and for a session that is not active. The result carries no
// binding, so the runtime may be retired while the caller holds it.
std::shared_ptr<Runtime> Service::Runtime(const std::string& host_id, const std::string& session_id) {
  const SessionRef ref{host_id, session_id};
  if (validate(ref)) return nullptr;
  std::lock_guard l(mu_);
  auto it = active_.find(ref);
  return it == active_.end() ? nullptr : it->second;
}

Error ClientBinding::Release(const Context& ctx) {
  if (!service_ || !runtime_) return {};
  // One handle gives back its binding once, however often it is released. Later and concurrent
  // calls wait for the first one and return its error; their own contexts are not used.
  std::call_once(once_, [&] { err_ = service_->releaseBinding(ctx, runtime_); });
  return err_;
}

Error Service::releaseBinding(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    auto it = bindings_.find(runtime.get());
    // With a count of 2 the release only lowers it to 1. From 1, or with no entry left after a
    // forced close, the runtime is marked in retire_idle_ and handled as released by its last
    // client.
    if (it != bindings_.end() && it->second > 1) {
      --it->second;
    } else {
      if (it != bindings_.end()) bindings_.erase(it);
      retire_idle_[runtime.get()] = true;
      last = true;
    }
  }
  if (!last) return {};
  // A running execution is not flushed here. Scheduling checks for it again and sets a timer only
  // if the run has ended in the meantime.
  if (runtime->executionBusy()) {
    scheduleIdleRetirement(runtime);
    return {};
  }
  DurableResult flushed = runtime->Session()->Flush(ctx);
  // The last client has gone: what the flush publishes after its answer is
  // written before the release returns, so that nothing writes into the
  // session's directory behind a caller that removes or copies it next.
  if (!flushed.error) runtime->Session()->settlePublications();
  // Retirement is scheduled even when the flush failed; the caller still gets the flush error.
  scheduleIdleRetirement(runtime);
  return flushed.error;
}

Result<std::string> Service::SessionDir(const Context& ctx, const std::string& host_id, const std::string& session_id) {
  TW_TRY(validate(SessionRef{host_id, session_id}));
  TW_ASSIGN_OR_RETURN(SessionInfo info, persistence_->Stat(ctx, session_id));
  return info.path;
}

// Reads a page of events without binding the session. An active runtime also supplies its state,
// which is returned even if reading the page fails; otherwise the session is opened read-only for
// this call and out.runtime keeps its default value.
std::pair<ObserveResult, Error> Service::Observe(const Context& ctx, const std::string& host_id,
                                                 const std::string& session_id, uint64_t after, int limit) {
  ObserveResult out;
  if (Error err = validate(SessionRef{host_id, session_id})) return {out, err};
  if (std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id)) {
    out.runtime = rt->StateSnapshot();
    auto page = rt->Session()->AcceptedPage(ctx, after, limit);
    if (!page.ok()) return {out, page.error()};
    out.events = std::move(*page);
    return {out, {}};
  }
  auto opened = persistence_->OpenContext(ctx, session_id, "read");
  if (!opened.ok()) return {out, opened.error()};
  std::shared_ptr<session::Session> sess = *opened;
  auto page = sess->Read(ctx, after, limit);
  (void)sess->close(Context());
  if (!page.ok()) return {out, page.error()};
  out.events = std::move(*page);
  return {out, {}};
}

// Unlike CancelSession, this reports an inactive session as an error.
Result<RuntimeSnapshot> Service::Cancel(const std::string& host_id, const std::string& session_id) {
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) return ErrRuntimeNotAttached;
  (void)rt->Cancel();
  return rt->StateSnapshot();
}

// Any valid ref is accepted, even when nothing runs. An inactive session answers with the idle
// phase and leaves epoch and revision at their defaults.
std::pair<CancelReceipt, Error> Service::CancelSession(const std::string& host_id, const std::string& session_id) {
  const SessionRef ref{host_id, session_id};
  if (Error err = validate(ref)) return {CancelReceipt{}, err};
  CancelReceipt r;
  r.ref = ref;
  r.accepted = true;
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) {
    r.phase = std::string(kPhaseIdle);
    return {r, {}};
  }
  if (rt->Cancel()) {
    r.phase = std::string(kPhaseCancelling);
    r.runtime_epoch = rt->Epoch();
    r.activity_revision = rt->Revision();
    return {r, {}};
  }
  // Nothing was cancelled, so the receipt describes the present activity, with phase, epoch and
  // revision taken from one snapshot.
  RuntimeSnapshot s = rt->activitySnapshot();
  r.runtime_epoch = s.epoch;
  r.activity_revision = s.activity_revision;
  r.phase = s.phase;
  return {r, {}};
}

Result<uint64_t> Service::Flush(const Context& ctx, const std::string& host_id, const std::string& session_id) {
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) return ErrRuntimeNotAttached;
  DurableResult r = rt->Session()->Flush(ctx);
  if (r.error) return r.error;
  return r.durable;
}

// Closing a session that is already closed repeats the stored result of that close, until the
// session is opened or published again.
Error Service::Close(const Context& ctx, const std::string& host_id, const std::string& session_id) {
  const SessionRef ref{host_id, session_id};
  TW_TRY(validate(ref));
  std::shared_ptr<session::Runtime> rt;
  {
    std::lock_guard l(mu_);
    if (auto it = active_.find(ref); it != active_.end()) {
      rt = it->second;
    } else if (auto c = closed_.find(ref); c != closed_.end()) {
      return c->second;
    } else {
      return ErrRuntimeNotAttached;
    }
  }
  return closeRuntime(ctx, rt, "", false);
}

// Takes the runtime out of the service without closing it, which is left to the caller. No result
// goes into closed_, so a following Service::Close answers ErrRuntimeNotAttached.
bool Service::Detach(const std::shared_ptr<session::Runtime>& runtime) {
  if (!runtime) return false;
  std::lock_guard l(mu_);
  if (!activeLocked(runtime.get())) return false;
  removeIdleCacheLocked(runtime.get(), true);
  active_.erase(runtime->Ref());
  return true;
}

// ---------------------------------------------------------------------------
// Closing and idle retirement.

void Service::removeIdleCacheLocked(const session::Runtime* rt, bool stop_timer) {
  // The caller must hold mu_. Timer, weight, order stamp and pool entry are dropped together,
  // because scheduling takes an existing timer to mean that the runtime is already counted as
  // idle. stop_timer is false when the retirement itself clears the data.
  if (idle_pool_) idle_pool_->remove(rt);
  if (auto it = idle_timers_.find(rt); it != idle_timers_.end()) {
    if (stop_timer && it->second) it->second->Stop();
    idle_timers_.erase(it);
  }
  if (auto it = idle_weight_.find(rt); it != idle_weight_.end()) {
    idle_used_ = std::max<int64_t>(0, idle_used_ - it->second);
    idle_weight_.erase(it);
  }
  idle_order_.erase(rt);
}

Error Service::closeRuntime(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
                            const std::string& instance, bool force) {
  if (!runtime) return ErrRuntimeNotAttached;
  TW_TRY(validate(runtime->Ref()));
  std::unique_lock l(mu_);
  // An empty instance matches any runtime; a handle from RuntimeOwner must match exactly.
  if (!instance.empty() && instance != runtime->instance_) return ErrRuntimeNotAttached;
  if (idle_timers_.count(runtime.get())) removeIdleCacheLocked(runtime.get(), true);
  Error bound;
  if (auto it = bindings_.find(runtime.get()); it != bindings_.end()) {
    // Without force a bound runtime stays open. With force the bindings are dropped and the close
    // goes on, but ErrRuntimeBound still appears in the joined result.
    if (!force) return ErrRuntimeBound;
    bindings_.erase(it);
    bound = Errorf("%w: %s", ErrRuntimeBound, runtime->Ref().session_id);
  }
  if (!activeLocked(runtime.get())) {
    l.unlock();
    return Join({bound, runtime->close(ctx)});
  }
  // Someone else is closing this runtime. After waiting, this caller calls close itself to get a
  // result of its own.
  if (auto it = retiring_.find(runtime.get()); it != retiring_.end()) {
    std::shared_ptr<Notification> signal = it->second;
    l.unlock();
    if (Error err = signal->Wait(ctx)) return Join({bound, err});
    return Join({bound, runtime->close(ctx)});
  }
  // The entry keeps Bind from handing out the runtime while it closes without the lock. Other
  // sessions stay usable in the meantime, however long the close takes.
  auto signal = std::make_shared<Notification>();
  retiring_[runtime.get()] = signal;
  l.unlock();
  Error err = runtime->close(ctx);
  l.lock();
  retiring_.erase(runtime.get());
  // A busy runtime remains active and can be closed later. Any other outcome, errors included,
  // ends it and is stored for later Close calls. The active check is repeated because Detach may
  // have run while the lock was free.
  if (!Is(err, ErrRuntimeBusy) && activeLocked(runtime.get())) {
    active_.erase(runtime->Ref());
    retire_idle_.erase(runtime.get());
    removeIdleCacheLocked(runtime.get(), true);
    closed_[runtime->Ref()] = err;
  }
  signal->Notify();
  l.unlock();
  return Join({bound, err});
}

void Service::scheduleIdleRetirement(const std::shared_ptr<session::Runtime>& runtime) {
  const int64_t weight = weight_fn_ ? weight_fn_(*runtime) : runtime->Session()->cacheWeight();
  std::vector<std::shared_ptr<session::Runtime>> victims;
  std::vector<IdlePool::entry> evicted;
  {
    std::lock_guard l(mu_);
    const session::Runtime* rt = runtime.get();
    // Only an active, unbound, released and quiet runtime becomes idle. One that has a timer
    // already keeps it, so its weight is not added twice.
    if (!activeLocked(rt) || bindings_.count(rt) || !retire_idle_.count(rt) || runtime->executionBusy() ||
        idle_timers_.count(rt)) {
      return;
    }
    const uint64_t stamp = ++idle_clock_;
    idle_order_[rt] = stamp;
    idle_weight_[rt] = weight;
    idle_used_ += weight;
    // Weak references keep a pending timer from prolonging the life of the service or the runtime.
    // The close itself runs as a task, which Shutdown and the destructor wait for.
    std::weak_ptr<Service> weak_service = weak_from_this();
    std::weak_ptr<session::Runtime> weak_rt = runtime;
    idle_timers_[rt] = clock_->AfterFunc(idle_ttl_, [weak_service, weak_rt, stamp] {
      auto service = weak_service.lock();
      auto target = weak_rt.lock();
      if (!service || !target) return;
      Service* self = service.get();
      self->tasks_.Go([self, target, stamp] { (void)self->retireIfUnboundAt(Context(), target, stamp); });
    });
    // A shared pool applies one budget across services; without it the service applies its own.
    // The pool's lock is taken inside mu_ here, and the pool never calls back into a service.
    if (idle_pool_) {
      evicted = idle_pool_->add(shared_from_this(), runtime, weight, stamp);
    } else {
      // Works from the smallest stamp upwards. With a budget of 100, idle weights of 70 (stamp 1)
      // and 50 (stamp 2) make 120, so the first is retired and 50 remain.
      while (idle_used_ > idle_budget_ && !idle_order_.empty()) {
        auto oldest = std::min_element(idle_order_.begin(), idle_order_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        const session::Runtime* victim = oldest->first;
        std::shared_ptr<session::Runtime> victim_ptr;
        // The idle maps hold plain pointers, so the shared pointer that keeps the victim alive
        // after unlocking has to come from active_.
        for (const auto& [ref, active] : active_) {
          if (active.get() == victim) victim_ptr = active;
        }
        removeIdleCacheLocked(victim, true);
        if (victim_ptr) victims.push_back(victim_ptr);
      }
    }
  }
  // Retiring takes mu_ itself, so it must wait until the lock is released. Local victims have lost
  // their stamp already and pass 0, which skips that check; pool victims pass theirs, so one that
  // was bound again in the meantime is spared.
  for (const auto& v : victims) (void)retireIfUnboundAt(Context(), v, 0);
  for (const IdlePool::entry& e : evicted) {
    if (auto service = e.service.lock()) (void)service->retireIfUnboundAt(Context(), e.runtime, e.epoch);
  }
}

Error Service::retireIfUnboundAt(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime, uint64_t stamp) {
  std::unique_lock l(mu_);
  const session::Runtime* rt = runtime.get();
  // A stamp identifies one idle period. If a client binds and releases after stamp 7, the runtime
  // becomes idle again under stamp 8, and a late task for 7 does nothing.
  if (stamp != 0) {
    auto it = idle_order_.find(rt);
    if (it == idle_order_.end() || it->second != stamp) return {};
  }
  removeIdleCacheLocked(rt, false);
  // A client or a run may have arrived since the retirement was decided, so the conditions for
  // being idle are tested again under the lock.
  if (!activeLocked(rt) || bindings_.count(rt) || !retire_idle_.count(rt) || runtime->executionBusy()) return {};
  if (auto it = retiring_.find(rt); it != retiring_.end()) {
    std::shared_ptr<Notification> signal = it->second;
    l.unlock();
    return signal->Wait(ctx);
  }
  auto signal = std::make_shared<Notification>();
  retiring_[rt] = signal;
  l.unlock();
  Error err = runtime->close(ctx);
  l.lock();
  retiring_.erase(rt);
  if (!Is(err, ErrRuntimeBusy) && activeLocked(rt) && !bindings_.count(rt)) {
    active_.erase(runtime->Ref());
    retire_idle_.erase(rt);
    removeIdleCacheLocked(rt, true);
    closed_[runtime->Ref()] = err;
  }
  // Waiters are woken only after the maps are updated. They need mu_ to go on, so they see the
  // runtime either removed or, if it was busy, still active.
  signal->Notify();
  return err;
}

Error Service::closeAll(const Context& ctx, bool force) {
  std::vector<std::shared_ptr<session::Runtime>> runtimes;
  {
    std::lock_guard l(mu_);
    // Works on a copy, because closeRuntime locks mu_ and removes entries from active_. A failed
    // close does not stop the others; all errors are joined.
    for (const auto& [ref, rt] : active_) runtimes.push_back(rt);
  }
  std::vector<Error> errs;
  for (const auto& rt : runtimes) errs.push_back(closeRuntime(ctx, rt, "", force));
  return Join(std::move(errs));
}

// Runtimes that still have clients stay open and are reported with ErrRuntimeBound.
Error Service::CloseAll(const Context& ctx) {
  return closeAll(ctx, false);
}

// Passes the setting to the session of each active runtime and then to the child service. The
// pointers are copied first, so mu_ is not held during these calls.
void Service::LeaveRecoveryToNextOpen() {
  std::vector<std::shared_ptr<session::Runtime>> runtimes;
  std::shared_ptr<Service> child;
  {
    std::lock_guard l(mu_);
    for (const auto& [ref, rt] : active_) runtimes.push_back(rt);
    child = subagents_;
  }
  for (const auto& rt : runtimes) {
    if (auto s = rt->Session()) s->leaveRecoveryToNextOpen();
  }
  if (child) child->LeaveRecoveryToNextOpen();
}

// The query side closes first, then the child service, then the service's own runtimes, by force
// so that remaining bindings cannot keep them open. Such bindings still show up as ErrRuntimeBound
// in the result.
Error Service::Shutdown(const Context& ctx) {
  std::shared_ptr<Service> child;
  {
    std::lock_guard l(mu_);
    shutdown_ = true;
    child = subagents_;
  }
  if (query_) (void)query_->Close();
  Error child_err;
  if (child) child_err = child->Shutdown(ctx);
  Error err = closeAll(ctx, true);
  // Releases that ran during the close may have set new timers. They are stopped before waiting,
  // so that the wait covers the retirements already under way.
  std::vector<std::shared_ptr<TimerHandle>> timers;
  {
    std::lock_guard l(mu_);
    for (auto& [rt, t] : idle_timers_) timers.push_back(t);
  }
  for (auto& t : timers) t->Stop();
  tasks_.Wait();
  return Join({child_err, err});
}

TW_JSON_DEFINE(CancelReceipt);

}  // namespace tw::session
