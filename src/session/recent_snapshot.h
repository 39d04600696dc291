#pragma once

// The recent-messages snapshot: at most the last 100 messages of a session
// as display rows with bounded inline bodies (large ones go to the content
// store), in "recent-v1.json" of the session's recovery cache directory,
// rewritten at every recovery publication for its durable sequence and
// storage generation. Also the bounded recent-messages list that feeds it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "fileutil/atomic_write.h"
#include "session/commit.h"
#include "session/projection.h"
#include "sessioncontent/ref.h"

namespace tw::session {

inline constexpr size_t kRecentRows = 100;
inline constexpr size_t kRecentInlineFull = 32768;
inline constexpr size_t kRecentInlineBudget = 524288;
inline constexpr size_t kRecentReasoningRunes = 4096;
inline constexpr size_t kRecentArgumentRunes = 2048;

struct PersistentMessage {
  std::map<std::string, json::RawMessage> tool_observations;
  std::string submission_id;
  std::optional<int> sampling_count;
  std::optional<int> tool_count;
  bool turn_final = false;
  int64_t turn_duration_ms = 0;
  std::string message_id;
  int64_t position = 0;
  int version = 0;
  std::string role;
  std::string preview;
  uint64_t event_sequence = 0;
  int visible_turn = 0;
  json::RawMessage inline_body;
  std::optional<sessioncontent::Ref> content_ref;
  friend bool operator==(const PersistentMessage&, const PersistentMessage&) = default;
};
TW_JSON_RECORD(PersistentMessage, TW_JSON_FIELD(tool_observations, "toolObservations", json::OmitEmpty),
               TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty),
               TW_JSON_FIELD(sampling_count, "samplingCount", json::OmitEmpty),
               TW_JSON_FIELD(tool_count, "toolCount", json::OmitEmpty),
               TW_JSON_FIELD(turn_final, "turnFinal", json::OmitEmpty),
               TW_JSON_FIELD(turn_duration_ms, "turnDurationMs", json::OmitEmpty),
               TW_JSON_FIELD(message_id, "messageId"), TW_JSON_FIELD(position, "position"),
               TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(role, "role"),
               TW_JSON_FIELD(preview, "preview", json::OmitEmpty), TW_JSON_FIELD(event_sequence, "eventSequence"),
               TW_JSON_FIELD(visible_turn, "visibleTurn"), TW_JSON_FIELD(inline_body, "inline", json::OmitEmpty),
               TW_JSON_FIELD(content_ref, "contentRef", json::OmitEmpty));

struct RecentSnapshot {
  int version = 0;
  std::string session_id;
  std::string storage_generation;
  uint64_t durable_sequence = 0;
  int total_turns = 0;
  std::vector<PersistentMessage> entries;
  std::string title;
  std::string model_ref;
  std::string model_identity;
};
TW_JSON_RECORD(RecentSnapshot, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(storage_generation, "storageGeneration"),
               TW_JSON_FIELD(durable_sequence, "durableSequence"), TW_JSON_FIELD(total_turns, "totalTurns"),
               TW_JSON_FIELD(entries, "entries", json::AlwaysList), TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(model_ref, "modelRef", json::OmitEmpty),
               TW_JSON_FIELD(model_identity, "modelIdentity", json::OmitEmpty));

struct storageIdentity;

// What building a row learns of one message that does not depend on its
// place in the snapshot: its preview, the size of its encoding and, once it
// had to go to the content store, its reference. Kept for the messages of
// the last snapshot, so that the next one stores only the messages that are
// new or changed; no message body is held between snapshots (the bodies a
// snapshot inlines are encoded again, within its 512 KiB budget). A message
// is immutable, so its pointer names it. Not thread-safe: the owner
// serialises its builds.
class recentEntryCache {
 public:
  struct Entry {
    MessagePtr message;    // keeps the pointer unique while cached
    size_t full_size = 0;  // 0 until first encoded
    std::string preview;
    bool authored = false;
    // Set once the message went to the content store; most rows are
    // inlined and keep no room for one.
    std::shared_ptr<const sessioncontent::Ref> content_ref;
  };
  // The entry of m, made when missing.
  Result<Entry*> entry(const MessagePtr& m);
  // Forgets every message that is not in messages[start:].
  void retain(const MessagePtrs& messages, size_t start);

 private:
  std::map<const provider::Message*, Entry> entries_;
};

// The rows for the last 100 messages (as buildRecentEntries makes them)
// handed to fn one at a time, in order, each with its body encoded for it
// alone: fn may take the body, and no earlier row's is kept.
Error forEachRecentEntry(const Context& ctx, std::string_view session_dir, const MessagePtrs& messages,
                         uint64_t durable_sequence, int total_turns, recentEntryCache* cache,
                         const std::function<Error(PersistentMessage&)>& fn);
// Rows for the last 100 messages; bodies over 32 KiB, or past the 512 KiB
// budget, go to the session's content store (as an event payload is stored:
// long strings apart, in the objects the events share; plainPayloadRef gives
// the reference a reader reads) and are inlined in display form while the
// budget allows. With a cache, only messages it does not hold yet
// are encoded, and it is left holding those of the result.
Result<std::vector<PersistentMessage>> buildRecentEntries(const Context& ctx, std::string_view session_dir,
                                                          const MessagePtrs& messages, uint64_t durable_sequence,
                                                          int total_turns, recentEntryCache* cache = nullptr);
// json::Marshal of a snapshot written piece by piece into a sink as its
// rows are added, so that no row needs to be held once it is written: the
// members around the rows come from the snapshot given to start (which has
// no entries), the rows' inline bodies are copied without being checked
// again (JSON encoded here already).
class recentSnapshotEncoder {
 public:
  // Writes the text before the rows.
  static Result<recentSnapshotEncoder> start(const RecentSnapshot& snap, fileutil::WriteSink sink);
  // Writes a row; its inline body is let go.
  Error add(PersistentMessage& row);
  // Writes the text after the rows.
  Error finish();

 private:
  fileutil::WriteSink sink_;
  std::string tail_;
  bool first_ = true;
};
// json::Marshal(snap): the same bytes, through recentSnapshotEncoder.
Result<std::string> encodeRecentSnapshot(RecentSnapshot snap);
// The display form of a message as JSON.
Result<std::string> recentDisplayMessage(const provider::Message& m);
// The snapshot of the session's cache, refused when it belongs to another
// session or generation (ErrStaleWriterGeneration) or is oversized
// (ErrDamagedStore).
Result<RecentSnapshot> readRecentSnapshot(std::string_view session_dir, const storageIdentity& id);
// Keeps the last 100 messages of list up to date with a commit's message
// events; the list is unchanged on error.
Error applyRecentCommit(MessagePtrs& list, const Commit& c);

}  // namespace tw::session
