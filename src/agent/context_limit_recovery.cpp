// Context-limit recovery: when a provider refuses a request because prompt
// and output together exceed its window, learn the real window, the prompt's
// real size and the provider's assumed output from the refusal, then retry
// with an output limit that fits, or, when the prompt itself leaves no room,
// compact the context and rebuild the request. One recovery per sampling.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/context_manager.h"
#include "event/event.h"
#include "provider/limit_errors.h"

namespace tw::agent {

namespace {

// These words go into out.kind, into the admission's LastRecovery and into the notice detail,
// where the tests match them literally.
constexpr std::string_view kLearnedRetry = "learned_retry";
constexpr std::string_view kCompacted = "compacted";
constexpr std::string_view kFailed = "failed";

}  // namespace

// The result starts as kFailed with ready unset, so each early return already means "no
// replacement request". An error that is not a limit refusal, or a null state, leaves before
// anything is learned or stored.
contextLimitRecovery Agent::recoverContextLimit(const Context& ctx, const Error& err, contextLimitRecoveryState* state,
                                                const provider::Request& req) {
  contextLimitRecovery out;
  out.kind = std::string(kFailed);
  std::optional<provider::ContextLimitError> limit = provider::AsContextLimitError(err);
  if (!limit || state == nullptr) return out;

  // What the refusal teaches.
  if (limit->prompt_tokens > 0) setPromptTokenCalibrationFromActive(limit->prompt_tokens);
  // Must run before effectiveContextWindow() is read below, so that the room is worked out from
  // what this refusal taught. The last argument tells whether the request left its output limit
  // unset.
  learnContextBudget(limit->window_tokens, limit->completion_tokens, req.max_tokens == 0);
  contextAdmission admission = lastAdmission();
  admission.ObservedWindow = limit->window_tokens;
  admission.ObservedPrompt = limit->prompt_tokens;
  admission.ObservedCompletion = limit->completion_tokens;
  storeAdmission(admission);

  const int64_t window = effectiveContextWindow();
  const int64_t prompt = limit->prompt_tokens > 0 ? limit->prompt_tokens : estimatedRequestTokens(req);
  // With window 200000 and prompt 150000 the room is 200000 - 150000 - 8192 = 41808; with prompt
  // 195000 it is -3192, which leads to compaction. A refusal that names neither size gives 0,
  // because a retry would rest on estimates alone.
  const int64_t room =
      limit->prompt_tokens <= 0 && limit->window_tokens <= 0 ? 0 : window - prompt - kLearnedRetryMargin;

  if (room > 0 && state->recoveries == 0) {
    provider::Request next = freezeProviderRequest(req);
    // The request's own limit stays when it is set and smaller than the room; otherwise the room
    // becomes the limit.
    next.max_tokens = req.max_tokens > 0 && req.max_tokens < room ? req.max_tokens : room;
    ++state->recoveries;
    admission = lastAdmission();
    admission.WindowMode = "shared";
    admission.Source = "learned";
    admission.WindowTokens = window;
    admission.PromptTokens = prompt;
    admission.PhysicalRemaining = room;
    // A missing requested size is filled in first because Clipped compares against it: 60000
    // requested and 41808 granted counts as clipped.
    if (admission.RequestedOutputTokens <= 0) admission.RequestedOutputTokens = limit->completion_tokens;
    if (req.max_tokens == 0 && admission.AutoOutputTokens <= 0) admission.AutoOutputTokens = limit->completion_tokens;
    admission.EffectiveOutputTokens = next.max_tokens;
    admission.Clipped = admission.RequestedOutputTokens > 0 && next.max_tokens < admission.RequestedOutputTokens;
    admission.ApplyMaxTokens = next.max_tokens > 0;
    admission.LastRecovery = std::string(kLearnedRetry);
    storeAdmission(admission);
    emitContextRecoveryNotice(kLearnedRetry, &*limit, next.max_tokens);
    // The provider's answer to the retry calibrates the estimate.
    impl_->budget.output.activeReqShape.store(
        std::make_shared<const requestCalibrationShape>(requestCalibrationShapeOf(next)));
    out.ready = true;
    out.kind = std::string(kLearnedRetry);
    out.request = std::move(next);
    return out;
  }
  // Reached with recoveries above zero after an earlier recovery in this sampling, even if there
  // is room again. This keeps a provider that goes on refusing from causing an endless loop.
  if (state->recoveries > 0) {
    setLastRecovery(kFailed);
    return out;
  }

  // The prompt itself leaves no room: compact and rebuild.
  auto [work, finish] = beginCompactionRun(ctx);
  // Ends the compaction run and keeps the error that finish returns in state->err. The returned
  // copy of out still says kFailed.
  auto failed = [&, &finish = finish](Error cause) {
    state->err = finish(std::move(cause));
    setLastRecovery(kFailed);
    return out;
  };
  // Taken before Prepare so that the check below can tell whether a new projection was really
  // installed.
  const uint64_t before = currentProjectionVersion();
  PrepareRequest overflow;
  overflow.reason = std::string(kReasonOverflow);
  overflow.force = true;
  Result<PreparedContext> prepared = ContextManager(this).Prepare(work, std::move(overflow));
  if (!prepared.ok()) return failed(prepared.error());
  prepared->messages = provider::MessageList();
  // Prepare can succeed without shrinking anything, for example when no context window is
  // configured. Rebuilding then would send the same oversized prompt again.
  if (currentProjectionVersion() <= before) {
    return failed(contextLimitFailure(summaryError(errCheckpointCandidateRejected)));
  }
  Result<samplingRequest> rebuilt = buildSamplingRequest(work, kReasonPressure);
  if (!rebuilt.ok()) return failed(rebuilt.error());
  if (Error admit = applyAdmissionToRequest(&rebuilt->req)) return failed(admit);
  state->err = finish(Error());
  // Counted only once the rebuilt request has passed admission, so a failed compaction leaves the
  // count as it was.
  ++state->recoveries;
  setLastRecovery(kCompacted);
  emitContextRecoveryNotice(kCompacted, &*limit, rebuilt->req.max_tokens);
  // The shape has to be taken here, because the request is moved into out.request below.
  impl_->budget.output.activeReqShape.store(
      std::make_shared<const requestCalibrationShape>(requestCalibrationShapeOf(rebuilt->req)));
  out.ready = true;
  out.kind = std::string(kCompacted);
  out.request = freezeProviderRequest(std::move(rebuilt->req));
  return out;
}

void Agent::emitContextRecoveryNotice(std::string_view kind, const provider::ContextLimitError* err,
                                      int64_t next_output) {
  // Without a limit error the detail ends after next_output.
  std::string detail = Sprintf("recovery=%s next_output=%d", kind, next_output);
  if (err != nullptr) {
    detail = Sprintf("%s window=%d prompt=%d completion=%d requested=%d", detail, err->window_tokens,
                     err->prompt_tokens, err->completion_tokens, err->requested_tokens);
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = kind == kCompacted ? "Compacted context after a shared-window overflow and retried."
                              : "Adjusted the output budget to fit the shared context window.";
  e.detail = std::move(detail);
  sink()->Emit(std::move(e));
}

}  // namespace tw::agent
