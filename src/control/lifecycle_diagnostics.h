#pragma once

// What a controller observed of its own lifecycle (cancels, close, turn
// status changes), kept in a bounded history of 256 observations for the
// live diagnostics export, and the diagnostics document of a session that
// has no live controller, written from its durable commits alone.
//
// Threads: the history is written from every task that cancels, closes or
// commits turn events; its own mutex serialises them and a snapshot is a
// copy. The cold export uses only its arguments.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "session/manifest.h"

namespace tw::event {
struct Event;
}  // namespace tw::event
namespace tw::session {
class Query;
struct ExportSnapshot;
}  // namespace tw::session

namespace tw::control {

inline constexpr size_t kLifecycleDiagnosticLimit = 256;

// "current controller lifetime; earlier and discarded observations are
// unavailable".
extern const std::string_view kLifecycleDiagnosticScope;

struct lifecycleDiagnostic {
  session::Time observed_at;  // "observedAt", UTC
  std::string action;         // "action"
  std::string source;         // "source"
  std::string turn_id;        // "turnId", omitted when empty
  uint64_t sequence = 0;      // "sequence", omitted when 0
  std::string state;          // "state", omitted when empty
};
TW_JSON_RECORD(lifecycleDiagnostic, TW_JSON_FIELD(observed_at, "observedAt"), TW_JSON_FIELD(action, "action"),
               TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(turn_id, "turnId", json::OmitEmpty),
               TW_JSON_FIELD(sequence, "sequence", json::OmitEmpty), TW_JSON_FIELD(state, "state", json::OmitEmpty));

// The lifecycle snapshot of the live diagnostics export.
struct lifecycleDiagnosticSnapshotRecord {
  session::Time process_started_at;         // "processStartedAt"
  std::vector<lifecycleDiagnostic> events;  // "events", [] when none
  uint64_t dropped = 0;                     // "dropped"
  std::string scope;                        // "scope"
};
TW_JSON_RECORD(lifecycleDiagnosticSnapshotRecord, TW_JSON_FIELD(process_started_at, "processStartedAt"),
               TW_JSON_FIELD(events, "events", json::AlwaysList), TW_JSON_FIELD(dropped, "dropped"),
               TW_JSON_FIELD(scope, "scope"));

// The bounded history: observations past 256 push out the oldest and are
// counted in dropped. Never fails, never blocks for long.
class lifecycleDiagnosticBuffer {
 public:
  void record(std::string action, std::string source, std::string turn_id, uint64_t sequence, std::string state);
  lifecycleDiagnosticSnapshotRecord snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<lifecycleDiagnostic> events_;  // guarded by mu_, oldest first
  uint64_t dropped_ = 0;                     // guarded by mu_
};

// The time package control was initialised, in UTC (once per process).
session::Time controlProcessStartedAt();

// The metadata of a diagnostics document.
struct GoalDiagnosticMetadata {
  std::string application_version;                       // "applicationVersion", omitted when empty
  std::string build_commit;                              // "buildCommit", omitted when empty
  int64_t protocol_version = 0;                          // "protocolVersion", omitted when 0
  std::optional<std::vector<std::string>> capabilities;  // "capabilities", [] when absent
};
TW_JSON_RECORD(GoalDiagnosticMetadata, TW_JSON_FIELD(application_version, "applicationVersion", json::OmitEmpty),
               TW_JSON_FIELD(build_commit, "buildCommit", json::OmitEmpty),
               TW_JSON_FIELD(protocol_version, "protocolVersion", json::OmitEmpty),
               TW_JSON_FIELD(capabilities, "capabilities"));
// Empty version and commit taken from the build (a version of "(devel)" is
// none); capabilities become [] when absent.
void fillGoalDiagnosticBuildMetadata(GoalDiagnosticMetadata& m);

// Where a diagnostics document goes; an error stops the export.
using diagnosticWriter = std::function<Error(std::string_view)>;

// One field of a diagnostics document: two blanks, the quoted key, ": ",
// the value's JSON redacted (keys sorted, credential values "[redacted]")
// and indented by two blanks per level under a two-blank prefix, a comma
// unless it is the last field, and a line break.
Error writeGoalDiagnosticField(const diagnosticWriter& w, std::string_view key, std::string_view value_json, bool last);

// "cold session diagnostics require a canonical snapshot".
extern const Error kErrColdDiagnosticsSnapshot;
// "invalid redacted diagnostic field".
extern const Error kErrInvalidRedactedDiagnosticField;
// "redacted cold diagnostic commit is not valid JSON".
extern const Error kErrRedactedColdCommitInvalid;

// The diagnostics document of a session without a live controller: the
// durable commits up to the snapshot (redacted), the caller's extra fields
// (each value JSON) in name order, and what is unavailable. A write error
// is returned at once; a traversal failure completes the document and is
// listed under "unavailable".
Error WriteColdSessionDiagnostics(const Context& ctx, const diagnosticWriter& w,
                                  const std::shared_ptr<session::Query>& query,
                                  const std::map<std::string, std::string>& extra,
                                  const session::ExportSnapshot& snapshot, GoalDiagnosticMetadata metadata);

struct coldDiagnosticCommits {
  uint64_t last_sequence = 0;
  Error traversal;
  Error fatal;
};
coldDiagnosticCommits writeColdDiagnosticCommits(const Context& ctx, const diagnosticWriter& w,
                                                 const std::shared_ptr<session::Query>& query,
                                                 const session::ExportSnapshot& snapshot);

}  // namespace tw::control
