#pragma once

// Two decorators that shape how events reach a chain when many threads emit
// at once and the model streams many small pieces.

#include <cstddef>
#include <string>

#include "base/clock.h"
#include "event/sink.h"

namespace tw::event {

// A batch of merged deltas is passed on early once it holds this many bytes.
inline constexpr size_t kCoalesceFlushBytes = 16384;

// The serialising sink: lets one thread at a time into `inner`, holding its
// lock for the whole call (events and every recorder ability). It is not a
// CheckedSink, so checked emission through it always reports success.
// `inner` must not call back into the same serialising sink. DiscardSink
// when inner is nil.
SinkPtr Sync(SinkPtr inner);

// The coalescer: merges the stream deltas of one stream (same kind, source,
// message, attempt and tool) that arrive within `window` into one event, and
// delivers everything in order of arrival through one delivering thread at
// a time, outside its lock.
//
//   - The first delta after a quiet period of at least `window` is passed on
//     at once; later deltas of the stream are collected and passed on as one
//     event when the window ends (a timer on `clock`), when they reach
//     kCoalesceFlushBytes, or before anything else is queued (a non-delta
//     event, a checked event, another stream's delta, a recorder call).
//   - Emit may return before its event is delivered. EmitChecked waits until
//     its own event has been delivered and returns the inner chain's error.
//     Recorder calls are queued in order and never wait.
//   - Delivery runs on whichever thread found the coalescer idle: an
//     emitter, a recorder caller or the timer. The inner sink sees one call
//     at a time, but not always from the same thread; it must not make a
//     checked emission into the same coalescer from inside a delivery.
//   - An armed timer keeps the coalescer alive until it fires.
// DiscardSink when inner is nil.
SinkPtr Coalesce(SinkPtr inner, Duration window, Clock& clock = RealClock());

}  // namespace tw::event
