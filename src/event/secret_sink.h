#pragma once

// SecretSink masks every registered secret in every event and audit record
// before they reach the sinks behind it. Streamed text (reasoning, answer
// text, tool progress output) arrives as many small deltas and a secret can
// be split across two of them, so each delta stream runs through its own
// stream masker: only text that can no longer turn out to be part of a
// secret is passed on; a possible beginning of a secret is held until the
// next delta of the stream or the event that closes it ("message" for
// reasoning and text, "tool_result" for tool progress, "turn_done" for all of
// a source's streams). The held tail then reaches the inner sink as one more
// delta event, just before the closing event.
//
// Identifiers that route events (kind, message, attempt, session, runtime
// epoch, submission, prompt kind, interaction state, turn, model reference,
// code, source, usage source, phase name) are never masked. A domain payload
// keeps its member names and numbers; a committed message is masked as a
// stored message.
//
// Thread-safe: one lock is held for the whole of an emission, including the
// call into the inner sink, so the inner sink must not emit back into this
// one. Recorder calls project their record and forward it without that lock.

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "event/event.h"
#include "event/sink.h"
#include "secrets/mask.h"
#include "secrets/stream.h"

namespace tw::event {

class SecretSink final : public Sink, public CheckedSink, public AuditForwarder {
 public:
  explicit SecretSink(SinkPtr inner) : AuditForwarder(std::move(inner)) {}

  // EmitChecked with the error dropped.
  void Emit(Event e) override;
  // Masks e and passes it on with EmitChecked; returns the first error of the
  // inner chain or of a delta stream. After an error, text that was about to
  // be passed on stays pending and goes on with the next closing event.
  Error EmitChecked(Event e) override;

  void RecordAnchorSafetyAudit(AnchorSafetyAudit audit) override;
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

 private:
  // Both entries: masks the event, which the caller owns, and passes it on.
  Error emitOwned(Event& e);
  // One delta stream, identified by the unmasked event's kind, source,
  // message, attempt and tool identifiers.
  using Key = std::tuple<Kind, std::string, std::string, std::string, std::string>;
  struct Delta {
    std::string buffer;  // masked text released by the stream, not yet passed on
    std::unique_ptr<secrets::Stream> stream;
    Event templ;  // the latest delta event: the shape of the closing delta
  };

  std::mutex mu_;  // held for a whole emission
  std::map<Key, Delta> deltas_;
};

std::shared_ptr<SecretSink> NewSecretSink(SinkPtr inner);

// The event with every reachable text masked with `mask`, the routing
// identifiers put back unmasked, the domain payload masked in its string
// values only and a committed message masked as a stored message.
Event MaskEvent(const secrets::Mask& mask, Event e);

}  // namespace tw::event
