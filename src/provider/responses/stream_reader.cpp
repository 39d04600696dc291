// The reading task of one response: the decoder over the body's lines, beside
// the idle watchdog, and the continuation state at the end.

#include "base/humanize.h"
#include "netclient/http.h"
#include "provider/idle_watchdog.h"
#include "provider/responses/client.h"
#include "provider/responses/stream.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::responses {

// Runs until the decoder stops it or the body ends. After a terminal event EndTerminal either
// records the id with the normalized messages, for the next request to continue from, or resets
// the context. A body that ends without one gives an interrupt error, unless the context is done.
void ReadStream(const Context& ctx, const std::shared_ptr<Client>& client, ModelResponse& body,
                const std::function<void()>& abort_body, const MessageList& normalized, ChunkWriter& out) {
  Duration idle = client->idle_timeout_;
  // Zero or a negative value means the default of 300 seconds, not "no limit".
  if (idle <= Duration::zero()) idle = std::chrono::seconds(300);
  IdleWatchdog watchdog(ctx, idle, *client->clock_, abort_body);
  StreamScanner scanner([&body](char* buf, size_t n) { return body.Read(buf, n); }, StreamScanner::kResponsesMaxLine);
  DecoderOptions options;
  options.identity = client->identity_;
  options.key_env = client->key_env_;
  options.key_source = client->key_source_;
  options.has_key = !client->api_key_.empty();
  options.native_search = client->search_.native_enabled;
  StreamDecoder decoder(ctx, std::move(options));
  const Emit emit = [&out](Chunk c) { return out.Send(std::move(c)); };

  bool terminal = false;
  while (!terminal && scanner.Scan()) {
    watchdog.Activity();
    switch (decoder.Line(scanner.line(), emit)) {
      case StreamDecoder::Next::kRead:
        break;
      case StreamDecoder::Next::kTerminal:
        terminal = true;
        break;
      case StreamDecoder::Next::kEnd:
        // Returns without touching the continuation state.
        return;
    }
  }
  watchdog.Stop();
  // A cancelled caller gets no error chunk, and even a terminal response is not recorded.
  if (ctx.Done()) return;
  if (!terminal) {
    if (Error read_err = scanner.err()) {
      // Checked before classifying: a stall aborts the body, which then shows up here as an
      // ordinary read error.
      if (watchdog.stalled()) {
        (void)out.Fail(StreamInterrupt(Errorf("responses: stream idle timeout after %s", FormatDuration(idle)),
                                       kInterruptIdleTimeout));
      } else {
        (void)out.Fail(StreamInterrupt(read_err, ClassifyStreamInterrupt(read_err)));
      }
      return;
    }
    (void)out.Fail(StreamInterrupt(netclient::kErrUnexpectedEOF, kInterruptPrematureEOF));
    return;
  }
  (void)decoder.EndTerminal(
      emit, [&](const std::string& id, const Message& rebuilt) { client->recordCompletion(id, normalized, rebuilt); },
      [&] { client->ResetContext(); });
}

}  // namespace tw::provider::responses
