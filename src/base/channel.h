#pragma once

// Channel<T>: a closable FIFO of values between threads, and Select, which
// waits for the first of several channels, a time-out and a context.
//
//   Channel<Event> events(16);
//   producer:  if (Error err = events.Send(ctx, ev)) return err;   // ctx.Err() or kErrClosed
//              events.Close();                                   // no more values
//   consumer:  for (;;) {
//                Result<Event> ev = events.Receive(ctx);
//                if (!ev.ok()) break;   // kErrClosed once closed and drained, or ctx.Err()
//                Handle(*ev);
//              }
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the
// value. Capacity N buffers up to N values; kUnbounded never blocks a sender.
// Values are received in the order they were sent by any one sender.
// A blocking call whose context is already done fails with ctx.Err() before
// it takes or gives anything.
//
// One mutex per channel guards everything; every waiter has its own
// condition variable, and a waiter whose context ends is woken through
// Context::AfterFunc. A channel must outlive every call blocked on it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw {

namespace internal {

// Left by a waiting Select on each of its channels; a channel pokes it when a
// value or the close may have become available. Lock order: a channel's
// mutex, then this mutex.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;  // guarded by mu

  void Poke() {
    std::lock_guard<std::mutex> l(mu);
    poked = true;
    cv.notify_all();
  }
};

// One Recv branch of a Select, with the channel's type erased.
class SelectCase {
 public:
  enum class Poll { kNotReady, kReady, kDead };
  virtual ~SelectCase() = default;
  virtual void Watch(SelectWaiter* w) = 0;
  virtual void Unwatch(SelectWaiter* w) = 0;
  // Takes a value if one is there. kDead: the channel is closed and drained
  // and the branch does not want to hear about it.
  virtual Poll TryTake() = 0;
  // Runs the callback with what TryTake got.
  virtual void Run() = 0;
};

template <class T, class F>
class RecvCase;

}  // namespace internal

template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers value: hands it to a waiting receiver, buffers it, or waits for
  // one of those to become possible. Fails with ctx.Err() when the context
  // ends first and with kErrClosed when the channel is (or gets) closed
  // before the value was taken; a failed Send delivered nothing.
  Error Send(const Context& ctx, T value);

  // The next value, waiting for one. After Close the buffered values still
  // come out; then kErrClosed. Fails with ctx.Err() when the context ends first.
  Result<T> Receive(const Context& ctx);

  // Send without waiting: false (and value dropped) when the channel is
  // closed or no buffer space or waiting receiver is there. On a capacity-0
  // channel this needs a blocked Receive; a waiting Select does not count.
  bool TrySend(T value);

  // Receive without waiting: nullopt when nothing is ready (or closed and drained).
  std::optional<T> TryReceive();

  // Refuses further sends and wakes every waiter; blocked senders fail with
  // kErrClosed. Idempotent.
  void Close();

  // The number of buffered values.
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return buffer_.size();
  }

 private:
  template <class U, class F>
  friend class internal::RecvCase;

  // A blocked Receive. `queued` is false once it left receivers_.
  struct Receiver {
    std::condition_variable cv;
    std::optional<T> value;
    bool queued = true;
  };
  // A blocked Send holding its value until a receiver takes it.
  struct Sender {
    explicit Sender(T v) : value(std::move(v)) {}
    std::condition_variable cv;
    T value;
    bool taken = false;
    bool queued = true;
  };

  // Hands value to a waiting receiver or the buffer; false when neither can take it.
  bool DeliverLocked(T& value) {
    if (!receivers_.empty()) {
      Receiver* r = receivers_.front();
      receivers_.pop_front();
      r->queued = false;
      r->value.emplace(std::move(value));
      r->cv.notify_all();
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      PokeLocked();
      return true;
    }
    return false;
  }

  // The next value from the buffer (refilled from the first blocked sender)
  // or, unbuffered, from the first blocked sender.
  std::optional<T> TakeLocked() {
    std::optional<T> v;
    if (!buffer_.empty()) {
      v.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) buffer_.push_back(std::move(TakeSenderLocked()->value));
    } else if (!senders_.empty()) {
      v.emplace(std::move(TakeSenderLocked()->value));
    }
    return v;
  }

  Sender* TakeSenderLocked() {
    Sender* s = senders_.front();
    senders_.pop_front();
    s->queued = false;
    s->taken = true;
    s->cv.notify_all();
    return s;
  }

  void PokeLocked() {
    for (internal::SelectWaiter* w : watchers_) w->Poke();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;  // guarded by mu_
  // Invariants: receivers_ waits only while buffer_ and senders_ are empty;
  // senders_ waits only while buffer_ is full.
  std::list<Receiver*> receivers_;                 // guarded by mu_
  std::list<Sender*> senders_;                     // guarded by mu_
  std::vector<internal::SelectWaiter*> watchers_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

template <class T>
Error Channel<T>::Send(const Context& ctx, T value) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return err;
  if (closed_) return kErrClosed;
  if (DeliverLocked(value)) return Error();
  Sender self(std::move(value));
  auto it = senders_.insert(senders_.end(), &self);
  PokeLocked();
  Error result;
  {
    internal::ContextWake wake(ctx, mu_, self.cv);
    self.cv.wait(l, [&] { return self.taken || !self.queued || wake.fired(); });
    if (!self.taken) {
      if (self.queued) senders_.erase(it);
      result = wake.fired() ? ctx.Err() : kErrClosed;
    }
    l.unlock();
  }
  return result;
}

template <class T>
Result<T> Channel<T>::Receive(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return err;
  if (std::optional<T> v = TakeLocked()) return std::move(*v);
  if (closed_) return kErrClosed;
  Receiver self;
  auto it = receivers_.insert(receivers_.end(), &self);
  Error err;
  {
    internal::ContextWake wake(ctx, mu_, self.cv);
    self.cv.wait(l, [&] { return self.value.has_value() || !self.queued || wake.fired(); });
    if (!self.value) {
      if (self.queued) receivers_.erase(it);
      err = wake.fired() ? ctx.Err() : kErrClosed;
    }
    l.unlock();
  }
  if (self.value) return std::move(*self.value);
  return err;
}

template <class T>
bool Channel<T>::TrySend(T value) {
  std::lock_guard<std::mutex> l(mu_);
  return !closed_ && DeliverLocked(value);
}

template <class T>
std::optional<T> Channel<T>::TryReceive() {
  std::lock_guard<std::mutex> l(mu_);
  return TakeLocked();
}

template <class T>
void Channel<T>::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  closed_ = true;
  for (Receiver* r : receivers_) {
    r->queued = false;
    r->cv.notify_all();
  }
  receivers_.clear();
  for (Sender* s : senders_) {
    s->queued = false;
    s->cv.notify_all();
  }
  senders_.clear();
  PokeLocked();
}

// Waits for the first of: a value on one of the Recv channels, a Timeout, or
// the end of the context; then runs that branch's callback on the calling
// thread, outside every lock, and returns.
//
//   Error err = Select(ctx)
//                   .Recv(events, [&](Event ev) { Handle(ev); })
//                   .Recv(control, [&](Result<Command> c) { ... })  // also sees the close
//                   .Timeout(clock, std::chrono::seconds(5), [&] { Idle(); })
//                   .Wait();
//
// Wait returns empty after a branch ran, and ctx.Err() (running nothing) when
// the context is done. A Recv callback takes T, or Result<T> to be called
// with kErrClosed once its channel is closed and drained; a T branch on such a
// channel just stops counting, and when every Recv branch is in that state and
// there is no Timeout, Wait returns kErrClosed. Without any branch Wait blocks
// until the context ends. When several are ready, the context wins, then the
// Recv branches in the order given, then the time-outs in the order given.
// Time-outs count from the call to Wait. A Select is used for one Wait.
class Select {
 public:
  explicit Select(const Context& ctx) : ctx_(ctx) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F>
  Select& Recv(Channel<T>& ch, F fn) {
    cases_.push_back(std::make_unique<internal::RecvCase<T, F>>(ch, std::move(fn)));
    return *this;
  }

  Select& Timeout(Clock& clock, Duration d, std::function<void()> fn) {
    timeouts_.push_back(TimeoutCase{&clock, d, std::move(fn)});
    return *this;
  }

  Error Wait();

 private:
  struct TimeoutCase {
    Clock* clock;
    Duration d;
    std::function<void()> fn;
  };

  Context ctx_;
  std::vector<std::unique_ptr<internal::SelectCase>> cases_;
  std::vector<TimeoutCase> timeouts_;
};

namespace internal {

template <class T, class F>
class RecvCase final : public SelectCase {
 public:
  static constexpr bool kTakesResult = std::is_invocable_v<F&, Result<T>>;
  static_assert(kTakesResult || std::is_invocable_v<F&, T>, "Recv callback must take T or Result<T>");

  RecvCase(Channel<T>& ch, F fn) : ch_(ch), fn_(std::move(fn)) {}

  void Watch(SelectWaiter* w) override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    ch_.watchers_.push_back(w);
  }

  void Unwatch(SelectWaiter* w) override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    auto& ws = ch_.watchers_;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
      if (*it == w) {
        ws.erase(it);
        return;
      }
    }
  }

  Poll TryTake() override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    value_ = ch_.TakeLocked();
    if (value_) return Poll::kReady;
    if (!ch_.closed_) return Poll::kNotReady;
    return kTakesResult ? Poll::kReady : Poll::kDead;
  }

  void Run() override {
    if constexpr (kTakesResult) {
      if (value_) {
        fn_(Result<T>(std::move(*value_)));
      } else {
        fn_(Result<T>(kErrClosed));
      }
    } else {
      fn_(std::move(*value_));
    }
  }

 private:
  Channel<T>& ch_;
  F fn_;
  std::optional<T> value_;
};

}  // namespace internal
}  // namespace tw
