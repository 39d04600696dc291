#pragma once

// Project grants: what the user allowed for one workspace beyond the user
// configuration (permission rules and writable directories), kept per user
// in <home>/project-grants.json under the workspace's path fingerprint.
// Loading adds them to the user's own values before a project file may
// narrow anything. Updates are locked read-modify-writes (lock file
// .project-grants.lock, 5 s across processes), written atomically (0600);
// a file that does not decode is never overwritten.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::config {

// "workspace grants unavailable": every store failure except the rule check
// and the change operation's own failures wraps it.
extern const Error kErrProjectGrants;

struct ProjectGrant {
  std::vector<std::string> allow;        // permission rules
  std::vector<std::string> allow_write;  // sandbox.allow_write entries
};
TW_JSON_RECORD(ProjectGrant, TW_JSON_FIELD(allow, "allow", json::OmitEmpty),
               TW_JSON_FIELD(allow_write, "allow_write", json::OmitEmpty));

struct ProjectGrantFile {
  int64_t version = 1;
  std::map<std::string, ProjectGrant> workspaces;
};
TW_JSON_RECORD(ProjectGrantFile, TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(workspaces, "workspaces", json::AlwaysList));

class ProjectGrantStore {
 public:
  // A store on <dir>/project-grants.json; without a path for a blank dir.
  explicit ProjectGrantStore(std::string_view dir);
  const std::string& path() const { return path_; }

  // The workspace's grants; empty lists without an entry, a workspace or a
  // path. Fails when the file cannot be read or decoded.
  Result<ProjectGrant> Grant(std::string_view workspace) const;
  // Runs `change` on copies of the workspace's lists under the lock and
  // stores what it returns. Every returned rule must parse: "invalid
  // permission rule %q (want \"ToolName\" or \"ToolName(glob)\")". Nothing
  // is written on any failure, nor when the workspace's entry comes back
  // unchanged.
  using Change = std::function<Result<ProjectGrant>(ProjectGrant current)>;
  Error Update(std::string_view workspace, const Change& change);

  Result<ProjectGrantFile> load() const;

 private:
  std::string path_;
};

inline ProjectGrantStore NewProjectGrantStore(std::string_view dir) {
  return ProjectGrantStore(dir);
}

}  // namespace tw::config
