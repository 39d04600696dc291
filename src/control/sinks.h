#pragma once

// The controller's own sinks, innermost last: the inbox event sink (the
// head of the chain) and the turn event sink, where an event becomes
// durable and visible. Both hold the controller weakly, so that a sink kept
// by the agent or the job manager never keeps a closed controller.

#include <atomic>
#include <memory>

#include "base/sync.h"
#include "control/inbox_api.h"
#include "event/sink.h"
#include "turnevent/ledger.h"

namespace tw::control {

class Controller;
class turnEventSink;

// The far end of the turn event sink's ordered stream: commits, then
// publishes. Only the stream calls it (and a checked prompt answer from
// inside a hand-over, which bypasses the stream).
class turnEventDurableSink final : public event::Sink,
                                   public event::CheckedSink,
                                   public event::AnchorSafetyAuditSink,
                                   public event::TurnCompletionSink,
                                   public event::ContractShadowAuditSink,
                                   public event::MemoryRecallSink,
                                   public event::DelegationAdmissionSink,
                                   public event::DelegationAuditSink,
                                   public event::OutcomeProgressSink,
                                   public event::ProtocolRecoveryAuditSink,
                                   public event::RunBudgetSink,
                                   public event::RuntimeStateSink,
                                   public event::SubagentLifecycleAuditSink,
                                   public event::WorkspaceMutationSink {
 public:
  turnEventDurableSink() = default;
  // Set once, before the stream delivers anything.
  void setOwner(std::weak_ptr<turnEventSink> owner) { owner_ = std::move(owner); }
  void Emit(event::Event e) override;
  Error EmitChecked(event::Event e) override;

  void RecordAnchorSafetyAudit(event::AnchorSafetyAudit a) override;
  void RecordTurnCompletion() override;
  void RecordContractShadow(event::ContractShadowAudit a) override;
  void RecordMemoryRecall(event::MemoryRecallAudit a) override;
  void RecordDelegationAdmission(event::DelegationAdmissionAudit a) override;
  void RecordDelegationAudit(evidence::DelegationAudit a) override;
  void RecordOutcomeProgress(evidence::OutcomeSample s) override;
  void RecordProtocolRecovery(event::ProtocolRecoveryAudit a) override;
  void RecordRunBudget(event::RunBudgetSample s) override;
  void RuntimeStateChanged(event::RuntimeStateSnapshot s) override;
  void RecordSubagentLifecycle(event::SubagentLifecycleInfo i) override;
  void RecordWorkspaceMutation(event::WorkspaceMutation m) override;

 private:
  event::SinkPtr ownerInner() const;
  std::weak_ptr<turnEventSink> owner_;
};

// The turn event sink: every event first passes one ordered stream (text
// deltas merged within 16 ms); at its far end the events of a running turn
// are committed to the session log and the turn ledger, and only then
// handed to the inner (front-end) chain. The synchronous kinds (turn start
// and end, tool calls, results and starts, prompts, session operations)
// return only after their own commit; other kinds return at once.
class turnEventSink final : public event::Sink, public event::CheckedSink, public event::AuditForwarder {
 public:
  static std::shared_ptr<turnEventSink> New(std::weak_ptr<Controller> c, event::SinkPtr inner);
  turnEventSink(std::weak_ptr<Controller> c, event::SinkPtr inner, event::SinkPtr stream);

  void Emit(event::Event e) override;
  Error EmitChecked(event::Event e) override;
  // Runtime state records bypass the stream.
  void RuntimeStateChanged(event::RuntimeStateSnapshot s) override;

  event::SinkPtr innerSnapshot() const;
  void setInner(event::SinkPtr inner);
  event::SinkPtr inner() const { return innerSnapshot(); }

 private:
  friend class turnEventDurableSink;
  void observe(const event::Event& e);
  void publishInner(const event::Event& e);
  Error persistAndPublish(event::Event e);
  struct committed {
    event::Event event;
    turnevent::Envelope envelope;
    bool appended = false;
    Error err;
  };
  committed commitEnvelope(const std::shared_ptr<Controller>& c, turnevent::Ledger& ledger, const std::string& status,
                           event::Event e);
  Error publishOutsideTurn(const std::shared_ptr<Controller>& c, const turnevent::Ledger& ledger,
                           const event::Event& e);

  std::weak_ptr<Controller> c_;
  mutable RWMutex inner_mu_;
  event::SinkPtr inner_;  // guarded by inner_mu_
  event::SinkPtr stream_;
  std::shared_ptr<turnEventDurableSink> durable_;
  std::atomic<int32_t> publish_{0};
};

class inboxEventSink final : public event::Sink,
                             public event::CheckedSink,
                             public event::AuditForwarder,
                             public InboxChangeSink {
 public:
  inboxEventSink(std::weak_ptr<Controller> c, event::SinkPtr inner)
      : event::AuditForwarder(inner), c_(std::move(c)), inner_(std::move(inner)) {}
  void Emit(event::Event e) override;
  Error EmitChecked(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }
  // Passed inward to the first sink of the chain that shows the queue.
  void InboxChanged(const sessioninbox::InboxSnapshot& snapshot) override;

 private:
  std::weak_ptr<Controller> c_;
  event::SinkPtr inner_;
};

}  // namespace tw::control
