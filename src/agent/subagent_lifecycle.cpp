/*
 * Turns the course and the result of a subagent run into event records and into the answer text.
 * terminalSubagentLifecycle maps a final error to the phase and outcome that emitSubagentLifecycle
 * takes for its last record. composeSubagentAnswer reads the child's ledger once and feeds the
 * same receipts first to the delegation audit and then to the text, so the two agree. No state is
 * kept between calls.
 */
#include "agent/subagent_lifecycle.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/subagent_result.h"
#include "agent/subagent_store.h"
#include "base/clock.h"
#include "evidence/audit.h"
#include "evidence/child.h"
#include "evidence/evidence.h"
#include "tool/bindings.h"

namespace tw::agent {

// The depth is the tools' binding, so that a tool reads it without this
// package.
Context WithSubagentDepth(const Context& ctx, int depth) {
  return tool::WithSubagentDepth(ctx, depth);
}

int SubagentDepth(const Context& ctx) {
  return tool::SubagentDepth(ctx);
}

void emitSubagentLifecycle(const event::SinkPtr& sink, std::string_view phase, std::string_view parent_tool_call_id,
                           std::string_view worker, const SubagentRun* run, std::string_view model,
                           std::string_view effort, const SubagentOutcome* outcome) {
  if (!sink || run == nullptr || run->Ref.empty()) return;
  event::SubagentLifecycleInfo info;
  info.phase = std::string(phase);
  info.ref = run->Ref;
  info.parent_tool_call_id = std::string(parent_tool_call_id);
  info.skill = std::string(worker);
  info.model = std::string(model);
  info.effort = std::string(effort);
  if (run->Meta.created_at.value) info.start_unix_ms = UnixMillis(*run->Meta.created_at.value);
  if (outcome) {
    info.status = outcome->status;
    info.error_code = outcome->error_code;
    info.retryable = outcome->retryable;
    // Counts bytes, not characters: "four" gives 4, and a two-byte UTF-8 letter adds 2.
    info.output_bytes = static_cast<int64_t>(outcome->final_answer.size());
    // The end time is the moment of this call, so a late call with an outcome makes the run look
    // longer.
    info.end_unix_ms = UnixMillis(RealClock().Now());
  } else {
    info.status = phase == "child_running" ? "running" : "queued";
  }
  event::RecordSubagentLifecycle(sink, std::move(info));
}

std::pair<std::string, SubagentOutcome> terminalSubagentLifecycle(const Error& err) {
  if (!err) {
    SubagentOutcome done;
    done.status = "completed";
    return {"child_completed", std::move(done)};
  }
  // As looks through wrapping, so an outcome with status "partial" under an added "run" message
  // still gives "child_partial".
  if (const SubagentRunError* carried = As<SubagentRunError>(err)) {
    return {"child_" + carried->outcome.status, carried->outcome};
  }
  // With no carried outcome, the status is derived from the error itself: a cancellation gives
  // "child_cancelled", a plain error "child_failed".
  SubagentRunError fresh = NewSubagentRunError(nullptr, err);
  return {"child_" + fresh.outcome.status, fresh.outcome};
}

void recordDelegationAudit(const Context& ctx, const std::vector<evidence::Receipt>& receipts,
                           const std::string& workspace_root, std::string_view delegation) {
  std::optional<CallContextInfo> call = CallContext(ctx);
  // Without a call record or sink the audit is skipped silently; the answer is composed all the
  // same.
  if (!call || !call->sink) return;
  evidence::ChildEvidenceSummary summary{receipts, workspace_root};
  evidence::DelegationAudit audit;
  audit.depth = std::max(0, SubagentDepth(ctx));
  audit.tool_calls = static_cast<int64_t>(receipts.size());
  audit.mutation_paths = evidence::MutationPaths(receipts, workspace_root);
  // The number of changed paths, not of changing calls, whereas tool_calls counts every receipt.
  audit.mutations = static_cast<int64_t>(audit.mutation_paths.size());
  evidence::ClassifyEvidenceOrigin(audit, delegation, summary.EvidencePaths());
  event::RecordDelegationAudit(call->sink, std::move(audit));
}

std::string composeSubagentAnswer(const Context& ctx, std::string_view answer, const Agent* child,
                                  std::string_view delegation) {
  evidence::ChildEvidenceSummary summary;
  if (child) {
    if (std::shared_ptr<evidence::Ledger> ledger = child->Ledger()) summary = ledger->Summary();
  }
  recordDelegationAudit(ctx, summary.receipts, summary.workspace_root, delegation);
  return appendHostReceipts(answer, summary.receipts, summary.workspace_root);
}

}  // namespace tw::agent
