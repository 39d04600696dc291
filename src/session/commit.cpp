/*
 * Derives the identifiers and digests that commits carry. An operation is hashed in two steps: the
 * payloads are checked as JSON, then the canonical text of the ids and events is fed to SHA-256
 * piece by piece. hashOperation runs both; a caller that splits them has to keep that order, since
 * the digest step has no way to report a bad payload. Nothing is kept between calls here except
 * the fixed set of event kinds.
 */
#include "session/commit.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::session {

uint64_t Commit::LastSequence() const {
  // With first_sequence 7 and 3 events the last is 9. Without this branch an empty commit at
  // sequence 0 would wrap round to the largest uint64_t.
  if (event_count <= 0) return first_sequence;
  return first_sequence + static_cast<uint64_t>(event_count) - 1;
}

std::vector<Commit> cloneCommits(const std::vector<Commit>& commits) {
  return commits;
}

const std::set<std::string, std::less<>>& knownEventKinds() {
  // Built once on first use and shared by reference; std::less<> lets a string_view be looked up
  // without making a string.
  static const std::set<std::string, std::less<>> kinds = {"context/maintenance",  "message/complete",
                                                           "message/upsert",       "message/retract",
                                                           "assistant/attempt",    "tool/call",
                                                           "tool/start",           "tool/result",
                                                           "turn/start",           "turn/end",
                                                           "step/start",           "step/end",
                                                           "todo/write",           "interaction/created",
                                                           "interaction/resolved", "plan/state",
                                                           "goal/state",           "session/title",
                                                           "session/config",       "session/permission-preset",
                                                           "session/agent-preset", "model/context-replace",
                                                           "history/replace",      "compaction",
                                                           "runtime/recovery",     "diagnostic"};
  return kinds;
}

std::string randomID() {
  return RandomHex(16);
}

std::string deterministicID(std::string_view text) {
  // Sha256 gives raw bytes, so the cut to 16 comes before the encoding and yields 32 hex
  // characters, as long as a randomID.
  return HexEncode(Sha256(text).substr(0, 16));
}

namespace {

// s as the JSON writer quotes it.
std::string writerQuoted(std::string_view s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

}  // namespace

Error checkOperationPayloads(const std::vector<Event>& events) {
  for (const Event& e : events) {
    // An empty payload means that none was given; it passes here, and the digest leaves the field
    // out.
    if (!e.payload.empty() && !json::Valid(e.payload.str())) {
      // Parsing again serves to get an error that says what is wrong; the generic one covers a
      // parse that finds nothing to report.
      auto parsed = json::Value::Parse(e.payload.str());
      return parsed.ok() ? Error::New("json: invalid payload") : parsed.error();
    }
  }
  return Error();
}

Result<std::string> hashOperation(std::string_view session_id, std::string_view turn_id,
                                  const std::vector<Event>& events) {
  TW_TRY(checkOperationPayloads(events));
  return hashCheckedOperation(session_id, turn_id, events);
}

// The sequence, required and payload_ref members do not enter the digest, so events that differ in
// those alone hash alike.
std::string hashCheckedOperation(std::string_view session_id, std::string_view turn_id, std::span<const Event> events) {
  // The digest of the JSON text
  //   {"sessionId":…,"turnId":…,"events":[{"id":…,"kind":…,"optional":true,"payload":…},…]}
  // (id and optional only when set, each payload compacted and escaped),
  // streamed in pieces so that a large payload is neither copied nor
  // decoded on the way.
  Sha256Hasher h;
  h.Update("{\"sessionId\":" + writerQuoted(session_id) + ",\"turnId\":" + writerQuoted(turn_id) + ",\"events\":[");
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    std::string head = i > 0 ? ",{" : "{";
    if (!e.id.empty()) head += "\"id\":" + writerQuoted(e.id) + ",";
    head += "\"kind\":" + writerQuoted(TrimSpace(e.kind));
    if (e.optional) head += ",\"optional\":true";
    if (!e.payload.empty()) {
      head += ",\"payload\":";
      // The text before the payload has to reach the hasher first, as the next call sends the
      // payload straight to it.
      h.Update(head);
      json::CompactEscapedTo(
          e.payload.str(), [](void* to, std::string_view piece) { static_cast<Sha256Hasher*>(to)->Update(piece); }, &h);
      h.Update("}");
    } else {
      h.Update(head + "}");
    }
  }
  h.Update("]}");
  return HexEncode(h.Finish());
}

TW_JSON_DEFINE(Event);
TW_JSON_DEFINE(Commit);

Commit headerOf(const Commit& c) {
  // Every member but the events, which are not copied at all.
  Commit h;
  h.schema_version = c.schema_version;
  h.codec = c.codec;
  h.record_type = c.record_type;
  h.id = c.id;
  h.operation_id = c.operation_id;
  h.operation_hash = c.operation_hash;
  h.first_sequence = c.first_sequence;
  // Keeps the count of the full commit although events stays empty, so LastSequence gives the same
  // answer for a header.
  h.event_count = c.event_count;
  h.turn_id = c.turn_id;
  h.writer_generation = c.writer_generation;
  h.created_at = c.created_at;
  // A member that changes the size of Commit stops the build until it is copied above and counted
  // here. The doubled schema_version allows for the padding between the int and the string after
  // it.
  static_assert(sizeof(Commit) == sizeof(h.schema_version) * 2 + sizeof(std::string) * 6 + sizeof(uint64_t) * 3 +
                                      sizeof(Time) + sizeof(std::vector<Event>),
                "headerOf copies every member of Commit but its events");
  return h;
}

}  // namespace tw::session
