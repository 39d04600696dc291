/*
 * Keeps permission rules and writable directories per workspace in one JSON file and changes them
 * by read, check and replace. Grant reads without the lock, while Update holds the lock file from
 * before its load until it returns, so two updaters cannot lose each other's entries. Both find a
 * workspace by its path fingerprint.
 */
#include "config/project_grants.h"

#include "base/path.h"
#include "base/strings.h"
#include "config/internal.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "permission/rule.h"
#include "workspaceid/fingerprint.h"

namespace tw::config {

const Error kErrProjectGrants = Error::New("workspace grants unavailable");

ProjectGrantStore::ProjectGrantStore(std::string_view dir) {
  if (!TrimSpace(dir).empty()) path_ = JoinPath(dir, "project-grants.json");
}

Result<ProjectGrantFile> ProjectGrantStore::load() const {
  ProjectGrantFile file;
  if (path_.empty()) return file;
  Result<std::string> bytes = readWholeFile(path_);
  if (!bytes.ok()) {
    // A file that does not exist yet means no grants. Other read errors must surface, or Update
    // would replace unreadable grants with an almost empty file.
    if (Is(bytes.error(), kErrNotExist)) return file;
    return Errorf("%w: %w", kErrProjectGrants, bytes.error());
  }
  if (Error err = json::UnmarshalInto(*bytes, file)) return Errorf("%w: %s: %w", kErrProjectGrants, path_, err);
  return file;
}

Result<ProjectGrant> ProjectGrantStore::Grant(std::string_view workspace) const {
  TW_ASSIGN_OR_RETURN(ProjectGrantFile file, load());
  const std::string ws = workspaceid::PathFingerprint(workspace);
  if (ws.empty()) return ProjectGrant{};
  auto it = file.workspaces.find(ws);
  return it == file.workspaces.end() ? ProjectGrant{} : it->second;
}

Error ProjectGrantStore::Update(std::string_view workspace, const Change& change) {
  const std::string ws = workspaceid::PathFingerprint(workspace);
  if (path_.empty() || ws.empty()) return Errorf("%w: no Tarnwick home or workspace", kErrProjectGrants);
  const std::string dir = Dir(path_);
  if (Error err = fileutil::MakePrivateDirs(CleanPath(dir))) return Errorf("%w: %w", kErrProjectGrants, err);
  Result<std::function<void()>> release = lockTrustFile(JoinPath(dir, ".project-grants.lock"), false);
  if (!release.ok()) return Errorf("%w: %w", kErrProjectGrants, release.error());
  // Releases the lock on every return path below, including the early ones inside the macros.
  struct Unlock {
    std::function<void()> fn;
    ~Unlock() { fn(); }
  } unlock{*release};
  TW_ASSIGN_OR_RETURN(ProjectGrantFile file, load());
  ProjectGrant current;
  auto existing = file.workspaces.find(ws);
  if (existing != file.workspaces.end()) current = existing->second;
  TW_ASSIGN_OR_RETURN(ProjectGrant next, change(current));
  // The whole list is checked before the file content is touched, so one bad rule rejects the
  // complete change.
  for (const std::string& rule : next.allow) {
    if (!permission::ParseRule(rule)) {
      return Errorf("invalid permission rule %q (want \"ToolName\" or \"ToolName(glob)\")", rule);
    }
  }
  // A change that keeps the workspace's entry as it is writes nothing.
  if (existing != file.workspaces.end() && next.allow == current.allow && next.allow_write == current.allow_write) {
    return {};
  }
  file.workspaces[ws] = std::move(next);
  file.version = 1;
  Result<std::string> text = json::MarshalIndent(file, "", "  ");
  if (!text.ok()) return Errorf("%w: %w", kErrProjectGrants, text.error());
  if (Error err = fileutil::AtomicWriteFileStrict(path_, *text + "\n", 0600)) {
    return Errorf("%w: %w", kErrProjectGrants, err);
  }
  return {};
}

TW_JSON_DEFINE(ProjectGrant);
TW_JSON_DEFINE(ProjectGrantFile);

}  // namespace tw::config
