/*
 * Carries a provider stream from the sidecar's notifications to its consumer. The routers check
 * each chunk or end under the resolver's lock, park early chunks in a ring of slots and move the
 * sequence that is complete into a delivery backlog; a delivery task empties that backlog into the
 * consumer's queue without holding the lock. Timers watch for silence and for gaps left after the
 * end. Every ending passes through finishLocked, which unregisters the record, so whatever arrives
 * later finds nothing to act on. Functions named "Locked" need the resolver's lock held by the
 * caller.
 */
#include "extension/providerext/stream.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

#include "base/crypto.h"
#include "base/humanize.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "extension/providerconv/providerconv.h"
#include "provider/stream_interrupt.h"
#include "secrets/redact.h"

namespace tw::extension::providerext {

// Marks the error so that IsStreamInterrupted recognises it. An error that the plug-in reports
// without the interrupted flag is not wrapped this way.
Error interruptedError(std::string text) {
  return provider::StreamInterrupt(Error::New(std::move(text)), "");
}

Result<std::string> NewStreamID() {
  unsigned char buf[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues at `got` until all 12 bytes are filled; they become the 24 digits.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", "", errno).Wrap("extension provider stream id");
    }
    got += static_cast<size_t>(n);
  }
  return "es_" + HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Compares the record as well as the id, so a late timer or callback cannot act on a different
// stream registered under the same id.
bool streamOps::registeredLocked(const Resolver& r, const std::string& id, const extensionStream* st) {
  auto it = r.streams_.find(id);
  return it != r.streams_.end() && it->second.get() == st;
}

// Unlike finishing, aborting gives up the chunks still in the backlog: the delivery task looks at
// `aborted` before it takes the next one.
void streamOps::abortDeliveryLocked(extensionStream& st) {
  if (st.aborted) return;
  st.aborted = true;
  if (st.cancel_delivery) st.cancel_delivery();
}

// Ends a stream once; later calls find it unregistered and do nothing. Chunks already in the
// backlog are still delivered, followed by the final chunk, which is added without regard to the
// backlog limit so that an overflow can still be reported.
void streamOps::finishLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st,
                             std::optional<provider::Chunk> final_chunk) {
  if (!registeredLocked(r, id, st.get())) return;
  r.streams_.erase(id);
  if (st->finished) return;
  st->finished = true;
  if (st->unregister_drain_cancel) {
    // The function is moved out and the field cleared before the call, so it runs at most once.
    std::function<void()> unregister = std::move(st->unregister_drain_cancel);
    st->unregister_drain_cancel = nullptr;
    unregister();
  }
  // Stopping does not recall a callback that is already waiting for the lock; that callback then
  // finds the stream unregistered and returns.
  if (st->idle_timer) st->idle_timer->Stop();
  if (st->gap_timer) st->gap_timer->Stop();
  st->idle_timer.reset();
  st->gap_timer.reset();
  if (st->stop_watch) {
    std::function<void()> stop = std::move(st->stop_watch);
    st->stop_watch = nullptr;
    stop();
  }
  st->pending.reset();
  st->pending_count = 0;
  // A text chunk without an error says nothing about the outcome, so it is not queued as a final
  // chunk.
  if (final_chunk && (final_chunk->err || final_chunk->type != provider::ChunkText)) {
    st->delivery.push_back(std::move(*final_chunk));
  }
  st->delivery_final = true;
  st->done.Notify();
  // Wakes the task even when no chunk was added: it may be waiting on an empty backlog and must
  // see that nothing more will come.
  st->delivery_wake.Wake();
}

// For a stream whose consumer no longer wants it: the backlog is dropped, not drained. Takes the
// lock itself, so the caller must not hold it.
void streamOps::removeStream(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st) {
  std::lock_guard lock(r.mu_);
  if (!registeredLocked(r, id, st.get())) return;
  abortDeliveryLocked(*st);
  finishLocked(r, id, st, std::nullopt);
}

// False means that the chunk was not queued. The callers have already moved next_seq past it, so
// they must end the stream, or the consumer would miss a chunk unawares.
bool streamOps::enqueueDeliveryLocked(extensionStream& st, provider::Chunk chunk) {
  if (st.delivery_final || st.delivery.size() >= kBacklogLimit) return false;
  st.delivery.push_back(std::move(chunk));
  // The delivery task waits only once it has found the backlog empty under
  // the lock, so only the first chunk after that needs to wake it.
  if (st.delivery.size() == 1) st.delivery_wake.Wake();
  return true;
}

// Moves the unbroken run of waiting chunks to the backlog, then finishes the stream if its end is
// reached. With 6 and 7 waiting and 5 just handed over, next_seq goes from 6 to 8.
void streamOps::flushLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st) {
  while (st->pending_count > 0 && (!st->ended || st->end_seq >= st->next_seq)) {
    extensionStream::pendingSlot& slot = (*st->pending)[static_cast<size_t>(st->next_seq) % kPendingWindow];
    if (slot.seq != st->next_seq) break;
    provider::Chunk chunk = std::move(slot.chunk);
    // Sets seq back to 0, the mark of an empty slot that the chunk router's count depends on.
    slot = extensionStream::pendingSlot{};
    --st->pending_count;
    ++st->next_seq;
    if (!enqueueDeliveryLocked(*st, std::move(chunk))) {
      finishLocked(r, id, st, provider::ErrorChunk(interruptedError("extension provider stream output overflow")));
      return;
    }
  }
  // The stream is complete only when next_seq has passed end_seq. An end with last_seq 0 on a
  // fresh stream, where next_seq is 1, finishes at once; with end_seq 5 and next_seq 3 it stays
  // open for the missing chunks.
  if (!st->ended || st->end_seq >= st->next_seq) return;
  std::optional<provider::Chunk> final_chunk;
  if (!st->end_error.empty() || st->interrupted) {
    // The text comes from the plug-in, so credentials are redacted before it reaches the consumer.
    std::string text = secrets::RedactCredentials(st->end_error);
    if (st->interrupted) {
      final_chunk = provider::ErrorChunk(
          interruptedError(text.empty() ? std::string("extension provider stream was interrupted") : text));
    } else {
      final_chunk = provider::ErrorChunk(Error::New(text));
    }
  }
  finishLocked(r, id, st, std::move(final_chunk));
}

void streamOps::deliverStream(const std::shared_ptr<Resolver>& r, const std::shared_ptr<extensionStream>& st,
                              const Context& ctx, provider::ChunkWriter& out) {
  for (;;) {
    std::optional<provider::Chunk> next;
    {
      std::lock_guard lock(r->mu_);
      if (st->aborted) return;
      // The backlog is looked at before delivery_final, so chunks queued ahead of the finish, and
      // the final one, still go out.
      if (!st->delivery.empty()) {
        next.emplace(std::move(st->delivery.front()));
        st->delivery.pop_front();
      } else if (st->delivery_final) {
        return;
      }
    }
    if (!next) {
      // True means that the context has ended. After any other wake the loop looks at the state
      // again under the lock.
      if (st->delivery_wake.Wait(ctx)) return;
      continue;
    }
    // Waits for room without the lock: a slow consumer never holds up a
    // sidecar's reader. Refused once the consumer is gone (its context, the
    // handle's close) or after a terminal chunk.
    if (!out.Send(std::move(*next))) return;
  }
}

// Runs when the gap timer fires. Chunks may have closed the gap meanwhile, so everything is
// checked again under the lock. With next_seq 3 and end_seq 5 the error reads "missing chunk 3 of
// 5". The sidecar has already sent its end, so no cancel follows.
void streamOps::expireGap(const std::weak_ptr<Resolver>& weak, const std::string& id,
                          const std::shared_ptr<extensionStream>& st) {
  std::shared_ptr<Resolver> r = weak.lock();
  if (!r) return;
  std::lock_guard lock(r->mu_);
  if (!registeredLocked(*r, id, st.get()) || !st->ended || st->end_seq < st->next_seq) return;
  finishLocked(*r, id, st,
               provider::ErrorChunk(interruptedError(
                   Errorf("extension provider stream missing chunk %d of %d", st->next_seq, st->end_seq).Message())));
}

void streamOps::armIdleLocked(Resolver& r, const std::string& id, const std::shared_ptr<extensionStream>& st,
                              Duration d) {
  // The timer holds the resolver weakly, so a waiting timer does not keep it alive.
  std::weak_ptr<Resolver> weak = r.weak_from_this();
  st->idle_timer = r.clock_->AfterFunc(d, [weak, id, st] { idleExpired(weak, id, st); });
}

void streamOps::idleExpired(const std::weak_ptr<Resolver>& weak, const std::string& id,
                            const std::shared_ptr<extensionStream>& st) {
  std::shared_ptr<Resolver> r = weak.lock();
  if (!r) return;
  {
    std::lock_guard lock(r->mu_);
    if (!registeredLocked(*r, id, st.get())) return;
    const MonoTime deadline = st->last_activity + r->idle_timeout_;
    const MonoTime now = r->clock_->Monotonic();
    // Chunks only update last_activity and leave the timer alone; it makes up for that here. With
    // 300 s allowed and a last chunk at 200 s, the timer fires at 300 s and is armed again for the
    // remaining 200 s.
    if (now < deadline) {
      armIdleLocked(*r, id, st, deadline - now);
      return;
    }
    finishLocked(*r, id, st,
                 provider::ErrorChunk(interruptedError("extension provider stream stalled: no activity for " +
                                                       FormatDuration(r->idle_timeout_))));
  }
  // Sent after the lock is released, since the sidecar may still be producing chunks for this
  // stream.
  cancelInBackground(st->client, id);
}

void streamOps::cancelInBackground(const std::shared_ptr<ProviderClient>& client, const std::string& id) {
  if (!client) return;
  // The thread may outlive the caller, so it keeps its own copies of the client and the id.
  GoProcessThread([client, id] { client->ProviderStreamCancel(id); });
}

// ---------------------------------------------------------------------------
// The routers.

void Resolver::RouteStreamChunk(const ProviderClient& sender, const protocol::StreamChunkParams& params) {
  RouteStreamChunk(sender.Identity(), params);
}

void Resolver::RouteStreamEnd(const ProviderClient& sender, const protocol::StreamEndParams& params) {
  RouteStreamEnd(sender.Identity(), params);
}

void Resolver::RouteStreamChunk(const void* sender, const protocol::StreamChunkParams& params) {
  // The notification's own generation takes precedence; 0 there means to use the one inside the
  // chunk.
  const uint64_t generation = params.generation != 0 ? params.generation : params.chunk.generation;
  if (owner_->gate->DropStale(generation, "provider_chunk")) {
    log::Debug("providerext: dropping stale-generation chunk",
               {{"stream", params.stream_id},
                {"seq", static_cast<long long>(params.seq)},
                {"generation", static_cast<unsigned long long>(generation)}});
    return;
  }
  provider::Chunk chunk = providerconv::ChunkFromProtocol(params.chunk);
  std::lock_guard lock(mu_);
  auto it = streams_.find(params.stream_id);
  if (it == streams_.end()) {
    log::Debug("providerext: dropping chunk for unknown stream",
               {{"stream", params.stream_id}, {"seq", static_cast<long long>(params.seq)}});
    return;
  }
  // This copy keeps the record, and the st->id passed by reference below, alive after finishLocked
  // erases the map entry.
  std::shared_ptr<extensionStream> st = it->second;
  if (st->identity != sender) {
    log::Debug("providerext: dropping chunk from another sidecar",
               {{"stream", params.stream_id}, {"seq", static_cast<long long>(params.seq)}});
    return;
  }
  // Set before the sequence checks, so even a repeated chunk counts as a sign of life.
  st->last_activity = clock_->Monotonic();
  const int64_t seq = params.seq;
  if (seq < st->next_seq) return;  // a repeat of one handed over
  if (st->ended && seq > st->end_seq) {
    streamOps::finishLocked(
        *this, st->id, st,
        provider::ErrorChunk(interruptedError(
            Errorf("extension stream %s: chunk seq %d exceeds frozen LastSeq %d", st->id, seq, st->end_seq)
                .Message())));
    return;
  }
  // With next_seq 10, chunks up to 265 are taken and 266 ends the stream. The bound also means
  // that two waiting chunks cannot share a slot, since slots are picked by seq modulo 256.
  if (seq - st->next_seq >= static_cast<int64_t>(kPendingWindow)) {
    streamOps::finishLocked(*this, st->id, st,
                            provider::ErrorChunk(interruptedError(
                                Errorf("extension stream %s: chunk seq %d exceeds the pending window of stream seq %d",
                                       st->id, seq, st->next_seq)
                                    .Message())));
    return;
  }
  if (seq == st->next_seq) {
    ++st->next_seq;
    if (!streamOps::enqueueDeliveryLocked(*st, std::move(chunk))) {
      streamOps::finishLocked(*this, st->id, st,
                              provider::ErrorChunk(interruptedError("extension provider stream output overflow")));
      return;
    }
  } else {
    // Allocated at the first early chunk, so a stream that arrives in order never needs the array.
    if (!st->pending) st->pending = std::make_unique<std::array<extensionStream::pendingSlot, kPendingWindow>>();
    extensionStream::pendingSlot& slot = (*st->pending)[static_cast<size_t>(seq) % kPendingWindow];
    // A repeat of a waiting chunk overwrites its slot and must not be counted twice.
    if (slot.seq == 0) ++st->pending_count;
    slot.seq = seq;
    slot.chunk = std::move(chunk);
  }
  streamOps::flushLocked(*this, st->id, st);
}

void Resolver::RouteStreamEnd(const void* sender, const protocol::StreamEndParams& params) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(params.stream_id);
  if (it == streams_.end()) {
    log::Debug("providerext: dropping stream end for unknown stream", {{"stream", params.stream_id}});
    return;
  }
  std::shared_ptr<extensionStream> st = it->second;
  if (st->identity != sender) {
    log::Debug("providerext: dropping stream end from another sidecar", {{"stream", params.stream_id}});
    return;
  }
  st->last_activity = clock_->Monotonic();
  if (st->ended) {
    // A repeated end with the same contents is harmless; one that differs would change an outcome
    // already fixed, so it ends the stream with an error.
    if (params.last_seq == st->end_seq && params.error == st->end_error && params.interrupted == st->interrupted) {
      streamOps::flushLocked(*this, st->id, st);
      return;
    }
    streamOps::finishLocked(
        *this, st->id, st,
        provider::ErrorChunk(interruptedError(
            Errorf("extension stream %s: conflicting duplicate end changed frozen LastSeq or terminal state", st->id)
                .Message())));
    return;
  }
  st->ended = true;
  st->end_seq = params.last_seq;
  st->end_error = params.error;
  st->interrupted = params.interrupted;
  // A chunk waiting beyond the last sequence contradicts the end: with 7 waiting and last_seq 5
  // the stream fails at once.
  if (st->pending_count > 0) {
    for (const extensionStream::pendingSlot& slot : *st->pending) {
      if (slot.seq != 0 && slot.seq > st->end_seq) {
        streamOps::finishLocked(*this, st->id, st,
                                provider::ErrorChunk(interruptedError(
                                    Errorf("extension stream %s: buffered chunk seq %d exceeds frozen LastSeq %d",
                                           st->id, slot.seq, st->end_seq)
                                        .Message())));
        return;
      }
    }
  }
  streamOps::flushLocked(*this, st->id, st);
  // flushLocked may have finished the stream, so it is looked up again. If chunks are still
  // missing, the gap timer starts once, and later chunks do not extend it.
  if (streamOps::registeredLocked(*this, st->id, st.get()) && st->end_seq >= st->next_seq && !st->gap_started) {
    st->gap_started = true;
    std::weak_ptr<Resolver> weak = weak_from_this();
    std::string id = st->id;
    st->gap_timer = clock_->AfterFunc(kGapTimeout, [weak, id, st] { streamOps::expireGap(weak, id, st); });
  }
}

}  // namespace tw::extension::providerext
