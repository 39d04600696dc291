/*
 * Answers one `session` operation with a single JSON document, either a result or an error
 * envelope. runSessionCommand checks the operation, parses the other words, settles on a
 * directory, loads the identity key and lists the sessions; the first step to fail writes its
 * error and ends the run, so this order decides which error a client sees when several apply. show
 * and status have no lookup of their own: they list the whole store and pick the record with the
 * wanted id.
 */
#include "cli/session_machine.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "cli/machine_identity.h"
#include "cli/machine_output.h"
#include "cli/resume_target.h"
#include "config/paths.h"
#include "session/layout.h"

namespace tw::cli {

namespace {

struct machineSessionList {
  int schema_version = 1;
  std::string command;
  std::vector<machineSession> sessions;
};
// AlwaysList keeps the key for an empty store, which prints as `"sessions":[]`.
TW_JSON_FIELDS(machineSessionList, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(sessions, "sessions", json::AlwaysList));

struct machineSessionShow {
  int schema_version = 1;
  std::string command;
  machineSession session;
};
TW_JSON_FIELDS(machineSessionShow, TW_JSON_FIELD(schema_version, "schema_version"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(session, "session"));

// A stat that fails for whatever reason, denied access included, counts as absent.
bool machineDirExists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Error parseSessionMachineOptions(std::string_view operation, const std::vector<std::string>& words,
                                 sessionMachineOptions& out) {
  const bool takes_id = operation == "show" || operation == "status";
  bool have_id = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      out.json = true;
    } else if (w == "--dir" || w == "--project-root") {
      // The next word is the value whatever it looks like, so `--dir -x` sets dir to "-x". It is
      // kept untrimmed, but a blank one is refused.
      if (i + 1 >= words.size() || TrimSpace(words[i + 1]).empty()) return Errorf("%s requires a value", w);
      (w == "--dir" ? out.dir : out.project_root) = words[++i];
    } else if (w == "-h" || w == "--help") {
      return Error::New("use the documented machine interface");
    } else if (TrimSpace(w).starts_with("-")) {
      return Error::New("unknown session option");
    } else {
      const std::string id(TrimSpace(w));
      // This comes before the blank check, so `list " "` is refused, while `show " "` skips the
      // word and ends with the missing identifier error.
      if (!takes_id || have_id) return Error::New("invalid session identifier");
      if (id.empty()) continue;
      if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
        return Error::New("invalid session identifier");
      }
      out.session_id = id;
      have_id = true;
    }
  }
  if (!out.dir.empty() && !out.project_root.empty()) return Error::New("--dir and --project-root cannot be combined");
  if (takes_id && !have_id) return Error::New("a session identifier is required");
  return Error();
}

bool explicitSessionDirMissing(std::string_view dir) {
  if (TrimSpace(dir).empty()) return false;
  return !machineDirExists(std::string(dir)) && !machineDirExists(session::RootForSessionDir(dir));
}

std::string resolveMachineSessionDir(std::string_view dir, std::string_view project_root) {
  // The parser refuses both options together, so the precedence of the project root matters only
  // to direct callers.
  if (!project_root.empty()) {
    std::string project = config::ProjectSessionDir(project_root);
    return project.empty() ? std::string(project_root) : project;
  }
  if (!dir.empty()) return std::string(dir);
  return workingSessionDir();
}

int runSessionCommand(const std::vector<std::string>& words, std::FILE* out) {
  if (words.empty()) return writeMachineError(out, "session", "invalid_argument", "a session operation is required");
  const std::string& op = words[0];
  const std::string command = "session." + op;
  if (op != "list" && op != "show" && op != "status") {
    return writeMachineError(out, command, "unknown_command",
                             Sprintf("unknown session operation %q; expected list, show or status", op));
  }
  sessionMachineOptions o;
  if (Error err = parseSessionMachineOptions(op, std::vector<std::string>(words.begin() + 1, words.end()), o)) {
    return writeMachineError(out, command, "invalid_argument", err.Message());
  }
  // Checked after parsing, so `list --bogus` reports the unknown option and not the missing
  // --json.
  if (!o.json) return writeMachineError(out, command, "invalid_argument", "--json is required");
  // Only a --dir is tested for existence; a project root or the working directory's store goes on
  // to the listing unchecked.
  if (explicitSessionDirMissing(o.dir)) {
    return writeMachineError(out, command, "session_dir_unavailable", "session directory is unavailable");
  }
  const std::string dir = resolveMachineSessionDir(o.dir, o.project_root);
  // Needed before the listing because the machine session ids are made with this key.
  Result<std::string> key = loadMachineIdentityKey();
  if (!key.ok())
    return writeMachineError(out, command, "machine_identity_unavailable", "machine identity is unavailable");
  Result<std::vector<machineSession>> sessions = machineSessions(dir, *key);
  if (!sessions.ok()) {
    return writeMachineError(out, command, "session_dir_unavailable", "session directory is unavailable");
  }
  if (op == "list") return writeMachineJSON(out, machineSessionList{1, command, std::move(*sessions)});
  for (machineSession& s : *sessions) {
    // The given id is a machine id, so a session's own stored id does not match here.
    if (s.id == o.session_id) return writeMachineJSON(out, machineSessionShow{1, command, std::move(s)});
  }
  return writeMachineError(out, command, "session_not_found", "session was not found");
}

}  // namespace tw::cli
