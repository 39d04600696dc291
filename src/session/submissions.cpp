#include "session/projection.h"

namespace tw::session {

std::string SubmissionIndex::Key(std::string_view session_id, std::string_view id) {
  std::string key;
  key.reserve(session_id.size() + 1 + id.size());
  key.append(session_id);
  key.push_back('\0');
  key.append(id);
  return key;
}

namespace {
std::optional<SubmissionReceipt> lookupIn(const std::shared_ptr<const SubmissionIndex::Map>& map,
                                          const std::string& key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<SubmissionReceipt> SubmissionIndex::Lookup(std::string_view session_id,
                                                         std::string_view submission_id) const {
  return lookupIn(by_id_, Key(session_id, submission_id));
}

std::optional<SubmissionReceipt> SubmissionIndex::LookupTurn(std::string_view session_id,
                                                             std::string_view turn_id) const {
  return lookupIn(by_turn_, Key(session_id, turn_id));
}

std::optional<SubmissionReceipt> SubmissionIndex::LookupMessage(std::string_view session_id,
                                                                std::string_view message_id) const {
  return lookupIn(by_message_, Key(session_id, message_id));
}

const SubmissionReceipt* SubmissionIndex::Find(const SubmissionReceipt& r) const {
  if (!by_id_) return nullptr;
  auto it = by_id_->find(Key(r.session_id, r.submission_id));
  return it == by_id_->end() ? nullptr : &it->second;
}

SubmissionIndex SubmissionIndex::With(const SubmissionReceipt& r) const {
  auto by_id = by_id_ ? std::make_shared<Map>(*by_id_) : std::make_shared<Map>();
  auto by_turn = by_turn_ ? std::make_shared<Map>(*by_turn_) : std::make_shared<Map>();
  auto by_message = by_message_ ? std::make_shared<Map>(*by_message_) : std::make_shared<Map>();
  (*by_id)[Key(r.session_id, r.submission_id)] = r;
  (*by_turn)[Key(r.session_id, r.turn_id)] = r;
  (*by_message)[Key(r.session_id, r.message_id)] = r;
  SubmissionIndex out;
  out.by_id_ = std::move(by_id);
  out.by_turn_ = std::move(by_turn);
  out.by_message_ = std::move(by_message);
  return out;
}

Result<std::string> SubmissionIndex::MarshalJSON() const {
  json::Writer w;
  WriteJson(w, *this);
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

Error SubmissionIndex::UnmarshalJSON(const json::Value& v) {
  if (v.IsNull()) {
    *this = SubmissionIndex();
    return Error();
  }
  Map decoded;
  TW_TRY(json::UnmarshalValue(v, decoded));
  auto by_turn = std::make_shared<Map>();
  auto by_message = std::make_shared<Map>();
  for (const auto& [key, r] : decoded) {
    if (key != Key(r.session_id, r.submission_id) || r.turn_id.empty() || r.message_id.empty()) {
      return Error::New("invalid cached submission identity");
    }
    (*by_turn)[Key(r.session_id, r.turn_id)] = r;
    (*by_message)[Key(r.session_id, r.message_id)] = r;
  }
  by_id_ = std::make_shared<const Map>(std::move(decoded));
  by_turn_ = std::move(by_turn);
  by_message_ = std::move(by_message);
  return Error();
}

bool operator==(const SubmissionIndex& a, const SubmissionIndex& b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return *a.by_id_ == *b.by_id_;
}

void WriteJson(json::Writer& w, const SubmissionIndex& s) {
  s.by_id_ ? (void)w.Write(*s.by_id_) : (void)w.Null();
}

Error ReadJson(const json::Value& v, SubmissionIndex& s) {
  return s.UnmarshalJSON(v);
}

namespace {
Result<std::string> messageEnvelope(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string body, m.MarshalJSON());
  return "{\"message\":" + body + "}";
}
}  // namespace

Result<Event> StreamCheckpointEvent(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string payload, messageEnvelope(m));
  Event e;
  e.kind = "stream/checkpoint";
  e.optional = true;
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

std::vector<Event> streamCheckpointRecoveryEvents(const Projection& p) {
  if (!p.stream_checkpoint) return {};
  Result<std::string> payload = messageEnvelope(*p.stream_checkpoint);
  if (!payload.ok()) return {};
  Event e;
  e.kind = "message/upsert";
  e.payload = json::RawMessage(std::move(*payload));
  return {std::move(e)};
}

}  // namespace tw::session
