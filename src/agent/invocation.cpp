// The moment of execution: the tool is invoked in the first of its four
// forms that it offers, a read-only call is tried once more after a
// transient failure, and the evidence receipts are recorded after it ran.

#include <cerrno>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/tool_call.h"
#include "base/strings.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/verification.h"
#include "evidence/write_scope.h"
#include "tool/bindings.h"

namespace tw::agent {

namespace {

// Observes the output on the receipt and, with a shell descriptor, copies
// its exit code and verification and marks a cancelled run interrupted.
void decorateExecutionReceipt(evidence::Receipt& r, std::string_view text,
                              const std::shared_ptr<const event::ShellExecution>& execution) {
  r.ObserveOutput(text);
  if (!execution) return;
  r.exit_code = execution->exit_code;
  r.verification = execution->verification;
  // Any state other than "cancelled" clears the flag, including one set earlier on the receipt.
  r.interrupted = execution->state == "cancelled";
}

}  // namespace

// The strongest evidence decides first: an explicit retry flag on the error, then an uncertain
// outcome, and the wording of the message last.
bool isTransientToolError(const Error& err) {
  if (!err) return false;
  if (const auto* retry = As<RetryableToolError>(err)) return retry->retryable;
  if (uncertainToolError(err)) return false;
  std::string text = ToLowerASCII(err.Message());
  // These phrases are tested before the transient ones and win over them. "Connection reset after
  // dispatch" is therefore not transient, since the call may already have had its effect.
  for (std::string_view no :
       {"execution may have completed", "execution result is unknown", "after dispatch", "was not retried"}) {
    if (Contains(text, no)) return false;
  }
  // Fragments match anywhere in the lower-cased message; "temporar" covers both "temporary" and
  // "temporarily".
  for (std::string_view yes : {"timeout", "temporar", "connection reset", "connection refused", "broken pipe", "eof",
                               "i/o timeout", "tls handshake", "unavailable"}) {
    if (Contains(text, yes)) return true;
  }
  return false;
}

// The order of the branches is the order of preference, and each one returns, so a call to this
// method runs the tool once at most. Failures travel in r.err.
invocationResult Agent::invokeResolvedTool(const Context& ctx, toolCallPlan& plan) {
  invocationResult r;
  const tool::ToolPtr& t = plan.run_tool;
  if (!t) {
    r.err = Error::New("tool is unavailable");
    return r;
  }
  std::string_view args = plan.run_args;
  if (auto* reader = tool::Ability<tool::ReadExecutor>(t)) {
    MonoTime start = impl_->clock->Monotonic();
    Result<tool::ReadResult> res = reader->ExecuteRead(ctx, args);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->clock->Monotonic() - start).count();
    // Adds up over attempts, so a retried read counts both runs. A run below one millisecond
    // counts as 1, which keeps a read that took place from looking like none.
    plan.read_active_millis += ms < 1 ? 1 : ms;
    if (res.ok()) {
      r.text = std::move(res->text);
      plan.read_envelope = std::move(res->envelope);
    } else {
      r.err = res.error();
    }
    return r;
  }
  if (auto* detailed = tool::Ability<tool::DetailedExecutor>(t)) {
    tool::DetailedResult res = detailed->ExecuteDetailed(ctx, args);
    // This form can report output and an error together, so text and images are kept even when the
    // tool failed.
    r.text = std::move(res.output);
    r.images = std::move(res.images);
    r.err = std::move(res.err);
    if (res.execution) {
      // The descriptor is copied so that its fields can be adjusted before it is shared as const.
      auto copy = std::make_shared<event::ShellExecution>(*res.execution);
      if (copy->verification.empty()) copy->verification = "not_verification";
      if (copy->mutation_risk == "may_have_completed" && evidence::BashToolCallUsesOpaqueInlineInterpreter(args)) {
        copy->mutation_risk = "unknown";
      }
      r.execution = std::move(copy);
    }
    return r;
  }
  if (auto* images = tool::Ability<tool::ImageTool>(t)) {
    Result<tool::ImageResult> res = images->ExecuteWithImages(ctx, args);
    if (res.ok()) {
      r.text = std::move(res->text);
      r.images = std::move(res->images);
    } else {
      r.err = res.error();
    }
    return r;
  }
  Result<std::string> res = t->Execute(ctx, args);
  if (res.ok()) {
    r.text = std::move(*res);
    return r;
  }
  r.err = res.error();
  const OsError* os = As<OsError>(r.err);
  // The rewrite needs both ENOENT and a known path; any other error passes through as it is. It
  // applies to this last form alone, because the others have returned by now.
  if (ErrnoOf(r.err) == ENOENT && os && !os->path.empty()) {
    tool::OperationError op;
    op.diagnostic.code = "FS_NOT_FOUND";
    op.diagnostic.path = os->path;
    op.diagnostic.recovery = "read the target at its current path, or create a new file when required";
    // Keeps the first error as the cause. This has to happen before r.err is replaced on the next
    // line.
    op.cause = r.err;
    r.err = op.ToError();
  }
  return r;
}

// Runs the tool a second time at most. Each condition can rule that out: success, a cancelled
// context, a call that is not read-only, a lasting error, or an effect on state. The second result
// replaces the first even if it fails as well.
invocationResult Agent::dispatchResolvedTool(const Context& ctx, toolCallPlan& plan) {
  invocationResult first = invokeResolvedTool(ctx, plan);
  if (!first.err || ctx.Done() || !plan.read_only || !isTransientToolError(first.err) || plan.effects.state_mutation) {
    return first;
  }
  invocationResult second = invokeResolvedTool(ctx, plan);
  // A retry without a shell descriptor inherits the first one, so the receipt does not lose its
  // exit code.
  if (!second.execution) second.execution = first.execution;
  return second;
}

// Writes one receipt when the call and its evidence share a name. Otherwise it writes two: one for
// the call as the model made it, then one for the tool named as evidence. Without a ledger in the
// context nothing is recorded.
void Agent::recordToolReceipts(const toolCallPlan& plan, std::string_view text,
                               const std::shared_ptr<const event::ShellExecution>& execution, const Error& err) {
  std::shared_ptr<evidence::Ledger> ledger = evidence::FromContext(plan.cctx);
  if (!ledger) return;
  const bool success = !err;
  auto complete = [&](evidence::Receipt r) {
    r.tool_call_id = plan.call.id;
    r.mutation = plan.effects.content_mutation;
    // The check for empty paths matters: the loop below would leave all_scratch true for a write
    // without known targets. One path outside scratch is enough to keep the receipt's scope
    // unchanged.
    if (r.success && (r.write || r.mutation) && !r.paths.empty()) {
      bool all_scratch = true;
      std::vector<std::string> roots = scratchRoots();
      for (const std::string& p : r.paths) {
        all_scratch = all_scratch && evidence::ClassifyWriteScope(p, impl_->cfg.workspace_root, roots) ==
                                         evidence::WriteScope::kScratch;
      }
      if (all_scratch) r.delivery_scope = evidence::WriteScope::kScratch;
    }
    decorateExecutionReceipt(r, text, execution);
    ledger->Record(std::move(r));
  };
  if (plan.evidence_name == plan.call.name) {
    bool named_read_only = plan.tool && plan.tool->ReadOnly();
    complete(
        evidence::ReceiptFromToolCall(plan.call.name, json::RawMessage(plan.call.arguments), success, named_read_only));
    return;
  }
  // The outer receipt is built as read-only and bypasses complete, so the mutation flag, output
  // and exit code appear on the inner receipt alone and one change is not counted twice.
  evidence::Receipt outer =
      evidence::ReceiptFromToolCall(plan.call.name, json::RawMessage(plan.call.arguments), success, true);
  outer.tool_call_id = plan.call.id;
  ledger->Record(std::move(outer));
  complete(evidence::ReceiptFromToolCall(plan.evidence_name, plan.evidence_args, success, plan.read_only));
}

}  // namespace tw::agent
