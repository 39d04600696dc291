#pragma once

// The idle watchdog of a streamed response: when no line arrived for the
// idle limit, it marks the stream stalled and aborts the body (so that a read
// blocked on it returns); when the stream's context ends first, it aborts the
// body too. The reader calls Activity for every line it reads and Stop when
// it is done.

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace tw::provider {

class IdleWatchdog {
 public:
  // Arms the timer on clock. abort may run on the clock's or the context's
  // thread, at most once, and also after the reader has finished reading
  // (until Stop returns), so it must be safe at any time: cancelling the
  // body's context is.
  IdleWatchdog(const Context& ctx, Duration limit, Clock& clock, std::function<void()> abort);
  // Stops.
  ~IdleWatchdog();
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // A line arrived: the limit starts again. Cheap enough for every line.
  void Activity();
  // The limit passed without a line (the body was aborted for it).
  bool stalled() const;
  // Stops the timer and the context watch; nothing is aborted afterwards.
  // Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<bool()> unhook_;
};

}  // namespace tw::provider
