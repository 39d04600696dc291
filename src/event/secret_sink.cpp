#include "event/secret_sink.h"

#include <vector>

#include "provider/outbound_mask.h"
#include "secrets/structured.h"

namespace tw::event {

namespace {

std::string& deltaText(Event& e) {
  return e.kind == Kind::kToolProgress ? e.tool.output : e.text;
}

// maskEvent for a stream delta whose text the stream masker already masked.
Event maskStreamEvent(const secrets::Mask& mask, Event e) {
  if (!mask) return e;
  std::string text = std::move(deltaText(e));
  deltaText(e).clear();
  Event out = MaskEvent(mask, e);
  deltaText(out) = std::move(text);
  return out;
}

}  // namespace

Event MaskEvent(const secrets::Mask& mask, const Event& e) {
  if (!mask) return e;
  // The committed message and the domain payload get their own masking
  // below; keep them out of the generic walk.
  Event in = e;
  in.committed_message.reset();
  in.domain_payload = json::RawMessage();
  Event out = secrets::ProjectWith(mask, in);

  out.kind = e.kind;
  out.message_id = e.message_id;
  out.attempt_id = e.attempt_id;
  out.session_id = e.session_id;
  out.runtime_epoch = e.runtime_epoch;
  out.submission_id = e.submission_id;
  out.prompt_kind = e.prompt_kind;
  out.interaction_state = e.interaction_state;
  out.turn_id = e.turn_id;
  out.model_ref = e.model_ref;
  out.code = e.code;
  out.source = e.source;
  out.usage_source = e.usage_source;
  out.phase_name = e.phase_name;

  if (!e.domain_payload.empty()) {
    std::string masked = secrets::JSONStrings(mask, e.domain_payload.str());
    out.domain_payload = masked == e.domain_payload.str() ? e.domain_payload : json::RawMessage(std::move(masked));
  }
  if (e.committed_message) {
    // Masked as a stored message: identifiers and image data stay, arguments
    // are masked as JSON, and signed content that changes is marked invalid
    // for replay (a generic walk would silently break the signature).
    provider::MessageList masked =
        provider::MaskMessagesWith(mask, provider::MessageList{*e.committed_message}, provider::MaskOptions{});
    out.committed_message = std::make_shared<const provider::Message>(masked.front());
  }
  return out;
}

Error SecretSink::EmitChecked(Event e) {
  std::lock_guard<std::mutex> lock(mu_);
  const secrets::Mask mask = secrets::Masker();
  if (!mask && deltas_.empty()) return event::EmitChecked(inner_, std::move(e));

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
    d.templ = e;
    Result<size_t> written = d.stream->WriteWith(mask, deltaText(e));
    if (!written.ok()) return written.error();
    // All of it may begin a secret: nothing goes on for this event.
    if (d.buffer.empty()) return Error();
    deltaText(e) = std::move(d.buffer);
    d.buffer.clear();
    return event::EmitChecked(inner_, maskStreamEvent(mask, std::move(e)));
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
      deltaText(tail) = d.buffer;
      // On failure the text stays in the buffer for the next closing event.
      TW_TRY(event::EmitChecked(inner_, maskStreamEvent(mask, std::move(tail))));
    }
    deltas_.erase(it);
  }
  return event::EmitChecked(inner_, MaskEvent(mask, e));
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
