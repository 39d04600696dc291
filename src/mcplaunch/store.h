#pragma once

// The launch authorisation store: the user's grants to start MCP servers in a
// workspace and the launcher locks that pin a server's package runner, kept in
// one file per data home, "mcp-security.json". Both programs write it, so every
// change is serialised by a lock file beside it ("mcp-security.json.lock",
// created exclusively and holding its owner's pid and a random token) and,
// within the process, by the Manager's mutex. Every read loads the file
// afresh; nothing is cached.
//
// Beside the store live the digests the MCP client compares: the launch
// identity of a server, the fingerprint of a launcher lock and the content
// digest of a file (all lower-case hex SHA-256).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tw::mcplaunch {

// A UTC instant written in RFC 3339 with up to nine fraction digits.
struct Timestamp {
  Time value;
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.value == b.value; }
};
void WriteJson(json::Writer& w, const Timestamp& t);
Error ReadJson(const json::Value& v, Timestamp& t);

struct LaunchGrant {
  std::string WorkspaceFingerprint;
  std::string Server;
  std::string ConfigSource;
  std::string IdentityDigest;
  Timestamp CreatedAt;
};
TW_JSON_RECORD(LaunchGrant, TW_JSON_FIELD(WorkspaceFingerprint, "workspace_fingerprint", json::OmitEmpty),
               TW_JSON_FIELD(Server, "server"), TW_JSON_FIELD(ConfigSource, "config_source"),
               TW_JSON_FIELD(IdentityDigest, "identity_fingerprint"), TW_JSON_FIELD(CreatedAt, "created_at"));

struct LauncherLock {
  std::string Server;
  std::string Workspace;
  std::string Locator;  // digest of the locator text, never the text
  std::string ResolvedVersion;
  std::string ContentSHA256;
  Timestamp UpdatedAt;
};
TW_JSON_RECORD(LauncherLock, TW_JSON_FIELD(Server, "server"),
               TW_JSON_FIELD(Workspace, "workspace_fingerprint", json::OmitEmpty), TW_JSON_FIELD(Locator, "locator"),
               TW_JSON_FIELD(ResolvedVersion, "resolved_version"), TW_JSON_FIELD(ContentSHA256, "content_sha256"),
               TW_JSON_FIELD(UpdatedAt, "updated_at"));

struct State {
  int Version = 0;
  std::vector<LaunchGrant> LaunchGrants;
  std::vector<LauncherLock> LauncherLocks;
};
TW_JSON_RECORD(State, TW_JSON_FIELD(Version, "version"), TW_JSON_FIELD(LaunchGrants, "launch_grants", json::OmitEmpty),
               TW_JSON_FIELD(LauncherLocks, "launcher_locks", json::OmitEmpty));

// What a server would launch.
struct ProjectLaunchIdentity {
  std::string Server;
  std::string Transport;
  std::string CommandPath;
  std::string CommandSHA256;
  std::vector<std::string> Args;
  std::string Dir;
  std::string URL;
  std::vector<std::string> EnvKeys;
  std::vector<std::string> HeaderKeys;
  std::string LauncherDigest;
  // Digests of the values of environment variables that do not hold
  // credentials (by name), so that a project cannot change NODE_OPTIONS,
  // LD_PRELOAD or PATH of an approved server unnoticed. Written after
  // "LauncherDigest" as "EnvValueDigests" only when not empty.
  std::map<std::string, std::string> EnvValueDigests;
};

// "" for a blank dir, else dir/"mcp-security.json".
std::string StatePath(std::string_view dir);
// The digest of the normalised identity's fixed JSON encoding.
Result<std::string> ProjectLaunchIdentityDigest(const ProjectLaunchIdentity& identity);
// The digest of the lock's server, workspace, locator, resolved version and
// content digest (not its time).
std::string LauncherLockFingerprint(const LauncherLock& lock);
// The digest of the file's content; the read error when it cannot be read.
Result<std::string> FileSHA256(std::string_view path);
// FileSHA256 remembered per path while the file's device, inode, size,
// modification and change times stay the same, so that an unchanged large
// executable (node) is not read again at every start. Thread-safe.
Result<std::string> CachedFileSHA256(std::string_view path);
// Lower-case hex SHA-256 of the text.
std::string DigestText(std::string_view text);

struct LaunchAuthorization {
  bool authorized = false;
  bool changed = false;  // a grant of that key exists for another identity
};

// The store seen from one workspace. Thread-safe.
class Manager {
 public:
  Manager(std::string path, std::string workspace_fingerprint);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& WorkspaceFingerprint() const { return workspace_; }

  Result<State> Load() const;
  // Records or refreshes the grant of (workspace, server, config source),
  // keeping its first CreatedAt. "MCP launch authorization requires server,
  // config source, and identity" when one is blank.
  Error Authorize(std::string_view server, std::string_view config_source, std::string_view identity_digest);
  Result<LaunchAuthorization> LaunchAuthorized(std::string_view server, std::string_view config_source,
                                               std::string_view identity_digest) const;
  // Removes every grant of the server in this workspace; locks stay.
  Error Revoke(std::string_view server);
  // The lock of this workspace for the server and locator digest, if any.
  Result<std::optional<LauncherLock>> GetLauncherLock(std::string_view server, std::string_view locator) const;
  // Records or replaces a lock ("incomplete MCP launcher lock" when one of
  // its four texts is blank); its workspace and time are this manager's.
  Error PutLauncherLock(LauncherLock lock);

 private:
  Error update(const std::function<void(State&)>& change);
  Result<State> loadLocked() const;

  const std::string path_;
  const std::string workspace_;
  mutable std::mutex mu_;  // held for the whole of each operation
};

// The process-wide manager for StatePath(dir) and the fingerprint of
// workspace_root; the same object for the same pair.
std::shared_ptr<Manager> ForWorkspace(std::string_view dir, std::string_view workspace_root);

}  // namespace tw::mcplaunch
