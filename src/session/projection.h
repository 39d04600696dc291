#pragma once

// The session projection: what a session's durable events fold into (the
// conversation, the model context, the active and ended turns, tools in
// flight, pending interactions, todos, plan and goal documents, settings),
// and the one reducer that every reader of a log uses, so that all reach the
// same state. Payloads are decoded strictly; an invalid payload is reported
// as "damaged session store: invalid <kind> payload at <seq>[: <cause>]".
//
// A Projection is a plain value. Messages are shared immutable records, the
// message, turn and input lists share their full chunks and the submission
// maps are copy-on-write, so cloneProjection costs O(chunk), not O(session);
// every handler replaces what it changes, never a shared part. Nothing here locks:
// the owner (a session, a loader) guards its projection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_maintenance.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "event/records.h"
#include "provider/message.h"
#include "session/commit.h"
#include "session/position_index.h"
#include "session/shared_list.h"

namespace tw::session {

extern const Error ErrDuplicateStableMessage;  // "session: duplicate stable message id"

using MessagePtr = std::shared_ptr<const provider::Message>;
using MessagePtrs = std::vector<MessagePtr>;
// A projection's message list: copies share all but its last short chunk.
using MessageList = SharedList<MessagePtr>;
// A set of names, written in JSON as an object mapping each member to true.
using StringSet = std::map<std::string, bool>;

inline constexpr std::string_view kTurnInProgress = "in_progress";
inline constexpr std::string_view kTurnCompleted = "completed";
inline constexpr std::string_view kTurnFailed = "failed";
inline constexpr std::string_view kTurnInterrupted = "interrupted";
inline constexpr std::string_view kTurnProtocolFailed = "protocol_failed";
inline constexpr std::string_view kTurnRecoveryRequired = "recovery_required";

// "available", "active_authority" or "history_unverifiable".
using ForkAvailability = std::string;
inline constexpr std::string_view kForkAvailable = "available";
inline constexpr std::string_view kForkActiveAuthority = "active_authority";
inline constexpr std::string_view kForkHistoryUnverifiable = "history_unverifiable";

struct TurnBoundary {
  int sampling_count = 0;
  int tool_count = 0;
  int64_t duration_ms = 0;
  std::string turn_id;
  uint64_t start_sequence = 0;
  uint64_t end_sequence = 0;
  std::string status;
  uint64_t boundary_sequence = 0;
  ForkAvailability availability;
  std::string message_id;
  friend bool operator==(const TurnBoundary&, const TurnBoundary&) = default;
};
TW_JSON_RECORD(TurnBoundary, TW_JSON_FIELD(sampling_count, "samplingCount", json::OmitEmpty),
               TW_JSON_FIELD(tool_count, "toolCount", json::OmitEmpty),
               TW_JSON_FIELD(duration_ms, "durationMs", json::OmitEmpty), TW_JSON_FIELD(turn_id, "turnId"),
               TW_JSON_FIELD(start_sequence, "startSequence"), TW_JSON_FIELD(end_sequence, "endSequence"),
               TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(boundary_sequence, "boundarySequence"),
               TW_JSON_FIELD(availability, "availability"), TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty));

struct TodoItem {
  std::string content;
  std::string status;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};
TW_JSON_RECORD(TodoItem, TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(status, "status"));

// The recovery record and write intents of one tool call, kept while its
// message may leave the model context. The record is immutable and shared:
// while the call's message is in the model context it points into that
// message's own record instead of holding a copy (JSON: as an optional).
struct toolCallEvidence {
  std::string id;
  std::string name;
  std::shared_ptr<const provider::ToolCallRecord> recovery;
  std::vector<json::RawMessage> write_intents;
  // The record lives in (and keeps alive) the call's message; not stored.
  bool in_message = false;
  // Compares the records, not where they live.
  friend bool operator==(const toolCallEvidence& a, const toolCallEvidence& b) {
    return a.id == b.id && a.name == b.name && a.write_intents == b.write_intents &&
           (a.recovery == b.recovery || (a.recovery && b.recovery && *a.recovery == *b.recovery));
  }
};
TW_JSON_RECORD(toolCallEvidence, TW_JSON_FIELD(id, "ID"), TW_JSON_FIELD(name, "Name"),
               TW_JSON_FIELD(recovery, "Recovery"), TW_JSON_FIELD(write_intents, "WriteIntents"));
// Evidence lists are replaced, never changed, once a projection holds them.
using EvidenceList = std::shared_ptr<const std::vector<toolCallEvidence>>;

// The tool-call evidence by message id, reading like the map it stands for.
// A long turn adds an entry at every round and the projection is copied at
// every commit and snapshot: copies share one immutable map of the older
// entries and hold only the entries changed since it was made (at most
// kMaxChanges; then they are folded into a new shared map), so a copy costs
// O(kMaxChanges), not O(session). JSON: the plain map (members by id).
class EvidenceMap {
 public:
  using Map = std::map<std::string, EvidenceList>;
  static constexpr size_t kMaxChanges = 16;

  EvidenceMap() = default;
  EvidenceMap(Map entries);  // NOLINT: converts like the map it replaces

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The list under id; null when there is none.
  const EvidenceList* find(std::string_view id) const;
  size_t count(std::string_view id) const { return find(id) ? 1 : 0; }
  // The list under id, or a null list.
  EvidenceList operator[](std::string_view id) const;
  void set(const std::string& id, EvidenceList list);
  void erase(std::string_view id);
  // Every entry, in id order.
  void forEach(const std::function<void(const std::string&, const EvidenceList&)>& f) const;
  Map items() const;

 private:
  void fold();

  std::shared_ptr<const Map> base_;
  // Entries changed since base_ was made; null: erased.
  std::map<std::string, std::optional<EvidenceList>, std::less<>> changes_;
  size_t size_ = 0;
};
void WriteJson(json::Writer& w, const EvidenceMap& m);
Error ReadJson(const json::Value& v, EvidenceMap& m);

struct protocolRecoveryEvidence {
  std::string message_id;
  json::RawMessage record;
  friend bool operator==(const protocolRecoveryEvidence&, const protocolRecoveryEvidence&) = default;
};
TW_JSON_RECORD(protocolRecoveryEvidence, TW_JSON_FIELD(message_id, "MessageID"), TW_JSON_FIELD(record, "Record"));

struct transcriptInput {
  std::string id;
  std::string turn_id;
  std::string preview;
  friend bool operator==(const transcriptInput&, const transcriptInput&) = default;
};
TW_JSON_RECORD(transcriptInput, TW_JSON_FIELD(id, "ID"), TW_JSON_FIELD(turn_id, "TurnID"),
               TW_JSON_FIELD(preview, "Preview"));
// The user inputs of a transcript, in order; copies share their contents, so
// cloning a projection does not copy the whole history. Written as the plain
// list (null when empty).
using TranscriptInputs = SharedList<transcriptInput>;

struct rejectedToolResult {
  std::string tool_call_id;
  std::string name;
  std::string state;
  friend bool operator==(const rejectedToolResult&, const rejectedToolResult&) = default;
};
TW_JSON_RECORD(rejectedToolResult, TW_JSON_FIELD(tool_call_id, "toolCallId"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(state, "state"));

// The receipt of an accepted submission.
struct SubmissionReceipt {
  int fingerprint_version = 0;
  std::string accepted_attachment_digests;
  std::string session_id;
  std::string submission_id;
  std::string fingerprint;
  std::string turn_id;
  std::string message_id;
  friend bool operator==(const SubmissionReceipt&, const SubmissionReceipt&) = default;
};
TW_JSON_RECORD(SubmissionReceipt, TW_JSON_FIELD(fingerprint_version, "fingerprintVersion", json::OmitEmpty),
               TW_JSON_FIELD(accepted_attachment_digests, "acceptedAttachmentDigests", json::OmitEmpty),
               TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(submission_id, "submissionId"),
               TW_JSON_FIELD(fingerprint, "fingerprint"), TW_JSON_FIELD(turn_id, "turnId"),
               TW_JSON_FIELD(message_id, "messageId"));

// Accepted submissions by (session id, 0, submission id), by turn and by
// message. The maps are never changed once an index holds them: adding a
// receipt makes a new index that shares the old maps, so copies of a
// projection share them safely. To keep adding cheap the maps are kept in
// levels of doubling size (the newest level wins a look-up), merged into
// new maps as they fill; the index reads as the three maps of the record.
class SubmissionIndex {
 public:
  using Map = std::map<std::string, SubmissionReceipt>;

  // The composite key: session id, one zero byte, the other id.
  static std::string Key(std::string_view session_id, std::string_view id);

  std::optional<SubmissionReceipt> Lookup(std::string_view session_id, std::string_view submission_id) const;
  std::optional<SubmissionReceipt> LookupTurn(std::string_view session_id, std::string_view turn_id) const;
  std::optional<SubmissionReceipt> LookupMessage(std::string_view session_id, std::string_view message_id) const;
  // The receipt under r's submission key, if any.
  const SubmissionReceipt* Find(const SubmissionReceipt& r) const;
  // A new index with r added under its three keys; this one is unchanged.
  SubmissionIndex With(const SubmissionReceipt& r) const;
  bool Absent() const { return levels_ == nullptr; }
  size_t size() const;
  // The receipts by submission key.
  Map ByID() const;

  // The JSON form: the byID map (members sorted by key), null when absent.
  Result<std::string> MarshalJSON() const;
  // Checks every member ("invalid cached submission identity") and rebuilds
  // the turn and message maps.
  Error UnmarshalJSON(const json::Value& v);

  friend bool operator==(const SubmissionIndex& a, const SubmissionIndex& b);
  friend void WriteJson(json::Writer& w, const SubmissionIndex& s);

 private:
  struct Level {
    std::shared_ptr<const Map> by_id;
    std::shared_ptr<const Map> by_turn;
    std::shared_ptr<const Map> by_message;
  };
  using Levels = std::vector<Level>;
  const SubmissionReceipt* find(std::shared_ptr<const Map> Level::* which, const std::string& key) const;

  std::shared_ptr<const Levels> levels_;  // oldest (largest) first
};
void WriteJson(json::Writer& w, const SubmissionIndex& s);
Error ReadJson(const json::Value& v, SubmissionIndex& s);

// The folded state of a session (fields in the order of their JSON form).
struct Projection {
  std::optional<agent::SessionContextMaintenance> context_maintenance;
  std::optional<protocolRecoveryEvidence> protocol_recovery;
  EvidenceMap tool_call_evidence;
  SubmissionIndex submissions;
  TranscriptInputs transcript_inputs;
  StringSet hidden_turns;
  std::map<std::string, std::string> retracted_inputs;
  std::map<std::string, rejectedToolResult> rejected_tool_results;
  uint64_t committed_sequence = 0;
  std::string turn_id;
  std::string turn_status;
  uint64_t current_turn_start = 0;
  int64_t current_turn_started_at = 0;  // Unix ms
  std::string current_turn_message_id;
  StringSet current_attempts;
  StringSet current_calls;
  SharedList<TurnBoundary> turns;
  MessageList messages;
  MessageList model_messages;
  std::vector<TodoItem> todos;
  bool todo_written = false;
  std::map<std::string, std::string> interactions;
  std::map<std::string, std::string> active_tools;
  StringSet started_tools;
  StringSet active_steps;
  std::optional<event::RecoveryStatus> recovery;
  json::RawMessage plan_state;
  json::RawMessage goal_state;
  std::string permission_preset;
  uint64_t permission_preset_sequence = 0;
  std::string agent_preset;
  std::string title;
  uint64_t title_sequence = 0;
  std::string model_ref;
  std::string model_identity;
  MessagePtr stream_checkpoint;

  // Look-up indexes, not part of the stored form: messages and model
  // messages by id, transcript inputs by id, turns by reply message id. The
  // reducer keeps them; code that replaces one of those lists otherwise
  // resets its index (resetIndexes).
  PositionIndex message_index;
  PositionIndex model_message_index;
  PositionIndex input_index;
  PositionIndex turn_reply_index;
  void resetIndexes();

  // Turns is non-empty or a turn is active.
  bool HasTurns() const { return !turns.empty() || !turn_id.empty(); }
  // The turn reply rule: during a turn, a visible assistant message that is
  // not local-only becomes CurrentTurnMessageID.
  void recordTurnReply(const provider::Message& m);
};
TW_JSON_RECORD(
    Projection, TW_JSON_FIELD(context_maintenance, "ContextMaintenance"),
    TW_JSON_FIELD(protocol_recovery, "ProtocolRecovery"), TW_JSON_FIELD(tool_call_evidence, "ToolCallEvidence"),
    TW_JSON_FIELD(submissions, "Submissions"), TW_JSON_FIELD(transcript_inputs, "TranscriptInputs"),
    TW_JSON_FIELD(hidden_turns, "HiddenTurns"), TW_JSON_FIELD(retracted_inputs, "RetractedInputs"),
    TW_JSON_FIELD(rejected_tool_results, "rejectedToolResults", json::OmitEmpty),
    TW_JSON_FIELD(committed_sequence, "CommittedSequence"), TW_JSON_FIELD(turn_id, "TurnID"),
    TW_JSON_FIELD(turn_status, "TurnStatus"), TW_JSON_FIELD(current_turn_start, "CurrentTurnStart"),
    TW_JSON_FIELD(current_turn_started_at, "CurrentTurnStartedAt"),
    TW_JSON_FIELD(current_turn_message_id, "CurrentTurnMessageID"), TW_JSON_FIELD(current_attempts, "CurrentAttempts"),
    TW_JSON_FIELD(current_calls, "CurrentCalls"), TW_JSON_FIELD(turns, "Turns"), TW_JSON_FIELD(messages, "Messages"),
    TW_JSON_FIELD(model_messages, "ModelMessages"), TW_JSON_FIELD(todos, "Todos", json::AlwaysList),
    TW_JSON_FIELD(todo_written, "TodoWritten"), TW_JSON_FIELD(interactions, "Interactions", json::AlwaysList),
    TW_JSON_FIELD(active_tools, "ActiveTools", json::AlwaysList), TW_JSON_FIELD(started_tools, "StartedTools"),
    TW_JSON_FIELD(active_steps, "ActiveSteps"), TW_JSON_FIELD(recovery, "Recovery"),
    TW_JSON_FIELD(plan_state, "PlanState"), TW_JSON_FIELD(goal_state, "GoalState"),
    TW_JSON_FIELD(permission_preset, "PermissionPreset"),
    TW_JSON_FIELD(permission_preset_sequence, "PermissionPresetSequence"), TW_JSON_FIELD(agent_preset, "AgentPreset"),
    TW_JSON_FIELD(title, "Title"), TW_JSON_FIELD(title_sequence, "TitleSequence"), TW_JSON_FIELD(model_ref, "ModelRef"),
    TW_JSON_FIELD(model_identity, "ModelIdentity"),
    TW_JSON_FIELD(stream_checkpoint, "streamCheckpoint", json::OmitEmpty));

// Compares two projections by value (messages compared as records).
bool projectionsEqual(const Projection& a, const Projection& b);

// The empty projection a fold starts from: Todos an empty list, Interactions
// and ActiveTools empty maps.
Projection emptyProjection();

// Folds commits, in log order, into a fresh projection; on the first error
// an empty projection and that error.
Result<Projection> Project(const std::vector<Commit>& commits);
// Applies one commit in place. On error the events before the failing one
// stay applied: apply to a clone and keep it only on success.
Error applyProjectionCommit(Projection& p, const Commit& c);
Error applyProjectionEvents(Projection& p, const Commit& c);
Error applyProjectionEvent(Projection& p, bool had_turns, const Commit& c, const Event& e);
// A copy that shares nothing a handler modifies (messages, evidence lists and
// submission maps are shared because handlers only replace them).
Projection cloneProjection(const Projection& p);

// Strict decoding of one payload into a handler's record.
template <class T>
Error strictPayload(std::string_view payload, T& target) {
  return json::UnmarshalStrict(payload, target);
}
// The message of a "message/complete" or "message/upsert" payload, decoded
// strictly (null when it has none). Under a MessageDecodeScope of this
// thread, a large payload decoded before is found by its text and its
// message shared, not decoded again.
Result<MessagePtr> decodeMessagePayload(std::string_view payload);

struct decodedMessageEntries;
// While alive, the large messages that decodeMessagePayload decodes on this
// thread are kept and found again: one commit folds its message events into
// the projection, the recent list and the transcript and checks their
// identities first, and each then decodes megabytes of tool arguments once.
// What the scope kept is released with it. Scopes nest (the outermost keeps).
class MessageDecodeScope {
 public:
  MessageDecodeScope();
  ~MessageDecodeScope();
  MessageDecodeScope(const MessageDecodeScope&) = delete;
  MessageDecodeScope& operator=(const MessageDecodeScope&) = delete;

  // Decodes the message of a message event now and keeps it for the rest of
  // the scope, whatever its size, so that folding the event later (under a
  // lock, say) finds it decoded. The event's payload must not change or go
  // before the scope ends. Only the outermost scope keeps; an invalid
  // payload is left for its fold to report.
  void Keep(const Event& e);

 private:
  decodedMessageEntries* outer_;
  std::unique_ptr<decodedMessageEntries> entries_;
};
// While alive, a message that decodeMessagePayload decodes on this thread
// and finds equal to the offered record is given as that record itself: the
// caller's immutable message serves the session too, instead of a second
// equal one. A null record offers nothing. Offers nest; the newest is tried
// first.
class MessageOffer {
 public:
  explicit MessageOffer(MessagePtr message);
  explicit MessageOffer(MessagePtrs messages);
  ~MessageOffer();
  MessageOffer(const MessageOffer&) = delete;
  MessageOffer& operator=(const MessageOffer&) = delete;

  // The offered record of this thread equal to m; null when none is.
  static MessagePtr EqualTo(const provider::Message& m);

 private:
  MessagePtrs messages_;
  const MessageOffer* outer_;
};
// "damaged session store: invalid <kind> payload at <seq>[: <cause>]",
// wrapping ErrDamagedStore and the cause.
Error damagedPayload(const Error& cause, const Event& e);
Error validateTodos(const std::optional<std::vector<TodoItem>>& todos);

// Tool-call evidence helpers (used by snapshots and execution snapshots too).
std::vector<provider::Message> evidenceMessages(std::string_view message_id, const std::vector<toolCallEvidence>& ev);
void pruneToolCallEvidence(Projection& p);

// The model messages with the interrupted display records of the
// transcript put back: a turn that was stopped, or left open by a runtime
// that exited, keeps what it had shown as a local-only record in the
// transcript, while the model context never holds it. A record goes back
// between the same two model messages it stood between in the transcript
// (after the last one when it ends the transcript); a record whose
// neighbours are not both found, or no longer next to each other, stays out.
// transcript may be only the newest part of the conversation.
MessagePtrs WithInterruptedRecords(const MessagePtrs& model, const MessagePtrs& transcript);

// The model-visible form of a message: none for a local-only message, else
// the message with storage-only fields removed (shared when nothing changes).
MessagePtr modelVisibleMessage(const MessagePtr& m);

// {"message": the stored form of m}, written as one text with room for the
// long texts: a long answer is neither regrown nor copied into the envelope.
Result<std::string> MessageEnvelope(const provider::Message& m);
// The optional "stream/checkpoint" event of a partial assistant message,
// and the "message/upsert" events that make a projection's checkpoint durable
// (none without a checkpoint or when it cannot be encoded).
Result<Event> StreamCheckpointEvent(const provider::Message& m);
std::vector<Event> streamCheckpointRecoveryEvents(const Projection& p);

// Transcript metadata (run by the reducer after every event but
// "message/complete", whose handler runs it for a message it adds).
void applyTranscriptMetadata(Projection& p, const Commit& c, const Event& e);
void noteTranscriptInput(Projection& p, std::string_view turn_id, const provider::Message& m);

}  // namespace tw::session
