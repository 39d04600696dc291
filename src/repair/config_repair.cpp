/*
 * Moves an invalid config file aside and, for the global one, writes back the content of the
 * last-known-good snapshot. An applying run binds state ids, takes the locks, reconciles a pending
 * journal and then loops over the two files, where each broken one is journaled, renamed,
 * committed and checked again. The state ids tie the steps together: a file is compared with its
 * confirmed id once the locks are held, right before its move and again after it. The loop takes
 * no locks itself, so the entry point must hold them first.
 */
#include "repair/config_repair.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/error.h"
#include "base/path.h"
#include "base/read_file.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "repair/identity.h"
#include "repair/snapshot.h"

namespace tw::repair {

TW_JSON_DEFINE(ConfigCheck);
TW_JSON_DEFINE(ConfigReport);

namespace {

std::string projectPath(std::string_view root) {
  return root.empty() || root == "." ? std::string("tarnwick.toml") : JoinPath(root, "tarnwick.toml");
}

Error checkScope(std::string_view scope) {
  if (scope.empty() || scope == "global" || scope == "project") return Error();
  return Errorf("unknown config repair scope %q", scope);
}

// Runs the releases in reverse order of acquisition on every way out of the scope, early error
// returns included.
struct unlockAll {
  std::vector<Release> releases;
  ~unlockAll() {
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
  }
};

// Uses lstat, so a dangling symlink counts as existing. False has two meanings: with err untouched
// the path is absent, with err set the check itself failed, so callers must look at err after a
// false.
bool nodeExists(const std::string& path, Error* err) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = ErrnoError("lstat", path, errno);
  return false;
}

Result<ConfigReport> repairUnlocked(const ConfigRepairOptions& o, const std::map<std::string, std::string>& confirmed,
                                    const std::optional<std::string>& snapshot) {
  TW_TRY(checkScope(o.scope));
  ConfigReport report;
  RepairTransaction own;
  const WallTime start = o.now ? o.now() : std::chrono::system_clock::now();
  if (!o.transaction) own = newRepairTransaction(start);
  // A caller's transaction collects these changes next to the ones it already holds; otherwise a
  // local one lives for this call.
  RepairTransaction& tx = o.transaction ? *o.transaction : own;
  const std::string lkg = lastKnownGoodConfigPath();
  struct File {
    std::string scope, path;
  };
  for (const File& f : {File{"global", config::UserConfigPath()}, File{"project", projectPath(o.root)}}) {
    ConfigCheck check = inspectConfig(f.scope, f.path);
    if (f.scope == "global") check.SnapshotPath = lkg;
    report.Checks.push_back(check);
    // Both files are reported whatever the scope, but only an existing, invalid one goes on to be
    // moved. The project file also needs allow_project, even when the scope names it.
    if (!o.apply || !check.Exists || check.Valid) continue;
    if (!o.scope.empty() && o.scope != f.scope) continue;
    if (f.scope == "project" && !o.allow_project) continue;
    TW_TRY(verifyRepairPlanFileState(f.path, confirmed));
    if (f.scope == "global" && !lkg.empty()) TW_TRY(verifyRepairPlanFileState(lkg, confirmed));
    const std::string quarantine = quarantinePath(f.path, o.now ? o.now() : std::chrono::system_clock::now());
    RepairChange change;
    change.Scope = f.scope;
    change.TargetPath = f.path;
    change.PreviousPath = quarantine;
    // Must be taken before the rename, while the node is still at its own path.
    change.PreviousStateID = repairPlanReleaseNodeStateFor(f.path, f.path);
    change.Prepared = true;
    tx.Changes.push_back(change);
    // The journal has to be on disk before the rename, so that a run ending in between leaves a
    // record for the next one to reconcile. If writing it fails, nothing has moved, and the change
    // is dropped from the transaction again.
    if (Error e = persistPreparedRepairTransaction(tx)) {
      tx.Changes.pop_back();
      return Errorf("prepare quarantine %s config: %w", f.scope, e);
    }
    if (Error e = renameRepairFileNoReplace(f.path, quarantine)) return Errorf("quarantine %s config: %w", f.scope, e);
    // The file could still change between the check above and the rename, so the moved node is
    // checked once more. Its id is computed for the original path, because the target is part of
    // the id and the quarantine name would give a different one. On a mismatch the node is moved
    // back.
    if (auto it = confirmed.find(f.path); it != confirmed.end()) {
      if (Error v = verifyRepairPlanStateIDFor(quarantine, f.path, it->second)) {
        if (Error back = restoreRepairNodeIfAbsent(quarantine, f.path)) {
          return Errorf("quarantine %s config changed after confirmation and restore failed: %w: %w", f.scope, back, v);
        }
        return v;
      }
    }
    if (o.after_move_for_test) o.after_move_for_test();
    const std::string last = repairTransactionPath();
    // Remembers the state of the committed record so that a failed commit can be judged. Unchanged
    // means nothing was recorded, and the move is undone; changed means the record already exists,
    // and undoing the move would contradict it.
    const std::string before_commit = repairPlanReleaseNodeStateFor(last, last);
    auto committed = commitPreparedRepairTransaction(tx, tx.Changes.size() - 1);
    if (!committed.ok()) {
      if (repairPlanReleaseNodeStateFor(last, last) != before_commit) {
        return Errorf("commit quarantine %s config undo state: cleanup pending journal: %w", f.scope,
                      committed.error());
      }
      if (Error back = restoreRepairNodeIfAbsent(quarantine, f.path)) {
        return Errorf("commit quarantine %s config undo state: %w; confirmed config retained at %s: %w", f.scope,
                      committed.error(), quarantine, back);
      }
      return Errorf("commit quarantine %s config undo state: %w", f.scope, committed.error());
    }
    // Someone may have written a new file at the path since the move. It is left as it is, and the
    // error names where the confirmed content lies.
    Error inspect;
    if (nodeExists(f.path, &inspect)) {
      (void)appendRepairLog(tx);
      return Errorf(
          "repair plan preview changed since confirmation; target was recreated during quarantine; confirmed state "
          "remains at %s",
          quarantine);
    }
    if (inspect) return inspect;
    report.Applied.push_back("quarantined " + f.scope + " config at " + quarantine);
    if (f.scope == "global" && snapshot) {
      // The snapshot bytes were read when the state was bound, so the content restored is the
      // content confirmed. They are validated first, since a broken snapshot would only replace
      // one invalid config with another.
      Error e = config::ValidateBytes(*snapshot);
      if (!e) e = fileutil::AtomicCreateFile(f.path, *snapshot, 0600);
      if (e) return Errorf("restore confirmed last-known-good config: %w", e);
      report.Applied.push_back("restored global config from last-known-good snapshot");
    }
    ConfigCheck after = inspectConfig(f.scope, f.path);
    if (f.scope == "global") after.SnapshotPath = lkg;
    // Overwrites this file's earlier entry, so the report shows the state after the repair.
    report.Checks.back() = after;
  }
  if (!tx.Changes.empty()) (void)appendRepairLog(tx);
  return report;
}

}  // namespace

std::string quarantinePath(std::string_view path, WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The stamp takes 16 characters, as in 20261216T131405Z, and fits the buffer with its
  // terminator. Its resolution is one second.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(path) + ".tarnwick-quarantine-" + buf;
}

// A missing file or an empty path comes back with Exists false and Valid true, so absence is not
// treated as damage. A failed lstat or read, by contrast, makes the check invalid with the error's
// text.
ConfigCheck inspectConfig(std::string_view scope, std::string_view path) {
  ConfigCheck c;
  c.Scope = std::string(scope);
  c.Path = std::string(path);
  if (path.empty()) return c;
  struct stat st{};
  if (::lstat(c.Path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      c.Valid = false;
      c.Error = ErrnoError("lstat", path, errno).Message();
    }
    return c;
  }
  c.Exists = true;
  auto bytes = ReadWholeFile(c.Path, 0, 64 << 20);
  Error e = bytes.ok() ? config::ValidateBytes(*bytes) : bytes.error();
  if (e) {
    c.Valid = false;
    c.Error = e.Message();
  }
  return c;
}

Result<std::vector<std::string>> configRepairTargetPaths(std::string_view root, bool allow_project,
                                                         std::string_view scope) {
  TW_TRY(checkScope(scope));
  std::vector<std::string> out;
  const std::string lkg = lastKnownGoodConfigPath();
  if (scope.empty() || scope == "global") {
    out.push_back(config::UserConfigPath());
    if (!lkg.empty()) out.push_back(lkg);
  }
  if (scope == "project" || (scope.empty() && allow_project)) out.push_back(projectPath(root));
  return out;
}

Result<ConfigReport> InspectAndRepairConfig(const ConfigRepairOptions& o) {
  // A dry run takes no locks and reconciles nothing.
  if (!o.apply) return repairUnlocked(o, o.confirmed, o.confirmed_snapshot);
  TW_ASSIGN_OR_RETURN(std::vector<std::string> paths, configRepairTargetPaths(o.root, o.allow_project, o.scope));
  std::map<std::string, std::string> confirmed = o.confirmed;
  std::optional<std::string> snapshot = o.confirmed_snapshot;
  // With no ids from the caller, the current state is bound here, before waiting for the locks. A
  // change made during the wait is then caught by the verification below.
  if (confirmed.empty()) {
    for (const std::string& p : paths) confirmed[p] = repairPlanFileSnapshotFor(p, p).id;
    const std::string lkg = lastKnownGoodConfigPath();
    if (!lkg.empty()) {
      auto bytes = ReadWholeFile(lkg, 0, 64 << 20);
      if (bytes.ok()) snapshot = *bytes;
    }
  }
  unlockAll locks;
  TW_ASSIGN_OR_RETURN(Release tx_lock, lockRepairTransaction());
  locks.releases.push_back(tx_lock);
  // A move left pending by an earlier run is settled under the transaction lock, before this run
  // journals its own.
  if (Error e = reconcilePreparedRepairTransaction()) return Errorf("repair config: reconcile pending mutation: %w", e);
  TW_ASSIGN_OR_RETURN(Release mutation, lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, paths));
  locks.releases.push_back(mutation);
  TW_TRY(verifyRepairPlanFileStates(confirmed));
  return repairUnlocked(o, confirmed, snapshot);
}

}  // namespace tw::repair
