#pragma once

// Sinks: where producers write events. A sink is a final consumer (a front
// end, a ledger) or a decorator that changes each event and passes it to an
// inner sink. Besides events, producers report audit records and the
// runtime state snapshot through optional abilities: each is a separate
// one-method interface, reached through a package-level forwarder that tests
// at run time whether the sink has it. Decorators inherit AuditForwarder, so
// a recorder at the end of a chain receives the records whatever decorators
// stand in front of it.
//
// Sinks are held by SinkPtr (shared ownership). Whether a chain may be
// called from several threads at once depends on its sinks; producers that
// emit from several threads put the serialising sink (Sync) in front.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "event/records.h"
#include "evidence/audit.h"

namespace tw::event {

struct Event;

// Receives events by value. Emission cannot report failure.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(Event e) = 0;
  // True for a sink that stands for nothing (a FuncSink without a function);
  // such a sink counts as nil for EmitChecked, the forwarders and the
  // decorator constructors.
  virtual bool IsNil() const { return false; }
};

using SinkPtr = std::shared_ptr<Sink>;

// The ability of a sink whose delivery can fail in a way the producer must
// learn (typically because delivery includes a durable commit).
class CheckedSink {
 public:
  virtual ~CheckedSink() = default;
  virtual Error EmitChecked(Event e) = 0;
};

// A function used as a sink; an empty function drops every event.
class FuncSink final : public Sink {
 public:
  explicit FuncSink(std::function<void(Event)> fn) : fn_(std::move(fn)) {}
  void Emit(Event e) override;
  bool IsNil() const override { return !fn_; }

 private:
  std::function<void(Event)> fn_;
};

// A sink that drops everything. Decorator constructors return it in place of
// a decorator around a nil sink.
extern const SinkPtr DiscardSink;

// True when sink is null or stands for nothing.
bool IsNilSink(const SinkPtr& sink);

// Delivers e and reports the failure of a checked sink: nothing for a nil
// sink; the sink's own EmitChecked when it is a CheckedSink; otherwise Emit
// and success.
Error EmitChecked(const SinkPtr& sink, Event e);

// ---------------------------------------------------------------------------
// Output batches.

// A sink that writes events to a buffered stream and can put off flushing it
// to the end of the emitting thread's batch.
class BatchFlusher {
 public:
  virtual ~BatchFlusher() = default;
  // Flushes what the sink has written so far.
  virtual void FlushBatch() = 0;
};

// A burst of events emitted on one thread, such as the chunks a model stream
// has already queued: while one is open on the thread, flushers that ask for
// it (DeferFlush) flush once when the burst ends instead of after every
// event. Batches nest; the outermost one runs the deferred flushes when it
// closes. Not copyable, and closed on the thread that opened it.
class EmitBatch {
 public:
  EmitBatch();
  ~EmitBatch();
  EmitBatch(const EmitBatch&) = delete;
  EmitBatch& operator=(const EmitBatch&) = delete;
  // Runs the flushes deferred so far on this thread (the batch stays open).
  void Flush();
};

// Puts off the flusher's flush to the end of the current thread's batch
// (once per flusher and batch); false, deferring nothing, when no batch is
// open on this thread or the flusher is gone: the caller flushes at once.
bool DeferFlush(std::weak_ptr<BatchFlusher> flusher);

// ---------------------------------------------------------------------------
// Audit payloads.

// The safety judgement of an edit anchored to earlier file observations.
struct AnchorSafetyAudit {
  std::string mode;
  std::string task_mode;
  int64_t range_lines = 0;
  int64_t observation_age = 0;
  bool shadow_allowed = false;
  std::string reason;
  bool same_batch_read_rejected = false;
};

// A shadow evaluation of the turn's completion contract.
struct ContractShadowAudit {
  std::string intent;
  int64_t requirements = 0;
  int64_t requirements_satisfied = 0;
  int64_t checks = 0;
  int64_t checks_satisfied = 0;
  uint64_t epoch = 0;
  std::string verdict;
  bool complete = false;
  bool ready_to_finalize = false;
};

struct MemoryRecallHit {
  std::string id;
  int64_t revision = 0;
  std::string scope;
  std::string type;
  std::string freshness;
  double score = 0;
};

// What automatic memory recall injected.
struct MemoryRecallAudit {
  std::vector<MemoryRecallHit> hits;
  int64_t used_chars = 0;  // characters of recalled text used
  int64_t omitted = 0;     // relevant facts left out by the limit or budget
  std::string suppressed;  // why recall was suppressed; empty when it was not
  std::vector<MemoryRecallHit> shadow;
};

// Whether a delegation tool call was admitted.
struct DelegationAdmissionAudit {
  std::string tool;
  std::string verdict;
  std::string reason;
};

// The kind of a protocol recovery audit.
using ProtocolRecoveryKind = std::string;

// Which protocol recovery happened.
struct ProtocolRecoveryAudit {
  ProtocolRecoveryKind kind;
};

struct RunBudgetTotals {
  int64_t rounds = 0;
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t output_tokens = 0;
  double cost = 0;
  bool priced = false;  // the cost is known
  int64_t elapsed_ms = 0;
};
TW_JSON_RECORD(RunBudgetTotals, TW_JSON_FIELD(rounds, "rounds"), TW_JSON_FIELD(requests, "requests"),
               TW_JSON_FIELD(prompt_tokens, "promptTokens"), TW_JSON_FIELD(output_tokens, "outputTokens"),
               TW_JSON_FIELD(cost, "cost"), TW_JSON_FIELD(priced, "priced"), TW_JSON_FIELD(elapsed_ms, "elapsedMs"));

struct RunBudgetSample {
  RunBudgetTotals turn;  // the current turn
  RunBudgetTotals task;  // the whole task
  std::string currency;
};
TW_JSON_RECORD(RunBudgetSample, TW_JSON_FIELD(turn, "turn"), TW_JSON_FIELD(task, "task"),
               TW_JSON_FIELD(currency, "currency", json::OmitEmpty));

// One step in a subagent's life.
struct SubagentLifecycleInfo {
  std::string phase;
  std::string ref;
  std::string parent_tool_call_id;
  std::string skill;
  std::string model;
  std::string effort;
  std::string status;
  std::string error_code;
  bool retryable = false;
  int64_t output_bytes = 0;
  int64_t start_unix_ms = 0;
  int64_t end_unix_ms = 0;
  std::string validator_mode;
  std::string validator_outcome;
  int64_t validator_attempt = 0;
  std::string provider_request_id;
};

// What a tool call changed in the workspace.
struct WorkspaceMutation {
  std::string tool_id;
  std::string tool_name;
  std::vector<std::string> paths;
  bool all_paths = false;  // any path may have changed
  bool content = false;
  bool tree = false;
  bool working_tree = false;
  bool git_meta = false;
};

// ---------------------------------------------------------------------------
// Recorder abilities.

class AnchorSafetyAuditSink {
 public:
  virtual ~AnchorSafetyAuditSink() = default;
  virtual void RecordAnchorSafetyAudit(AnchorSafetyAudit audit) = 0;
};
class TurnCompletionSink {
 public:
  virtual ~TurnCompletionSink() = default;
  virtual void RecordTurnCompletion() = 0;
};
class ContractShadowAuditSink {
 public:
  virtual ~ContractShadowAuditSink() = default;
  virtual void RecordContractShadow(ContractShadowAudit audit) = 0;
};
class MemoryRecallSink {
 public:
  virtual ~MemoryRecallSink() = default;
  virtual void RecordMemoryRecall(MemoryRecallAudit audit) = 0;
};
class DelegationAdmissionSink {
 public:
  virtual ~DelegationAdmissionSink() = default;
  virtual void RecordDelegationAdmission(DelegationAdmissionAudit audit) = 0;
};
class DelegationAuditSink {
 public:
  virtual ~DelegationAuditSink() = default;
  virtual void RecordDelegationAudit(evidence::DelegationAudit audit) = 0;
};
class OutcomeProgressSink {
 public:
  virtual ~OutcomeProgressSink() = default;
  virtual void RecordOutcomeProgress(evidence::OutcomeSample sample) = 0;
};
class ProtocolRecoveryAuditSink {
 public:
  virtual ~ProtocolRecoveryAuditSink() = default;
  virtual void RecordProtocolRecovery(ProtocolRecoveryAudit audit) = 0;
};
class RunBudgetSink {
 public:
  virtual ~RunBudgetSink() = default;
  virtual void RecordRunBudget(RunBudgetSample sample) = 0;
};
class RuntimeStateSink {
 public:
  virtual ~RuntimeStateSink() = default;
  virtual void RuntimeStateChanged(RuntimeStateSnapshot snapshot) = 0;
};
class SubagentLifecycleAuditSink {
 public:
  virtual ~SubagentLifecycleAuditSink() = default;
  virtual void RecordSubagentLifecycle(SubagentLifecycleInfo info) = 0;
};
class WorkspaceMutationSink {
 public:
  virtual ~WorkspaceMutationSink() = default;
  virtual void RecordWorkspaceMutation(WorkspaceMutation mutation) = 0;
};

// Forwarders: each does nothing for a nil sink or a sink without the
// ability, and calls the recorder otherwise.
void RecordAnchorSafetyAudit(const SinkPtr& sink, AnchorSafetyAudit audit);
void RecordTurnCompletion(const SinkPtr& sink);
void RecordContractShadow(const SinkPtr& sink, ContractShadowAudit audit);
void RecordMemoryRecall(const SinkPtr& sink, MemoryRecallAudit audit);
void RecordDelegationAdmission(const SinkPtr& sink, DelegationAdmissionAudit audit);
void RecordDelegationAudit(const SinkPtr& sink, evidence::DelegationAudit audit);
void RecordOutcomeProgress(const SinkPtr& sink, evidence::OutcomeSample sample);
void RecordProtocolRecovery(const SinkPtr& sink, ProtocolRecoveryAudit audit);
void RecordRunBudget(const SinkPtr& sink, RunBudgetSample sample);
void RecordSubagentLifecycle(const SinkPtr& sink, SubagentLifecycleInfo info);
// The recorder receives its own copy of the path list, so the caller may
// reuse its list.
void RecordWorkspaceMutation(const SinkPtr& sink, WorkspaceMutation mutation);
void PublishRuntimeState(const SinkPtr& sink, RuntimeStateSnapshot snapshot);

// Implements every recorder ability by forwarding to `inner` unchanged (a
// nil inner drops the records). Decorators inherit it; it does not
// implement Emit.
class AuditForwarder : public AnchorSafetyAuditSink,
                       public TurnCompletionSink,
                       public ContractShadowAuditSink,
                       public MemoryRecallSink,
                       public DelegationAdmissionSink,
                       public DelegationAuditSink,
                       public OutcomeProgressSink,
                       public ProtocolRecoveryAuditSink,
                       public RunBudgetSink,
                       public RuntimeStateSink,
                       public SubagentLifecycleAuditSink,
                       public WorkspaceMutationSink {
 public:
  explicit AuditForwarder(SinkPtr inner) : inner_(std::move(inner)) {}

  const SinkPtr& Inner() const { return inner_; }

  void RecordAnchorSafetyAudit(AnchorSafetyAudit audit) override;
  void RecordTurnCompletion() override;
  void RecordContractShadow(ContractShadowAudit audit) override;
  void RecordMemoryRecall(MemoryRecallAudit audit) override;
  void RecordDelegationAdmission(DelegationAdmissionAudit audit) override;
  void RecordDelegationAudit(evidence::DelegationAudit audit) override;
  void RecordOutcomeProgress(evidence::OutcomeSample sample) override;
  void RecordProtocolRecovery(ProtocolRecoveryAudit audit) override;
  void RecordRunBudget(RunBudgetSample sample) override;
  void RuntimeStateChanged(RuntimeStateSnapshot snapshot) override;
  void RecordSubagentLifecycle(SubagentLifecycleInfo info) override;
  void RecordWorkspaceMutation(WorkspaceMutation mutation) override;

 protected:
  SinkPtr inner_;
};

// ---------------------------------------------------------------------------
// Decorators.

// Stamps the message and attempt identity on events of kinds 1 to 5
// (reasoning, text, message, tool_dispatch, tool_result) that lack them;
// identifiers already set are kept. `inner` must be present.
SinkPtr WithMessageIdentity(SinkPtr inner, std::string message_id, std::string attempt_id);

// Attributes every event to a team member's seat: each event gets a newly
// allocated copy of the owner, replacing any attribution it had. Audits and
// runtime state pass unchanged. `inner` must be present.
class TeamUsageSink final : public Sink, public CheckedSink, public AuditForwarder {
 public:
  TeamUsageSink(SinkPtr inner, TeamUsageAttribution owner)
      : AuditForwarder(std::move(inner)), owner_(std::move(owner)) {}
  void Emit(Event e) override;
  Error EmitChecked(Event e) override;
  const TeamUsageAttribution& Owner() const { return owner_; }

 private:
  TeamUsageAttribution owner_;
};

std::shared_ptr<TeamUsageSink> NewTeamUsageSink(SinkPtr inner, TeamUsageAttribution owner);

// Secret-masking walks of the audit payloads (see secrets/structured.h).
void ProjectFields(secrets::Projector& p, AnchorSafetyAudit& v, int depth);
void ProjectFields(secrets::Projector& p, ContractShadowAudit& v, int depth);
void ProjectFields(secrets::Projector& p, MemoryRecallHit& v, int depth);
void ProjectFields(secrets::Projector& p, MemoryRecallAudit& v, int depth);
void ProjectFields(secrets::Projector& p, DelegationAdmissionAudit& v, int depth);
void ProjectFields(secrets::Projector& p, ProtocolRecoveryAudit& v, int depth);
void ProjectFields(secrets::Projector& p, SubagentLifecycleInfo& v, int depth);
void ProjectFields(secrets::Projector& p, WorkspaceMutation& v, int depth);

}  // namespace tw::event
