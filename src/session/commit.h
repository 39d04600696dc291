#pragma once

// The durable records of a session log: one event and one atomic batch of
// events (a commit), and the identifiers and hashes that commits carry.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/manifest.h"
#include "sessioncontent/ref.h"

namespace tw::session {

// One durable session event. Its payload is inline JSON or a reference into
// the content store, never both.
struct Event {
  std::string id;
  uint64_t sequence = 0;
  std::string kind;
  bool optional = false;
  bool required = false;
  json::RawMessage payload;
  std::optional<sessioncontent::Ref> payload_ref;
  friend bool operator==(const Event&, const Event&) = default;
};
TW_JSON_RECORD(Event, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(sequence, "seq"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(optional, "optional", json::OmitEmpty),
               TW_JSON_FIELD(required, "required", json::OmitEmpty), TW_JSON_FIELD(payload, "payload", json::OmitEmpty),
               TW_JSON_FIELD(payload_ref, "payloadRef", json::OmitEmpty));

inline constexpr std::string_view kCommitRecordType = "commit";

// One atomic batch of events with consecutive sequences.
struct Commit {
  int schema_version = 0;
  std::string codec;
  std::string record_type;
  std::string id;
  std::string operation_id;
  std::string operation_hash;
  uint64_t first_sequence = 0;
  int64_t event_count = 0;
  std::string turn_id;
  uint64_t writer_generation = 0;
  Time created_at;
  std::vector<Event> events;

  // FirstSequence + EventCount - 1; FirstSequence itself when the count is 0.
  uint64_t LastSequence() const;
  friend bool operator==(const Commit&, const Commit&) = default;
};
TW_JSON_RECORD(Commit, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(codec, "codec"),
               TW_JSON_FIELD(record_type, "recordType"), TW_JSON_FIELD(id, "commitId"),
               TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(operation_hash, "operationHash"),
               TW_JSON_FIELD(first_sequence, "firstSeq"), TW_JSON_FIELD(event_count, "eventCount"),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty), TW_JSON_FIELD(writer_generation, "writerGeneration"),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(events, "events"));

// Deep copies (commits are plain values, so a copy shares nothing).
std::vector<Commit> cloneCommits(const std::vector<Commit>& commits);

// The durable event kinds that need no optional flag.
const std::set<std::string, std::less<>>& knownEventKinds();

// 32 lower-case hex characters of fresh random bytes.
std::string randomID();
// The first 16 bytes of SHA-256(text) in hex.
std::string deterministicID(std::string_view text);
// SHA-256 (hex) of the compact JSON {"sessionId","turnId","events"} where
// each event is {"id"?, "kind" (trimmed), "optional"?, "payload"?}; strings
// escape < > & U+2028 U+2029 (payloads too). A payload that is not valid
// JSON fails.
Result<std::string> hashOperation(std::string_view session_id, std::string_view turn_id,
                                  const std::vector<Event>& events);
// The two steps of hashOperation: the check that every payload is valid JSON
// (its error), and the digest of events that passed it. The digest only
// reads the events, so other readers may use them meanwhile.
Error checkOperationPayloads(const std::vector<Event>& events);
std::string hashCheckedOperation(std::string_view session_id, std::string_view turn_id, std::span<const Event> events);

// c without its events.
Commit headerOf(const Commit& c);

}  // namespace tw::session
