// Protocol recovery: records of a refused request that a later turn can use
// to replace the provider-visible history by its reasoning-stripped
// projection, and the strong projection restored from a consumed record.

#include "agent/protocol_recovery.h"

#include <map>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/recovery_errors.h"
#include "agent/user_message_text.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/failure.h"
#include "provider/projection.h"
#include "provider/replay.h"
#include "provider/tool_run_state.h"

namespace tw::agent {

const Error ErrProtocolRecoveryUnavailable = Error::Sentinel("protocol recovery is unavailable or stale");

namespace {

const ContextKey<std::shared_ptr<protocolRecoveryRequest>> kProtocolRecoveryKey{"agent.protocolRecovery"};

// The digest form of one tool result.
struct receipt {
  std::string id;
  std::string name;
  std::string state;
};
TW_JSON_FIELDS(receipt, TW_JSON_FIELD(id, "ID"), TW_JSON_FIELD(name, "Name"), TW_JSON_FIELD(state, "State"));

using jsonObject = std::map<std::string, json::RawMessage>;

std::optional<jsonObject> decodeObject(std::string_view raw) {
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  jsonObject out;
  for (const auto& [k, val] : v->Members()) out[std::string(k)] = json::RawMessage(std::string(val.Raw()));
  return out;
}

std::vector<provider::Message> firstN(const std::vector<provider::Message>& list, int64_t n) {
  if (n <= 0) return {};
  if (static_cast<size_t>(n) >= list.size()) return list;
  return std::vector<provider::Message>(list.begin(), list.begin() + n);
}

}  // namespace

Context WithProtocolRecovery(const Context& ctx, std::string id) {
  auto req = std::make_shared<protocolRecoveryRequest>();
  req->id = std::move(id);
  return WithValue(ctx, kProtocolRecoveryKey, std::move(req));
}

std::shared_ptr<protocolRecoveryRequest> protocolRecoveryFromContext(const Context& ctx) {
  const std::shared_ptr<protocolRecoveryRequest>* v = ctx.Value(kProtocolRecoveryKey);
  return v ? *v : nullptr;
}

std::vector<provider::Message> protocolHistory(const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> kept;
  kept.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (m.role == provider::kRoleUser && m.origin == provider::kOriginHost) continue;
    kept.push_back(m);
  }
  provider::MessageList projected = provider::ProjectionMessages(provider::MessageList(std::move(kept)));
  std::vector<provider::Message> out = projected.ToVector();
  for (provider::Message& m : out) {
    m.work_duration_ms = 0;
    m.created_at = 0;
  }
  return out;
}

std::string protocolMessagesDigest(const std::vector<provider::Message>& messages) {
  // The digest of "[m1,m2,...]" with each message in its stored JSON form,
  // hashed as it is written rather than joined first.
  Sha256Hasher h;
  h.Update("[");
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) h.Update(",");
    Result<std::string> one = messages[i].MarshalJSON();
    h.Update(one.ok() ? std::string_view(*one) : std::string_view("null"));
  }
  h.Update("]");
  return HexEncode(h.Finish());
}

std::string protocolStringsDigest(const std::vector<std::string>& values) {
  Result<std::string> doc = json::Marshal(values);
  return Sha256Hex(doc.ok() ? *doc : "");
}

std::string protocolEvidenceDigest(const std::vector<provider::Message>& messages) {
  std::vector<receipt> list;
  for (const provider::Message& m : messages) {
    if (m.local_only || m.role != provider::kRoleTool) continue;
    list.push_back(receipt{m.tool_call_id, m.name, provider::ToolResultRunState(m)});
  }
  Result<std::string> doc = json::Marshal(list);
  return Sha256Hex(doc.ok() ? *doc : "");
}

// ---------------------------------------------------------------------------
// The conversation's side.

provider::Message Session::prepareProtocolRecord(std::string_view id, std::string_view bytes) const {
  std::shared_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    const provider::Message& held = **it;
    if (held.protocol_recovery.empty()) continue;
    provider::DecodedProtocolRecovery d = provider::DecodeProtocolRecovery(held.protocol_recovery.str());
    if (!d.ok || d.record.id != id) continue;
    provider::Message copy = held;
    std::optional<jsonObject> stored = decodeObject(held.protocol_recovery.str());
    std::optional<jsonObject> fresh = decodeObject(bytes);
    if (stored && fresh) {
      for (auto& [k, v] : *fresh) (*stored)[k] = v;
      Result<std::string> merged = json::Marshal(*stored);
      if (merged.ok()) copy.protocol_recovery = json::RawMessage(*merged);
    }
    return copy;
  }
  provider::Message m;
  m.role = std::string(provider::kRoleTool);
  m.local_only = true;
  m.id = NewMessageID();
  m.protocol_recovery = json::RawMessage(std::string(bytes));
  return m;
}

void Session::applyProtocolRecord(const provider::Message& message) {
  if (message.id.empty()) return;
  std::unique_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if ((*it)->id == message.id) {
      *it = std::make_shared<const provider::Message>(message);
      ++version_;
      ++rewrite_version_;
      return;
    }
  }
  messages_.push_back(std::make_shared<const provider::Message>(message));
  ++version_;
}

// ---------------------------------------------------------------------------
// The agent's side.

namespace {

// The newest message carrying a protocol recovery record, or none.
template <class List>
const provider::Message* newestProtocolRecord(const List& messages) {
  for (auto it = messages.end(); it != messages.begin();) {
    --it;
    if (!it->protocol_recovery.empty()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string Agent::protocolRecoveryScope() const {
  return protocolStringsDigest(
      {cacheSessionIdentity(), provider::MissingToolCallReasoningWarningFingerprint(impl_->prov.get())});
}

std::pair<provider::ProtocolRecoveryRecord, bool> Agent::latestProtocolRecord() const {
  // The shared records are searched in place, not copied.
  const Transcript snap = Session()->Snapshot();
  for (auto it = snap.end(); it != snap.begin();) {
    --it;
    if (it->protocol_recovery.empty()) continue;
    provider::DecodedProtocolRecovery d = provider::DecodeProtocolRecovery(it->protocol_recovery.str());
    return {d.record, d.ok};
  }
  return {provider::ProtocolRecoveryRecord{}, false};
}

std::optional<provider::ProtocolRecoveryAction> Agent::PendingProtocolRecovery() const {
  // One snapshot serves the record and both digests; it is copied into a
  // plain list only when there is a record to check.
  const Transcript shared = Session()->Snapshot();
  if (newestProtocolRecord(shared) == nullptr) return std::nullopt;
  const std::vector<provider::Message> snap = shared.ToVector();
  const provider::Message* newest = newestProtocolRecord(snap);
  provider::DecodedProtocolRecovery d = provider::DecodeProtocolRecovery(newest->protocol_recovery.str());
  const provider::ProtocolRecoveryRecord& rec = d.record;
  if (!d.ok || rec.state != "pending" || rec.scope != protocolRecoveryScope()) return std::nullopt;
  if (!rec.evidence.empty() && rec.evidence != protocolEvidenceDigest(snap)) return std::nullopt;
  if (rec.fingerprint != protocolMessagesDigest(protocolHistory(snap))) return std::nullopt;
  return provider::ProtocolRecoveryAction{rec.id};
}

provider::ProtocolRecoveryRecord Agent::protocolRecord(std::string_view state, const provider::Request& request) const {
  std::vector<provider::Message> snap = Session()->Snapshot();
  std::vector<provider::Message> history = protocolHistory(snap);
  provider::ProtocolRecoveryRecord r;
  r.version = 1;
  r.evidence = protocolEvidenceDigest(snap);
  r.id = randomBase32(26);
  r.state = std::string(state);
  r.scope = protocolRecoveryScope();
  r.fingerprint = protocolMessagesDigest(history);
  r.count = static_cast<int64_t>(history.size());
  r.prefix = static_cast<int64_t>(request.messages.size());
  if (!request.messages.empty()) r.anchor = reasoningReplayMessageFingerprint(request.messages.back());
  r.run = protocol_run_seq_.load();
  return r;
}

Error Agent::saveProtocolRecord(const provider::ProtocolRecoveryRecord& record) {
  TW_ASSIGN_OR_RETURN(std::string bytes, json::Marshal(record));
  SessionPtr session = Session();
  provider::Message message = session->prepareProtocolRecord(record.id, bytes);
  // Durable first: memory changes only once the upsert is recorded.
  if (auto* recorder = dynamic_cast<SessionMessageMutationRecorder*>(impl_->checkpointer.get())) {
    if (Error err = recorder->RecordSessionMessageUpsert(Background(), "protocol-recovery", message)) {
      return Errorf("record protocol recovery: %w", err);
    }
  }
  session->applyProtocolRecord(message);
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.recovery_checkpoint = true;
  return event::EmitChecked(sink(), std::move(e));
}

Error Agent::prepareProtocolRecovery(const Context& ctx) {
  std::shared_ptr<protocolRecoveryRequest> req = protocolRecoveryFromContext(ctx);
  if (!req) return Error();
  std::optional<provider::ProtocolRecoveryAction> action = PendingProtocolRecovery();
  if (!action || action->id != req->id || ctx.Done()) return ErrProtocolRecoveryUnavailable;
  req->record = latestProtocolRecord().first;
  req->ready = true;
  return Error();
}

bool Agent::consumedRecordApplies(const provider::ProtocolRecoveryRecord& rec) const {
  if (rec.state != "consumed" || rec.scope != protocolRecoveryScope() || rec.count <= 0) return false;
  std::vector<provider::Message> history = protocolHistory(Session()->Snapshot());
  if (history.size() < static_cast<size_t>(rec.count)) return false;
  return protocolMessagesDigest(firstN(history, rec.count)) == rec.fingerprint;
}

std::pair<int64_t, std::string> Agent::StrongProjection() const {
  return {impl_->ctx.reasoning_replay_strong_projection, impl_->ctx.reasoning_replay_strong_projection_anchor};
}

void Agent::restoreProtocolProjection() {
  auto [rec, ok] = latestProtocolRecord();
  if (!ok || !rec.projected || !consumedRecordApplies(rec)) return;
  impl_->ctx.reasoning_replay_strong_projection = rec.prefix;
  impl_->ctx.reasoning_replay_strong_projection_anchor = rec.anchor;
}

bool Agent::protocolRecoverySpent() const {
  const Transcript snap = Session()->Snapshot();
  const provider::Message* newest = newestProtocolRecord(snap);
  if (newest == nullptr) return false;
  // A record of an unknown form blocks all further recovery.
  Result<json::Value> v = json::Value::Parse(newest->protocol_recovery.str());
  if (!v.ok() || !v->IsObject()) return true;
  std::optional<json::Value> version = v->Find("version");
  if (!version) return true;
  Result<int64_t> n = version->AsInt64();
  if (!n.ok() || *n != 1) return true;
  provider::DecodedProtocolRecovery d = provider::DecodeProtocolRecovery(newest->protocol_recovery.str());
  if (!d.ok || !consumedRecordApplies(d.record)) return false;
  std::vector<provider::Message> history = protocolHistory(snap.ToVector());
  for (size_t i = static_cast<size_t>(d.record.count); i < history.size(); ++i) {
    const provider::Message& m = history[i];
    if (m.role != provider::kRoleAssistant) continue;
    if (!m.tool_calls.empty() || !m.thinking_blocks.empty() || !m.responses_items.empty() ||
        !m.reasoning_content.empty()) {
      return false;  // the model made progress since the recovery
    }
  }
  return true;
}

Error Agent::offerProtocolRecovery(const Error& err, const provider::Request& request) {
  if (!provider::IsOpaqueBadRequest(err) || protocolRecoverySpent() || request.messages.empty()) return Error();
  if (!provider::ProjectReasoningStrippedMessages(impl_->prov.get(), request.messages).second) return Error();
  return saveProtocolRecord(protocolRecord("pending", request));
}

Error Agent::consumeManualProtocolRecovery(const Context& ctx, samplingRecoveryState& state,
                                           provider::Request& request) {
  std::shared_ptr<protocolRecoveryRequest> req = protocolRecoveryFromContext(ctx);
  if (!req || req->consumed) return Error();
  if (!req->ready || ctx.Done()) return ErrProtocolRecoveryUnavailable;
  const std::vector<provider::Message> messages = request.messages.ToVector();
  int64_t a = resolveReasoningReplayPrefix(request.messages, req->record.prefix, req->record.anchor);
  if (a <= 0) return ErrProtocolRecoveryUnavailable;
  auto [projection, changed] = provider::ProjectReasoningStrippedMessagesPrefix(impl_->prov.get(), request.messages, a);
  if (!changed) return ErrProtocolRecoveryUnavailable;
  request.messages = replayRecoveryFacts(firstN(messages, a), projection);
  provider::ProtocolRecoveryRecord rec = req->record;
  rec.state = "consumed";
  rec.projected = true;
  if (Error err = saveProtocolRecord(rec)) return Errorf("checkpoint protocol recovery: %w", err);
  req->consumed = true;
  state.replay_retried = true;
  state.replay_budget = reasoningReplayRecoveryBudget{true, 1, false, a, req->record.anchor};
  impl_->ctx.reasoning_replay_strong_projection = a;
  impl_->ctx.reasoning_replay_strong_projection_anchor = req->record.anchor;
  return Error();
}

}  // namespace tw::agent
