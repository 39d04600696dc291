// Compaction runs: every context maintenance step runs inside one
// cancellable work context with a fixed time budget, joined by nested steps
// and serialised per agent by the compaction gate. Also the summary errors
// with their codes, the sentinels every compaction step reports, the ladder
// that turns a context-limit error into another attempt, and the bound that
// keeps a summary request below the safe prompt limit.

#include <condition_variable>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "provider/limit_errors.h"

namespace tw::agent {

namespace {

const ContextKey<compactionRun> compactionRunKey{"agent.compactionRun"};

std::string summaryErrorText(const std::string& code, const Error& cause) {
  // A summary error without a cause prints its code alone.
  if (!cause) return code;
  return code + ": " + cause.Message();
}

}  // namespace

const Error errSummaryOutputTruncated = Error::Sentinel("summarizer output truncated");
const Error errSummaryEmpty = Error::Sentinel("summarizer returned empty output");
const Error errCheckpointCandidateRejected = Error::Sentinel("checkpoint candidate rejected");
const Error errCompressConversationChanged =
    Error::Sentinel("compress: conversation changed while compression was running; retry with the current context");
const Error errSummaryBudgetExceeded =
    Error::Typed(SummaryError{"summary_budget_exceeded", Error()}, "summary_budget_exceeded");
const Error errContextExceedsProviderLimit = Error::Sentinel("context exceeds provider limit and compaction failed");

const SummaryError* AsSummaryError(const Error& err) {
  return As<SummaryError>(err);
}

Error makeSummaryError(std::string code, Error cause) {
  std::string text = summaryErrorText(code, cause);
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Typed(SummaryError{std::move(code), std::move(cause)}, std::move(text), std::move(causes));
}

Error makeCompactionPersistenceError(Error inner) {
  std::string text = inner.Message();
  return Error::Typed(compactionPersistenceError{}, std::move(text), {std::move(inner)});
}

bool isCompactionPersistenceError(const Error& err) {
  return As<compactionPersistenceError>(err) != nullptr;
}

const compactionRun* currentCompactionRun(const Context& ctx) {
  return ctx.Value(compactionRunKey);
}

Error compactionError(const Context& ctx, const Error& err) {
  if (!err || isCompactionPersistenceError(err)) return err;
  if (Is(err, kErrDeadlineExceeded) && Is(ctx.Cause(), errSummaryBudgetExceeded)) {
    if (Is(err, errSummaryBudgetExceeded)) return err;
    if (err.SameAs(kErrDeadlineExceeded)) return errSummaryBudgetExceeded;
    return Errorf("%w: %w", err, errSummaryBudgetExceeded);
  }
  return err;
}

Error summaryError(const Error& err) {
  if (!err) return err;
  if (AsSummaryError(err) || isCompactionPersistenceError(err) || Is(err, kErrCanceled)) return err;
  if (Is(err, errSummaryEmpty)) return makeSummaryError("summary_empty", err);
  if (Is(err, errSummaryOutputTruncated)) return makeSummaryError("summary_output_truncated", err);
  if (Is(err, errCheckpointCandidateRejected)) return makeSummaryError("summary_no_reduction", err);
  if (Is(err, errCompressConversationChanged)) return makeSummaryError("summary_context_changed", err);
  return err;
}

Error summaryRequestError(const Context& ctx, const Error& err) {
  Error r = summaryError(compactionError(ctx, err));
  if (!r || AsSummaryError(r) || isCompactionPersistenceError(r) || Is(r, kErrCanceled)) return r;
  return makeSummaryError("summary_provider_error", r);
}

// ---------------------------------------------------------------------------
// The gate.

struct compactionGate::state {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // guarded by mu
};

Error compactionGate::acquire(const Context& ctx) {
  std::call_once(once_, [this] { state_ = std::make_shared<state>(); });
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<state> s = state_;
  std::function<bool()> stop = ctx.AfterFunc([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return !s->held || ctx.Done(); });
  if (s->held) {  // the context ended while another step held the gate
    lock.unlock();
    stop();
    return ctx.Err();
  }
  s->held = true;
  lock.unlock();
  stop();
  if (Error err = ctx.Err()) {
    Unlock();
    return err;
  }
  return Error();
}

void compactionGate::Lock() {
  (void)acquire(Background());
}

void compactionGate::Unlock() {
  std::call_once(once_, [this] { state_ = std::make_shared<state>(); });
  std::shared_ptr<state> s = state_;
  {
    std::lock_guard lock(s->mu);
    s->held = false;
  }
  s->cv.notify_all();
}

// ---------------------------------------------------------------------------
// The ladder.

summaryLadder newSummaryLadder(int attempts) {
  summaryLadder l;
  l.attempts = attempts;
  return l;
}

bool summaryLadder::next() {
  if (attempts <= 0) return false;
  --attempts;
  return true;
}

bool summaryLadder::absorbOverflow(const Error& err) {
  std::optional<provider::ContextLimitError> limit = provider::AsContextLimitError(err);
  if (!limit) return false;
  if (limit->prompt_tokens > 0 && calibratedRetries < 2 && !slim) {
    ++calibratedRetries;
    ++attempts;
    return true;
  }
  if (!slim) {
    slim = true;
    ++attempts;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Runs.

std::pair<Context, std::function<Error(Error)>> Agent::beginCompactionRun(const Context& ctx) {
  if (currentCompactionRun(ctx) != nullptr) return {ctx, [](Error err) { return err; }};
  Duration budget = std::chrono::milliseconds(impl_->budget.compactionBudgetMillis.load());
  auto [dl, cancel] = WithTimeoutCause(ctx, budget, errSummaryBudgetExceeded, *impl_->clock);
  Context work = WithValue(dl, compactionRunKey, compactionRun{dl});
  return {work, [work, cancel = cancel](Error err) {
            Error mapped = compactionError(work, err);
            cancel();
            return mapped;
          }};
}

void Agent::setCompactionBudgetForTesting(Duration budget) {
  impl_->budget.compactionBudgetMillis.store(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
}

compactionGate& Agent::compactionRunMu() {
  return impl_->budget.compactionRunMu;
}

// ---------------------------------------------------------------------------
// Bounds of a summary request.

namespace {

provider::Request requestOf(std::vector<provider::Message> messages) {
  provider::Request r;
  r.messages = provider::MessageList(std::move(messages));
  return r;
}

}  // namespace

int Agent::maximumSafeSummaryPrefixEnd(const std::vector<provider::Message>& messages, int lo, int hi,
                                       std::string_view focus) const {
  if (lo < 0 || lo >= hi || static_cast<int>(messages.size()) < hi) return hi;
  auto [limit, ok] = safeSummaryPromptTokenLimit();
  if (!ok) return hi;
  if (limit < 1) return lo;
  // The shape of a request is a sum over its messages and tools, so the
  // summary request of messages[lo:end] is measured as its fixed part (the
  // instruction, the tools and, unless the range begins with its own system
  // message, the visible system message) plus the normalised messages of the
  // range, each measured once.
  requestCalibrationShape with_system = requestCalibrationShapeOf(summaryRequest({}, focus));
  requestCalibrationShape without_system = with_system;
  {
    std::vector<provider::Message> visible = requestVisibleMessages();
    if (!visible.empty() && visible.front().role == "system") {
      without_system -= requestCalibrationShapeOf(requestOf(normalizeModelRequestMessages({visible.front()})));
    }
  }
  std::vector<requestCalibrationShape> prefix(static_cast<size_t>(hi - lo) + 1);
  int first = hi;  // the first message of the range that is not a revision
  for (int i = lo; i < hi;) {
    const provider::Message& m = messages[static_cast<size_t>(i)];
    const requestCalibrationShape before = prefix[static_cast<size_t>(i - lo)];
    if (isPinnedContextRevisionMessage(m)) {
      prefix[static_cast<size_t>(i - lo) + 1] = before;
      ++i;
      continue;
    }
    if (first == hi) first = i;
    // A tool call and its results replay together, and a call cut off from
    // its results replays archived: each end inside a batch is measured as
    // the part of the batch it keeps.
    int batch_end = i + 1;
    if (!m.tool_calls.empty()) {
      while (batch_end < hi && messages[static_cast<size_t>(batch_end)].role == "tool") ++batch_end;
    }
    for (int k = i + 1; k <= batch_end; ++k) {
      std::vector<provider::Message> part(messages.begin() + i, messages.begin() + k);
      requestCalibrationShape& at = prefix[static_cast<size_t>(k - lo)];
      at = before;
      at += requestCalibrationShapeOf(requestOf(normalizeModelRequestMessages(std::move(part))));
    }
    i = batch_end;
  }
  auto fits = [&](int end) {
    bool own_system = first < end && messages[static_cast<size_t>(first)].role == "system";
    requestCalibrationShape total = own_system ? without_system : with_system;
    total += prefix[static_cast<size_t>(end - lo)];
    return estimatedShapeTokens(total) <= limit;
  };
  if (fits(hi)) return hi;
  int low = lo + 1;
  int high = hi - 1;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    if (fits(mid)) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  int end = low - 1;
  while (lo < end && end < static_cast<int>(messages.size()) && messages[static_cast<size_t>(end)].role == "tool") {
    --end;
  }
  return end;
}

Error Agent::validateSafeSummaryRequest(const std::vector<provider::Message>& messages, std::string_view focus,
                                        bool slim) const {
  auto [limit, ok] = safeSummaryPromptTokenLimit();
  if (!ok) return Error();
  provider::Request req = slim ? slimSummaryRequest(messages, focus) : summaryRequest(messages, focus);
  int64_t estimate = estimatedRequestTokens(req);
  if (limit <= 0 || estimate > limit) {
    return Errorf("%w: prepared summary request (%d tokens) exceeds safe prompt budget (%d)",
                  errCheckpointCandidateRejected, estimate, limit);
  }
  return Error();
}

}  // namespace tw::agent
