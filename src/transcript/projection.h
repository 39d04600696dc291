#pragma once

// The live transcript of one session as front ends see it: the ordered
// transcript records of a message Buffer plus a runtime part describing the
// turn in progress (status, phase, counters, token usage, unanswered
// prompts, stream attempts under way). It carries an identity, a revision
// that rises with every visible change, a coverage sequence and a durable
// sequence.
//
// Two ways to feed it:
//   - Ledger feeding (the session controller): NewProjection from History
//     rows with coverage 0, then Apply every committed turn envelope in
//     strict sequence order; SetRuntimeEpoch on a rebind; PersistenceFailed
//     when the durable save of turn events fails.
//   - Durable feeding (a runtime bound to its session log): NewProjection
//     from stored rows with coverage = the last durable sequence, then
//     RestoreRuntime; AcceptBusiness / AcceptRetractions for durable commits;
//     ApplyFrame for live envelopes; SetDurableSequence before each frame and
//     follow request.
//
// Front ends read it through Follow (a long-poll change feed), Snapshot
// (pages of a frozen copy) and Content (long texts in chunks).
//
// Thread-safe: one lock guards all state. Every method holds it for its
// whole run, except that Follow releases it while it waits and while it
// builds a new subscriber's first page. The projection must outlive every
// call into it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/event.h"
#include "eventwire/wire.h"
#include "transcript/buffer.h"
#include "transcript/message.h"
#include "turnevent/ledger.h"

namespace tw::transcript {

// ---------------------------------------------------------------------------
// Limits.

inline constexpr int kSnapshotProtocolVersion = 1;
inline constexpr int kFollowProtocolVersion = 2;
inline constexpr size_t kMaxFollowers = 64;
inline constexpr std::chrono::seconds kFollowerIdle{120};
inline constexpr std::chrono::seconds kFollowWait{25};
inline constexpr size_t kFollowerQueueChanges = 256;
inline constexpr size_t kFollowerQueueBytes = 1'048'576;
inline constexpr int kFirstPageRecords = 32;
inline constexpr int kDefaultPageRecords = 120;
inline constexpr int kMaxPageRecords = 1000;
inline constexpr int64_t kDefaultPageBytes = 524'288;
inline constexpr int64_t kMaxPageBytes = 2'097'152;
inline constexpr size_t kMaxRecordBytes = 2'097'152;
inline constexpr size_t kMaxPageJSONBytes = 2'097'152;  // a page's JSON plus one must not exceed it
inline constexpr size_t kWholeTextBytes = 65'536;       // longer texts become previews
inline constexpr size_t kPreviewBytes = 4'096;
inline constexpr size_t kContentChunkBytes = 65'536;
inline constexpr size_t kMaxContentPathSegments = 16;
inline constexpr size_t kMaxFrozenCopies = 3;
inline constexpr size_t kFrozenCopyBudget = 67'108'864;
inline constexpr size_t kSettledRecordsKept = 96;

// Errors of Apply and ApplyFrame, matched with Is().
extern const Error kErrIdentityMismatch;    // "transcript event identity mismatch"
extern const Error kErrSequenceGap;         // "transcript projection sequence gap"
extern const Error kErrCoverageRegression;  // "transcript business coverage regression"

// ---------------------------------------------------------------------------
// Records.

struct Identity {
  std::string session_id;      // "sessionId"
  uint64_t rewrite_epoch = 0;  // "rewriteEpoch": resets and retractions so far
  std::string runtime_epoch;   // "runtimeEpoch": the runtime whose live envelopes are accepted
};
TW_JSON_RECORD(Identity, TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(rewrite_epoch, "rewriteEpoch"),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch"));

// The turn in progress (or the last one).
struct Runtime {
  std::string final_message_id;                  // "finalMessageId", omit
  int64_t duration_ms = 0;                       // "durationMs", omit: set at turn_done
  int64_t sampling_count = 0;                    // "samplingCount": stream attempts begun in this turn
  int64_t tool_count = 0;                        // "toolCount": distinct tool calls dispatched in this turn
  std::string turn_id;                           // "turnId", omit
  std::string submission_id;                     // "submissionId", omit
  std::string status;                            // "status", omit
  std::string phase;                             // "phase", omit
  int64_t started_at = 0;                        // "startedAt", omit: Unix ms of turn_started
  std::vector<eventwire::Event> pending_events;  // "pendingEvents": unanswered prompts
  std::optional<eventwire::CompletionSummary> completion_summary;  // "completionSummary", omit
  std::optional<TurnUsage> turn_usage;                             // "turnUsage", omit
};
TW_JSON_RECORD(Runtime, TW_JSON_FIELD(final_message_id, "finalMessageId", json::OmitEmpty),
               TW_JSON_FIELD(duration_ms, "durationMs", json::OmitEmpty),
               TW_JSON_FIELD(sampling_count, "samplingCount"), TW_JSON_FIELD(tool_count, "toolCount"),
               TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty),
               TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(phase, "phase", json::OmitEmpty),
               TW_JSON_FIELD(started_at, "startedAt", json::OmitEmpty),
               TW_JSON_FIELD(pending_events, "pendingEvents", json::AlwaysList),
               TW_JSON_FIELD(completion_summary, "completionSummary", json::OmitEmpty),
               TW_JSON_FIELD(turn_usage, "turnUsage", json::OmitEmpty));

struct ActiveAttempt {
  std::string id;           // "id"
  std::string message_id;   // "messageId"
  std::string turn_id;      // "turnId"
  uint64_t next_index = 0;  // "nextIndex": the index of the attempt's next streamed delta
};
TW_JSON_RECORD(ActiveAttempt, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(message_id, "messageId"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(next_index, "nextIndex"));

// The unit that followers receive.
struct Change {
  std::optional<Runtime> runtime;         // "runtime", omit: after an applied envelope
  std::string attempt_id;                 // "attemptId", omit
  uint64_t index = 0;                     // "index": position of a streamed delta within its attempt
  uint64_t result_seq = 0;                // "resultSeq", omit
  std::string result_kind;                // "resultKind", omit: "message/complete" or "message/interrupted"
  uint64_t revision = 0;                  // "revision"
  uint64_t commit_seq = 0;                // "commitSeq": the coverage after the change
  uint64_t durable_seq = 0;               // "durableSeq"
  uint64_t first_seq = 0;                 // "firstSeq", omit
  std::vector<Message> records;           // "records", omit: committed rows
  std::optional<eventwire::Event> event;  // "event", omit
  bool reset_required = false;            // "resetRequired", omit: reload a snapshot instead of patching
};
TW_JSON_RECORD(Change, TW_JSON_FIELD(runtime, "runtime", json::OmitEmpty),
               TW_JSON_FIELD(attempt_id, "attemptId", json::OmitEmpty), TW_JSON_FIELD(index, "index"),
               TW_JSON_FIELD(result_seq, "resultSeq", json::OmitEmpty),
               TW_JSON_FIELD(result_kind, "resultKind", json::OmitEmpty), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(commit_seq, "commitSeq"), TW_JSON_FIELD(durable_seq, "durableSeq"),
               TW_JSON_FIELD(first_seq, "firstSeq", json::OmitEmpty),
               TW_JSON_FIELD(records, "records", json::OmitEmpty), TW_JSON_FIELD(event, "event", json::OmitEmpty),
               TW_JSON_FIELD(reset_required, "resetRequired", json::OmitEmpty));

struct Boundary {
  int protocol_version = kSnapshotProtocolVersion;  // "protocolVersion"
  std::string snapshot_id;                          // "snapshotId": incarnation ":" revision
  Identity identity;                                // "identity"
  uint64_t projection_revision = 0;                 // "projectionRevision"
  uint64_t covered_through_seq = 0;                 // "coveredThroughSeq"
  uint64_t durable_seq = 0;                         // "durableSeq"
};
TW_JSON_RECORD(Boundary, TW_JSON_FIELD(protocol_version, "protocolVersion"), TW_JSON_FIELD(snapshot_id, "snapshotId"),
               TW_JSON_FIELD(identity, "identity"), TW_JSON_FIELD(projection_revision, "projectionRevision"),
               TW_JSON_FIELD(covered_through_seq, "coveredThroughSeq"), TW_JSON_FIELD(durable_seq, "durableSeq"));

// Why a baseline could not become a projection; found with
// tw::As<BaselineError>(err). The error's text is the cause's.
struct BaselineError {
  tw::Error cause;
  // "baseline_encode_failed", "baseline_decode_failed",
  // "missing_record_identity" or "duplicate_record_identity".
  std::string code;
  int64_t record_count = 0;
  int64_t record_index = -1;    // the offending row, -1 when none
  int64_t previous_index = -1;  // the earlier row it collides with, -1 when none
  // Of the offending row only these are kept.
  std::string role;
  std::string record_id;
  std::string message_id;
  std::string tool_call_id;

  const std::string& Error() const { return cause.Message(); }
  const tw::Error& Unwrap() const { return cause; }
  const std::string& Code() const { return code; }
  // A log group that names the row without carrying its identities: they
  // appear as SHA-256 digests.
  log::Attr LogValue(std::string_view key = "baseline") const;
};

// Follow, page and content requests and answers.

struct FollowRequest {
  std::string subscription;     // "subscription", omit: empty for a new subscription
  uint64_t after_revision = 0;  // "afterRevision", omit: the highest revision applied so far
  bool close = false;           // "close", omit
};
TW_JSON_RECORD(FollowRequest, TW_JSON_FIELD(subscription, "subscription", json::OmitEmpty),
               TW_JSON_FIELD(after_revision, "afterRevision", json::OmitEmpty),
               TW_JSON_FIELD(close, "close", json::OmitEmpty));

struct PageRequest {
  std::string snapshot_id;  // "snapshotId"
  std::string message_id;   // "messageId", omit: read back from this message
  int64_t before = 0;       // "before": the cursor (index of the newest record not wanted)
  int64_t records = 0;      // "records": 120 when 0 or less, at most 1000
  int64_t bytes = 0;        // "bytes": 524288 when 0 or less, at most 2097152
};
TW_JSON_RECORD(PageRequest, TW_JSON_FIELD(snapshot_id, "snapshotId"),
               TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty), TW_JSON_FIELD(before, "before"),
               TW_JSON_FIELD(records, "records"), TW_JSON_FIELD(bytes, "bytes"));

struct ContentRef {
  std::string snapshot_id;        // "snapshotId"
  std::string record_id;          // "recordId"
  std::vector<std::string> path;  // "path": member names, list indexes, map keys
  int64_t bytes = 0;              // "bytes": the full length of the text

  bool operator==(const ContentRef&) const = default;
};
TW_JSON_RECORD(ContentRef, TW_JSON_FIELD(snapshot_id, "snapshotId"), TW_JSON_FIELD(record_id, "recordId"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(bytes, "bytes"));

// One record of a page; texts over 64 KiB are cut to previews.
struct Record {
  std::string id;                // "id"
  int64_t order = 0;             // "order": index in the frozen copy, 0 for the oldest
  Message message;               // "message"
  std::vector<ContentRef> refs;  // "refs", [] when nothing was cut
};
TW_JSON_RECORD(Record, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(order, "order"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(refs, "refs", json::AlwaysList));

// A page of a frozen copy. Pages built from a copy always carry lists; the
// answer for an unknown snapshot id carries only the live boundary and Stale.
struct Snapshot {
  int protocol_version = kSnapshotProtocolVersion;            // "protocolVersion"
  std::string snapshot_id;                                    // "snapshotId"
  Identity identity;                                          // "identity"
  uint64_t projection_revision = 0;                           // "projectionRevision"
  uint64_t covered_through_seq = 0;                           // "coveredThroughSeq"
  uint64_t durable_seq = 0;                                   // "durableSeq"
  std::optional<std::vector<Record>> records;                 // "records": oldest first
  Runtime runtime;                                            // "runtime"
  std::optional<std::vector<ActiveAttempt>> active_attempts;  // "activeAttempts"
  std::optional<std::vector<Record>> active_records;          // "activeRecords": older records the turn still uses
  int64_t before = 0;                                         // "before": the cursor for the next older page
  bool has_older = false;                                     // "hasOlder"
  int64_t total_records = 0;                                  // "totalRecords"
  int64_t total_turns = 0;                                    // "totalTurns"
  bool stale = false;                                         // "stale"
  bool not_found = false;                                     // "notFound", omit

  void SetBoundary(const Boundary& b);
};
TW_JSON_RECORD(Snapshot, TW_JSON_FIELD(protocol_version, "protocolVersion"), TW_JSON_FIELD(snapshot_id, "snapshotId"),
               TW_JSON_FIELD(identity, "identity"), TW_JSON_FIELD(projection_revision, "projectionRevision"),
               TW_JSON_FIELD(covered_through_seq, "coveredThroughSeq"), TW_JSON_FIELD(durable_seq, "durableSeq"),
               TW_JSON_FIELD(records, "records"), TW_JSON_FIELD(runtime, "runtime"),
               TW_JSON_FIELD(active_attempts, "activeAttempts"), TW_JSON_FIELD(active_records, "activeRecords"),
               TW_JSON_FIELD(before, "before"), TW_JSON_FIELD(has_older, "hasOlder"),
               TW_JSON_FIELD(total_records, "totalRecords"), TW_JSON_FIELD(total_turns, "totalTurns"),
               TW_JSON_FIELD(stale, "stale"), TW_JSON_FIELD(not_found, "notFound", json::OmitEmpty));

struct FollowResponse {
  int protocol_version = kFollowProtocolVersion;  // "protocolVersion"
  std::string subscription;                       // "subscription"
  std::optional<Snapshot> snapshot;               // "snapshot", omit: the first page of a new subscription
  // "changes", [] when none. Every follower shares one copy of a change.
  std::vector<std::shared_ptr<const Change>> changes;
  bool reset_required = false;  // "resetRequired": start over with a new subscription
};
TW_JSON_RECORD(FollowResponse, TW_JSON_FIELD(protocol_version, "protocolVersion"),
               TW_JSON_FIELD(subscription, "subscription"), TW_JSON_FIELD(snapshot, "snapshot", json::OmitEmpty),
               TW_JSON_FIELD(changes, "changes", json::AlwaysList), TW_JSON_FIELD(reset_required, "resetRequired"));

struct ContentRequest {
  std::string snapshot_id;        // "snapshotId"
  std::string record_id;          // "recordId"
  std::vector<std::string> path;  // "path"
  int64_t bytes = 0;              // "bytes": ignored; chunks are at most 64 KiB
  int64_t offset = 0;             // "offset": a byte offset on a character boundary
};
TW_JSON_RECORD(ContentRequest, TW_JSON_FIELD(snapshot_id, "snapshotId"), TW_JSON_FIELD(record_id, "recordId"),
               TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(bytes, "bytes"), TW_JSON_FIELD(offset, "offset"));

struct ContentChunk {
  std::string data;         // "data"
  int64_t next_offset = 0;  // "nextOffset"
  bool done = false;        // "done"
  bool stale = false;       // "stale": the snapshot is gone
};
TW_JSON_RECORD(ContentChunk, TW_JSON_FIELD(data, "data"), TW_JSON_FIELD(next_offset, "nextOffset"),
               TW_JSON_FIELD(done, "done"), TW_JSON_FIELD(stale, "stale"));

// The in-process event of a turn envelope, for the kinds that the message
// buffer renders (reasoning, text, message, tool_dispatch, tool_result,
// notice, phase, user_message, turn_done, stream_attempt,
// completion_summary); false and an empty event for every other kind.
std::pair<event::Event, bool> EventFromEnvelope(const turnevent::Envelope& envelope);

// Adds a wire usage record to a turn's usage; an absent usage starts from
// zeros. Pure.
std::optional<TurnUsage> mergeTurnUsage(std::optional<TurnUsage> current, const std::optional<eventwire::Usage>& usage);

// ---------------------------------------------------------------------------
// The projection.

class Projection {
 public:
  // A projection of baseline rows (copied) at the given coverage, revision 1.
  // Fails with a BaselineError for a row without identity or a repeated
  // record identity. `clock` drives follower timers and idle removal.
  static Result<std::unique_ptr<Projection>> NewProjection(Identity identity, const std::vector<Message>& baseline,
                                                           uint64_t coverage, Clock& clock = RealClock());

  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;
  ~Projection();

  // Applies a committed envelope of the ledger. An envelope at or below the
  // coverage is already applied (success, nothing changes); one beyond
  // coverage + 1 fails with "transcript projection sequence gap"; a foreign
  // session or runtime epoch fails with "transcript event identity mismatch".
  Error Apply(const turnevent::Envelope& envelope);
  // Applies a live envelope at the given coverage (commit sequence 0). An
  // empty session id is accepted. Fails with "transcript business coverage
  // regression" for a coverage below the current one.
  Error ApplyFrame(const turnevent::Envelope& envelope, uint64_t coverage);
  // Merges durably committed rows at `sequence` (ignored when not above the
  // coverage). `reset` first empties the transcript. With a final message id
  // the runtime takes it; without one, the last assistant row's.
  void AcceptBusiness(std::vector<Message> rows, uint64_t sequence, std::string_view turn_id, bool reset,
                      std::optional<std::string> final_message_id = std::nullopt);
  // As AcceptBusiness, after removing every record of the retracted messages.
  void AcceptRetractions(std::vector<Message> rows, const std::vector<std::string>& retracted_message_ids,
                         uint64_t sequence, std::string_view turn_id, std::string final_message_id);
  // The durable save of turn events failed: the turn becomes
  // "recovery_required" and a save-failed notice is published.
  void PersistenceFailed();
  // Replaces the runtime part and the durable sequence; publishes nothing.
  // Call once, right after creation.
  void RestoreRuntime(Runtime runtime, uint64_t durable_sequence);
  // A new runtime epoch draws a new incarnation and resets every follower.
  void SetRuntimeEpoch(std::string runtime_epoch);
  Boundary GetBoundary() const;

  // Long-poll change feed; see FollowRequest. Returns the response together
  // with the context's error when the caller's context ended while waiting,
  // or "too many transcript followers" for a 65th subscription.
  std::pair<FollowResponse, Error> Follow(const Context& ctx, const FollowRequest& request);
  // Marks every follower for reset, wakes and removes them.
  void CloseFollowers();
  // Raises the durable sequence (publishing an empty change); a lower or
  // equal one does nothing.
  void SetDurableSequence(uint64_t sequence);
  // A page of a frozen copy.
  Result<Snapshot> GetSnapshot(const PageRequest& request);
  // A chunk of a long text of a frozen copy, cut only on character
  // boundaries.
  Result<ContentChunk> Content(const ContentRequest& request);

  // Number of transcript records held (for tests and diagnostics).
  size_t RecordCount() const;

 private:
  struct Follower;
  struct Frozen;

  explicit Projection(Clock& clock);

  std::string boundaryIDLocked() const;
  Boundary boundaryLocked() const;
  Runtime runtimeLocked(std::vector<ActiveAttempt>* attempts) const;
  void ensureRecordIdentity(Message& m);
  void ensureBufferRecordIdentities();
  Error applyEnvelopeLocked(const turnevent::Envelope& envelope, uint64_t coverage, uint64_t commit_seq);
  void applyRuntimeLocked(const turnevent::Envelope& envelope);
  void retireRecoveryNotices();
  void acceptLocked(std::vector<Message> rows, const std::vector<std::string>& retracted, uint64_t sequence,
                    std::string_view turn_id, bool reset, const std::optional<std::string>& final_message_id);
  void trimSettledLocked();
  // Holds every row that allows it in the compact form.
  void compactRowsLocked();
  void publishChangeLocked(Change change);
  // Whether a follower will take the next change (none in a headless run).
  bool changeTakenLocked() const;
  void clearSnapshotsLocked();
  void dropFollowersLocked();
  Result<std::shared_ptr<const Frozen>> freezeLocked(const std::string& snapshot_id);
  static Result<Snapshot> snapshotCurrent(const Frozen& frozen, const PageRequest& request);
  static Result<ContentChunk> contentCurrent(const Frozen& frozen, const ContentRequest& request);

  Clock& clock_;
  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  std::string incarnation_;
  Identity identity_;
  uint64_t revision_ = 1;
  uint64_t covered_ = 0;
  uint64_t durable_ = 0;
  std::map<std::string, std::shared_ptr<Follower>> followers_;
  std::unordered_map<std::string, uint64_t> results_;
  Buffer buffer_;
  Runtime runtime_;
  std::string started_turn_id_;
  std::map<std::string, ActiveAttempt> attempts_;
  std::unordered_map<std::string, bool> tool_calls_;
  std::map<std::string, eventwire::Event> prompts_;
  std::unordered_map<std::string, std::shared_ptr<const Frozen>> snapshots_;
  std::deque<std::string> snapshot_order_;
  size_t snapshot_bytes_ = 0;
  uint64_t record_serial_ = 0;
};

}  // namespace tw::transcript
