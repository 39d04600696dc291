// Completion receipts, the delivery checkpoint, background-job evidence and
// the todo state: the task state the controller reads or restores between
// turns.

#include <memory>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "base/strings.h"
#include "completion/completion.h"
#include "event/event.h"
#include "evidence/evidence.h"
#include "jobs/jobs.h"
#include "sessiontemp/sessiontemp.h"

namespace tw::agent {

namespace {
const ContextKey<DeliveryExecutionScope> kDeliveryScopeKey{"agent.deliveryExecutionScope"};
}  // namespace

// The scope travels in the context of one run, so nothing on the agent has to be reset when the
// run ends. beginDeliveryScope reads it back at the start of a turn.
Context WithDeliveryExecutionScope(const Context& ctx, DeliveryExecutionScope scope) {
  return WithValue(ctx, kDeliveryScopeKey, std::move(scope));
}

// A blank id counts as no scope: the caller gets false with a default scope and need not test the
// id again.
std::pair<DeliveryExecutionScope, bool> DeliveryExecutionScopeFromContext(const Context& ctx) {
  const DeliveryExecutionScope* v = ctx.Value(kDeliveryScopeKey);
  if (v == nullptr || TrimSpace(v->id).empty()) return {DeliveryExecutionScope{}, false};
  return {*v, true};
}

std::shared_ptr<event::CompletionReceipt> completionReceipt(const completion::Report& report) {
  // report.changes is not part of this test. A report that holds only changes, with mutations at 0
  // and the verdict unknown, still gives null, while a single mutation is enough for a receipt.
  if (report.verdict == completion::Verdict::kUnknown && report.mutations == 0 && report.verifications.empty() &&
      report.gaps.empty() && report.risks.empty()) {
    return nullptr;
  }
  auto r = std::make_shared<event::CompletionReceipt>();
  r->assessment_kind = report.assessment_kind;
  r->verdict = completion::String(report.verdict);
  r->risks = report.risks;
  for (const completion::Change& c : report.changes) r->changes.push_back(event::ReceiptChange{c.path, c.reviewed});
  for (const completion::Verification& v : report.verifications) {
    event::ReceiptVerification out;
    out.command = v.command;
    out.passed = v.passed;
    out.stale = v.stale;
    out.tool_call_id = v.tool_call_id;
    out.interrupted = v.interrupted;
    // The code is copied behind its own pointer, so that null means no exit code was known and
    // stays distinct from an exit code of 0.
    if (v.exit_code) out.exit_code = std::make_shared<const int64_t>(*v.exit_code);
    r->verifications.push_back(std::move(out));
  }
  for (const completion::Gap& g : report.gaps) {
    r->gaps.push_back(event::ReceiptGap{completion::String(g.kind), g.detail});
  }
  return r;
}

// Builds the turn's report from the ledger and stores it where CompletionReceipt looks first. The
// scratch roots stay in the task state as well, for reports built later without a context.
void Agent::emitTurnShadows(const Context& ctx) {
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  if (!ledger) return;
  // The session's temporary directory is scratch, not delivery.
  impl_->task.scratch_roots.clear();
  if (sessiontemp::Manager temps = sessiontemp::FromContext(ctx)) {
    if (std::string dir = temps.Dir(); !dir.empty()) impl_->task.scratch_roots.push_back(dir);
  }
  impl_->task.report = completion::BuildFacts(ledger.get(), impl_->cfg.workspace_root, impl_->task.scratch_roots);
}

std::shared_ptr<event::CompletionReceipt> Agent::CompletionReceipt() const {
  // The stored report wins. Until there is one, the receipt is built from the ledger as it stands
  // now.
  const std::optional<completion::Report>& stored = impl_->task.report;
  if (stored) return completionReceipt(*stored);
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  return completionReceipt(completion::BuildFacts(ledger.get(), impl_->cfg.workspace_root, impl_->task.scratch_roots));
}

void Agent::RestoreDeliveryCheckpoint(const evidence::DeliveryCheckpoint& checkpoint) {
  std::string scope(TrimSpace(checkpoint.scope_id));
  // A blank scope leaves the earlier checkpoint and scope as they were.
  if (scope.empty()) return;
  impl_->task.checkpoint = checkpoint;
  impl_->task.checkpoint.scope_id = scope;
  // With the scope id set here, the next beginDeliveryScope for the same id takes the branch that
  // keeps both ledger and checkpoint. The scope is not active until that call.
  impl_->task.scope_id = scope;
}

evidence::DeliveryCheckpoint Agent::DeliveryCheckpoint() const {
  return impl_->task.checkpoint;
}

ReadinessResult Agent::ReadinessResult() const {
  ::tw::agent::ReadinessResult r;
  r.ready = true;
  return r;
}

void Agent::beginDeliveryScope(const Context& ctx) {
  taskState& t = impl_->task;
  auto [scope, ok] = DeliveryExecutionScopeFromContext(ctx);
  if (!ok) {
    // Without a scope every turn starts a new task. A fresh ledger is swapped
    // in rather than the old one reset, so that a straggler of the previous
    // turn records into the ledger it started with.
    RestartLedger();
    t.scope_id.clear();
    // The checkpoint is left alone, and the cleared flag makes updateDeliveryCheckpoint return
    // early, so a turn outside any scope cannot alter it.
    t.delivery_scope_active = false;
    return;
  }
  // The same scope goes on with its ledger, so receipts of its earlier turns still count.
  if (scope.id == t.scope_id) {
    Ledger()->ResetBackgroundLeases();
  } else {
    RestartLedger();
  }
  t.scope_id = scope.id;
  t.delivery_scope_active = true;
  if (t.checkpoint.scope_id != scope.id) t.checkpoint = evidence::DeliveryCheckpoint{scope.id};
}

// Flags are only raised here, never lowered: one that was restored stays true even when the ledger
// holds no receipt for it.
void Agent::updateDeliveryCheckpoint() {
  taskState& t = impl_->task;
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  if (!t.delivery_scope_active || t.scope_id.empty() || !ledger) return;
  evidence::DeliveryCheckpoint cp = t.checkpoint;
  if (cp.scope_id != t.scope_id) cp = evidence::DeliveryCheckpoint{t.scope_id};
  if (!cp.work_observed) cp.work_observed = ledger->HasSuccessfulWorkReceipt();
  if (ledger->LatestSuccessfulMutationIndex() ||
      (ledger->HasSuccessfulToolReceipt("remember") && !ledger->HasSuccessfulMutationOtherThan({"remember"}))) {
    cp.mutation_observed = true;
  }
  t.checkpoint = cp;
}

void Agent::leasePendingBackgroundEvidence(const Context& ctx) {
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  const std::shared_ptr<jobs::Manager>& manager = impl_->cfg.jobs;
  // In plan mode nothing is leased, so the evidence stays pending for a later turn.
  if (!ledger || !manager || plan_mode_.load()) return;
  std::string session = jobs::SessionFromContext(ctx);
  for (const std::string& id : manager->PendingEvidenceJobIDsForSession(session)) {
    jobs::Manager::Lease lease = manager->TryLeaseEvidenceForSession(session, id);
    if (!lease.ok) continue;
    // The receipts are merged only if the ledger accepts the note of this lease.
    if (ledger->NoteBackgroundLease(session, id)) ledger->MergeChild(lease.receipts, lease.workspace_root);
  }
}

void Agent::setTodoState(const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(impl_->task.todo_mu);
  impl_->task.todos = todos;
  // Set for an empty list too, which tells a list written as empty from one not written this turn.
  impl_->task.todo_written = true;
}

void Agent::BeginTurnTodoState() {
  std::lock_guard lock(impl_->task.todo_mu);
  impl_->task.todos.clear();
  impl_->task.todo_written = false;
}

void Agent::SeedTodoState(const std::vector<evidence::TodoItem>& todos) {
  // An empty seed neither clears the list nor marks it as written; ReplaceTodoState does both.
  if (!todos.empty()) setTodoState(todos);
}

void Agent::ReplaceTodoState(const std::vector<evidence::TodoItem>& todos) {
  setTodoState(todos);
}

std::vector<evidence::TodoItem> Agent::CanonicalTodoState() const {
  std::lock_guard lock(impl_->task.todo_mu);
  return impl_->task.todos;
}

std::pair<std::vector<evidence::TodoItem>, bool> Agent::TodoStateSnapshot() const {
  // Both values are read under one lock, so the flag belongs to the list returned with it.
  std::lock_guard lock(impl_->task.todo_mu);
  return {impl_->task.todos, impl_->task.todo_written};
}

std::vector<evidence::TodoItem> Agent::CurrentTaskTodoState() const {
  std::shared_ptr<evidence::Ledger> ledger = Ledger();
  if (!ledger) return {};
  std::optional<std::vector<evidence::TodoItem>> todos = ledger->LatestTodos();
  return todos ? *todos : std::vector<evidence::TodoItem>{};
}

}  // namespace tw::agent
