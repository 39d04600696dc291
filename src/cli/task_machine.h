#pragma once

// `tarnwick task list|show --json`: the tasks that sessions started
// (background jobs and subagent runs of kind "task") as machine clients see
// them, read from a session directory's sessions and named by machine
// session ids, in the machine interface of machine_output.h.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::cli {

// One task (keys in this order; finished_at omitted when empty).
struct machineTask {
  std::string id;
  std::string session_id;
  std::string kind;    // "background" or "subagent"
  std::string status;  // "running" becomes "interrupted" when no process writes the session
  std::string started_at;
  std::string finished_at;
  bool artifact_complete = false;
  friend bool operator==(const machineTask&, const machineTask&) = default;
};
TW_JSON_RECORD(machineTask, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(session_id, "session_id"),
               TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(status, "status"), TW_JSON_FIELD(started_at, "started_at"),
               TW_JSON_FIELD(finished_at, "finished_at", json::OmitEmpty),
               TW_JSON_FIELD(artifact_complete, "artifact_complete"));

struct taskMachineOptions {
  std::string dir;
  std::string project_root;
  std::string session;  // machine session id filter
  std::string task_id;  // show
  bool json = false;
};
// Parses the words after the operation; the first refusal is the message of
// an "invalid_argument" error.
Error parseTaskMachineOptions(std::string_view operation, const std::vector<std::string>& words,
                              taskMachineOptions& out);

// The tasks of every session of the directory (only those of the session
// whose machine id is `session_filter` when it is not empty), the latest
// start first (compared as text), then by session id and id. Any failure
// fails the whole collection.
Result<std::vector<machineTask>> machineTasks(std::string_view sessions_dir, std::string_view session_filter,
                                              std::string_view key);

// The operation (`list` or `show`) and its options; writes one document.
int runTaskCommand(const std::vector<std::string>& args, std::FILE* out);

}  // namespace tw::cli
