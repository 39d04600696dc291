#pragma once

// The turn-event ledger of one session: every event that the controller
// commits during a turn is stamped with the turn's identity and the next
// sequence number, checked against the turn status machine, converted to its
// wire form and kept as an Envelope. The ledger serves pages of envelopes by
// sequence (replay) and remembers the per-turn facts that the runtime state
// shows. It lives in memory (and a file without a name) only.
//
// Retention: the ledger keeps the newest envelopes within a count and a byte
// budget (LedgerOptions). The floor of a replay is the oldest envelope still
// held; a reader whose cursor lies below it is told to reset and gets the
// page that starts at the floor. Sequence numbers are never reused. Held
// envelopes are kept as their JSON text (a few hundred bytes for a streamed
// delta, where the decoded record is some ten kilobytes), encoded once when
// recorded, large ones (a tool's whole output) in a file (or compressed),
// and small ones, once they are no longer among the newest, compressed
// together in runs; replay pages hand that text out as it was encoded. The
// byte budget counts the JSON text.
//
// Ledger is a handle: copies share one ledger, and a default-constructed
// handle is an absent ledger on which every operation is a no-op that
// returns zero values (except where noted). Every operation is thread-safe
// and holds the ledger's one lock from start to end; results are copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "event/event.h"
#include "eventwire/wire.h"

namespace tw::turnevent {

inline constexpr int kEnvelopeSchemaVersion = 2;

// At most this many envelopes, and about this many bytes of envelope JSON,
// go into one replay page; the first envelope of a page is always taken.
inline constexpr size_t kReplayPageEnvelopes = 512;
inline constexpr size_t kReplayPageBytes = 2'097'152;

// At most this many finished-turn summaries are kept, oldest dropped first.
inline constexpr size_t kMaxTerminalSummaries = 16;

// One sequenced turn event. The JSON keys are part of the format: the live
// transcript copies envelopes through their JSON form.
struct Envelope {
  int schema_version = kEnvelopeSchemaVersion;  // "schemaVersion"
  std::string session_id;                       // "sessionId"
  std::string turn_id;                          // "turnId"
  uint64_t sequence = 0;                        // "seq"
  std::string item_id;                          // "itemId", omit
  std::string attempt_id;                       // "attemptId", omit
  std::string runtime_epoch;                    // "runtimeEpoch", omit
  std::string submission_id;                    // "submissionId", omit
  std::string source;                           // "source", omit
  std::string kind;                             // "kind": the kind's wire name
  std::string status;                           // "status": the turn status after this event
  int64_t transcript_revision = 0;              // "transcriptRevision", omit
  std::string transcript_digest;                // "transcriptDigest", omit
  uint64_t rewrite_epoch = 0;                   // "rewriteEpoch", omit
  int64_t created_at = 0;                       // "createdAt": Unix milliseconds
  eventwire::Event event;                       // "event": the stamped event in wire form
};
TW_JSON_RECORD(Envelope, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(sequence, "seq"),
               TW_JSON_FIELD(item_id, "itemId", json::OmitEmpty),
               TW_JSON_FIELD(attempt_id, "attemptId", json::OmitEmpty),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty),
               TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(transcript_revision, "transcriptRevision", json::OmitEmpty),
               TW_JSON_FIELD(transcript_digest, "transcriptDigest", json::OmitEmpty),
               TW_JSON_FIELD(rewrite_epoch, "rewriteEpoch", json::OmitEmpty), TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(event, "event"));

// One finished turn.
struct TerminalSummary {
  std::string turn_id;              // "turnId"
  uint64_t terminal_sequence = 0;   // "terminalSeq": the sequence of the terminal envelope
  std::string status;               // "status": the terminal status
  std::string outcome;              // "outcome", omit
  std::string runtime_epoch;        // "runtimeEpoch", omit
  std::string submission_id;        // "submissionId", omit
  int64_t started_at = 0;           // "startedAt", omit: Unix milliseconds
  int64_t finished_at = 0;          // "finishedAt", omit: the terminal envelope's creation time
  int64_t duration_ms = 0;          // "durationMs", omit
  int64_t transcript_revision = 0;  // "transcriptRevision", omit
  std::string transcript_digest;    // "transcriptDigest", omit
};
TW_JSON_RECORD(TerminalSummary, TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(terminal_sequence, "terminalSeq"),
               TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(outcome, "outcome", json::OmitEmpty),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty),
               TW_JSON_FIELD(submission_id, "submissionId", json::OmitEmpty),
               TW_JSON_FIELD(started_at, "startedAt", json::OmitEmpty),
               TW_JSON_FIELD(finished_at, "finishedAt", json::OmitEmpty),
               TW_JSON_FIELD(duration_ms, "durationMs", json::OmitEmpty),
               TW_JSON_FIELD(transcript_revision, "transcriptRevision", json::OmitEmpty),
               TW_JSON_FIELD(transcript_digest, "transcriptDigest", json::OmitEmpty));

// One replay page. The envelopes come as their JSON text (json::Unmarshal
// reads one back into an Envelope).
struct ReplayView {
  std::vector<json::RawMessage> events;  // "events", [] when empty
  uint64_t floor_sequence = 1;           // "floorSeq": the oldest envelope held, 1 when none
  uint64_t latest_sequence = 0;          // "latestSeq": the last sequence assigned, 0 before any
  uint64_t next_after_sequence = 0;      // "nextAfterSeq": the cursor for the next request
  bool has_more = false;                 // "hasMore"
  bool reset_required = false;           // "resetRequired": the cursor was not usable; the page starts again
  int64_t transcript_revision = 0;       // "transcriptRevision", omit
  std::string transcript_digest;         // "transcriptDigest", omit
  std::string runtime_epoch;             // "runtimeEpoch", omit: the current turn's runtime epoch
};
TW_JSON_RECORD(ReplayView, TW_JSON_FIELD(events, "events", json::AlwaysList), TW_JSON_FIELD(floor_sequence, "floorSeq"),
               TW_JSON_FIELD(latest_sequence, "latestSeq"), TW_JSON_FIELD(next_after_sequence, "nextAfterSeq"),
               TW_JSON_FIELD(has_more, "hasMore"), TW_JSON_FIELD(reset_required, "resetRequired"),
               TW_JSON_FIELD(transcript_revision, "transcriptRevision", json::OmitEmpty),
               TW_JSON_FIELD(transcript_digest, "transcriptDigest", json::OmitEmpty),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch", json::OmitEmpty));

// A finished turn that the durable projection has not acknowledged yet.
struct PendingProjection {
  std::string turn_id;
  std::string status;            // the turn's last status
  std::vector<Envelope> events;  // the turn's envelopes still held
};

// Counters for diagnostics. Latency buckets: under 1 ms, 5 ms, 20 ms,
// 100 ms, and 100 ms or more.
struct MetricsSnapshot {
  uint64_t raw_events = 0;      // streamed reasoning and text events observed
  uint64_t stream_records = 0;  // reasoning and text envelopes recorded
  uint64_t replay_events = 0;   // envelopes returned by replays
  uint64_t replay_bytes = 0;    // JSON bytes of those envelopes
  uint64_t replay_resets = 0;   // replays that required a reset
  std::array<uint64_t, 5> append_latency_buckets{};
  std::array<uint64_t, 5> replay_latency_buckets{};
  int64_t unconfirmed_turns = 0;  // filled in snapshots: the pending projections
};

struct AppendResult {
  event::Event event;     // the stamped event, or the event unchanged
  bool accepted = false;  // false for a refused transition and for a late event of a finished turn
  Error err;              // a refused transition
};

struct AppendEnvelopeResult {
  event::Event event;
  Envelope envelope;  // empty for an accepted event without a sequence
  bool accepted = false;
  Error err;
};

struct RuntimeIdentity {
  std::string turn_id;    // the current turn, also after it finished
  std::string status;     // its status
  uint64_t sequence = 0;  // the last sequence assigned, 0 before any
};

struct ProjectionCursor {
  uint64_t latest = 0;          // the last sequence assigned
  uint64_t before_running = 0;  // the last one before the running turn; equal to latest with no open turn
};

struct TodoState {
  std::optional<std::vector<event::Todo>> todos;  // absent when empty
  bool written = false;                           // a todo list was written in this turn
};

struct LedgerOptions {
  // Retention: envelopes beyond either bound are discarded, oldest first;
  // the newest envelope is always kept.
  size_t max_envelopes = 16384;
  size_t max_bytes = 32ull << 20;  // JSON bytes of the held envelopes
  // Creation times and latencies; the process's real clock when absent.
  Clock* clock = nullptr;
  // A directory for a file without a name (gone with the ledger) that holds
  // the large envelopes off the heap: a file in memory where the system has
  // them, else one made there; empty, or where no file can be made, they
  // are held on the heap, compressed.
  std::string spill_dir;
};

// The next turn status when `requested` is asked for in `current` (empty:
// no turn status yet). Fails with "turn is already terminal (%s)" or
// "invalid turn status transition %s -> %s".
Result<std::string> NextTurnStatus(std::string_view current, std::string_view requested);

class Ledger {
 public:
  // An absent ledger.
  Ledger() = default;

  // A ledger for one session: next sequence 1, no turn.
  static Ledger NewMemory(std::string session_id, LedgerOptions options = {});

  explicit operator bool() const { return state_ != nullptr; }

  // Starts a turn in "queued" and returns its id: "turn_" and 32 lowercase
  // hex digits. Fails with "turn %s is still active" while the current turn
  // is open. The next-turn submission id is used once; the runtime epoch
  // stays for later turns. Clears the transcript reference. Fails on an
  // absent ledger.
  Result<std::string> Begin();

  // Routing values that the next turn takes over when it begins.
  void SetRoutingMetadata(std::string runtime_epoch, std::string submission_id);
  void SetRuntimeEpoch(std::string runtime_epoch);
  void SetSubmissionID(std::string submission_id);
  // The transcript reference stamped on envelopes.
  void SetTranscriptSnapshot(int64_t revision, std::string digest);
  void SetTranscriptRewriteEpoch(uint64_t epoch);

  // Whether finished turns wait for AcknowledgeProjection.
  void RequireProjectionAck(bool required);
  bool ProjectionAckRequired() const;

  // The turn that a submission began; "" when unknown.
  std::string TurnIDForSubmission(std::string_view submission_id) const;

  // Counts one raw streamed event (reasoning or text kinds only).
  void ObserveRawEvent(const event::Event& e);

  // The current turn while its status is open; "" after it finished.
  std::string ActiveTurnID() const;
  // The current turn's status, also after it finished; "" before any turn.
  std::string CurrentStatus() const;
  RuntimeIdentity GetRuntimeIdentity() const;
  ProjectionCursor GetProjectionCursor() const;

  // Stamps, checks and records e with the requested status (empty keeps the
  // current one). Before any turn the event comes back unchanged and
  // accepted; after the turn finished it comes back unchanged and not
  // accepted. A refused transition returns the event unchanged, not
  // accepted, with the error; no sequence is used. An absent ledger returns
  // the event unchanged and accepted.
  AppendResult Append(std::string_view requested_status, event::Event e);
  // As Append, and also returns the envelope. On an absent ledger: the error
  // "turn event ledger is unavailable", not accepted.
  AppendEnvelopeResult AppendEnvelope(std::string_view requested_status, event::Event e);

  // Records that the durable projection has caught up with a finished turn.
  // Fails with "turn %s has no terminal event". Nothing for an empty id.
  Error AcknowledgeProjection(std::string_view turn_id);

  // One page of envelopes after `cursor` (the last sequence the reader has).
  ReplayView Replay(uint64_t cursor);
  // Copies of every held envelope with a sequence above cursor, in order.
  std::vector<Envelope> EventsAfter(uint64_t cursor) const;

  MetricsSnapshot GetMetricsSnapshot() const;
  // The snapshot, after which every counter restarts from zero.
  MetricsSnapshot DrainMetrics();

  TodoState GetTodoState() const;
  std::optional<event::RecoveryStatus> GetRecoveryStatus() const;

  // Finished-turn summaries, oldest first (at most 16).
  std::vector<TerminalSummary> Summaries() const;
  // Finished turns not yet acknowledged.
  std::vector<PendingProjection> PendingProjections() const;
  // Number and JSON bytes of the envelopes held.
  size_t RetainedEnvelopes() const;
  size_t RetainedBytes() const;

 private:
  struct State;
  explicit Ledger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tw::turnevent
