// The reading task of one response: the decoder over the body's lines, beside
// the idle watchdog.

#include "provider/anthropic/stream.h"
#include "provider/idle_watchdog.h"
#include "provider/request_context.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::anthropic {

// Scan blocks until a line arrives, the decoder sends that line's chunks through emit, and its
// verdict picks another read, a normal finish or one error on out.
void ReadStream(const Context& ctx, ModelResponse& body, const std::function<void()>& abort_body, ChunkWriter& out,
                const std::string& name, bool native, Duration idle, Clock& clock) {
  // A zero or negative limit falls back to 300 seconds, and StreamScanEndError below is given that
  // replaced value too.
  if (idle <= Duration::zero()) idle = std::chrono::seconds(300);
  IdleWatchdog watchdog(ctx, idle, clock, abort_body);
  StreamScanner scanner([&body](char* buf, size_t n) { return body.Read(buf, n); });
  StreamDecoder decoder(name, native);
  const Emit emit = [&out](Chunk c) { return out.Send(std::move(c)); };

  auto finish = [&] {
    // After a plain end of lines the watchdog has already been stopped once, so Stop must bear a
    // second call.
    watchdog.Stop();
    (void)decoder.Finish(emit, RequestAttemptCount(ctx));
  };
  while (scanner.Scan()) {
    watchdog.Activity();
    switch (decoder.Line(scanner.line(), emit)) {
      case StreamDecoder::Next::kRead:
        continue;
      case StreamDecoder::Next::kFinish:
        finish();
        return;
      case StreamDecoder::Next::kEnd:
        return;
      case StreamDecoder::Next::kDecodeFailed:
        (void)out.Fail(scanner.DecodeError(name, decoder.failed_payload(), decoder.decode_error()));
        return;
      case StreamDecoder::Next::kFailed:
        (void)out.Fail(decoder.failure());
        return;
    }
  }
  watchdog.Stop();
  // A cancelled request ends without an error chunk. Checked after the scan error, it would be
  // reported as an interruption.
  if (ctx.Done()) return;
  Error err = StreamScanEndError(name, idle, watchdog.stalled(), scanner.err(), decoder.stop_reason());
  if (err) {
    (void)out.Fail(err);
    return;
  }
  finish();
}

}  // namespace tw::provider::anthropic
