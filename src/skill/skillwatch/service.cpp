/*
 * Turns back-end events into debounced callbacks, keeping one RootState per canonical root for the
 * subscribers that share it. Subscribe finds or makes the root and has a task register its
 * directories; events enter through eventArrived, wait in a timer window and leave through
 * fireRootLocked. A failed registration puts the root on a scan loop, which also retries the
 * registration until one succeeds. Roots and counters are guarded by mu, but registering and
 * hashing run without it, so such a task compares the generation or the loop pointer again once it
 * holds the lock.
 */
#include "skill/skillwatch/service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/lock_rank.h"
#include "base/process_threads.h"
#include "base/sync.h"
#include "skill/skillwatch/back_end.h"
#include "skill/skillwatch/helper_client.h"

namespace tw::skill::skillwatch {

namespace {

constexpr Duration kDebounce = std::chrono::milliseconds(100);
// Limits how far later events can extend a window: one 400 ms after the first still does (400 +
// 100 = 500), one at 450 ms forces the window out.
constexpr Duration kDebounceMax = std::chrono::milliseconds(500);
constexpr uint32_t kScopeOps = kOpCreate | kOpRename;
constexpr Duration kScanIntervals[] = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
                                       std::chrono::seconds(30)};

// Makes the key of the roots map. Resolving links lets two spellings of a directory meet in one
// entry; where realpath fails, as for a root that does not exist, the absolute path is used with
// its links unresolved.
std::string canonicalRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) abs = root;
  char* real = ::realpath(abs.c_str(), nullptr);
  if (!real) return abs.string();
  std::string out(real);
  std::free(real);
  return out;
}

// A running scan-fallback loop of one root.
struct ScanLoop {
  Context ctx;
  std::function<void()> stop;
  Notification done;
};

struct RootState {
  std::string canonical;
  // Raised by each registration, so that a task or scan begun under an older value can tell that
  // its result is outdated.
  uint64_t gen = 0;
  std::vector<std::string> dirs;
  uint64_t watchID = 0;
  int maxDepth = 0;
  std::vector<std::shared_ptr<Subscription>> subs;
  ScopeFunc scope;
  HashFunc hash;
  bool scopeDirty = false;
  std::shared_ptr<Notification> regDone;
  bool pending = false;
  MonoTime firstSeen;
  std::shared_ptr<TimerHandle> timer;
  uint64_t timerSeq = 0;  // the current timer; older ones that still run do nothing
  bool degraded = false;
  std::shared_ptr<ScanLoop> scan;
  Digest lastHash{};
  bool hasHash = false;
  size_t backoffIx = 0;
};

}  // namespace

std::string_view String(Op op) {
  switch (op) {
    case kOpCreate:
      return "create";
    case kOpRemove:
      return "remove";
    case kOpRename:
      return "rename";
    case kOpWrite:
      return "write";
    case kOpChmod:
      return "chmod";
  }
  return "op";
}

std::string Diagnostics::JSON() const {
  const std::pair<const char*, uint64_t> fields[] = {
      {"physicalWatches", PhysicalWatches},
      {"logicalSubscriptions", LogicalSubscriptions},
      {"scans", Scans},
      {"scannedEntries", ScannedEntries},
      {"eventsReceived", EventsReceived},
      {"notifications", Notifications},
      {"degradedRoots", DegradedRoots},
      {"helperRestarts", HelperRestarts},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
  }
  out += '}';
  return out;
}

// Nested in Subscription, which gives it access to the private root_ and on_change_ of the
// subscribers. The methods whose names end in Locked need mu to be held by the caller.
struct Subscription::Impl : BackendHost, std::enable_shared_from_this<Subscription::Impl> {
  std::function<void(std::string_view)> stderr_;
  Clock* clock = nullptr;
  mutable Mutex mu{"skillwatch.Service.mu", LockRank::kSkillWatchService};
  // Guarded by mu.
  std::map<std::string, std::shared_ptr<RootState>> roots;
  uint64_t nextID = 1;
  bool closed = false;
  skillwatch::Diagnostics stats;
  std::unique_ptr<Backend> backend;
  std::string backendKind;

  // The service's tasks (registrations and scan loops), run on threads of
  // the process: a registration at start-up then starts no thread of its
  // own (a thread's start waits while another thread loads a library).
  // Each signals its end once what it held is gone; Close waits for them.
  std::mutex tasksMu;
  // spawn takes tasksMu while mu is held, so code that holds tasksMu must not take mu.
  std::vector<std::shared_ptr<Notification>> tasks;  // guarded by tasksMu

  // The tasks use a plain pointer to this object, so they have to end before its members go.
  ~Impl() { joinAll(); }

  void eventArrived(uint64_t id, uint64_t gen, Op op) override;
  void helperDied() override;
  void helperRestarted() override;
  void warnf(const std::string& line) override {
    if (stderr_) stderr_(line);
  }
  template <class F>
  void spawn(F fn);
  void joinAll();

  void registerRootLocked(const std::shared_ptr<RootState>& r);
  void fireRootLocked(const std::shared_ptr<RootState>& r);
  void cancelTimerLocked(RootState& r);
  void degradeRootLocked(const std::shared_ptr<RootState>& r, const Error& err);
  void stopScanLocked(RootState& r);
  Duration nextScanIntervalLocked(RootState& r);
  void scanLoop(std::shared_ptr<RootState> r, std::shared_ptr<ScanLoop> loop);
  void armTimerLocked(const std::shared_ptr<RootState>& r);
  void dropSubscription(Subscription* sub);
};

template <class F>
void Subscription::Impl::spawn(F fn) {
  auto done = std::make_shared<Notification>();
  {
    std::lock_guard l(tasksMu);
    std::erase_if(tasks, [](const std::shared_ptr<Notification>& t) { return t->HasBeenNotified(); });
    tasks.push_back(done);
  }
  auto fn_ptr = std::make_shared<F>(std::move(fn));
  try {
    GoProcessThread([fn_ptr, done]() mutable {
      (*fn_ptr)();
      fn_ptr.reset();
      done->Notify();
    });
  } catch (...) {
    // No thread will signal this entry, so it has to leave the list or joinAll would wait for it
    // forever.
    std::lock_guard l(tasksMu);
    std::erase(tasks, done);
    throw;
  }
}

void Subscription::Impl::joinAll() {
  // A task can start another one: a failed registration starts a scan loop, and a scan starts a
  // registration. So this repeats until a pass finds the list empty. The swap lets the waiting
  // happen without tasksMu, which those tasks need in spawn.
  for (;;) {
    std::vector<std::shared_ptr<Notification>> all;
    {
      std::lock_guard l(tasksMu);
      all.swap(tasks);
    }
    if (all.empty()) return;
    for (const std::shared_ptr<Notification>& t : all) t->Wait();
  }
}

// Gives the root a new id and generation and returns before the back-end has answered; regDone
// signals the outcome. The scope function runs right here, under mu, while the back-end call,
// which can be slow, is left to a task. Without a scope function the directory list is empty.
void Subscription::Impl::registerRootLocked(const std::shared_ptr<RootState>& r) {
  if (closed) return;
  r->gen++;
  auto [dirs, ok] = r->scope ? r->scope(Background(), r->canonical, r->maxDepth)
                             : std::pair<std::vector<std::string>, bool>{{}, false};
  (void)ok;
  r->dirs = std::move(dirs);
  r->scopeDirty = false;
  const uint64_t id = nextID++;
  const uint64_t prev = r->watchID;
  r->watchID = id;
  auto done = std::make_shared<Notification>();
  r->regDone = done;
  const uint64_t gen = r->gen;
  std::vector<std::string> list = r->dirs;
  spawn([this, r, id, prev, gen, list = std::move(list), done] {
    const Error err = backend->registerDirs(id, gen, r->canonical, list);
    // The previous registration goes even if the new one failed, since scanning then serves the
    // root. The back-end therefore also gets cancels for ids it refused.
    if (prev != 0) backend->cancel(prev);
    bool cancelNew = false;
    {
      std::lock_guard l(mu);
      // If the generation has moved on, a newer registration has taken over the root and cancels
      // this id as its own prev.
      if (r->gen == gen) {
        if (!r->subs.empty()) {
          if (err) {
            degradeRootLocked(r, err);
          } else if (r->degraded) {
            stopScanLocked(*r);
          }
        } else {
          // The last subscriber left while the registration was running. The cancel from
          // dropSubscription may have reached the back-end before the id was registered, so it is
          // repeated.
          cancelNew = !err;
        }
      }
    }
    if (cancelNew) backend->cancel(id);
    done->Notify();
  });
}

void Subscription::Impl::cancelTimerLocked(RootState& r) {
  if (r.timer) r.timer->Stop();
  r.timer.reset();
  // Stop cannot call back a timer function that is already waiting for mu; the changed number
  // makes that function return without firing.
  r.timerSeq++;
}

void Subscription::Impl::fireRootLocked(const std::shared_ptr<RootState>& r) {
  cancelTimerLocked(*r);
  r->pending = false;
  stats.Notifications++;
  if (r->scopeDirty) registerRootLocked(r);
  for (const auto& s : r->subs)
    if (s->on_change_) s->on_change_("filesystem changed");
}

void Subscription::Impl::armTimerLocked(const std::shared_ptr<RootState>& r) {
  cancelTimerLocked(*r);
  const uint64_t seq = r->timerSeq;
  std::weak_ptr<RootState> weak = r;
  std::weak_ptr<Impl> self = weak_from_this();
  r->timer = clock->AfterFunc(kDebounce, [self, weak, seq] {
    // The timer holds weak references, so it keeps neither the service nor the root alive. svc is
    // declared before the lock guard so that mu is unlocked before what may be the last reference
    // goes.
    auto svc = self.lock();
    if (!svc) return;
    std::lock_guard l(svc->mu);
    auto root = weak.lock();
    if (svc->closed || !root || root->timerSeq != seq || !root->pending) return;
    svc->fireRootLocked(root);
  });
}

void Subscription::Impl::eventArrived(uint64_t id, uint64_t gen, Op op) {
  std::lock_guard l(mu);
  if (closed) return;
  std::shared_ptr<RootState> r;
  for (const auto& [path, root] : roots) {
    if (root->watchID == id) {
      r = root;
      break;
    }
  }
  if (!r || r->gen != gen || r->subs.empty()) return;
  stats.EventsReceived++;
  const MonoTime now = clock->Monotonic();
  if (r->pending) {
    if (now - r->firstSeen + kDebounce <= kDebounceMax) {
      armTimerLocked(r);
      if (op & kScopeOps) r->scopeDirty = true;
      return;
    }
    // The window has reached its limit: it fires now, and the event opens the next window so that
    // its own change is reported too. Its scope bit is set after the firing and so takes effect
    // when that next window fires.
    fireRootLocked(r);
  }
  r->pending = true;
  r->firstSeen = now;
  armTimerLocked(r);
  if (op & kScopeOps) r->scopeDirty = true;
}

void Subscription::Impl::helperDied() {
  std::lock_guard l(mu);
  if (closed) return;
  std::vector<std::shared_ptr<RootState>> live;
  for (const auto& [path, r] : roots)
    if (!r->subs.empty()) live.push_back(r);
  for (const auto& r : live) registerRootLocked(r);
}

void Subscription::Impl::helperRestarted() {
  std::lock_guard l(mu);
  stats.HelperRestarts++;
}

void Subscription::Impl::degradeRootLocked(const std::shared_ptr<RootState>& r, const Error& err) {
  // A retry that fails again ends here, which leaves the root with one scan loop and one warning
  // for the whole outage.
  if (r->degraded || closed) return;
  r->degraded = true;
  stats.DegradedRoots++;
  warnf("skillwatch: root " + r->canonical + " degraded to scan fallback: " + err.Message() + "\n");
  auto loop = std::make_shared<ScanLoop>();
  auto [ctx, cancel] = WithCancel(Background());
  loop->ctx = ctx;
  loop->stop = cancel;
  r->scan = loop;
  spawn([this, r, loop] { scanLoop(r, loop); });
}

// Asks the loop to stop but does not wait for it: it may be in the middle of a hash, and ends when
// it finds that r.scan is no longer its own. Clearing hasHash makes the first good scan of a later
// outage notify again.
void Subscription::Impl::stopScanLocked(RootState& r) {
  r.degraded = false;
  if (stats.DegradedRoots > 0) stats.DegradedRoots--;
  if (r.scan) r.scan->stop();
  r.scan.reset();
  r.backoffIx = 0;
  r.hasHash = false;
}

Duration Subscription::Impl::nextScanIntervalLocked(RootState& r) {
  // The waits are 2, 5, 15 and 30 seconds, then 30 each time: an index of 4 or more is cut to 3.
  const Duration d = kScanIntervals[std::min<size_t>(r.backoffIx, 3)];
  r.backoffIx++;
  return d;
}

// Compares the loop pointer and not just the degraded flag, because a root can recover and degrade
// again while an old loop is still finishing; that loop must not act for the new one.
void Subscription::Impl::scanLoop(std::shared_ptr<RootState> r, std::shared_ptr<ScanLoop> loop) {
  for (;;) {
    Duration wait;
    {
      std::lock_guard l(mu);
      if (r->scan != loop) break;
      wait = nextScanIntervalLocked(*r);
    }
    if (SleepFor(loop->ctx, wait, *clock)) break;
    uint64_t gen;
    HashFunc hash;
    int depth;
    {
      std::lock_guard l(mu);
      if (closed || r->scan != loop || r->subs.empty()) break;
      gen = r->gen;
      hash = r->hash;
      depth = r->maxDepth;
    }
    // Without a hash function the result is not ok, so the pass notifies nobody and just retries
    // the registration.
    const HashResult h = hash ? hash(Background(), r->canonical, depth) : HashResult{};
    std::lock_guard l(mu);
    stats.Scans++;
    stats.ScannedEntries += h.entries;
    if (closed || r->scan != loop) break;
    // A registration that began during the scan makes its result outdated.
    if (r->gen != gen) continue;
    // The first good scan has no digest to compare with and notifies at once; a change made before
    // it would otherwise go unreported.
    if (h.ok && (!r->hasHash || h.digest != r->lastHash)) {
      r->lastHash = h.digest;
      r->hasHash = true;
      for (const auto& s : r->subs)
        if (s->on_change_) s->on_change_("filesystem changed (scan fallback)");
    }
    registerRootLocked(r);
  }
  loop->done.Notify();
}

void Subscription::Impl::dropSubscription(Subscription* sub) {
  uint64_t watchID = 0;
  std::shared_ptr<ScanLoop> scan;
  {
    std::lock_guard l(mu);
    auto it = roots.find(sub->root_);
    if (it == roots.end()) return;
    RootState& r = *it->second;
    auto sit = std::find_if(r.subs.begin(), r.subs.end(), [&](const auto& s) { return s.get() == sub; });
    if (sit == r.subs.end()) return;
    r.subs.erase(sit);
    if (stats.LogicalSubscriptions > 0) stats.LogicalSubscriptions--;
    if (r.subs.empty()) {
      watchID = r.watchID;
      if (r.degraded) {
        scan = r.scan;
        stopScanLocked(r);
      }
      cancelTimerLocked(r);
      r.pending = false;
      roots.erase(it);
    }
  }
  if (watchID != 0) backend->cancel(watchID);
  // The wait must come after mu is released, since the loop takes mu on its way out.
  if (scan) scan->done.Wait();
}

void Subscription::Release() {
  {
    std::lock_guard l(mu_);
    if (released_) return;
    released_ = true;
  }
  if (auto svc = svc_.lock()) svc->dropSubscription(this);
}

std::shared_ptr<Service> Service::NewService(ServiceOptions options) {
  auto impl = std::make_shared<Subscription::Impl>();
  impl->stderr_ = std::move(options.Stderr);
  impl->clock = options.clock ? options.clock : &RealClock();
  if (options.MakeBackend) {
    impl->backend = options.MakeBackend(*impl);
    impl->backendKind = "test";
  } else if (options.ScanOnly) {
    impl->backend = NewScanOnlyBackend();
    impl->backendKind = "scan-only";
  } else if (options.Helper) {
    impl->backendKind = "helper";
    impl->backend = newHelperClient(*impl, std::move(options.StartHelper));
  } else {
    impl->backend = NewNativeBackend(*impl);
    impl->backendKind = "native";
  }
  return std::shared_ptr<Service>(new Service(std::move(impl)));
}

Service::~Service() {
  (void)Close();
}

std::string Service::BackendKind() const {
  return impl_->backendKind;
}

std::shared_ptr<Subscription> Service::Subscribe(const std::string& root, int max_depth, ScopeFunc scope, HashFunc hash,
                                                 std::function<void(std::string_view)> on_change) {
  auto sub = std::make_shared<Subscription>();
  sub->root_ = canonicalRoot(root);
  sub->max_depth_ = max_depth;
  sub->on_change_ = std::move(on_change);
  std::shared_ptr<Notification> done;
  bool helper = false;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return sub;
    sub->svc_ = impl_;
    auto& slot = impl_->roots[sub->root_];
    bool again = false;
    if (!slot) {
      slot = std::make_shared<RootState>();
      slot->canonical = sub->root_;
      slot->maxDepth = max_depth;
      slot->scope = std::move(scope);
      slot->hash = std::move(hash);
    }
    RootState& r = *slot;
    // The root shares ownership of the subscription, so a caller that drops its pointer without
    // Release goes on receiving callbacks.
    r.subs.push_back(sub);
    if (max_depth > r.maxDepth) {
      r.maxDepth = max_depth;
      again = true;
    }
    impl_->stats.LogicalSubscriptions++;
    // The list is empty for a new root and also when the scope function found nothing, so such a
    // root is tried again with each new subscriber. If nothing is registered here, regDone belongs
    // to an earlier registration, which may still be running and is then waited for below.
    if (r.dirs.empty() || again || r.scopeDirty) impl_->registerRootLocked(slot);
    done = r.regDone;
    helper = impl_->backendKind == "helper";
  }
  // A helper registration can take up to 5 seconds; the subscriber waits
  // at most 2 and the outcome is recorded when it comes.
  if (done && helper) {
    (void)done->WaitFor(std::chrono::seconds(2));
  } else if (done) {
    done->Wait();
  }
  return sub;
}

skillwatch::Diagnostics Service::Diagnostics() {
  std::lock_guard l(impl_->mu);
  skillwatch::Diagnostics d = impl_->stats;
  d.PhysicalWatches = impl_->backend->physicalWatches();
  // Counted afresh from the roots, because Close clears them without lowering the counter in
  // stats.
  d.DegradedRoots = 0;
  for (const auto& [path, r] : impl_->roots)
    if (r->degraded) d.DegradedRoots++;
  return d;
}

Error Service::Close() {
  // Holds either an id to cancel or a loop to wait for, and a degraded root adds one of each. They
  // are collected under mu and worked off without it, as the loops need mu to finish.
  struct Teardown {
    uint64_t id = 0;
    std::shared_ptr<ScanLoop> scan;
  };
  std::vector<Teardown> items;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    for (auto& [path, r] : impl_->roots) {
      impl_->cancelTimerLocked(*r);
      r->pending = false;
      if (r->degraded && r->scan) {
        r->scan->stop();
        items.push_back({0, r->scan});
      }
      if (r->watchID != 0) items.push_back({r->watchID, nullptr});
    }
    impl_->roots.clear();
    impl_->stats.LogicalSubscriptions = 0;
  }
  for (const Teardown& t : items) {
    if (t.id != 0) {
      impl_->backend->cancel(t.id);
    } else {
      t.scan->done.Wait();
    }
  }
  // With closed set no new registration or scan loop starts, so this comes to an end. The back-end
  // is closed last because running tasks still call it.
  impl_->joinAll();
  return impl_->backend->close();
}

}  // namespace tw::skill::skillwatch
