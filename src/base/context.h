#pragma once

// Context: cancellation, deadlines and request-scoped values, passed to every
// blocking or long operation. Contexts form a tree: cancelling a parent
// cancels its children. A Context is a cheap handle (one shared pointer) and
// every operation on it is thread-safe.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   Result<Reply> r = Fetch(ctx, url);
//   cancel();  // releases the timer; cancelling twice is harmless

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace tw {

// Returned by Context::Err after cancellation: "context canceled".
extern const Error kErrCanceled;
// Returned by Context::Err after the deadline passed: "context deadline exceeded".
extern const Error kErrDeadlineExceeded;

namespace internal {
struct ContextState;
}  // namespace internal

// A typed key for Context values; keys compare by address, so declare them as
// namespace-scope constants: inline const ContextKey<int> kAttemptKey{"attempts"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // Empty until cancelled; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the cancellation (see WithCancelCause); equal to Err()
  // when none was given; empty while not cancelled.
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // False for a context that nothing can ever cancel (the background
  // context and its value or WithoutCancel children): waiting on it for
  // a result is the same as doing the work in place.
  bool CanBeCancelled() const;
  // The earliest deadline on this context's chain, on the monotonic clock of
  // the clock that set it.
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context is done. WaitFor returns true when it is done,
  // false when `d` of real time passed first.
  void Wait() const;
  bool WaitFor(Duration d) const;

  // The value stored under key on this context's chain, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookupValue(&key));
  }

  // Registers fn to run once on its own thread when the context is done (at
  // once if it already is). The returned function unregisters it and returns
  // true when that prevented the call; once it returns false, fn has started
  // or is about to. A pending registration keeps the context alive. On a
  // context that can never be cancelled fn never runs and the function
  // returns true.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  // Identity of the underlying context node.
  bool SameAs(const Context& other) const { return state_ == other.state_; }

 private:
  friend struct internal::ContextState;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, MonoTime, Clock&);
  friend std::pair<Context, std::function<void()>> WithDeadlineCause(const Context&, MonoTime, Error, Clock&);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  const void* LookupValue(const void* key) const;
  static Context AddValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  std::shared_ptr<internal::ContextState> state_;
};

// The background context, for main() and tests.
inline Context Background() {
  return Context();
}

// A child context and the function that cancels it (with kErrCanceled).
// Cancelling a context cancels its descendants with the same error and cause;
// a child of a context that is already done starts done. The cancel function
// also detaches the child from its parent, so call it when the work is over
// even if nothing went wrong; a child dropped without it is detached when its
// last handle goes away.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// As WithCancel, but the cancel function takes the cause that Cause() reports
// (an empty cause means kErrCanceled).
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// A child that is cancelled with kErrDeadlineExceeded when the clock reaches
// `deadline`, or `d` from now (at once when that is not in the future). The
// child keeps its parent's deadline when that is earlier on the same clock.
// The cancel function releases the timer.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, MonoTime deadline,
                                                       Clock& clock = RealClock());
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());
// As WithDeadline / WithTimeout, but when the deadline (this context's own,
// not an earlier one of the parent) passes, Cause() reports `cause` while
// Err() stays kErrDeadlineExceeded.
std::pair<Context, std::function<void()>> WithDeadlineCause(const Context& parent, MonoTime deadline, Error cause,
                                                            Clock& clock = RealClock());
std::pair<Context, std::function<void()>> WithTimeoutCause(const Context& parent, Duration d, Error cause,
                                                           Clock& clock = RealClock());
// A context that keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);
// A child carrying value under key.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::AddValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d on clock, returning early with ctx.Err() when the context ends.
Error SleepFor(const Context& ctx, Duration d, Clock& clock = RealClock());

namespace internal {
// For tests: the children and AfterFunc callbacks registered with the node
// that cancels ctx (0 for a context that cannot be cancelled).
size_t ContextRegistrations(const Context& ctx);
}  // namespace internal

}  // namespace tw
