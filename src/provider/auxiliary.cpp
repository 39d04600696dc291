/*
 * Holds back a model answer until it is complete, then replays it to the caller. StreamAuxiliary
 * prepares the context and starts a stream whose task runs Collect. Collect reads the provider's
 * stream under a cancellable child context, stops it, and then writes usage first and either one
 * error or the stored chunks.
 */
#include "provider/auxiliary.h"

#include <vector>

#include "provider/errors.h"
#include "provider/request_context.h"
#include "provider/request_gate.h"

namespace tw::provider {

namespace {

// 16 << 20 is 16777216 bytes. The check below uses >, so exactly that much still passes.
constexpr size_t kAuxiliaryLimit = 16u << 20;

void Collect(const Context& ctx, Provider& provider, const Request& request, ChunkWriter& out) {
  auto [call_ctx, cancel_call] = WithCancel(ctx);
  std::vector<Chunk> collected;
  std::optional<Usage> last_usage;
  Error failure;
  size_t total = 0;
  bool done = false;

  auto stream = StreamForModel(call_ctx, provider, "", request);
  if (!stream.ok()) {
    failure = stream.error();
  } else {
    for (;;) {
      // Waits on the caller's context, not on call_ctx, so that an error other than kErrClosed
      // means the caller has gone.
      auto next = stream->Receive(ctx);
      if (!next.ok()) {
        if (!Is(next.error(), kErrClosed)) {
          // The caller's context ended: stop the provider, deliver nothing.
          stream->Close();
          cancel_call();
          return;
        }
        if (!done) {
          failure =
              StreamInterruptedError{Error::New("auxiliary response ended before terminal event"), "unexpected_eof"}
                  .ToError();
        }
        break;
      }
      Chunk chunk = std::move(*next);
      // A missing error is replaced, because an empty failure would let the partial answer through
      // as a success.
      if (chunk.type == ChunkError) {
        failure = chunk.err ? chunk.err : Error::New("auxiliary provider error");
        break;
      }
      total += chunk.text.size();
      if (total > kAuxiliaryLimit) {
        failure = Error::New("auxiliary response exceeds local limit");
        break;
      }
      // Usage chunks are kept out of the collected list and a later one replaces an earlier one,
      // so the caller sees a single usage chunk.
      if (chunk.type == ChunkUsage) {
        last_usage = chunk.usage;
        continue;
      }
      if (chunk.type == ChunkDone) done = true;
      collected.push_back(std::move(chunk));
    }
    // No provider work goes on while the caller reads.
    stream->Close();
  }
  cancel_call();

  Usage usage;
  if (last_usage) {
    usage = *last_usage;
  } else {
    usage.unknown = true;
  }
  int64_t attempts = RequestAttemptCount(ctx);
  usage.request_count = attempts > 0 ? attempts : 1;

  if (!out.Send(UsageChunk(usage))) return;
  if (failure) {
    out.Send(ErrorChunk(failure));
    return;
  }
  for (Chunk& chunk : collected) {
    if (!out.Send(std::move(chunk))) return;
  }
}

}  // namespace

ChunkStream StreamAuxiliary(const Context& ctx, std::shared_ptr<Provider> provider, Request request) {
  // The separate counter keeps attempts made earlier in the caller's context out of this call's
  // request_count.
  Context aux = WithManagedRecovery(WithIndependentRequestAttemptCounter(ctx));
  return ChunkStream::Start(
      aux, 0,
      [provider = std::move(provider), request = std::move(request)](const Context& task_ctx, ChunkWriter& out) {
        Collect(task_ctx, *provider, request, out);
      });
}

}  // namespace tw::provider
