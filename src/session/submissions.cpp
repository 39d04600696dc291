/*
 * Finds submission receipts by submission, turn or message within a session, and wraps messages as
 * JSON payloads for stream events. The index is a list of levels, oldest first, each with three
 * maps over the same receipts. Maps do not change once they are in a level, so With can return a
 * new index that shares the levels it does not merge. JSON holds only the map by submission, and
 * reading rebuilds the other two from it.
 */
#include "session/projection.h"

namespace tw::session {

// The zero byte keeps the parts apart: without it, session a with id bc and session ab with id c
// would both give abc. This relies on session ids having no zero byte.
std::string SubmissionIndex::Key(std::string_view session_id, std::string_view id) {
  std::string key;
  key.reserve(session_id.size() + 1 + id.size());
  key.append(session_id);
  key.push_back('\0');
  key.append(id);
  return key;
}

// The argument which picks one of the three maps of a level. The search starts at the newest
// level, so a newer receipt hides an older one under the same key. The pointer leads into a shared
// map and lasts only while some index holds that level.
const SubmissionReceipt* SubmissionIndex::find(std::shared_ptr<const Map> Level::* which,
                                               const std::string& key) const {
  if (!levels_) return nullptr;
  for (auto it = levels_->rbegin(); it != levels_->rend(); ++it) {
    const Map& map = *((*it).*which);
    if (auto hit = map.find(key); hit != map.end()) return &hit->second;
  }
  return nullptr;
}

namespace {
std::optional<SubmissionReceipt> copyOf(const SubmissionReceipt* r) {
  if (!r) return std::nullopt;
  return *r;
}
}  // namespace

std::optional<SubmissionReceipt> SubmissionIndex::Lookup(std::string_view session_id,
                                                         std::string_view submission_id) const {
  return copyOf(find(&Level::by_id, Key(session_id, submission_id)));
}

std::optional<SubmissionReceipt> SubmissionIndex::LookupTurn(std::string_view session_id,
                                                             std::string_view turn_id) const {
  return copyOf(find(&Level::by_turn, Key(session_id, turn_id)));
}

std::optional<SubmissionReceipt> SubmissionIndex::LookupMessage(std::string_view session_id,
                                                                std::string_view message_id) const {
  return copyOf(find(&Level::by_message, Key(session_id, message_id)));
}

const SubmissionReceipt* SubmissionIndex::Find(const SubmissionReceipt& r) const {
  return find(&Level::by_id, Key(r.session_id, r.submission_id));
}

size_t SubmissionIndex::size() const {
  if (!levels_) return 0;
  size_t n = 0;
  for (const Level& l : *levels_) n += l.by_id->size();
  return n;
}

// Goes from oldest to newest and overwrites, so the newest receipt for a key wins, as it does in
// find.
SubmissionIndex::Map SubmissionIndex::ByID() const {
  Map out;
  if (!levels_) return out;
  for (const Level& l : *levels_) {
    for (const auto& [k, r] : *l.by_id) out.insert_or_assign(k, r);
  }
  return out;
}

// Leaves this index unchanged. An equal receipt already present gives a copy sharing the same
// levels; otherwise the receipt becomes a level of one, and levels merge. Adding a new receipt to
// sizes 4, 2, 1 gives 4, 2, 1, 1, then 4, 2, 2, then 4, 4 and finally 8.
SubmissionIndex SubmissionIndex::With(const SubmissionReceipt& r) const {
  if (const SubmissionReceipt* have = Find(r); have && *have == r) return *this;
  auto levels = levels_ ? std::make_shared<Levels>(*levels_) : std::make_shared<Levels>();
  levels->push_back(Level{std::make_shared<const Map>(Map{{Key(r.session_id, r.submission_id), r}}),
                          std::make_shared<const Map>(Map{{Key(r.session_id, r.turn_id), r}}),
                          std::make_shared<const Map>(Map{{Key(r.session_id, r.message_id), r}})});
  // Merge the newest level into the one before while that one is not larger,
  // so that level sizes at least double towards the oldest.
  while (levels->size() >= 2 && (*levels)[levels->size() - 2].by_id->size() <= levels->back().by_id->size()) {
    const Level newer = levels->back();
    levels->pop_back();
    const Level older = levels->back();
    auto merge = [](const std::shared_ptr<const Map>& a, const std::shared_ptr<const Map>& b) {
      // Merging into a copy leaves the old map intact for other indexes that share it.
      auto m = std::make_shared<Map>(*a);
      for (const auto& [k, v] : *b) m->insert_or_assign(k, v);
      return std::shared_ptr<const Map>(std::move(m));
    };
    levels->back() = Level{merge(older.by_id, newer.by_id), merge(older.by_turn, newer.by_turn),
                           merge(older.by_message, newer.by_message)};
  }
  SubmissionIndex out;
  out.levels_ = std::move(levels);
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
    // The key must match the ids in its receipt, and turn and message ids must not be empty, as
    // they become keys of the rebuilt maps. On an error the index keeps its former content,
    // because levels_ is set last.
    if (key != Key(r.session_id, r.submission_id) || r.turn_id.empty() || r.message_id.empty()) {
      return Error::New("invalid cached submission identity");
    }
    (*by_turn)[Key(r.session_id, r.turn_id)] = r;
    (*by_message)[Key(r.session_id, r.message_id)] = r;
  }
  auto levels = std::make_shared<Levels>();
  levels->push_back(Level{std::make_shared<const Map>(std::move(decoded)), std::move(by_turn), std::move(by_message)});
  levels_ = std::move(levels);
  return Error();
}

bool operator==(const SubmissionIndex& a, const SubmissionIndex& b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return a.ByID() == b.ByID();
}

void WriteJson(json::Writer& w, const SubmissionIndex& s) {
  s.levels_ ? (void)w.Write(s.ByID()) : (void)w.Null();
}

Error ReadJson(const json::Value& v, SubmissionIndex& s) {
  return s.UnmarshalJSON(v);
}

Result<std::string> MessageEnvelope(const provider::Message& m) {
  json::Writer w;
  const size_t texts = m.content.size() + m.reasoning_content.size();
  // An estimate and not a limit: 8000 bytes of text reserve 8000 + 1000 + 1024 = 10024.
  w.Reserve(texts + texts / 8 + 1024);
  w.BeginObject().Key("message");
  WriteJson(w, m);
  w.EndObject();
  std::string text = w.Take();
  if (w.error()) {
    // The message's own reason rather than the writer's.
    Result<std::string> body = m.MarshalJSON();
    return body.ok() ? w.error() : body.error();
  }
  return text;
}

Result<Event> StreamCheckpointEvent(const provider::Message& m) {
  TW_ASSIGN_OR_RETURN(std::string payload, MessageEnvelope(m));
  Event e;
  e.kind = "stream/checkpoint";
  e.optional = true;
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// Turns the checkpoint held by the projection into one message/upsert event. The list is empty
// both when there is no checkpoint and when the message cannot be encoded, so a caller cannot tell
// the two apart.
std::vector<Event> streamCheckpointRecoveryEvents(const Projection& p) {
  if (!p.stream_checkpoint) return {};
  Result<std::string> payload = MessageEnvelope(*p.stream_checkpoint);
  if (!payload.ok()) return {};
  Event e;
  e.kind = "message/upsert";
  e.payload = json::RawMessage(std::move(*payload));
  return {std::move(e)};
}

}  // namespace tw::session
