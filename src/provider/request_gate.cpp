#include "provider/request_gate.h"

#include "base/strings.h"
#include "provider/errors.h"
#include "provider/recovery.h"
#include "provider/status_retry.h"
#include "secrets/mask.h"

namespace tw::provider {

namespace {

inline const ContextKey<std::shared_ptr<RequestGate>> kGateKey{"provider.request_gate"};

// The enriched copy of an AuthError in err's chain, with the gate told;
// err unchanged when it holds none.
Error ReportAuthFailure(RequestGate& gate, const std::string& model_ref, const Error& err) {
  const AuthError* auth = As<AuthError>(err);
  if (auth == nullptr) return err;
  AuthError copy = *auth;
  if (copy.model_ref.empty()) copy.model_ref = model_ref;
  Error enriched = copy.ToError();
  gate.ModelRequestFailed(copy.model_ref, enriched);
  return enriched;
}

// The provider's stream; with StatusRetryOptions bound to ctx, a refusal
// with a retryable status is waited out and the request sent again.
Result<ChunkStream> openStream(const Context& ctx, Provider& provider, const Request& request) {
  const StatusRetryOptions* retry = StatusRetryOf(ctx);
  for (int attempt = 1;; ++attempt) {
    Result<ChunkStream> opened = provider.Stream(ctx, request);
    if (opened.ok() || retry == nullptr) return opened;
    const std::optional<Duration> delay = StatusRetryDelay(opened.error(), attempt);
    if (!delay || ctx.Done()) return opened;
    Clock& clock = retry->clock != nullptr ? *retry->clock : RealClock();
    if (retry->on_wait) {
      StatusRetryWait w;
      w.retry = attempt;
      w.status = ClassifyRecovery(opened.error()).status;
      w.wait = *delay;
      w.next_attempt_at = clock.Now() + *delay;
      w.err = opened.error();
      retry->on_wait(w);
    }
    // Esc during the wait ends the call with the cancellation.
    if (Error err = SleepFor(ctx, *delay, clock)) return err;
  }
}

}  // namespace

Context WithRequestGate(const Context& ctx, std::shared_ptr<RequestGate> gate) {
  return WithValue(ctx, kGateKey, std::move(gate));
}

Result<ChunkStream> StreamForModel(const Context& ctx, Provider& provider, std::string_view model_ref,
                                   const Request& request) {
  // Masker() polls every masking source, so the boundary below reflects
  // their state as of now.
  (void)secrets::Masker();
  TW_TRY(secrets::BoundaryError());

  const std::shared_ptr<RequestGate>* bound = ctx.Value(kGateKey);
  if (bound == nullptr || *bound == nullptr) return openStream(ctx, provider, request);
  std::shared_ptr<RequestGate> gate = *bound;

  std::string ref(TrimSpace(model_ref));
  if (ref.empty()) ref = ModelRef(provider);
  TW_TRY(gate->BeforeModelRequest(ref));

  Result<ChunkStream> inner = openStream(ctx, provider, request);
  if (!inner.ok()) return ReportAuthFailure(*gate, ref, inner.error());

  // Chunks are handed on as the consumer takes them, one at a time; the
  // stream ends with ctx even when the provider's would go on.
  return ChunkStream::Transform(ctx, std::move(inner).value(), [gate, ref](Chunk& chunk) {
    if (chunk.err) chunk.err = ReportAuthFailure(*gate, ref, chunk.err);
  });
}

}  // namespace tw::provider
