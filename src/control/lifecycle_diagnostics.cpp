// The controller's lifecycle history and the cold diagnostics document of a
// session without a live controller.

#include "control/lifecycle_diagnostics.h"

#include <utility>

#include "base/clock.h"
#include "buildinfo/buildinfo.h"
#include "control/controller.h"
#include "event/event.h"
#include "secrets/redact.h"
#include "session/commit.h"
#include "session/history_window.h"
#include "session/query.h"

namespace tw::control {

// Keeps a bounded history of what a controller observed and writes the diagnostics document of a
// session that has no controller. Turn events pass through the controller into a mutex-guarded
// buffer, from which a snapshot is copied out. The cold document is assembled field by field
// through a caller's writer, with values redacted on the way and commits streamed rather than
// collected. The sequence of the last commit written feeds the fields after the commits, and the
// list of unavailable parts comes last because a failed traversal can still add to it.
TW_JSON_DEFINE(lifecycleDiagnostic);
TW_JSON_DEFINE(lifecycleDiagnosticSnapshotRecord);
TW_JSON_DEFINE(GoalDiagnosticMetadata);

const std::string_view kLifecycleDiagnosticScope =
    "current controller lifetime; earlier and discarded observations are unavailable";
const Error kErrColdDiagnosticsSnapshot = Error::Sentinel("cold session diagnostics require a canonical snapshot");
const Error kErrInvalidRedactedDiagnosticField = Error::Sentinel("invalid redacted diagnostic field");
const Error kErrRedactedColdCommitInvalid = Error::Sentinel("redacted cold diagnostic commit is not valid JSON");

namespace {

session::Time lifecycleNowUTC() {
  return session::Time{RealClock().Now()};
}

// Taken when the package is initialised.
const session::Time kProcessStartedAt = lifecycleNowUTC();

// These texts fill the document's unavailable list: the first goes into each completed document,
// the second only for an incomplete read, and the third is a prefix for the redacted traversal
// error.
constexpr std::string_view kColdUnavailable =
    "runtime, submissionDiagnostics, shellDiagnostics and process-local lifecycle history are unavailable for a cold "
    "session";
constexpr std::string_view kColdIncomplete =
    "snapshot capture encountered unreadable durable events; only the readable prefix is available";
constexpr std::string_view kColdTraversalFailed = "durable event traversal failed: ";

// Needed after secrets::Redact, which works on plain text and gives no promise by itself that the
// result still parses.
bool coldValidJSON(std::string_view text) {
  return json::Value::Parse(text).ok();
}

template <class T>
Result<std::string> coldEncode(const T& v) {
  return json::Marshal(v);
}

}  // namespace

session::Time controlProcessStartedAt() {
  return kProcessStartedAt;
}

// The entry is built and timed before the lock is taken, which keeps the critical section to the
// vector and the counter. Two racing tasks can therefore be appended in the opposite order of
// their observed_at.
void lifecycleDiagnosticBuffer::record(std::string action, std::string source, std::string turn_id, uint64_t sequence,
                                       std::string state) {
  lifecycleDiagnostic d;
  d.observed_at = lifecycleNowUTC();
  d.action = std::move(action);
  d.source = std::move(source);
  d.turn_id = std::move(turn_id);
  d.sequence = sequence;
  d.state = std::move(state);
  std::lock_guard lock(mu_);
  // Makes room before the append, so the size never passes the limit. With 256 entries it erases
  // 256 - 255 = 1 and the append brings the size back to 256; one entry lost is one count in
  // dropped_.
  if (events_.size() >= kLifecycleDiagnosticLimit) {
    events_.erase(events_.begin(),
                  events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - (kLifecycleDiagnosticLimit - 1)));
    ++dropped_;
  }
  events_.push_back(std::move(d));
}

lifecycleDiagnosticSnapshotRecord lifecycleDiagnosticBuffer::snapshot() const {
  lifecycleDiagnosticSnapshotRecord out;
  out.process_started_at = kProcessStartedAt;
  out.scope = std::string(kLifecycleDiagnosticScope);
  // One lock covers both copies, so the dropped count belongs to exactly these events.
  std::lock_guard lock(mu_);
  out.events = events_;
  out.dropped = dropped_;
  return out;
}

void Controller::recordLifecycle(std::string action, std::string source, std::string turn_id, uint64_t sequence,
                                 std::string state) {
  lifecycle_diagnostics_.record(std::move(action), std::move(source), std::move(turn_id), sequence, std::move(state));
}

// Start, end and status events share one action, and the state comes from the event's status, not
// from its kind. Other kinds leave no trace in the history.
void Controller::recordTurnLifecycle(const event::Event& e) {
  switch (e.kind) {
    case event::Kind::kTurnStarted:
    case event::Kind::kTurnDone:
    case event::Kind::kTurnStatus:
      recordLifecycle("turn_status", "controller", e.turn_id, e.sequence, e.status);
      return;
    default:
      return;
  }
}

lifecycleDiagnosticSnapshotRecord Controller::lifecycleDiagnosticSnapshot() const {
  return lifecycle_diagnostics_.snapshot();
}

void fillGoalDiagnosticBuildMetadata(GoalDiagnosticMetadata& m) {
  if (!m.capabilities) m.capabilities = std::vector<std::string>{};
  // Only an empty version is filled in, so a caller's value wins. For "(devel)" the field stays
  // empty and is then omitted from the JSON.
  if (const std::string_view v = buildinfo::Version(); m.application_version.empty() && v != "(devel)") {
    m.application_version = std::string(v);
  }
  if (m.build_commit.empty()) m.build_commit = buildinfo::Commit();
}

// The whole line is built first and handed over in a single call, so a value that fails to redact
// or indent writes nothing of its field.
Error writeGoalDiagnosticField(const diagnosticWriter& w, std::string_view key, std::string_view value_json,
                               bool last) {
  TW_ASSIGN_OR_RETURN(std::string redacted, secrets::RedactJSON(value_json));
  TW_ASSIGN_OR_RETURN(std::string indented, json::Indent(redacted, "  ", "  "));
  std::string line = "  " + json::Quote(key) + ": " + indented;
  if (!last) line += ",";
  line += "\n";
  return w(line);
}

coldDiagnosticCommits writeColdDiagnosticCommits(const Context& ctx, const diagnosticWriter& w,
                                                 const std::shared_ptr<session::Query>& query,
                                                 const session::ExportSnapshot& snapshot) {
  coldDiagnosticCommits out;
  if (Error err = w("  \"commits\": [")) {
    out.fatal = err;
    return out;
  }
  bool wrote = false;
  // Holds the writer's own error apart from the traversal's result, so that it ends the export
  // instead of being listed as unavailable.
  Error write_err;
  out.traversal = query->StreamExportCommits(
      ctx,
      [&](const session::Commit& c) -> Error {
        // The last sequence the commit covers: first 5 with 3 events gives 7. A commit without
        // events counts as its first sequence, where the subtraction would land one below it.
        const uint64_t last =
            c.event_count == 0 ? c.first_sequence : c.first_sequence + static_cast<uint64_t>(c.event_count) - 1;
        // A commit that reaches past the snapshot is skipped whole, not cut: one covering 5 to 7
        // is left out for a snapshot at 6. Returning success lets the traversal go on.
        if (last > snapshot.snapshot_sequence) return Error();
        TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(c, "    ", "  "));
        std::string redacted = secrets::Redact(text);
        // Checked before the separator is written, so a rejected commit leaves no dangling comma
        // in the array.
        if (!coldValidJSON(redacted)) return kErrRedactedColdCommitInvalid;
        if (Error err = w(wrote ? ",\n    " : "\n    ")) {
          write_err = err;
          return err;
        }
        if (Error err = w(redacted)) {
          write_err = err;
          return err;
        }
        // Advanced only after both writes succeeded, so last_sequence names a commit that is in
        // the output, or stays 0 when there is none.
        wrote = true;
        out.last_sequence = last;
        return Error();
      },
      snapshot);
  if (write_err) {
    out.fatal = write_err;
    return out;
  }
  // A cancelled export stops here as fatal; otherwise it could pass for a traversal failure and
  // yield a finished document.
  if (Error err = ctx.Err()) {
    out.fatal = err;
    return out;
  }
  // The line break belongs only behind a commit; without one the array closes as [].
  if (wrote) {
    if (Error err = w("\n  ")) {
      out.fatal = err;
      return out;
    }
  }
  if (Error err = w("],\n")) out.fatal = err;
  return out;
}

Error WriteColdSessionDiagnostics(const Context& ctx, const diagnosticWriter& w,
                                  const std::shared_ptr<session::Query>& query,
                                  const std::map<std::string, std::string>& extra,
                                  const session::ExportSnapshot& snapshot, GoalDiagnosticMetadata metadata) {
  // Both refusals come before the first write, so the writer receives nothing for a snapshot that
  // is turned down.
  if (!query || snapshot.session.session_id.empty()) return kErrColdDiagnosticsSnapshot;
  TW_TRY(query->ValidateExportSourceForRef(snapshot.session.host_id, snapshot.session.session_id, snapshot));
  if (!metadata.capabilities) metadata.capabilities = std::vector<std::string>{};
  fillGoalDiagnosticBuildMetadata(metadata);
  std::vector<std::string> unavailable{std::string(kColdUnavailable)};
  if (snapshot.read_incomplete) unavailable.emplace_back(kColdIncomplete);

  TW_TRY(w("{\n"));
  TW_TRY(writeGoalDiagnosticField(w, "schemaVersion", "1", false));
  TW_ASSIGN_OR_RETURN(std::string exported_at, coldEncode(snapshot.captured_at));
  TW_TRY(writeGoalDiagnosticField(w, "exportedAt", exported_at, false));
  TW_ASSIGN_OR_RETURN(std::string meta, coldEncode(metadata));
  TW_TRY(writeGoalDiagnosticField(w, "metadata", meta, false));
  // Written as null, so that a reader finds these keys present in a cold document too.
  for (std::string_view key :
       {"runtime", "observation", "submissionDiagnostics", "shellDiagnostics", "lifecycleDiagnostics"}) {
    TW_TRY(writeGoalDiagnosticField(w, key, "null", false));
  }
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, value] : extra) {
    // The value is redacted as text here and again as JSON when the field is written. The check in
    // between gives a malformed value its own error, though the fields before it have already gone
    // out.
    std::string redacted = secrets::Redact(value);
    if (!coldValidJSON(redacted)) return kErrInvalidRedactedDiagnosticField;
    TW_TRY(writeGoalDiagnosticField(w, name, redacted, false));
  }
  coldDiagnosticCommits commits = writeColdDiagnosticCommits(ctx, w, query, snapshot);
  if (commits.fatal) return commits.fatal;
  // Here the array is already closed, so the document can go on. The error's text is redacted
  // because it becomes part of the output.
  if (commits.traversal)
    unavailable.push_back(std::string(kColdTraversalFailed) + secrets::RedactError(commits.traversal));
  TW_TRY(writeGoalDiagnosticField(w, "activationChanges", "[]", false));
  // Taken from the commits written, not from the snapshot's sequence, so after a broken traversal
  // the numbers show how far the document really reaches.
  const std::string through = std::to_string(commits.last_sequence);
  TW_TRY(writeGoalDiagnosticField(w, "acceptedThrough", through, false));
  TW_TRY(writeGoalDiagnosticField(w, "durableThrough", through, false));
  TW_ASSIGN_OR_RETURN(std::string list, coldEncode(unavailable));
  TW_TRY(writeGoalDiagnosticField(w, "unavailable", list, true));
  return w("}\n");
}

}  // namespace tw::control
