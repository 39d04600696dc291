#include "base/context.h"
#include "base/process_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tw {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace internal {
namespace {

// One AfterFunc registration. `state` decides, once, whether fn runs.
struct AfterFuncEntry {
  enum : int { kPending, kStarted, kStopped };
  explicit AfterFuncEntry(std::function<void()> f) : fn(std::move(f)) {}
  std::atomic<int> state{kPending};
  std::function<void()> fn;  // touched only by whoever moved state out of kPending

  bool Claim(int to) {
    int expected = kPending;
    return state.compare_exchange_strong(expected, to);
  }
};

// Runs a claimed callback on a thread of its own.
void Launch(std::shared_ptr<AfterFuncEntry> e) {
  try {
    GoProcessThread([e = std::move(e)] {
      std::function<void()> fn = std::move(e->fn);
      fn();
    });
  } catch (const std::system_error& err) {
    // Running it inline could deadlock a caller that holds its own lock.
    std::fprintf(stderr, "context: cannot start a callback thread: %s\n", err.what());
    std::abort();
  }
}

}  // namespace

// A node of the context tree. Value and WithoutCancel nodes only carry `key`
// and `value`; cancellation lives on "cancel nodes" (WithCancel, WithDeadline),
// and every node points at the nearest cancel node on its chain.
//
// Locking: a node's mutex guards its cancellation state. No code holds two
// node mutexes at once: a cancel collects the children under the lock and
// cancels them after releasing it, and a child detaches from its parent
// after releasing its own lock.
struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState();

  // Immutable after construction.
  std::shared_ptr<ContextState> parent;  // keeps the chain (and registered_with) alive
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  ContextState* canceler = nullptr;  // self for cancel nodes; null when nothing can cancel
  std::optional<MonoTime> deadline;  // cancel nodes only
  const Clock* deadline_clock = nullptr;
  ContextState* registered_with = nullptr;  // the parent's cancel node holding our registration
  uint64_t registration = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled once, when err is set
  std::atomic<bool> done{false};       // err is set; lets Err() skip the lock
  Error err;                           // guarded by mu
  Error cause;                         // guarded by mu
  uint64_t next_id = 0;                // guarded by mu
  // Children are held weakly: a dropped child costs its parent nothing.
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;       // guarded by mu
  std::unordered_map<uint64_t, std::shared_ptr<AfterFuncEntry>> callbacks;  // guarded by mu
  // Set while callbacks are pending, so the node lives until they run or are unregistered.
  std::shared_ptr<ContextState> pin;   // guarded by mu
  std::shared_ptr<TimerHandle> timer;  // guarded by mu

  static void Cancel(std::shared_ptr<ContextState> node, const Error& err, const Error& cause);
  static std::shared_ptr<ContextState> NewCancelNode(const Context& parent, std::optional<MonoTime> deadline,
                                                     Clock* clock, Error deadline_cause = Error());
  static const std::shared_ptr<ContextState>& Of(const Context& ctx) { return ctx.state_; }
  void Detach();
};

ContextState::~ContextState() {
  if (!done.load(std::memory_order_acquire)) Detach();
  // The timer callback holds only a weak reference, so it cannot be running
  // on this node now; stopping releases the clock's entry early.
  if (timer) timer->Stop();
}

void ContextState::Detach() {
  if (registered_with == nullptr) return;
  std::lock_guard<std::mutex> l(registered_with->mu);
  registered_with->children.erase(registration);
}

void ContextState::Cancel(std::shared_ptr<ContextState> node, const Error& err, const Error& cause) {
  const Error& the_cause = cause ? cause : err;
  // Detached first, so whoever sees the node done also sees it gone from its
  // parent. Its descendants need no detaching: they are registered with
  // nodes whose lists are taken below.
  if (!node->done.load(std::memory_order_acquire)) node->Detach();
  std::vector<std::shared_ptr<ContextState>> work{std::move(node)};
  while (!work.empty()) {
    std::shared_ptr<ContextState> n = std::move(work.back());
    work.pop_back();
    std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;
    std::unordered_map<uint64_t, std::shared_ptr<AfterFuncEntry>> callbacks;
    std::shared_ptr<ContextState> pin;
    std::shared_ptr<TimerHandle> timer;
    {
      std::lock_guard<std::mutex> l(n->mu);
      if (n->err) continue;
      n->err = err;
      n->cause = the_cause;
      n->done.store(true, std::memory_order_release);
      children.swap(n->children);
      callbacks.swap(n->callbacks);
      pin = std::move(n->pin);
      timer = std::move(n->timer);
      n->cv.notify_all();
    }
    if (timer) timer->Stop();
    for (auto& [id, cb] : callbacks) {
      if (cb->Claim(AfterFuncEntry::kStarted)) Launch(cb);
    }
    for (auto& [id, weak] : children) {
      if (std::shared_ptr<ContextState> c = weak.lock()) work.push_back(std::move(c));
    }
  }
}

std::shared_ptr<ContextState> ContextState::NewCancelNode(const Context& parent, std::optional<MonoTime> deadline,
                                                          Clock* clock, Error deadline_cause) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->canceler = s.get();
  ContextState* pc = s->parent ? s->parent->canceler : nullptr;
  if (pc != nullptr) {
    s->deadline = pc->deadline;
    s->deadline_clock = pc->deadline_clock;
  }
  bool own_deadline = false;
  if (deadline) {
    // Deadlines of different clocks do not compare; the child's own one wins then.
    if (!s->deadline || s->deadline_clock != clock || *deadline < *s->deadline) {
      s->deadline = deadline;
      s->deadline_clock = clock;
      own_deadline = true;
    }
  }
  if (pc != nullptr) {
    std::lock_guard<std::mutex> l(pc->mu);
    if (pc->err) {
      s->err = pc->err;
      s->cause = pc->cause;
      s->done.store(true, std::memory_order_release);
      return s;
    }
    s->registered_with = pc;
    s->registration = pc->next_id++;
    pc->children.emplace(s->registration, s);
  }
  if (own_deadline) {
    MonoTime now = clock->Monotonic();
    if (*deadline <= now) {
      Cancel(s, kErrDeadlineExceeded, deadline_cause);
      return s;
    }
    std::shared_ptr<TimerHandle> t =
        clock->AfterFunc(*deadline - now, [w = std::weak_ptr<ContextState>(s), deadline_cause] {
          if (std::shared_ptr<ContextState> n = w.lock()) Cancel(std::move(n), kErrDeadlineExceeded, deadline_cause);
        });
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->err) s->timer = std::exchange(t, nullptr);
    }
    if (t) t->Stop();  // cancelled meanwhile by the parent
  }
  return s;
}

size_t ContextRegistrations(const Context& ctx) {
  const std::shared_ptr<ContextState>& s = ContextState::Of(ctx);
  if (!s || s->canceler == nullptr) return 0;
  std::lock_guard<std::mutex> l(s->canceler->mu);
  return s->canceler->children.size() + s->canceler->callbacks.size();
}

}  // namespace internal

using internal::ContextState;

Context::Context() = default;

bool Context::CanBeCancelled() const {
  return state_ && state_->canceler != nullptr;
}

Error Context::Err() const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr || !c->done.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> l(c->mu);
  return c->err;
}

Error Context::Cause() const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr || !c->done.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> l(c->mu);
  return c->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  return c ? c->deadline : std::nullopt;
}

void Context::Wait() const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) {
    // Never done: block for good, as a receive on a channel nobody closes would.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    for (;;) cv.wait(l);
  }
  std::unique_lock<std::mutex> l(c->mu);
  c->cv.wait(l, [c] { return static_cast<bool>(c->err); });
}

bool Context::WaitFor(Duration d) const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> l(c->mu);
  return c->cv.wait_for(l, d, [c] { return static_cast<bool>(c->err); });
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  ContextState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) return [] { return true; };
  auto entry = std::make_shared<internal::AfterFuncEntry>(std::move(fn));
  std::shared_ptr<ContextState> node = c->shared_from_this();
  uint64_t id = 0;
  bool registered = false;
  {
    std::lock_guard<std::mutex> l(c->mu);
    if (!c->err) {
      id = c->next_id++;
      c->callbacks.emplace(id, entry);
      if (!c->pin) c->pin = node;
      registered = true;
    }
  }
  if (!registered && entry->Claim(internal::AfterFuncEntry::kStarted)) internal::Launch(entry);
  return [weak = std::weak_ptr<ContextState>(node), entry, id]() -> bool {
    if (!entry->Claim(internal::AfterFuncEntry::kStopped)) return false;
    entry->fn = nullptr;
    std::shared_ptr<ContextState> n = weak.lock();
    if (!n) return true;
    std::shared_ptr<ContextState> unpinned;  // released after the lock
    {
      std::lock_guard<std::mutex> l(n->mu);
      n->callbacks.erase(id);
      if (n->callbacks.empty()) unpinned = std::move(n->pin);
    }
    return true;
  };
}

const void* Context::LookupValue(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

Context Context::AddValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(value);
  s->canceler = s->parent ? s->parent->canceler : nullptr;
  return Context(std::move(s));
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  std::shared_ptr<ContextState> s = ContextState::NewCancelNode(parent, std::nullopt, nullptr);
  return {Context(s), [s] { ContextState::Cancel(s, kErrCanceled, Error()); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  std::shared_ptr<ContextState> s = ContextState::NewCancelNode(parent, std::nullopt, nullptr);
  return {Context(s), [s](Error cause) { ContextState::Cancel(s, kErrCanceled, cause); }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock) {
  std::shared_ptr<ContextState> s = ContextState::NewCancelNode(parent, deadline, &clock);
  return {Context(s), [s] { ContextState::Cancel(s, kErrCanceled, Error()); }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  MonoTime now = clock.Monotonic();
  MonoTime deadline = d > MonoTime::max() - now ? MonoTime::max() : now + d;
  return WithDeadline(parent, deadline, clock);
}

std::pair<Context, std::function<void()>> WithDeadlineCause(const Context& parent, MonoTime deadline, Error cause,
                                                            Clock& clock) {
  std::shared_ptr<ContextState> s = ContextState::NewCancelNode(parent, deadline, &clock, std::move(cause));
  return {Context(s), [s] { ContextState::Cancel(s, kErrCanceled, Error()); }};
}

std::pair<Context, std::function<void()>> WithTimeoutCause(const Context& parent, Duration d, Error cause,
                                                           Clock& clock) {
  MonoTime now = clock.Monotonic();
  MonoTime deadline = d > MonoTime::max() - now ? MonoTime::max() : now + d;
  return WithDeadlineCause(parent, deadline, std::move(cause), clock);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  return Context(std::move(s));
}

Error SleepFor(const Context& ctx, Duration d, Clock& clock) {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return Error();
  // Shared with the callbacks, which may still run after this returns.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool by_timer = false;
    bool by_context = false;
  };
  auto w = std::make_shared<Wake>();
  std::shared_ptr<TimerHandle> timer = clock.AfterFunc(d, [w] {
    std::lock_guard<std::mutex> l(w->mu);
    w->by_timer = true;
    w->cv.notify_all();
  });
  std::function<bool()> stop = ctx.AfterFunc([w] {
    std::lock_guard<std::mutex> l(w->mu);
    w->by_context = true;
    w->cv.notify_all();
  });
  bool by_context;
  {
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait(l, [&] { return w->by_timer || w->by_context; });
    by_context = w->by_context;
  }
  timer->Stop();
  stop();
  return by_context ? ctx.Err() : Error();
}

}  // namespace tw
