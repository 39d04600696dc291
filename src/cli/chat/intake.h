#pragma once

// The chat's end of the controller's event stream: the bounded queue between
// the controller's tasks and the update loop, the sink that fills it, and
// the loop messages that carry events and the shutdown.
//
// Threads: Emit runs on any task of the controller or the agent; Receive and
// TryReceive on the chat's own command and update tasks. Once Close has been
// called (the program has ended and nobody drains the queue any more) Emit
// discards, so a turn that still runs never blocks on a full queue; the
// session has stored its events already.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "base/context.h"
#include "event/event.h"
#include "event/sink.h"

namespace tw::cli::chat {

class eventQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  eventQueue();
  ~eventQueue();
  eventQueue(const eventQueue&) = delete;
  eventQueue& operator=(const eventQueue&) = delete;

  // Puts the event at the tail, waiting while kCapacity events are queued;
  // discards it once the queue is closed.
  void Put(event::Event e);
  // The next event, waiting; nullopt when ctx ends or the queue is closed.
  std::optional<event::Event> Receive(const Context& ctx);
  std::optional<event::Event> TryReceive();
  // Ends the queue: waiting and later Puts discard their events.
  void Close();
  bool closed() const { return closed_.load(); }
  size_t size() const { return ch_.size(); }

 private:
  Channel<event::Event> ch_{kCapacity};
  Context ctx_;
  std::function<void()> cancel_;
  std::atomic<bool> closed_{false};
};

// The Sink the controller writes to.
class eventSink : public event::Sink {
 public:
  explicit eventSink(std::shared_ptr<eventQueue> ch) : ch_(std::move(ch)) {}
  void Emit(event::Event e) override { ch_->Put(std::move(e)); }

 private:
  std::shared_ptr<eventQueue> ch_;
};

// ---- loop messages

// One event from the queue.
struct agentEventMsg {
  event::Event ev;
};
// The orderly end: the quit keys and words, and the hang-up and termination
// signals (userInitiated false).
struct tuiShutdownCompletion;
struct tuiShutdownMsg {
  bool userInitiated = true;
  // The watchdog's record of this shutdown (none for the user's quit and signals).
  std::shared_ptr<tuiShutdownCompletion> completion;
};
// The once-a-second tick of a running turn.
struct elapsedTickMsg {
  uint64_t generation = 0;
};
// The spinner's frame tick.
struct spinnerTickMsg {
  uint64_t generation = 0;
};

// The most events one loop message applies: the delivered one and up to
// this many already queued.
inline constexpr int kDrainExtra = 512;

}  // namespace tw::cli::chat
