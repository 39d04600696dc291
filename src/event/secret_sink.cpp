#include "event/secret_sink.h"

#include <iterator>
#include <vector>

#include "provider/outbound_mask.h"
#include "secrets/structured.h"

namespace tw::event {

namespace {

// The text a stream delta carries: a tool's live output, else the text.
std::string_view deltaText(const Event& e) {
  return e.kind == Kind::kToolProgress ? std::string_view(e.tool.output) : e.text.view();
}

void setDeltaText(Event& e, std::string text) {
  if (e.kind == Kind::kToolProgress) {
    e.tool.output = std::move(text);
  } else {
    e.text = std::move(text);
  }
}

// Runs f while the event's delta text is set aside (neither copied nor
// masked again), then puts it back.
template <class F>
void withDeltaTextAside(Event& e, F&& f) {
  if (e.kind == Kind::kToolProgress) {
    std::string output = std::move(e.tool.output);
    e.tool.output.clear();
    f();
    e.tool.output = std::move(output);
    return;
  }
  SharedText text = std::move(e.text);
  e.text.clear();
  f();
  e.text = std::move(text);
}

void maskEventInPlace(const secrets::Mask& mask, Event& e);

// maskEventInPlace for a stream delta whose text the stream masker already
// masked.
void maskStreamEventInPlace(const secrets::Mask& mask, Event& e) {
  if (!mask) return;
  withDeltaTextAside(e, [&] { maskEventInPlace(mask, e); });
}

// Hands the event on without moving it through further by-value hops.
Error emitTo(const SinkPtr& inner, Event& e) {
  if (IsNilSink(inner)) return Error();
  if (auto* checked = dynamic_cast<CheckedSink*>(inner.get())) return checked->EmitChecked(std::move(e));
  inner->Emit(std::move(e));
  return Error();
}

void maskEventInPlace(const secrets::Mask& mask, Event& e) {
  if (!mask) return;
  // The committed message and the domain payload get their own masking
  // below, and the routing identifiers stay as they are: all are kept out of
  // the generic walk, which masks the event in place.
  std::shared_ptr<const provider::Message> committed = std::move(e.committed_message);
  e.committed_message.reset();
  json::RawMessage domain = std::move(e.domain_payload);
  e.domain_payload = json::RawMessage();
  std::string* const kept[] = {&e.message_id,  &e.attempt_id,        &e.session_id, &e.runtime_epoch, &e.submission_id,
                               &e.prompt_kind, &e.interaction_state, &e.turn_id,    &e.model_ref,     &e.code,
                               &e.source,      &e.usage_source};
  std::string saved[std::size(kept)];
  for (size_t i = 0; i < std::size(kept); ++i) saved[i] = std::move(*kept[i]);
  const Kind kind = e.kind;
  TurnPhaseName phase_name = std::move(e.phase_name);

  secrets::Projector(mask).Apply(e, 0);

  e.kind = kind;
  for (size_t i = 0; i < std::size(kept); ++i) *kept[i] = std::move(saved[i]);
  e.phase_name = std::move(phase_name);
  if (!domain.empty()) {
    std::string masked = secrets::JSONStrings(mask, domain.str());
    e.domain_payload = masked == domain.str() ? std::move(domain) : json::RawMessage(std::move(masked));
  }
  if (committed) {
    // Masked as a stored message: identifiers and image data stay, arguments
    // are masked as JSON, and signed content that changes is marked invalid
    // for replay (a generic walk would silently break the signature).
    // The sender's record itself is masked, not a copy: when nothing
    // changes, the event keeps it (the conversation and the session share
    // it), and the record is known to the mask as one it leaves as it is.
    const provider::MessageList own(std::vector<provider::MessageRef>{committed});
    provider::MessageList masked = provider::MaskMessagesWith(mask, own, provider::MaskOptions{});
    if (masked.SameAs(own)) {
      e.committed_message = std::move(committed);
    } else {
      e.committed_message = masked.ref(0);
    }
  }
}

}  // namespace

Event MaskEvent(const secrets::Mask& mask, Event e) {
  maskEventInPlace(mask, e);
  return e;
}

void SecretSink::Emit(Event e) {
  (void)emitOwned(e);
}

Error SecretSink::EmitChecked(Event e) {
  return emitOwned(e);
}

Error SecretSink::emitOwned(Event& e) {
  std::lock_guard<std::mutex> lock(mu_);
  const secrets::Mask mask = secrets::Masker();
  if (!mask && deltas_.empty()) return emitTo(inner_, e);

  if (IsStreamDeltaKind(e.kind) && !deltaText(e).empty()) {
    Key key{e.kind, e.source, e.message_id, e.attempt_id, e.tool.id};
    auto it = deltas_.find(key);
    if (it == deltas_.end()) {
      it = deltas_.emplace(std::move(key), Delta{}).first;
      Delta& fresh = it->second;
      fresh.stream = std::make_unique<secrets::Stream>([&buffer = fresh.buffer](std::string_view piece) {
        buffer.append(piece);
        return Error();
      });
    }
    Delta& d = it->second;
    Result<size_t> written = d.stream->WriteWith(mask, deltaText(e));
    // The closing delta takes the shape of the latest delta; it is needed
    // only while the stream holds text back, so only then is it copied.
    if (!written.ok() || !d.stream->Held().empty()) {
      withDeltaTextAside(e, [&] { d.templ = e; });
    }
    if (!written.ok()) return written.error();
    // All of it may begin a secret: nothing goes on for this event.
    if (d.buffer.empty()) return Error();
    setDeltaText(e, std::move(d.buffer));
    d.buffer.clear();
    maskStreamEventInPlace(mask, e);
    return emitTo(inner_, e);
  }

  // End the delta streams that this event closes.
  std::vector<std::map<Key, Delta>::iterator> closed;
  for (auto it = deltas_.begin(); it != deltas_.end(); ++it) {
    const auto& [kind, source, message, attempt, tool] = it->first;
    if (source != e.source) continue;
    bool closes = false;
    if (e.kind == Kind::kTurnDone) {
      closes = true;
    } else if (e.kind == Kind::kToolResult) {
      closes = kind == Kind::kToolProgress && tool == e.tool.id;
    } else if (e.kind == Kind::kMessage) {
      closes = kind != Kind::kToolProgress && (e.message_id.empty() || e.message_id == message);
    }
    if (closes) closed.push_back(it);
  }
  for (auto it : closed) {
    Delta& d = it->second;
    TW_TRY(d.stream->FlushWith(mask));
    if (!d.buffer.empty()) {
      Event tail = d.templ;
      setDeltaText(tail, d.buffer);
      // On failure the text stays in the buffer for the next closing event.
      maskStreamEventInPlace(mask, tail);
      TW_TRY(emitTo(inner_, tail));
    }
    deltas_.erase(it);
  }
  maskEventInPlace(mask, e);
  return emitTo(inner_, e);
}

void SecretSink::RecordAnchorSafetyAudit(AnchorSafetyAudit audit) {
  event::RecordAnchorSafetyAudit(inner_, secrets::Project(audit));
}
void SecretSink::RecordContractShadow(ContractShadowAudit audit) {
  event::RecordContractShadow(inner_, secrets::Project(audit));
}
void SecretSink::RecordMemoryRecall(MemoryRecallAudit audit) {
  event::RecordMemoryRecall(inner_, secrets::Project(audit));
}
void SecretSink::RecordDelegationAdmission(DelegationAdmissionAudit audit) {
  event::RecordDelegationAdmission(inner_, secrets::Project(audit));
}
void SecretSink::RecordDelegationAudit(evidence::DelegationAudit audit) {
  event::RecordDelegationAudit(inner_, secrets::Project(audit));
}
void SecretSink::RecordOutcomeProgress(evidence::OutcomeSample sample) {
  event::RecordOutcomeProgress(inner_, secrets::Project(sample));
}
void SecretSink::RecordProtocolRecovery(ProtocolRecoveryAudit audit) {
  event::RecordProtocolRecovery(inner_, secrets::Project(audit));
}
void SecretSink::RecordRunBudget(RunBudgetSample sample) {
  event::RecordRunBudget(inner_, secrets::Project(sample));
}
void SecretSink::RuntimeStateChanged(RuntimeStateSnapshot snapshot) {
  event::PublishRuntimeState(inner_, secrets::Project(snapshot));
}
void SecretSink::RecordSubagentLifecycle(SubagentLifecycleInfo info) {
  event::RecordSubagentLifecycle(inner_, secrets::Project(info));
}
void SecretSink::RecordWorkspaceMutation(WorkspaceMutation mutation) {
  event::RecordWorkspaceMutation(inner_, secrets::Project(mutation));
}

std::shared_ptr<SecretSink> NewSecretSink(SinkPtr inner) {
  return std::make_shared<SecretSink>(std::move(inner));
}

}  // namespace tw::event
