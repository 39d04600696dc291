/*
 * Delivers events and audit records along a chain of sinks whose links may offer optional
 * abilities. A free function looks for an ability with a run-time cast and drops the record if
 * there is none; the forwarding base calls the same function on its inner sink, so a record
 * travels link by link to a recorder. The decorators change an event and pass it on, with a
 * checked path that brings the inner sink's error back. Batches stand apart: a depth counter and a
 * list of pending flushers, both per thread, decide when buffered output is flushed.
 */
#include "event/sink.h"

#include "event/event.h"
#include "nilutil/nil.h"

namespace tw::event {

void FuncSink::Emit(Event e) {
  if (fn_) fn_(std::move(e));
}

// Holds a real, empty-bodied function, so its IsNil() is false: it is a working sink that ignores
// events, unlike a FuncSink without a function.
const SinkPtr DiscardSink = std::make_shared<FuncSink>([](Event) {});

bool IsNilSink(const SinkPtr& sink) {
  return nilutil::IsNil(sink);
}

namespace {

struct batchState {
  int depth = 0;
  // Weak, so a pending flush does not keep a sink alive.
  std::vector<std::weak_ptr<BatchFlusher>> deferred;
};

batchState& threadBatch() {
  // One state per thread needs no lock, but it is also why a batch must close on the thread that
  // opened it: another thread would change its own counter.
  thread_local batchState state;
  return state;
}

}  // namespace

EmitBatch::EmitBatch() {
  ++threadBatch().depth;
}

EmitBatch::~EmitBatch() {
  batchState& b = threadBatch();
  // Only the outermost batch flushes. With two nested, the inner one sees depth 2 and just lowers
  // it to 1; the outer one then sees 1.
  if (b.depth == 1) Flush();
  --b.depth;
}

void EmitBatch::Flush() {
  batchState& b = threadBatch();
  // A flush may emit (and so defer) again: take the list first.
  std::vector<std::weak_ptr<BatchFlusher>> due = std::move(b.deferred);
  // Makes the list explicitly empty instead of relying on its moved-from state.
  b.deferred.clear();
  for (const std::weak_ptr<BatchFlusher>& w : due) {
    // The lock keeps the flusher alive during the call; one that has died since it was deferred is
    // skipped.
    if (std::shared_ptr<BatchFlusher> f = w.lock()) f->FlushBatch();
  }
}

bool DeferFlush(std::weak_ptr<BatchFlusher> flusher) {
  batchState& b = threadBatch();
  if (b.depth == 0 || flusher.expired()) return false;
  for (const std::weak_ptr<BatchFlusher>& w : b.deferred) {
    // Neither pointer ordering before the other means both share one owner. This compares without
    // locking, and a flusher already listed counts as deferred, so five events in a batch cost one
    // flush.
    if (!w.owner_before(flusher) && !flusher.owner_before(w)) return true;
  }
  b.deferred.push_back(std::move(flusher));
  return true;
}

Error EmitChecked(const SinkPtr& sink, Event e) {
  if (IsNilSink(sink)) return Error();
  // Sink and CheckedSink are unrelated bases, so only a dynamic cast on the actual object can get
  // from one to the other.
  if (auto* checked = dynamic_cast<CheckedSink*>(sink.get())) return checked->EmitChecked(std::move(e));
  sink->Emit(std::move(e));
  // Success here means only that Emit returned; a plain sink has no way to report more.
  return Error();
}

namespace {

// The recorder ability R of sink, or nullptr.
template <class R>
R* ability(const SinkPtr& sink) {
  if (IsNilSink(sink)) return nullptr;
  // The result is borrowed from sink and is valid only while the caller's pointer keeps the object
  // alive.
  return dynamic_cast<R*>(sink.get());
}

}  // namespace

void RecordAnchorSafetyAudit(const SinkPtr& sink, AnchorSafetyAudit audit) {
  if (auto* r = ability<AnchorSafetyAuditSink>(sink)) r->RecordAnchorSafetyAudit(std::move(audit));
}
void RecordTurnCompletion(const SinkPtr& sink) {
  if (auto* r = ability<TurnCompletionSink>(sink)) r->RecordTurnCompletion();
}
void RecordContractShadow(const SinkPtr& sink, ContractShadowAudit audit) {
  if (auto* r = ability<ContractShadowAuditSink>(sink)) r->RecordContractShadow(std::move(audit));
}
void RecordMemoryRecall(const SinkPtr& sink, MemoryRecallAudit audit) {
  if (auto* r = ability<MemoryRecallSink>(sink)) r->RecordMemoryRecall(std::move(audit));
}
void RecordDelegationAdmission(const SinkPtr& sink, DelegationAdmissionAudit audit) {
  if (auto* r = ability<DelegationAdmissionSink>(sink)) r->RecordDelegationAdmission(std::move(audit));
}
void RecordDelegationAudit(const SinkPtr& sink, evidence::DelegationAudit audit) {
  if (auto* r = ability<DelegationAuditSink>(sink)) r->RecordDelegationAudit(std::move(audit));
}
void RecordOutcomeProgress(const SinkPtr& sink, evidence::OutcomeSample sample) {
  if (auto* r = ability<OutcomeProgressSink>(sink)) r->RecordOutcomeProgress(std::move(sample));
}
void RecordProtocolRecovery(const SinkPtr& sink, ProtocolRecoveryAudit audit) {
  if (auto* r = ability<ProtocolRecoveryAuditSink>(sink)) r->RecordProtocolRecovery(std::move(audit));
}
void RecordRunBudget(const SinkPtr& sink, RunBudgetSample sample) {
  if (auto* r = ability<RunBudgetSink>(sink)) r->RecordRunBudget(std::move(sample));
}
void RecordSubagentLifecycle(const SinkPtr& sink, SubagentLifecycleInfo info) {
  if (auto* r = ability<SubagentLifecycleAuditSink>(sink)) r->RecordSubagentLifecycle(std::move(info));
}
void RecordWorkspaceMutation(const SinkPtr& sink, WorkspaceMutation mutation) {
  // `mutation` arrived by value: the path list is already the recorder's own.
  if (auto* r = ability<WorkspaceMutationSink>(sink)) r->RecordWorkspaceMutation(std::move(mutation));
}
// The one forwarder whose name differs from the ability it calls, RuntimeStateChanged.
void PublishRuntimeState(const SinkPtr& sink, RuntimeStateSnapshot snapshot) {
  if (auto* r = ability<RuntimeStateSink>(sink)) r->RuntimeStateChanged(std::move(snapshot));
}

// The event:: is needed in these methods: the member of the same name hides the free function.
// Each call tests the inner sink afresh, so a link without the ability ends the journey silently.
void AuditForwarder::RecordAnchorSafetyAudit(AnchorSafetyAudit audit) {
  event::RecordAnchorSafetyAudit(inner_, std::move(audit));
}
void AuditForwarder::RecordTurnCompletion() {
  event::RecordTurnCompletion(inner_);
}
void AuditForwarder::RecordContractShadow(ContractShadowAudit audit) {
  event::RecordContractShadow(inner_, std::move(audit));
}
void AuditForwarder::RecordMemoryRecall(MemoryRecallAudit audit) {
  event::RecordMemoryRecall(inner_, std::move(audit));
}
void AuditForwarder::RecordDelegationAdmission(DelegationAdmissionAudit audit) {
  event::RecordDelegationAdmission(inner_, std::move(audit));
}
void AuditForwarder::RecordDelegationAudit(evidence::DelegationAudit audit) {
  event::RecordDelegationAudit(inner_, std::move(audit));
}
void AuditForwarder::RecordOutcomeProgress(evidence::OutcomeSample sample) {
  event::RecordOutcomeProgress(inner_, std::move(sample));
}
void AuditForwarder::RecordProtocolRecovery(ProtocolRecoveryAudit audit) {
  event::RecordProtocolRecovery(inner_, std::move(audit));
}
void AuditForwarder::RecordRunBudget(RunBudgetSample sample) {
  event::RecordRunBudget(inner_, std::move(sample));
}
void AuditForwarder::RuntimeStateChanged(RuntimeStateSnapshot snapshot) {
  event::PublishRuntimeState(inner_, std::move(snapshot));
}
void AuditForwarder::RecordSubagentLifecycle(SubagentLifecycleInfo info) {
  event::RecordSubagentLifecycle(inner_, std::move(info));
}
void AuditForwarder::RecordWorkspaceMutation(WorkspaceMutation mutation) {
  event::RecordWorkspaceMutation(inner_, std::move(mutation));
}

namespace {

class MessageIdentitySink final : public Sink, public CheckedSink, public AuditForwarder {
 public:
  MessageIdentitySink(SinkPtr inner, std::string message_id, std::string attempt_id)
      : AuditForwarder(std::move(inner)), message_id_(std::move(message_id)), attempt_id_(std::move(attempt_id)) {}

  void Emit(Event e) override {
    stamp(e);
    // Calls the inner sink directly, hence the need for a present one; a delivery error is not
    // seen on this path.
    inner_->Emit(std::move(e));
  }
  Error EmitChecked(Event e) override {
    stamp(e);
    return event::EmitChecked(inner_, std::move(e));
  }

 private:
  void stamp(Event& e) const {
    const auto k = static_cast<int32_t>(e.kind);
    // Compares numeric values, so the test relies on the order of Kind: a kind inserted between
    // these two would be stamped as well.
    if (k < static_cast<int32_t>(Kind::kReasoning) || k > static_cast<int32_t>(Kind::kToolResult)) return;
    // The two fields are filled independently: an event that has only an attempt id keeps it and
    // gains the message id.
    if (e.message_id.empty()) e.message_id = message_id_;
    if (e.attempt_id.empty()) e.attempt_id = attempt_id_;
  }

  // Both are fixed at construction, so stamping needs no lock.
  const std::string message_id_;
  const std::string attempt_id_;
};

}  // namespace

SinkPtr WithMessageIdentity(SinkPtr inner, std::string message_id, std::string attempt_id) {
  return std::make_shared<MessageIdentitySink>(std::move(inner), std::move(message_id), std::move(attempt_id));
}

void TeamUsageSink::Emit(Event e) {
  // A separate allocation per event, so a consumer may keep the attribution after this sink is
  // gone.
  e.team = std::make_shared<const TeamUsageAttribution>(owner_);
  inner_->Emit(std::move(e));
}

Error TeamUsageSink::EmitChecked(Event e) {
  // Must attribute exactly as Emit does, since callers reach either entry depending on whether
  // they want the error.
  e.team = std::make_shared<const TeamUsageAttribution>(owner_);
  return event::EmitChecked(inner_, std::move(e));
}

std::shared_ptr<TeamUsageSink> NewTeamUsageSink(SinkPtr inner, TeamUsageAttribution owner) {
  return std::make_shared<TeamUsageSink>(std::move(inner), std::move(owner));
}

// The JSON member names are listed beside the structs in sink.h; a new field has to be added to
// that list, as these lines name only the types.
TW_JSON_DEFINE(RunBudgetTotals);
TW_JSON_DEFINE(RunBudgetSample);

}  // namespace tw::event
