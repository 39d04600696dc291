/*
 * Holds the rules for task snapshots and events: which state changes are allowed, which field
 * values are valid, and how both are turned into JSON and back. Decoding and validation are
 * separate steps: the decoders check JSON types only, so a caller that needs a sound record must
 * also call Validate. The encoders and decoders share the Write and Read helpers at the end. The
 * file also keeps the process-wide clock that Now reads, which SetClock can replace.
 */
#include "taskmonitor/model.h"

#include <array>
#include <atomic>

#include "base/json.h"
#include "taskmonitor/codec.h"

namespace tw::taskmonitor {

namespace {

// The position of a state here is its row and column in kMoves, so a state added or moved here
// needs the same change in the table.
constexpr std::array<std::string_view, 7> kKnownStates = {kQueued, kRunning,   kWaiting, kSucceeded,
                                                          kFailed, kCancelled, kStale};

// Returns -1 for a name not in the list; callers must test for that before using the result as an
// index.
int stateIndex(std::string_view s) {
  for (size_t i = 0; i < kKnownStates.size(); ++i) {
    if (kKnownStates[i] == s) return static_cast<int>(i);
  }
  return -1;
}

// Rows and columns in the order of kKnownStates.
constexpr bool kMoves[7][7] = {
    // queued running waiting succeeded failed cancelled stale
    {false, true, false, false, false, true, true},     // queued
    {false, false, true, true, true, true, true},       // running
    {false, true, false, true, true, true, true},       // waiting
    {false, false, false, false, false, false, false},  // succeeded
    {false, false, false, false, false, false, false},  // failed
    {false, false, false, false, false, false, false},  // cancelled
    {false, false, false, false, false, false, false},  // stale
};

// Null means the real clock. The pointer is not owned, so an installed clock must outlive its use
// here.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

bool IsKnownState(std::string_view s) {
  return stateIndex(s) >= 0;
}

// These are the states whose rows in kMoves are all false, so a new final state has to be added in
// both places.
bool Terminal(std::string_view s) {
  return s == kSucceeded || s == kFailed || s == kCancelled || s == kStale;
}

// The order of the checks matters: a final state is refused before unknown names are let through,
// so "failed" cannot move even to a state this code does not know.
bool ValidTransition(std::string_view from, std::string_view to) {
  if (from == to) return false;
  if (Terminal(from)) return false;
  const int t = stateIndex(to);
  const int f = stateIndex(from);
  // A state outside the list has no row or column, so the move is allowed: running to an unlisted
  // name passes, as does an unlisted name to running.
  if (t < 0 || f < 0) return true;
  // The row is the old state and the column the new one: queued to running is kMoves[0][1], true,
  // while queued to succeeded is kMoves[0][3], false.
  return kMoves[f][t];
}

bool IsKnownRuntime(std::string_view r) {
  return r == kAlive || r == kExited || r == kUnknown;
}

// Returns the first failure found, so a snapshot with several faults reports only one. State is
// merely required to be non-empty; a name outside kKnownStates passes, in line with
// ValidTransition.
Error TaskSnapshot::Validate() const {
  if (TaskID.empty()) return Error::New("TaskSnapshot.TaskID is required");
  if (JobID.empty()) return Error::New("TaskSnapshot.JobID is required");
  if (State.empty()) return Error::New("TaskSnapshot.State is required");
  if (CreatedAt.IsZero()) return Error::New("TaskSnapshot.CreatedAt is required");
  if (UpdatedAt.IsZero()) return Error::New("TaskSnapshot.UpdatedAt is required");
  // Equal times pass, as in a snapshot that has not been updated since it was created.
  if (UpdatedAt < CreatedAt) {
    return Errorf("TaskSnapshot.UpdatedAt (%s) is before CreatedAt (%s)", UpdatedAt.String(), CreatedAt.String());
  }
  if (SchemaVersion != 1) return Errorf("TaskSnapshot.SchemaVersion must be 1, got %d", SchemaVersion);
  const int64_t max_id = kMaxIDLength;
  // Sizes are counted in bytes, and a value of exactly the maximum length passes.
  if (TaskID.size() > kMaxIDLength) return Errorf("TaskSnapshot.TaskID exceeds max length %d", max_id);
  if (JobID.size() > kMaxIDLength) return Errorf("TaskSnapshot.JobID exceeds max length %d", max_id);
  if (SessionID.size() > kMaxIDLength) return Errorf("TaskSnapshot.SessionID exceeds max length %d", max_id);
  if (ErrorCode.size() > kMaxIDLength) return Errorf("TaskSnapshot.ErrorCode exceeds max length %d", max_id);
  if (Runtime.size() > kMaxIDLength) return Errorf("TaskSnapshot.RuntimeState exceeds max length %d", max_id);
  // An empty Runtime fails here unless it is one of the known values, so this field is in effect
  // required.
  if (!IsKnownRuntime(Runtime)) return Errorf("unsupported TaskSnapshot.RuntimeState %q", Runtime);
  if (RuntimeOwnerID.size() > kMaxIDLength) {
    return Errorf("TaskSnapshot.RuntimeOwnerID exceeds max length %d", max_id);
  }
  // A zero lease time means that no lease is set, so it is not compared with CreatedAt.
  if (!RuntimeLeaseUntil.IsZero() && RuntimeLeaseUntil < CreatedAt) {
    return Error::New("TaskSnapshot.RuntimeLeaseUntil is before CreatedAt");
  }
  if (ErrorSummary.size() > kMaxSummaryLength) {
    return Errorf("TaskSnapshot.ErrorSummary exceeds max length %d", static_cast<int64_t>(kMaxSummaryLength));
  }
  return Error();
}

// Changes only this object: nothing is written to disk, and Version and UpdatedAt stay as they
// were. Calling it again has no further effect, because Runtime is then no longer alive.
void TaskSnapshot::ReconcileRuntime(const Time& now) {
  if (Runtime != kAlive || RuntimeLeaseUntil.IsZero()) return;
  // The lease ends at its own instant: with a lease until 10:00:00, a call at exactly 10:00:00
  // already counts as expired.
  if (now < RuntimeLeaseUntil) return;
  Runtime = std::string(kExited);
  // A task that had reached a final state keeps it; only an unfinished one becomes stale when its
  // lease runs out.
  if (!Terminal(State)) State = std::string(kStale);
}

// As with snapshots, the first failure is returned. Runtime is limited in length but not checked
// against the known values, which lets an event leave it empty.
Error TaskEvent::Validate() const {
  // Sequence numbers start at 1, so 0 marks an event that has not been numbered.
  if (Sequence <= 0) return Errorf("TaskEvent.Sequence must be positive, got %d", Sequence);
  if (TaskID.empty()) return Error::New("TaskEvent.TaskID is required");
  if (JobID.empty()) return Error::New("TaskEvent.JobID is required");
  if (State.empty()) return Error::New("TaskEvent.State is required");
  if (EventType.empty()) return Error::New("TaskEvent.EventType is required");
  if (Timestamp.IsZero()) return Error::New("TaskEvent.Timestamp is required");
  const int64_t max_id = kMaxIDLength;
  if (TaskID.size() > kMaxIDLength) return Errorf("TaskEvent.TaskID exceeds max length %d", max_id);
  if (SessionID.size() > kMaxIDLength) return Errorf("TaskEvent.SessionID exceeds max length %d", max_id);
  if (EventType.size() > kMaxIDLength) return Errorf("TaskEvent.EventType exceeds max length %d", max_id);
  if (ErrorCode.size() > kMaxIDLength) return Errorf("TaskEvent.ErrorCode exceeds max length %d", max_id);
  if (Runtime.size() > kMaxIDLength) return Errorf("TaskEvent.RuntimeState exceeds max length %d", max_id);
  if (ErrorSummary.size() > kMaxSummaryLength) {
    return Errorf("TaskEvent.ErrorSummary exceeds max length %d", static_cast<int64_t>(kMaxSummaryLength));
  }
  return Error();
}

// Members appear in the order of these calls, so moving a line changes the stored text. A text
// written with a final true is left out when empty; the others appear even when empty.
std::string EncodeSnapshot(const TaskSnapshot& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(s.SchemaVersion);
  internal::WriteText(w, "task_id", s.TaskID, false);
  internal::WriteText(w, "job_id", s.JobID, false);
  internal::WriteText(w, "session_id", s.SessionID, false);
  internal::WriteText(w, "state", s.State, false);
  internal::WriteText(w, "runtime_state", s.Runtime, false);
  // Written even when no lease is set; the zero time then appears as "0001-01-01T00:00:00Z" and
  // not as a missing member.
  internal::WriteTime(w, "runtime_lease_until", s.RuntimeLeaseUntil);
  internal::WriteText(w, "runtime_owner_id", s.RuntimeOwnerID, true);
  w.Key("version").Uint(s.Version);
  internal::WriteTime(w, "created_at", s.CreatedAt);
  internal::WriteTime(w, "updated_at", s.UpdatedAt);
  internal::WriteText(w, "error_code", s.ErrorCode, true);
  internal::WriteText(w, "error_summary", s.ErrorSummary, true);
  w.EndObject();
  return w.Take();
}

// Fails on the first member of the wrong type. Missing members keep the defaults of TaskSnapshot,
// so a result without error does not mean that the required fields are present.
Result<TaskSnapshot> DecodeSnapshot(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value obj, internal::ParseObject(text));
  TaskSnapshot s;
  for (const auto& [key, v] : obj.Members()) {
    Error err;
    if (key == "schema_version") {
      err = internal::ReadInt(v, key, s.SchemaVersion);
    } else if (key == "task_id") {
      err = internal::ReadText(v, key, s.TaskID);
    } else if (key == "job_id") {
      err = internal::ReadText(v, key, s.JobID);
    } else if (key == "session_id") {
      err = internal::ReadText(v, key, s.SessionID);
    } else if (key == "state") {
      err = internal::ReadText(v, key, s.State);
    } else if (key == "runtime_state") {
      err = internal::ReadText(v, key, s.Runtime);
    } else if (key == "runtime_lease_until") {
      err = internal::ReadTime(v, key, s.RuntimeLeaseUntil);
    } else if (key == "runtime_owner_id") {
      err = internal::ReadText(v, key, s.RuntimeOwnerID);
    } else if (key == "version") {
      err = internal::ReadUint(v, key, s.Version);
    } else if (key == "created_at") {
      err = internal::ReadTime(v, key, s.CreatedAt);
    } else if (key == "updated_at") {
      err = internal::ReadTime(v, key, s.UpdatedAt);
    } else if (key == "error_code") {
      err = internal::ReadText(v, key, s.ErrorCode);
    } else if (key == "error_summary") {
      err = internal::ReadText(v, key, s.ErrorSummary);
    }
    // A name that matches no branch leaves err empty, so unknown members are skipped and text with
    // extra fields can still be read.
    if (err) return err;
  }
  return s;
}

std::string EncodeEvent(const TaskEvent& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("sequence").Int(e.Sequence);
  internal::WriteTime(w, "timestamp", e.Timestamp);
  internal::WriteText(w, "event_type", e.EventType, false);
  internal::WriteText(w, "task_id", e.TaskID, false);
  internal::WriteText(w, "job_id", e.JobID, false);
  internal::WriteText(w, "session_id", e.SessionID, false);
  internal::WriteText(w, "state", e.State, false);
  // Left out when empty here, while EncodeSnapshot writes the same member in any case.
  internal::WriteText(w, "runtime_state", e.Runtime, true);
  internal::WriteText(w, "error_code", e.ErrorCode, true);
  internal::WriteText(w, "error_summary", e.ErrorSummary, true);
  w.EndObject();
  return w.Take();
}

// Follows the rules of DecodeSnapshot: unknown members are skipped, missing ones keep their
// defaults, and Validate is left to the caller.
Result<TaskEvent> DecodeEvent(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value obj, internal::ParseObject(text));
  TaskEvent e;
  for (const auto& [key, v] : obj.Members()) {
    Error err;
    if (key == "sequence") {
      err = internal::ReadInt(v, key, e.Sequence);
    } else if (key == "timestamp") {
      err = internal::ReadTime(v, key, e.Timestamp);
    } else if (key == "event_type") {
      err = internal::ReadText(v, key, e.EventType);
    } else if (key == "task_id") {
      err = internal::ReadText(v, key, e.TaskID);
    } else if (key == "job_id") {
      err = internal::ReadText(v, key, e.JobID);
    } else if (key == "session_id") {
      err = internal::ReadText(v, key, e.SessionID);
    } else if (key == "state") {
      err = internal::ReadText(v, key, e.State);
    } else if (key == "runtime_state") {
      err = internal::ReadText(v, key, e.Runtime);
    } else if (key == "error_code") {
      err = internal::ReadText(v, key, e.ErrorCode);
    } else if (key == "error_summary") {
      err = internal::ReadText(v, key, e.ErrorSummary);
    }
    if (err) return err;
  }
  return e;
}

// The acquire load pairs with the exchange in SetClock, so a thread that sees a new clock also
// sees it fully built.
Clock& PackageClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : RealClock();
}

// Returns the clock installed before, or null if it was the real one. Passing that value back
// later restores the earlier state in both cases.
Clock* SetClock(Clock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

Time Now() {
  return Time::FromWallTime(PackageClock().Now());
}

namespace internal {

std::string TimeText(const Time& t) {
  return t.FormatRFC3339Nano();
}

void WriteTime(json::Writer& w, std::string_view key, const Time& t) {
  w.Key(key).String(TimeText(t));
}

// With omit_empty set, an empty text writes neither key nor value; the decoder then leaves the
// field at its default, so the value survives the round trip.
void WriteText(json::Writer& w, std::string_view key, std::string_view s, bool omit_empty) {
  if (omit_empty && s.empty()) return;
  w.Key(key).String(s);
}

namespace {
// Adds the member name to the type error, so the message tells which field was wrong.
Error mismatch(const json::Value& v, std::string_view name, std::string_view want) {
  return json::internal::AtField(json::TypeMismatch(v, want), name);
}
}  // namespace

Error ReadText(const json::Value& v, std::string_view name, std::string& out) {
  // Null counts as absent in all the Read helpers: out keeps the value it had, which for the
  // decoders is the field's default.
  if (v.IsNull()) return Error();
  if (!v.IsString()) return mismatch(v, name, "string");
  out.assign(v.AsString());
  return Error();
}

Error ReadInt(const json::Value& v, std::string_view name, int64_t& out) {
  if (v.IsNull()) return Error();
  if (!v.IsNumber()) return mismatch(v, name, "integer");
  Result<int64_t> n = v.AsInt64();
  // A number that cannot be had as an int64_t gets the same error as a value of another type, and
  // out is left unchanged.
  if (!n.ok()) return mismatch(v, name, "integer");
  out = *n;
  return Error();
}

Error ReadUint(const json::Value& v, std::string_view name, uint64_t& out) {
  if (v.IsNull()) return Error();
  if (!v.IsNumber()) return mismatch(v, name, "unsigned integer");
  Result<uint64_t> n = v.AsUint64();
  if (!n.ok()) return mismatch(v, name, "unsigned integer");
  out = *n;
  return Error();
}

Error ReadBool(const json::Value& v, std::string_view name, bool& out) {
  if (v.IsNull()) return Error();
  if (!v.IsBool()) return mismatch(v, name, "boolean");
  out = v.AsBool();
  return Error();
}

// There are two ways to fail: a value that is not a string gives a type error with the field name,
// while a string that is not a valid time gives the parser's own error.
Error ReadTime(const json::Value& v, std::string_view name, Time& out) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return mismatch(v, name, "time");
  TW_ASSIGN_OR_RETURN(out, Time::ParseRFC3339(v.AsString()));
  return Error();
}

Result<json::Value> ParseObject(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::ParseSingle(text));
  // A bare null is passed on instead of being refused, so the returned value is not certain to be
  // an object.
  if (v.IsNull()) return v;
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  return v;
}

}  // namespace internal

}  // namespace tw::taskmonitor
