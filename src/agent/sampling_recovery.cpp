// Sampling with recovery: one frozen request, up to four attempts, repairs
// of known refusals between them, and the task budget's deadline and stop.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_manager.h"
#include "agent/deferred_sink.h"
#include "agent/protocol_recovery.h"
#include "agent/run_budget.h"
#include "agent/usage_accounting.h"
#include "base/strings.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "provider/limit_errors.h"
#include "provider/recovery.h"
#include "provider/request_context.h"

namespace tw::agent {

namespace {

// The attempt loop has no upper bound of its own. It ends because the error repairs below run only
// while attempt < kMaxAttempts, and the replay review gets that same test as its permission to
// retry. A new repair needs the same guard.
constexpr int kMaxAttempts = 4;

// A usage that carries nothing but the request counter is no report.
std::optional<provider::Usage> reportedUsage(const std::optional<provider::Usage>& u) {
  if (!u) return u;
  // The unknown flag is needed as well as the zeros: a report of zeros with unknown false is kept
  // as a real report.
  if (u->unknown && u->prompt_tokens == 0 && u->completion_tokens == 0 && u->total_tokens == 0) return std::nullopt;
  return u;
}

// The defaults stay in force in the grace round, where a zero wall means that no deadline is set.
struct taskLimits {
  Duration wall{0};
  int64_t tokens = 0;
  double cost = 0;
};

// The attempt's sink: a deferred one when the provider needs reasoning
// with its calls or its replies and allows no empty-reasoning fallback.
std::shared_ptr<deferredStreamSink> attemptDeferredSink(const provider::Provider* p, const event::SinkPtr& sink) {
  if (!provider::RequiresToolCallReasoning(p) && !provider::RequiresReasoningRoundTrip(p)) return nullptr;
  // The policy is an optional interface, so a provider without it counts as one that allows no
  // fallback.
  auto* fallback = dynamic_cast<const provider::EmptyReasoningFallbackPolicy*>(p);
  if (fallback && fallback->AllowsEmptyReasoningFallback()) return nullptr;
  return newReasoningAwareStreamSink(sink);
}

}  // namespace

// With defer_all_ set, everything is held until Flush or Discard. While waiting for reasoning,
// text, messages, tool dispatches and tool results are held and other kinds pass. Text "a"
// followed by reasoning "r" reaches the inner sink as "r", then "a".
void deferredStreamSink::Emit(event::Event e) {
  std::vector<event::Event> release;
  {
    std::lock_guard lock(mu_);
    if (defer_all_) {
      events_.push_back(std::move(e));
      return;
    }
    // Blank reasoning does not open the gate. It falls to the next branch, which forwards it at
    // once, and the held events stay held.
    if (waiting_ && !saw_reasoning_ && e.kind == event::Kind::kReasoning && !TrimSpace(e.text).empty()) {
      saw_reasoning_ = true;
      release.push_back(std::move(e));
      for (event::Event& held : events_) release.push_back(std::move(held));
      events_.clear();
    } else if (!waiting_ || saw_reasoning_ ||
               (e.kind != event::Kind::kText && e.kind != event::Kind::kMessage &&
                e.kind != event::Kind::kToolDispatch && e.kind != event::Kind::kToolResult)) {
      release.push_back(std::move(e));
    } else {
      events_.push_back(std::move(e));
      return;
    }
  }
  // Forwarded outside the lock, in order: only the turn's task emits here.
  for (event::Event& r : release) {
    if (inner_) inner_->Emit(std::move(r));
  }
}

void deferredStreamSink::Flush() {
  std::vector<event::Event> release;
  {
    std::lock_guard lock(mu_);
    // The swap empties the list under the lock, so a second Flush does not send the same events
    // again.
    release.swap(events_);
  }
  for (event::Event& r : release) {
    if (inner_) inner_->Emit(std::move(r));
  }
}

// Drops what is still held; events already forwarded to the inner sink are not recalled.
void deferredStreamSink::Discard() {
  std::lock_guard lock(mu_);
  events_.clear();
}

size_t deferredStreamSink::Held() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::shared_ptr<deferredStreamSink> newReasoningAwareStreamSink(event::SinkPtr inner) {
  return std::make_shared<deferredStreamSink>(std::move(inner), /*wait_for_reasoning=*/true);
}

streamedTurn Agent::runSamplingAttempt(const Context& ctx, int round, const event::SinkPtr& out,
                                       const samplingRequest& frozen, const std::string& attempt_id) {
  // The counter in ctx runs on over the attempts, so this attempt's share is the difference: 2
  // before and 3 after gives 1.
  int64_t before = provider::RequestAttemptCount(ctx);
  event::SinkPtr attempt_sink = event::WithMessageIdentity(out, attempt_id, attempt_id);
  streamedTurn st = streamWithFrozen(ctx, round, attempt_sink, &frozen, attempt_id);
  st.id = attempt_id;
  // A reply without any content becomes an error here, so that the caller sends it down its
  // failure path instead of accepting it.
  if (!st.err && isEmptyStreamResult(st.text, st.reasoning, st.tool_calls.size(), st.responses_items.size(),
                                     st.server_search.size())) {
    st.err = Errorf("%w: model returned a completed response with no content", provider::kErrEmptyProviderResponse);
  }
  int64_t count = std::max<int64_t>(0, provider::RequestAttemptCount(ctx) - before);
  st.usage = estimateFailedAttemptUsage(reportedUsage(st.usage), count, frozen.req, st);
  if (st.usage && count > 0) st.usage->request_count = count;
  // Requests went out but no usage could be reported or estimated. The count is kept in a usage
  // marked unknown, so that merging does not lose it.
  if (!st.usage && count > 0) {
    provider::Usage u;
    u.request_count = count;
    u.unknown = true;
    st.usage = u;
  }
  return st;
}

// Runs ahead of each attempt. Cancellation is tested on all of them, the budget from the second
// one on, so the budget check cannot hold back the first attempt.
Error Agent::samplingRecoveryStop(const Context& ctx, Duration wall, int64_t tokens, const provider::Usage* merged,
                                  int attempt, double cost) const {
  if (Error err = ctx.Err()) return err;
  if (attempt < 2) return Error();
  Impl& im = *impl_;
  // The usage gathered so far is observed on a copy; the task's own budget is not charged by this
  // check.
  runBudget copy = im.task_budget;
  if (!copy.started) copy.started = im.turn.budget.started;
  std::shared_ptr<const billing::CostQuote> quote;
  if (merged && im.cfg.pricing) {
    // This event serves only as input for the quote and is not emitted. Without a price the quote
    // stays null and the copy observes the usage alone.
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.usage = std::make_shared<const provider::Usage>(*merged);
    e.pricing = im.cfg.pricing;
    e.model_ref = im.cfg.model_ref;
    e.usage_source = im.cfg.usage_source;
    quote = event::EnsureCostQuote(nullptr, e);
  }
  copy.observeQuote(merged, quote.get());
  auto [axis, detail] = copy.exceeded(wall, tokens, cost, im.clock->Now());
  if (!axis.empty()) return taskBudgetPause(axis, detail);
  return Error();
}

// Each pass of the loop sends the request once and then returns, or repairs the request and
// continues. Usage is merged over all passes, so the result also accounts for failed attempts.
streamedTurn Agent::streamWithSamplingRecovery(const Context& ctx, int round) {
  Impl& im = *impl_;
  // The deadline of the task's wall-time budget; none in the grace round.
  taskLimits lim;
  if (!im.turn.grace_round) {
    lim.wall = im.task_budget.limit.wall;
    lim.tokens = im.task_budget.limit.tokens;
    lim.cost = im.task_budget.limit.cost;
  }
  Context dctx = ctx;
  std::function<void()> release = [] {};
  if (lim.wall > Duration::zero()) {
    WallTime start = im.task_budget.started   ? *im.task_budget.started
                     : im.turn.budget.started ? *im.turn.budget.started
                                              : im.clock->Now();
    // The budget counts wall time while the context needs a monotonic deadline, so the remaining
    // time is carried over. Started at 10:00 with a wall of 30 minutes, at 10:20 the deadline lies
    // 10 minutes ahead; an overspent budget gives a deadline in the past.
    MonoTime deadline = im.clock->Monotonic() + Duration(start + lim.wall - im.clock->Now());
    auto [c, cancel] = WithDeadline(ctx, deadline, *im.clock);
    dctx = c;
    release = cancel;
  }

  streamedTurn result;
  samplingRecoveryState rs;
  // All returns below go through this lambda, which releases the deadline context. It moves result
  // out, so it can run just once per call.
  auto finish = [&]() -> streamedTurn {
    // The error becomes a budget pause only if the task's own deadline fired. If the caller's ctx
    // is done too, its error is passed on unchanged.
    if (lim.wall > Duration::zero() && Is(dctx.Err(), kErrDeadlineExceeded) && Is(result.err, kErrDeadlineExceeded) &&
        !ctx.Done()) {
      result.err = taskBudgetPause("time", "recovery reached the task deadline");
    }
    if (!result.err && rs.replay_budget.retries > 0) {
      activateReasoningReplayStrongProjection(rs.replay_budget.local, rs.replay_budget.cutoff, rs.replay_budget.anchor);
    }
    release();
    return std::move(result);
  };

  Result<samplingRequest> prepared = prepareSamplingRequest(dctx);
  if (!prepared.ok()) {
    result.err = prepared.error();
    return finish();
  }
  samplingRequest request = std::move(*prepared);
  if (Error err = consumeManualProtocolRecovery(dctx, rs, request.req)) {
    result.err = err;
    return finish();
  }
  // Derived once, outside the loop, so that one request counter spans all attempts.
  Context actx = provider::WithManagedRecovery(provider::WithRequestAttemptCounter(dctx));

  std::optional<provider::Usage> merged;
  bool output_limit_retried = false;
  contextLimitRecoveryState limit_state;
  for (int attempt = 1;; ++attempt) {
    if (Error stop = samplingRecoveryStop(actx, lim.wall, lim.tokens, merged ? &*merged : nullptr, attempt, lim.cost)) {
      // Text of earlier failed attempts is dropped here; the turn carries just the stop and the
      // merged usage. A budget pause does not set interrupted, a done context does.
      result = streamedTurn();
      result.err = stop;
      result.usage = merged;
      if (actx.Done()) result.interrupted = true;
      return finish();
    }
    if (Error err = persistReasoningRepair(rs, request.req)) {
      result = streamedTurn();
      result.err = err;
      result.usage = merged;
      return finish();
    }
    // A fresh id per attempt lets a discard event name exactly the attempt it withdraws.
    std::string attempt_id = NewMessageID();
    emitStreamAttempt(attempt_id, event::kStreamAttemptBegin, attempt, "", Error());
    std::shared_ptr<deferredStreamSink> deferred = attemptDeferredSink(im.prov.get(), sink());
    auto flush = [&] {
      if (deferred) deferred->Flush();
    };
    auto discard = [&] {
      if (deferred) deferred->Discard();
    };
    streamedTurn st =
        runSamplingAttempt(actx, round, deferred ? event::SinkPtr(deferred) : sink(), request, attempt_id);
    std::optional<provider::Usage> attempt_usage = st.usage;
    merged = mergeSamplingUsage(merged, attempt_usage);
    storeLatestRequestUsage(attempt_usage ? &*attempt_usage : nullptr);
    st.usage = finalizeSamplingUsage(merged, attempt_usage);

    // Tested before the attempt's own outcome, so a reply that completes just as the context ends
    // is also reported as interrupted. What was held is shown first.
    if (actx.Done()) {
      flush();
      st.err = actx.Err();
      st.interrupted = true;
      st.usage = merged;
      result = std::move(st);
      return finish();
    }
    if (st.err) {
      if (attempt < kMaxAttempts) {
        std::optional<provider::OutputLimitError> ole = provider::AsOutputLimitError(st.err);
        // The named limit must be positive and below the current one, or the retry would ask for
        // as much again. With max_tokens 32000 and a limit of 8192 the next attempt asks for 8192;
        // a second such error is not repaired here.
        if (ole && !output_limit_retried && ole->max_output_tokens > 0 &&
            ole->max_output_tokens < request.req.max_tokens) {
          output_limit_retried = true;
          learnOutputBudget(ole->max_output_tokens);
          request.req.max_tokens = ole->max_output_tokens;
          discard();
          emitStreamAttempt(attempt_id, event::kStreamAttemptDiscard, attempt, "output_limit", st.err);
          continue;
        }
        // This repair has no flag for a single use; limit_state carries its state between attempts
        // and the attempt limit bounds it. If it is not ready, control falls through to the replay
        // repair.
        if (provider::AsContextLimitError(st.err)) {
          contextLimitRecovery repaired = recoverContextLimit(actx, st.err, &limit_state, request.req);
          if (repaired.ready) {
            discard();
            emitStreamAttempt(attempt_id, event::kStreamAttemptDiscard, attempt, "context_limit", st.err);
            request.req = std::move(repaired.request);
            continue;
          }
          // The recovery's own failure is reported instead of the provider's.
          if (limit_state.err) st.err = limit_state.err;
        }
        if (!rs.replay_retried &&
            tryRecoverReasoningReplay400(attempt_id, attempt, st.err, rs.replay_budget, request.req)) {
          discard();
          rs.replay_retried = true;
          continue;
        }
      }
      // The offer is made only when no replay retry was spent, and an error it returns replaces
      // the provider's.
      if (!rs.replay_retried) {
        if (Error err = offerProtocolRecovery(st.err, request.req)) st.err = err;
      }
      flush();
      if (provider::AsContextLimitError(st.err)) setLastRecovery("failed");
      st.usage = finalizeSamplingUsage(merged, attempt_usage);
      // The context may have ended while the repairs above ran; its error then takes precedence
      // over the provider's.
      if (actx.Done()) {
        st.err = actx.Err();
        st.interrupted = true;
      }
      result = std::move(st);
      return finish();
    }
    // A reply without error can still be turned down. In this switch, continue starts the next
    // attempt, while break leaves just the switch and goes on to accept the reply.
    switch (reviewReasoningReplay(rs, request.req, attempt_id, attempt, attempt < kMaxAttempts, merged, st)) {
      case replayReview::kRetry:
        discard();
        continue;
      case replayReview::kRefused:
        // The refused reply's held events never reach the user; its tools
        // are not run.
        discard();
        result = std::move(st);
        return finish();
      case replayReview::kAccepted:
        break;
    }
    // Held events go out only after the review, because a forwarded event could not be taken back
    // for a retry.
    flush();
    st.attempt_id = attempt_id;
    st.attempt = attempt;
    st.usage = finalizeSamplingUsage(merged, attempt_usage);
    result = std::move(st);
    return finish();
  }
}

}  // namespace tw::agent
