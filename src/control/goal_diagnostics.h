#pragma once

// The pieces of a live session's diagnostics document that are not the
// controller's own observations: the accepted commits of the session,
// streamed page by page, and the goal activation changes read back from the
// "goal/state" events among them. Controller::WriteSessionDiagnostics
// (goal_diagnostics.cpp) puts the document together.
//
// Threads: the functions use only their arguments; the session's pages are
// read under its own lock, one page at a time, each resuming where the page
// before it stopped. writeSessionDiagnosticCommits redacts the commits of a
// page on a few threads of its own and writes them, in order, on the
// caller's.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/lifecycle_diagnostics.h"

namespace tw::session {
struct Commit;
class Session;
}  // namespace tw::session

namespace tw::control {

// Commits are read in pages of this many.
inline constexpr int kGoalDiagnosticCommitPage = 1000;

// "goal diagnostics accepted-page cursor did not advance".
extern const Error kErrGoalDiagnosticsCursor;
// "diagnostic export source changed".
extern const Error kErrDiagnosticExportSourceChanged;
// "goal diagnostics require a canonical session".
extern const Error kErrGoalDiagnosticsCanonical;
// The first note of every document.
extern const std::string_view kGoalDiagnosticActivationNote;

// One goal activation change, inferred from a recorded "goal/state" event.
struct goalDiagnosticTransition {
  uint64_t sequence = 0;        // "sequence": the event's
  std::string operation_id;     // "operationId": its commit's
  std::string goal_id;          // "goalId", omitted when empty
  uint64_t revision = 0;        // "revision", omitted when 0
  std::string phase;            // "phase", omitted when empty
  std::string activation;       // "activation": "armed" or "disarmed"
  uint64_t rounds_started = 0;  // "roundsStarted", omitted when 0
  bool inferred = true;         // "inferred"
};
TW_JSON_RECORD(goalDiagnosticTransition, TW_JSON_FIELD(sequence, "sequence"),
               TW_JSON_FIELD(operation_id, "operationId"), TW_JSON_FIELD(goal_id, "goalId", json::OmitEmpty),
               TW_JSON_FIELD(revision, "revision", json::OmitEmpty), TW_JSON_FIELD(phase, "phase", json::OmitEmpty),
               TW_JSON_FIELD(activation, "activation"), TW_JSON_FIELD(rounds_started, "roundsStarted", json::OmitEmpty),
               TW_JSON_FIELD(inferred, "inferred"));

// The transitions of one commit's "goal/state" events, in order. activation
// is the running activation ("disarmed" before the first commit): an active
// goal becomes "armed" in a commit that starts a turn or whose operation
// names a create, a resume or the host's set; any other phase, or no current
// goal, disarms it; otherwise it stays. Payloads that do not decode are
// skipped.
std::vector<goalDiagnosticTransition> goalActivationChangesForCommit(std::string& activation,
                                                                     const session::Commit& commit);

// Calls visit for each accepted commit of the session, oldest first, whose
// events all lie at or below through; stops at the first later commit
// (no error) or at visit's error. Fails with kErrGoalDiagnosticsCursor when
// a page does not move the cursor on, and with the session's read errors.
Error visitAcceptedGoalDiagnosticCommits(const Context& ctx, session::Session& s, uint64_t through,
                                         const std::function<Error(const session::Commit&)>& visit);

// Writes the rest of the document from "commits" on: the redacted commits
// through `through`, "activationChanges", "unavailable" (notes, with the
// traversal note added when reading or encoding a commit failed) and the
// closing brace. A write error, or the context's, is returned and leaves
// the document incomplete.
Error writeSessionDiagnosticCommits(const Context& ctx, const diagnosticWriter& w, session::Session& s,
                                    uint64_t through, std::vector<std::string> notes);

}  // namespace tw::control
