// The diagnostics document of a live session: what the runtime and the
// controller observed, every accepted commit through one sequence, and the
// goal activation changes recorded among them. Every member passes the
// credential redaction before it is written; commits are streamed one page
// at a time, so the document's size does not grow the process.

#include "control/goal_diagnostics.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/records.h"
#include "goal/goal.h"
#include "persistentshell/manager.h"
#include "secrets/redact.h"
#include "session/commit.h"
#include "session/history_window.h"
#include "session/parallel_for.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

TW_JSON_DEFINE(goalDiagnosticTransition);

// Stops a traversal whose page claims more to come but doesn't move past the current cursor;
// following it would read the same page for ever.
const Error kErrGoalDiagnosticsCursor = Error::Sentinel("goal diagnostics accepted-page cursor did not advance");
const Error kErrDiagnosticExportSourceChanged = Error::Sentinel("diagnostic export source changed");
const Error kErrGoalDiagnosticsCanonical = Error::Sentinel("goal diagnostics require a canonical session");
// Goes into every document's "unavailable" list, because the activation below is worked out from
// commits and starts from an assumed "disarmed".
const std::string_view kGoalDiagnosticActivationNote =
    "activation transitions are inferred from recorded Goal events; process-local activation history before export "
    "is unavailable";

namespace {

// These prefixes mark failures that are noted in the document while the export goes on.
constexpr std::string_view kCheckpointFailed = "durability checkpoint failed: ";
constexpr std::string_view kTraversalFailed = "accepted event traversal failed: ";

session::Time nowUTC() {
  return session::Time{RealClock().Now()};
}

// Matches anywhere in the operation id and ignores case, so "abc:Resume:7" arms a goal while
// "abc:update" does not.
bool armsGoal(std::string_view operation_id) {
  const std::string op = ToLowerASCII(operation_id);
  return op.find(":create") != std::string::npos || op.find(":resume") != std::string::npos ||
         op.find("goal-control:set") != std::string::npos;
}

// The redacted JSON of a value, indented under a prefix.
template <class T>
Result<std::string> redactedIndented(const T& value, std::string_view prefix) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(value));
  return secrets::RedactJSONIndented(text, prefix, "  ");
}

// Marshals first and passes on JSON text. The false says that more members follow; the one member
// written with true is "unavailable", the last.
template <class T>
Error writeField(const diagnosticWriter& w, std::string_view key, const T& value) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(value));
  return writeGoalDiagnosticField(w, key, text, false);
}

}  // namespace

// Gives one transition for each goal event that can be read. The activation is passed by reference
// because it carries over from commit to commit, so commits must come in order. From "disarmed",
// an active goal under "x:create" gives "armed"; a later active state under "x:note" stays
// "armed"; a paused phase gives "disarmed", and another active state under "x:note" then stays
// "disarmed".
std::vector<goalDiagnosticTransition> goalActivationChangesForCommit(std::string& activation,
                                                                     const session::Commit& commit) {
  std::vector<goalDiagnosticTransition> out;
  bool opens_turn = false;
  // A pass of its own, since the turn start may come after the goal event in the same commit.
  for (const session::Event& e : commit.events) opens_turn = opens_turn || e.kind == "turn/start";
  for (const session::Event& e : commit.events) {
    if (e.kind != "goal/state") continue;
    Result<json::Value> doc = json::Value::Parse(e.payload.str());
    // An unreadable payload yields no transition and leaves the activation as it was.
    if (!doc.ok() || !doc->IsObject()) continue;
    std::optional<goal::Snapshot> current;
    // A missing or null "current" means that no goal is set, which disarms. One that is present
    // but can't be decoded is skipped instead, so damage isn't reported as a cleared goal.
    if (std::optional<json::Value> c = doc->Find("current"); c && !c->IsNull()) {
      goal::Snapshot g;
      if (json::UnmarshalValue(*c, g)) continue;
      current = std::move(g);
    }
    goalDiagnosticTransition t;
    t.sequence = e.sequence;
    t.operation_id = commit.operation_id;
    if (!current) {
      activation = "disarmed";
    } else {
      t.goal_id = current->id;
      t.revision = current->revision;
      t.phase = current->phase;
      t.rounds_started = current->rounds_started;
      if (current->phase != "active") {
        // An active goal with neither a turn start nor an arming operation falls through both
        // branches and keeps the activation it had.
        activation = "disarmed";
      } else if (opens_turn || armsGoal(commit.operation_id)) {
        activation = "armed";
      }
    }
    t.activation = activation;
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// The accepted commits through `through`, a page at a time: visit gets each
// page's commits up to the first later one, and the traversal stops after
// it, at visit's error or at the session's. Each page resumes where the one
// before it stopped, and is read on a thread of its own while visit takes
// the page before it.
Error visitAcceptedGoalDiagnosticPages(const Context& ctx, session::Session& s, uint64_t through,
                                       const std::function<Error(std::span<const session::Commit>)>& visit) {
  uint64_t cursor = 0;
  Result<session::EventPage> page = s.AcceptedPage(ctx, cursor, kGoalDiagnosticCommitPage, nullptr);
  for (;;) {
    if (!page.ok()) return page.error();
    // Counts the leading commits that end within the limit. With a limit of 50 and commits ending
    // at 40, 50 and 60, two are accepted and the third marks the page as the last. A commit that
    // straddles the limit is left out whole.
    size_t accepted = 0;
    while (accepted < page->commits.size() && page->commits[accepted].LastSequence() <= through) ++accepted;
    const bool last = accepted < page->commits.size() || !page->truncated;
    // Found before the next read is started, but reported after this page has been visited, so its
    // commits still reach the caller.
    const bool stuck = !last && page->next <= cursor;
    // Declared before the thread that writes to it: locals are destroyed in reverse order, so the
    // thread is joined before its target goes away, even if the visit throws.
    Result<session::EventPage> following{session::EventPage{}};
    std::jthread reader;
    if (!last && !stuck) {
      // The thread reads the cursor by reference, so it is moved on before the thread starts and
      // not touched again until the join.
      cursor = page->next;
      // The resume state is moved into the thread's own function, so it lives as long as the read
      // that uses it.
      reader = std::jthread([&, resume = std::move(page->resume)] {
        following = s.AcceptedPage(ctx, cursor, kGoalDiagnosticCommitPage, resume ? &*resume : nullptr);
      });
    }
    // The span points into the current page, which is replaced at the end of the round, so a
    // visitor must not keep it.
    Error err = visit(std::span<const session::Commit>(page->commits.data(), accepted));
    // Joined before the error is looked at, as the thread may still be writing the following page.
    // When the visit fails, the page read ahead is finished and then discarded.
    if (reader.joinable()) reader.join();
    if (err) return err;
    if (last) return Error();
    if (stuck) return kErrGoalDiagnosticsCursor;
    page = std::move(following);
  }
}

// Commits a thread of the redaction takes at least.
constexpr size_t kRedactedCommitsPerThread = 64;

}  // namespace

Error visitAcceptedGoalDiagnosticCommits(const Context& ctx, session::Session& s, uint64_t through,
                                         const std::function<Error(const session::Commit&)>& visit) {
  return visitAcceptedGoalDiagnosticPages(ctx, s, through, [&](std::span<const session::Commit> commits) -> Error {
    for (const session::Commit& c : commits) TW_TRY(visit(c));
    return Error();
  });
}

// Writes the commits and everything after them, up to the closing brace, so it must be called
// last. The activation changes are gathered while the commits are streamed and are therefore
// written after them.
Error writeSessionDiagnosticCommits(const Context& ctx, const diagnosticWriter& w, session::Session& s,
                                    uint64_t through, std::vector<std::string> notes) {
  TW_TRY(w("  \"commits\": ["));
  std::string activation = "disarmed";
  std::vector<goalDiagnosticTransition> changes;
  bool first = true;
  // Kept apart from the traversal's error, since both come back through the same return value but
  // are treated differently below.
  Error write_err;
  std::vector<std::string> texts;
  std::vector<Error> failed;
  const Error traversal =
      visitAcceptedGoalDiagnosticPages(ctx, s, through, [&](std::span<const session::Commit> commits) -> Error {
        // The commits of a page are redacted side by side, then written in
        // order; the first that fails ends the traversal after those before.
        texts.assign(commits.size(), std::string());
        // Each worker writes just the slots of its own index, so the two lists need no lock; they
        // are sized before the workers start.
        failed.assign(commits.size(), Error());
        session::parallelFor(commits.size(), session::parallelWorkers(commits.size(), kRedactedCommitsPerThread),
                             [&](size_t i, size_t) {
                               Result<std::string> text = redactedIndented(commits[i], "    ");
                               if (text.ok()) {
                                 texts[i] = std::move(*text);
                               } else {
                                 failed[i] = text.error();
                               }
                             });
        for (size_t i = 0; i < commits.size(); ++i) {
          // Checked before the separator is written, so a commit that fails leaves no dangling
          // comma and the array can still be closed.
          if (failed[i]) return failed[i];
          // The comma goes before each commit except the first, because it isn't known ahead
          // whether another one follows.
          if (Error err = w(first ? "\n    " : ",\n    "); err) {
            write_err = err;
            return err;
          }
          if (Error err = w(texts[i]); err) {
            write_err = err;
            return err;
          }
          first = false;
          // Run here in commit order and not in the workers, since each commit's activation
          // depends on the one before.
          for (goalDiagnosticTransition& t : goalActivationChangesForCommit(activation, commits[i])) {
            changes.push_back(std::move(t));
          }
        }
        return Error();
      });
  // After a failed write nothing more can be added, so that error is returned, and so is a
  // cancelled context. Other traversal errors become a redacted note, and the document is
  // completed with the commits written so far.
  if (write_err) return write_err;
  TW_TRY(ctx.Err());
  if (traversal) notes.push_back(std::string(kTraversalFailed) + secrets::RedactError(traversal));
  // The line break belongs to a filled array; with no commits the output is "[]" on one line.
  if (!first) TW_TRY(w("\n  "));
  TW_TRY(w("],\n"));
  TW_ASSIGN_OR_RETURN(std::string list, json::Marshal(changes));
  // Readers get an empty array whatever the marshaller makes of an empty list.
  if (changes.empty()) list = "[]";
  TW_TRY(writeGoalDiagnosticField(w, "activationChanges", list, false));
  TW_ASSIGN_OR_RETURN(std::string unavailable, json::Marshal(notes));
  TW_TRY(writeGoalDiagnosticField(w, "unavailable", unavailable, true));
  return w("}\n");
}

Result<std::string> Controller::ExportGoalDiagnostics(const Context& ctx, std::string_view application_version,
                                                      std::string_view build_commit, int64_t protocol_version,
                                                      const std::vector<std::string>& capabilities) {
  std::string out;
  // This writer collects the whole document in memory; callers with large sessions can stream
  // through WriteGoalDiagnostics. On an error the partial text is dropped.
  const diagnosticWriter w = [&out](std::string_view part) -> Error {
    out.append(part);
    return Error();
  };
  TW_TRY(WriteGoalDiagnostics(ctx, w, application_version, build_commit, protocol_version, capabilities));
  return out;
}

Error Controller::WriteGoalDiagnostics(const Context& ctx, const diagnosticWriter& w,
                                       std::string_view application_version, std::string_view build_commit,
                                       int64_t protocol_version, const std::vector<std::string>& capabilities) {
  return WriteSessionDiagnostics(ctx, w, {}, application_version, build_commit, protocol_version, capabilities);
}

Error Controller::WriteSessionDiagnostics(const Context& ctx, const diagnosticWriter& w,
                                          const std::map<std::string, std::string>& extra,
                                          std::string_view application_version, std::string_view build_commit,
                                          int64_t protocol_version, const std::vector<std::string>& capabilities) {
  const binding b = v3Binding();
  if (!b.runtime || !b.runtime->Session()) return kErrGoalDiagnosticsCanonical;
  const std::shared_ptr<session::Session> s = b.runtime->Session();
  // Fixed once at the start, so events accepted while the export runs don't extend the commit
  // list.
  uint64_t through = s->EventSequence();

  // An export snapshot the caller took earlier fixes what the document
  // covers: it must be of this session and not newer than it.
  std::optional<session::ExportSnapshot> export_snapshot;
  if (auto it = extra.find("exportSnapshot"); it != extra.end()) {
    TW_ASSIGN_OR_RETURN(session::ExportSnapshot snap, json::Unmarshal<session::ExportSnapshot>(it->second));
    const session::SessionRef ref = b.runtime->Ref();
    // A snapshot at sequence 120 is refused when the session stands at 100; at 150 it is accepted
    // and the document ends at 120.
    if (snap.session.host_id != ref.host_id || snap.session.session_id != ref.session_id ||
        s->EventSequence() < snap.snapshot_sequence) {
      return kErrDiagnosticExportSourceChanged;
    }
    through = snap.snapshot_sequence;
    export_snapshot = std::move(snap);
  }

  // A failed flush doesn't stop the export; it is noted below. The runtime state is read after it,
  // so the durable sequence reflects what the flush achieved.
  const session::DurableResult flushed = s->FlushThrough(ctx, through);

  GoalDiagnosticMetadata metadata;
  metadata.application_version = std::string(application_version);
  metadata.build_commit = std::string(build_commit);
  metadata.protocol_version = protocol_version;
  metadata.capabilities = capabilities;
  fillGoalDiagnosticBuildMetadata(metadata);

  session::RuntimeSnapshot runtime = b.runtime->StateSnapshot();
  if (runtime.session)
    runtime.session->persistence_error = secrets::RedactCredentials(runtime.session->persistence_error);
  event::RuntimeStateSnapshot observation = RuntimeStateSnapshot();
  // This error text and the runtime's one above are free text, so they are redacted as plain
  // strings before they are put into JSON.
  observation.persistence_err = secrets::RedactCredentials(observation.persistence_err);

  std::vector<std::string> notes{std::string(kGoalDiagnosticActivationNote)};
  if (flushed.error) notes.push_back(std::string(kCheckpointFailed) + secrets::RedactError(flushed.error));

  // The first output: a missing session or a bad export snapshot is refused above, before anything
  // is written. An error from here on leaves a partial document with the writer.
  TW_TRY(w("{\n"));
  const session::Time exported_at = nowUTC();

  std::map<std::string, uint64_t> submissions{
      {"reused", submissions_reused_.load()}, {"conflicts", submissions_conflicts_.load()}, {"unknown", 0}};
  // Without a persistent shell the member is still written, as null.
  std::string shell = "null";
  if (persistent_shell_) {
    TW_ASSIGN_OR_RETURN(shell, json::Marshal(persistent_shell_->Diagnostics()));
  }
  const lifecycleDiagnosticSnapshotRecord lifecycle = lifecycleDiagnosticSnapshot();
  const std::string provider = providerDiagnosticExportJSON(providerDiagnosticSnapshot());
  const session::Time observed_at = nowUTC();

  std::map<std::string, std::string> fields = extra;
  // The caller's snapshot is written back with the durable sequence seen now, not the one it came
  // with; its own sequence stays the limit for the commits.
  if (export_snapshot) {
    export_snapshot->durable_through = runtime.session ? runtime.session->durable_sequence : 0;
    TW_ASSIGN_OR_RETURN(fields["exportSnapshot"], json::Marshal(*export_snapshot));
  }

  // Without session state in the runtime snapshot these fall back to 0 and to empty strings, so
  // the members are present in either case.
  const uint64_t observed_through = runtime.session ? runtime.session->event_sequence : 0;
  const uint64_t durable_through = runtime.session ? runtime.session->durable_sequence : 0;
  const std::string status = runtime.session ? runtime.session->persistence_status : std::string();
  const std::string persistence_error = runtime.session ? runtime.session->persistence_error : std::string();

  TW_TRY(writeGoalDiagnosticField(w, "schemaVersion", "1", false));
  TW_TRY(writeField(w, "exportedAt", exported_at));
  TW_TRY(writeField(w, "metadata", metadata));
  TW_TRY(writeField(w, "runtime", runtime));
  TW_TRY(writeField(w, "observation", observation));
  TW_TRY(writeField(w, "submissionDiagnostics", submissions));
  TW_TRY(writeGoalDiagnosticField(w, "shellDiagnostics", shell, false));
  TW_TRY(writeField(w, "lifecycleDiagnostics", lifecycle));
  TW_TRY(writeGoalDiagnosticField(w, "providerDiagnostics", provider, false));
  // May be lower than the observed sequence: for a snapshot at 120 in a session now at 150, this
  // says 120 and "runtimeObservedThrough" says 150.
  TW_TRY(writeField(w, "acceptedThrough", through));
  TW_TRY(writeField(w, "runtimeObservedAt", observed_at));
  TW_TRY(writeField(w, "runtimeObservedThrough", observed_through));
  TW_TRY(writeField(w, "durableThrough", durable_through));
  TW_TRY(writeField(w, "persistenceStatus", status));
  TW_TRY(writeField(w, "persistenceError", persistence_error));
  // The extra values are JSON text already, so they skip writeField, which would quote them as
  // strings. They follow the fixed members in name order.
  for (const auto& [name, value] : fields) TW_TRY(writeGoalDiagnosticField(w, name, value, false));
  return writeSessionDiagnosticCommits(ctx, w, *s, through, std::move(notes));
}

}  // namespace tw::control
