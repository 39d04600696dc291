/*
 * Keeps everything sent to it in memory so that a test can inspect it afterwards. Events from both
 * emit paths go through take, and most recorder calls go through note, so events and calls share
 * one log in arrival order. The mutex guards the event, log and mutation lists, and the getters
 * return copies taken under it. The two free functions build small events to feed in.
 */
#pragma once

// A final sink for tests: records every event and recorder call in one
// ordered log, optionally failing checked emissions.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/sink.h"

namespace tw::event::testing {

class Recorder final : public Sink, public CheckedSink, public AuditForwarder {
 public:
  // Nothing lies behind this sink, so the forwarder base gets null and the overrides below record
  // instead of passing on.
  Recorder() : AuditForwarder(nullptr) {}

  void Emit(Event e) override { take(std::move(e)); }
  Error EmitChecked(Event e) override {
    // The callback runs before the move empties e and without mu_ held, so it may call Log() or
    // Events(). A failed event is still recorded.
    Error err = fail_ ? fail_(e) : Error();
    take(std::move(e));
    return err;
  }

  void RecordAnchorSafetyAudit(AnchorSafetyAudit a) override { note("anchor:" + a.reason); }
  void RecordTurnCompletion() override { note("turn_completion"); }
  void RecordContractShadow(ContractShadowAudit a) override { note("contract:" + a.intent); }
  void RecordMemoryRecall(MemoryRecallAudit a) override { note("recall:" + a.suppressed); }
  void RecordDelegationAdmission(DelegationAdmissionAudit a) override { note("admission:" + a.reason); }
  void RecordDelegationAudit(evidence::DelegationAudit a) override {
    note("delegation:" + (a.mutation_paths.empty() ? std::string() : a.mutation_paths[0]));
  }
  void RecordOutcomeProgress(evidence::OutcomeSample s) override { note("outcome:" + std::to_string(s.round)); }
  void RecordProtocolRecovery(ProtocolRecoveryAudit a) override { note("protocol:" + a.kind); }
  void RecordRunBudget(RunBudgetSample s) override { note("budget:" + s.currency); }
  void RuntimeStateChanged(RuntimeStateSnapshot s) override { note("state:" + s.activity); }
  void RecordSubagentLifecycle(SubagentLifecycleInfo i) override { note("subagent:" + i.ref); }
  void RecordWorkspaceMutation(WorkspaceMutation m) override {
    // Locks directly because note would lock mu_ again and deadlock; one lock also keeps both
    // lists in step.
    std::lock_guard<std::mutex> lock(mu_);
    mutations_.push_back(m);
    log_.push_back("mutation:" + m.tool_id);
  }

  // Called for each checked emission; its error is returned.
  void FailWith(std::function<Error(const Event&)> fail) { fail_ = std::move(fail); }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // One entry per delivery: "<kind name>:<text or tool output>" for events,
  // "<recorder>:<detail>" for recorder calls.
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  std::vector<WorkspaceMutation> Mutations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mutations_;
  }

 private:
  void take(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    // The entry must be built before e is moved below. TextDelta("hi") gives an entry ending in
    // ":hi".
    log_.push_back(std::string(KindName(e.kind)) + ":" +
                   (e.kind == Kind::kToolProgress ? e.tool.output : e.text.str()));
    events_.push_back(std::move(e));
  }
  void note(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(entry));
  }

  std::function<Error(const Event&)> fail_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> log_;
  std::vector<WorkspaceMutation> mutations_;
};

inline Event TextDelta(std::string text, std::string message_id = "m1", Kind kind = Kind::kText) {
  Event e;
  e.kind = kind;
  e.text = std::move(text);
  e.message_id = std::move(message_id);
  return e;
}

inline Event ToolOutput(std::string output, std::string tool_id = "call1") {
  Event e;
  e.kind = Kind::kToolProgress;
  e.tool.id = std::move(tool_id);
  e.tool.output = std::move(output);
  return e;
}

}  // namespace tw::event::testing
