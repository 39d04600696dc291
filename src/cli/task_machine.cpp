/*
 * Gathers background jobs and subagent runs of the catalogued sessions into one task list and
 * writes it, or one task from it, as JSON for programs. runTaskCommand parses the words, finds the
 * session directory and the identity key, and has machineTasks build the full list; `show` then
 * searches that list. Session ids in the output are derived with the key, so a session filter is
 * compared in that derived form. Failures are written to the same stream as results, as a machine
 * error with a code and a general message.
 */
#include "cli/task_machine.h"

#include <algorithm>

#include "agent/subagent_artifacts.h"
#include "base/strings.h"
#include "cli/machine_identity.h"
#include "cli/machine_output.h"
#include "cli/session_machine.h"
#include "cli/session_service.h"
#include "jobs/jobs.h"
#include "session/service.h"
#include "session/writer_lock.h"
#include "subagentpersist/store.h"

namespace tw::cli {

TW_JSON_DEFINE(machineTask);

namespace {

struct machineTaskList {
  int schema_version = 1;
  std::string command;
  std::vector<machineTask> tasks;
};
TW_JSON_FIELDS(machineTaskList, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(tasks, "tasks", json::AlwaysList));

struct machineTaskShow {
  int schema_version = 1;
  std::string command;
  machineTask task;
};
TW_JSON_FIELDS(machineTaskShow, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(task, "task"));

// Refuses blank ids and path separators: " a " passes and "a/b" does not. Only a trimmed view is
// tested, so a caller that wants the trimmed text has to trim it itself, as the parser does for
// the task id but not for the session.
bool validMachineID(std::string_view id) {
  const std::string_view t = TrimSpace(id);
  return !t.empty() && t.find('/') == std::string_view::npos && t.find('\\') == std::string_view::npos;
}

// A time that was not recorded becomes an empty string, the same mark a missing finish time has in
// the list below.
std::string receiptTimeText(const agent::ReceiptTime& t) {
  return t.value ? machineTime(Time::FromWallTime(*t.value)) : std::string();
}

}  // namespace

// Fills `out` as it reads, so after an error it may be partly set and should be dropped. A
// repeated option keeps its last value.
Error parseTaskMachineOptions(std::string_view operation, const std::vector<std::string>& words,
                              taskMachineOptions& out) {
  bool have_id = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      out.json = true;
    } else if (w == "--dir" || w == "--project-root") {
      // The next word is taken as the value whatever it looks like, so "--dir --json" names a
      // directory and leaves JSON output unset.
      if (i + 1 >= words.size() || TrimSpace(words[i + 1]).empty()) return Errorf("%s requires a value", w);
      (w == "--dir" ? out.dir : out.project_root) = words[++i];
    } else if (w == "--session") {
      if (i + 1 >= words.size() || !validMachineID(words[i + 1])) {
        return Error::New("--session requires a valid identifier");
      }
      out.session = words[++i];
    } else if (w == "-h" || w == "--help") {
      return Error::New("use the documented machine interface");
    } else if (TrimSpace(w).starts_with("-")) {
      // The word is trimmed before the dash test, so " -x" is refused as an option and not taken
      // for an id.
      return Error::New("unknown task option");
    } else {
      if (operation != "show" || have_id || !validMachineID(w)) return Error::New("invalid task identifier");
      out.task_id = std::string(TrimSpace(w));
      have_id = true;
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (!out.dir.empty() && !out.project_root.empty()) return Error::New("--dir and --project-root cannot be combined");
  if (operation == "show" && !have_id) return Error::New("a task identifier is required");
  return Error();
}

Result<std::vector<machineTask>> machineTasks(std::string_view sessions_dir, std::string_view session_filter,
                                              std::string_view key) {
  const Context ctx = Background();
  std::shared_ptr<session::Service> service = cliSessionService(sessions_dir);
  if (!service) return Error::New("session service unavailable");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Service> nested, service->Subagents());
  // Without persistence the directory stays empty, and the lookup of subagent runs below gets that
  // empty path.
  const std::string nested_dir = nested->Persistence() ? nested->Persistence()->Root() : std::string();
  subagentpersist::Store transcripts(nested);
  TW_ASSIGN_OR_RETURN(std::vector<session::SessionInfo> sessions, machineSessionCatalog(ctx, sessions_dir));
  std::vector<machineTask> out;
  for (const session::SessionInfo& info : sessions) {
    const std::string sid = machineSessionIDWithKey(info.session_id, key);
    if (!session_filter.empty() && session_filter != sid) continue;
    // Probed once per session and used for both kinds of task, so they are judged by the same
    // answer even if the writer goes away meanwhile.
    const bool live = session::ProbeWriterHeld(info.path);
    // A failure in one session ends the whole call with its error; no partial list is returned.
    TW_ASSIGN_OR_RETURN(std::vector<jobs::ArtifactView> views, jobs::ListArtifactViews(info.path));
    for (const jobs::ArtifactView& v : views) {
      if (v.Kind != "task") continue;
      machineTask t{v.ID,
                    sid,
                    "background",
                    v.Status,
                    machineUnixMillis(v.StartedAt),
                    machineUnixMillis(v.FinishedAt),
                    v.ArtifactComplete};
      // A job still recorded as running while nothing holds the session's writer lock was cut off
      // before its end could be recorded. It is shown as interrupted, with no finish time and an
      // incomplete artifact.
      if (t.status == "running" && !live) {
        t.status = "interrupted";
        t.finished_at.clear();
        t.artifact_complete = false;
      }
      out.push_back(std::move(t));
    }
    TW_ASSIGN_OR_RETURN(std::vector<agent::SubagentArtifact> runs,
                        agent::ListSubagentsByParent(nested_dir, info.session_id));
    for (const agent::SubagentArtifact& run : runs) {
      if (run.Meta.kind != "task") continue;
      machineTask t{run.Ref, sid, "subagent", run.Meta.status, receiptTimeText(run.Meta.created_at), "", false};
      if (run.Meta.status == "running") {
        if (!live) t.status = "interrupted";
      } else {
        // A run has no finish time of its own here; its last update stands in for it once it is no
        // longer running. Completeness is tested by reading the transcript, so each finished run
        // costs a read.
        t.finished_at = receiptTimeText(run.Meta.updated_at);
        t.artifact_complete = transcripts.Read(ctx, run.Ref).ok();
      }
      out.push_back(std::move(t));
    }
  }
  // Newest first, with start times compared as text, so tasks without one come last. Equal times
  // fall back to session and then id, which keeps the output the same from call to call.
  std::stable_sort(out.begin(), out.end(), [](const machineTask& a, const machineTask& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    return a.id < b.id;
  });
  return out;
}

int runTaskCommand(const std::vector<std::string>& args, std::FILE* out) {
  const std::string op = args.empty() ? std::string() : args[0];
  const std::string command = "task." + op;
  taskMachineOptions o;
  if (Error err =
          parseTaskMachineOptions(op, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), o)) {
    return writeMachineError(out, command, "invalid_argument", err.Message());
  }
  if (!o.json) return writeMachineError(out, command, "invalid_argument", "--json is required");
  // Asked before the directory is resolved, so a mistyped --dir is an error and does not look like
  // a project without tasks.
  if (explicitSessionDirMissing(o.dir)) {
    return writeMachineError(out, command, "task_state_unavailable", "task state is unavailable");
  }
  const std::string dir = resolveMachineSessionDir(o.dir, o.project_root);
  Result<std::string> key = loadMachineIdentityKey();
  if (!key.ok())
    return writeMachineError(out, command, "machine_identity_unavailable", "machine identity is unavailable");
  Result<std::vector<machineTask>> tasks = machineTasks(dir, o.session, *key);
  // The underlying error is dropped; the caller sees only the general code and message.
  if (!tasks.ok()) return writeMachineError(out, command, "task_state_unavailable", "task state is unavailable");
  // Any operation other than "list" is treated as show from here on; taskCommand passes only those
  // two words.
  if (op == "list") return writeMachineJSON(out, machineTaskList{1, command, std::move(*tasks)});
  const machineTask* found = nullptr;
  for (const machineTask& t : *tasks) {
    if (t.id != o.task_id) continue;
    // The search goes on after a match because two sessions may hold tasks with the same id.
    // Picking the first would hide the other; passing --session narrows the list to one session.
    if (found) return writeMachineError(out, command, "task_ambiguous", "task identifier is ambiguous");
    // Points into the task list, which must stay unchanged until the result is written.
    found = &t;
  }
  if (!found) return writeMachineError(out, command, "task_not_found", "task was not found");
  return writeMachineJSON(out, machineTaskShow{1, command, *found});
}

}  // namespace tw::cli
