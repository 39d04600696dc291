#pragma once

// The record of one open extension provider stream and the steps that the
// resolver's open, routers, timers and drain cancel share (stream.cpp).
// Internal to the package.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "extension/providerext/resolver.h"
#include "provider/provider.h"

namespace tw::extension::providerext {

// One open stream. The fixed members are set at creation; every other one
// is guarded by the resolver's mutex.
struct extensionStream {
  // -- fixed ---------------------------------------------------------------
  std::string id;
  std::shared_ptr<ProviderClient> client;
  const void* identity = nullptr;  // client->Identity(): the only sender taken
  std::string plugin_id;
  // Ends the delivery context: the delivery task leaves at once and the
  // consumer's queue closes.
  std::function<void()> cancel_delivery;
  // Tells the delivery task that the backlog changed (one pending wake).
  WakeSignal delivery_wake;
  // Notified once the stream has finished.
  Notification done;

  // -- guarded by the resolver's mutex -------------------------------------
  bool aborted = false;   // the delivery was told to stop
  bool finished = false;  // the once-guard of finishing
  int64_t next_seq = 1;   // the next chunk to hand over
  // Chunks that came ahead of next_seq, at seq % kPendingWindow; made on
  // the first such chunk. A slot's seq is 0 when it is empty.
  struct pendingSlot {
    int64_t seq = 0;
    provider::Chunk chunk;
  };
  std::unique_ptr<std::array<pendingSlot, kPendingWindow>> pending;
  size_t pending_count = 0;
  bool ended = false;
  int64_t end_seq = 0;
  std::string end_error;
  bool interrupted = false;
  bool gap_started = false;
  std::deque<provider::Chunk> delivery;  // at most kBacklogLimit, plus the final chunk
  bool delivery_final = false;           // nothing more is added to delivery
  MonoTime last_activity;                // the last chunk or end routed here
  std::function<void()> unregister_drain_cancel;
  std::shared_ptr<TimerHandle> idle_timer;
  std::shared_ptr<TimerHandle> gap_timer;
  std::function<void()> stop_watch;  // ends the watch task's wait
};

// The stream steps, with the resolver's private state.
struct streamOps {
  // The record under id is st.
  static bool registeredLocked(const Resolver& r, const std::string& id, const extensionStream* st);
  // Finishes st once: removes it, unregisters its drain cancel, stops its
  // timers and watch, appends the final chunk (if any) past the backlog
  // limit, marks the backlog final and wakes the delivery.
  static void finishLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st,
                           std::optional<provider::Chunk> final_chunk);
  static void abortDeliveryLocked(extensionStream& st);
  // Takes st away without a final chunk and aborts its delivery.
  static void removeStream(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st);
  // Moves the run that starts at next_seq from pending to the backlog and
  // finishes a complete stream.
  static void flushLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st);
  // Appends to the backlog; false when it is final or full.
  static bool enqueueDeliveryLocked(extensionStream& st, provider::Chunk chunk);
  // The body of the delivery task: the producer of the consumer's queue.
  static void deliverStream(const std::shared_ptr<Resolver>& r, const std::shared_ptr<extensionStream>& st,
                            const Context& ctx, provider::ChunkWriter& out);
  // The gap task's expiry, 1 s after the end.
  static void expireGap(const std::weak_ptr<Resolver>& weak, const std::string& id,
                        const std::shared_ptr<extensionStream>& st);
  // The idle timer: finishes a stream without activity for the idle
  // time-out, else arms again for the rest of it.
  static void armIdleLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st, Duration d);
  static void idleExpired(const std::weak_ptr<Resolver>& weak, const std::string& id,
                          const std::shared_ptr<extensionStream>& st);
  // "extension/provider/stream/cancel" on a task of its own.
  static void cancelInBackground(const std::shared_ptr<ProviderClient>& client, const std::string& id);
};

// A stream-interrupted error with the text and no reason.
Error interruptedError(std::string text);

}  // namespace tw::extension::providerext
