// The context manager: before every model request ("pressure"), when a
// request does not fit ("overflow") and when the user asks ("manual"), it
// decides whether the model-visible context must shrink, prunes long tool
// results first, then folds older messages into summaries, retrying a fold a
// bounded number of times, and either hands back the context as it now
// stands or fails with the context-limit error.

#include "agent/context_manager.h"

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "base/log.h"

namespace tw::agent {

namespace {

constexpr std::string_view kNoFoldableRegion =
    "context is above the maintenance threshold but no foldable region remains";
constexpr std::string_view kChangedDuringSummary =
    "context changed during summary; automatic retry blocked for this generation";

// A context that ended for another cause than the run's summary budget: a
// cancellation that ends Prepare. One ended by the budget is a summary
// failure instead.
bool cancelledOtherwise(const Context& ctx) {
  return ctx.Done() && !Is(ctx.Cause(), errSummaryBudgetExceeded);
}

Error noReduction(std::string_view text) {
  return makeSummaryError("summary_no_reduction", Errorf("%w: %s", errCheckpointCandidateRejected, text));
}

}  // namespace

// A manual run prunes only at or above a known ceiling: with ceiling 100, 100 tokens prune and 10
// do not. A ceiling of 0 means none is known, so manual goes straight to the fold.
bool shouldPruneBeforeFold(std::string_view reason, int64_t tokens, int64_t ceiling) {
  if (reason == kReasonOverflow || reason == kReasonPressure) return true;
  return reason == kReasonManual && ceiling > 0 && tokens >= ceiling;
}

// A manual run below the ceiling gets one attempt, since foldLanded accepts a result under the
// ceiling. At the ceiling, or without one, it gets four; pressure gets two and overflow one.
int maxSummariesFor(std::string_view reason, int64_t tokens, int64_t ceiling) {
  if (reason == kReasonManual && (ceiling <= 0 || tokens >= ceiling)) return 4;
  if (reason == kReasonPressure) return 2;
  return 1;
}

// Pressure has to get below the trigger, while manual and overflow are content below the ceiling.
// With trigger 50 and ceiling 100, a result of 60 lands for overflow but not for pressure.
bool foldLanded(std::string_view reason, int64_t tokens, int64_t trigger, int64_t ceiling) {
  if (tokens < trigger) return true;
  return (reason == kReasonManual || reason == kReasonOverflow) && (ceiling <= 0 || tokens < ceiling);
}

Error contextLimitFailure(const Error& cause) {
  return Errorf("%w: %w", errContextExceedsProviderLimit, cause);
}

// ---------------------------------------------------------------------------

Result<PreparedContext> ContextManager::Prepare(const Context& ctx, PrepareRequest req) const {
  if (Error err = ctx.Err()) return err;
  if (req.reason.empty()) req.reason = std::string(kReasonPressure);
  if (agent_ == nullptr) return PreparedContext{};
  // From here on each exit passes through finish, which ends the run and decides the error the
  // caller sees. Runs can nest: recoverContextLimit calls Prepare with the context of a run it
  // began itself.
  auto [work, finish] = agent_->beginCompactionRun(ctx);
  compactionGate& gate = agent_->compactionRunMu();
  // A failed acquire does not hold the gate, so this exit must not unlock it.
  if (Error err = gate.acquire(work)) return finish(err);
  // The lambda gathers the returns of prepareOnce in one place, so that a single Unlock below
  // covers them all. The context is checked again because it may have ended while waiting for the
  // gate.
  Result<PreparedContext> out = [&]() -> Result<PreparedContext> {
    if (Error err = work.Err()) return err;
    return prepareOnce(work, req);
  }();
  gate.Unlock();
  if (!out.ok()) return finish(out.error());
  if (Error err = finish(Error())) return err;
  return out;
}

PreparedContext ContextManager::currentPrepared() const {
  PreparedContext p;
  if (agent_ == nullptr) return p;
  // The result is a snapshot that later installs do not update; callers take a new one after each
  // prune or fold.
  p.messages = provider::MessageList(agent_->modelVisibleMessages().refs());
  p.tokens = agent_->estimatedVisibleRequestTokens(p.messages);
  p.projection_version = agent_->currentProjectionVersion();
  return p;
}

Result<PreparedContext> ContextManager::prepareOnce(const Context& ctx, const PrepareRequest& req) const {
  if (agent_ == nullptr || !agent_->Session()) return PreparedContext{};
  Agent& a = *agent_;
  const std::string& reason = req.reason;
  PreparedContext p = currentPrepared();
  if (p.messages.empty()) return p;
  // Without a context window there is no size to keep below, so only a manual run goes on.
  if (a.impl_->cfg.context_window <= 0 && reason != kReasonManual) return p;

  int64_t trigger = a.compactTrigger();
  int64_t ceiling = a.hardInputCeiling();
  std::string input_hash = a.contextMaintenanceInputHash(p.messages);

  auto [blocked, why] = a.contextMaintenanceBlocked(input_hash, p.tokens);
  (void)why;
  // A recorded block holds back routine maintenance only. Manual and overflow runs, and inputs at
  // the ceiling, try again.
  if (blocked && reason != kReasonManual && reason != kReasonOverflow && p.tokens < ceiling) return p;
  if (p.tokens < trigger) a.resetCompactionProgress();

  compactionProgress& progress = a.impl_->compaction;
  bool stuck = false;
  {
    // The lock covers only the flags. It must be released before the steps below, because
    // resetCompactionProgress and foldContext lock the same mutex.
    std::lock_guard lock(progress.mu);
    if (progress.stuck && progress.stuckInputHash != input_hash) {
      // The context changed since the fold gave up.
      progress.stuck = false;
      progress.stuckInputHash.clear();
      progress.consecutive = 0;
    }
    stuck = progress.stuck;
  }
  if (stuck && reason == kReasonPressure && p.tokens < ceiling) return p;

  bool forced =
      req.force || reason == kReasonManual || reason == kReasonOverflow || (ceiling > 0 && p.tokens >= ceiling);
  if (!forced && p.tokens < trigger) return p;

  if (shouldPruneBeforeFold(reason, p.tokens, ceiling)) {
    auto [installed, err] = a.pruneToolResultsToProjectionLocked(ctx, reason);
    if (err) return err;
    // Pruning installed a new projection, so the snapshot and its hash are stale and are read
    // again. Pressure may stop below the trigger and overflow below the ceiling; a manual run
    // folds in any case.
    if (installed) {
      p = currentPrepared();
      input_hash = a.contextMaintenanceInputHash(p.messages);
      if (reason == kReasonPressure && p.tokens < trigger) return p;
      if (reason == kReasonOverflow && p.tokens < ceiling) return p;
    }
  }
  return foldContext(ctx, std::move(p), req, std::move(input_hash), trigger, ceiling, forced);
}

Result<PreparedContext> ContextManager::foldContext(const Context& ctx, PreparedContext prepared,
                                                    const PrepareRequest& req, std::string input_hash, int64_t trigger,
                                                    int64_t ceiling, bool force) const {
  Agent& a = *agent_;
  const std::string& reason = req.reason;
  // Fixed from the size before the first fold; later changes to prepared or ceiling do not alter
  // the number of attempts.
  const int attempts = maxSummariesFor(reason, prepared.tokens, ceiling);
  summaryLadder ladder = newSummaryLadder(attempts);
  while (ladder.next()) {
    foldOptions opts;
    opts.force = force;
    opts.overCeiling = reason == kReasonOverflow || (ceiling > 0 && prepared.tokens >= ceiling);
    opts.chunkedFallback = req.chunked;
    opts.slim = ladder.request();
    auto [noop, err] = a.compactToProjectionLocked(ctx, reason, req.focus, opts);
    if (err) {
      // Checked before the ladder, which could otherwise absorb the error and start another
      // summary for a cancelled run.
      if (cancelledOtherwise(ctx)) return ctx.Err();
      if (ladder.absorbOverflow(err)) {
        // The refusal may have taught a smaller window.
        trigger = a.compactTrigger();
        ceiling = a.hardInputCeiling();
        prepared = currentPrepared();
        continue;
      }
      return summaryFailed(ctx, req, ceiling, err);
    }
    // Nothing was left to fold, so further attempts on the same context would change nothing.
    if (noop) return summaryNoop(ctx, req, ceiling);
    prepared = currentPrepared();
    if (foldLanded(reason, prepared.tokens, trigger, ceiling)) {
      a.resetCompactionProgress();
      return prepared;
    }
    // The next fold folds the already reduced context further.
    input_hash = a.contextMaintenanceInputHash(prepared.messages);
    // Only the first fold is forced; the following ones respect the tail and the minimum size that
    // force lifts.
    force = false;
  }

  std::string text = Sprintf("summary result remains above fold trigger after %d attempts (%d >= %d)", attempts,
                             prepared.tokens, trigger);
  // The hash is that of the context as it stands after the last fold. The next pressure run on
  // that same input finds it in prepareOnce and skips the work, until the input changes or reaches
  // the ceiling.
  std::string hash = a.contextMaintenanceInputHash(prepared.messages);
  a.recordContextMaintenanceBlocked(hash, reason, text);
  {
    compactionProgress& progress = a.impl_->compaction;
    std::lock_guard lock(progress.mu);
    progress.stuck = true;
    progress.stuckInputHash = hash;
    progress.consecutive += attempts;
  }
  if (reason == kReasonOverflow || (ceiling > 0 && prepared.tokens >= ceiling)) {
    return contextLimitFailure(noReduction(text));
  }
  // Below the ceiling the context can still be sent, so staying above the trigger is logged and
  // not returned as an error.
  log::Info("agent: context maintenance paused below hard ceiling", {{"reason", text}});
  return prepared;
}

Result<PreparedContext> ContextManager::summaryNoop(const Context& ctx, const PrepareRequest& req,
                                                    int64_t ceiling) const {
  if (Error err = ctx.Err()) return err;
  PreparedContext p = currentPrepared();
  // Having nothing to fold is a success while the input is below the ceiling or no ceiling is
  // known, but not after an overflow.
  if (req.reason != kReasonOverflow && (ceiling <= 0 || p.tokens < ceiling)) return p;
  agent_->recordContextMaintenanceBlocked(agent_->contextMaintenanceInputHash(p.messages), req.reason,
                                          kNoFoldableRegion);
  return contextLimitFailure(noReduction(kNoFoldableRegion));
}

Result<PreparedContext> ContextManager::summaryFailed(const Context& ctx, const PrepareRequest& req, int64_t ceiling,
                                                      const Error& err) const {
  // The summary was installed but could not be stored: no receipt.
  if (isCompactionPersistenceError(err)) return err;
  if (cancelledOtherwise(ctx)) return ctx.Err();
  Error classified = summaryError(compactionError(ctx, err));
  Agent& a = *agent_;
  // A conversation that moved on during the summary is recorded as a block for automatic runs. A
  // manual run goes to the other branch and is recorded as an outcome of the summary.
  if (Is(classified, errCompressConversationChanged) && req.reason != kReasonManual) {
    a.recordContextMaintenanceBlocked("", req.reason, kChangedDuringSummary);
  } else {
    // A truncated or rejected summary is recorded as blocked, other errors as failed.
    bool blocking = Is(classified, errSummaryOutputTruncated) || Is(classified, errCheckpointCandidateRejected);
    a.recordContextMaintenanceOutcome("", req.reason, "summary", blocking ? kMaintenanceBlocked : kMaintenanceFailed,
                                      "context summary failed: " + classified.Message());
  }
  return rescueOrFail(ctx, req, ceiling, classified);
}

Result<PreparedContext> ContextManager::rescueOrFail(const Context& ctx, const PrepareRequest& req, int64_t ceiling,
                                                     const Error& classified) const {
  if (cancelledOtherwise(ctx)) return ctx.Err();
  // The size is read again, since an earlier attempt of the same run may already have installed a
  // smaller projection.
  PreparedContext p = currentPrepared();
  if (req.reason == kReasonOverflow || (ceiling > 0 && p.tokens >= ceiling)) return contextLimitFailure(classified);
  // The user learns why the compaction failed.
  if (req.reason == kReasonManual) return classified;
  // A failed routine maintenance below the ceiling does not stop the turn.
  return p;
}

// ---------------------------------------------------------------------------
// The agent's side.

Error Agent::PrepareContext(const Context& ctx) {
  // force stays unset, so an input below both trigger and ceiling comes back untouched.
  PrepareRequest req;
  req.reason = std::string(kReasonPressure);
  Result<PreparedContext> r = ContextManager(this).Prepare(ctx, std::move(req));
  return r.ok() ? Error() : r.error();
}

// Forces a fold even below the trigger and lets a failed single summary fall back to fragments.
// The instructions reach the summarizer as the focus.
Error Agent::CompactNow(const Context& ctx, std::string_view instructions) {
  PrepareRequest req;
  req.reason = std::string(kReasonManual);
  req.focus = std::string(instructions);
  req.force = true;
  req.chunked = true;
  Result<PreparedContext> r = ContextManager(this).Prepare(ctx, std::move(req));
  return r.ok() ? Error() : r.error();
}

// Takes progress.mu itself, so it must not be called while that lock is held.
void Agent::resetCompactionProgress() {
  compactionProgress& progress = impl_->compaction;
  {
    std::lock_guard lock(progress.mu);
    progress.stuck = false;
    progress.stuckInputHash.clear();
    progress.consecutive = 0;
  }
  impl_->budget.failedTurn.store(0);
}

compactionProgressSnapshot Agent::compactionProgressState() const {
  const compactionProgress& progress = impl_->compaction;
  // Copying under the lock keeps the three fields consistent with each other.
  std::lock_guard lock(progress.mu);
  return {progress.stuck, progress.stuckInputHash, progress.consecutive};
}

}  // namespace tw::agent
