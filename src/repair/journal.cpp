/*
 * Keeps the undo record of configuration repairs consistent across interruptions. A change is
 * first written to the pending file, then made by the caller, then committed: the undo state is
 * written and the pending file moved away, in that order. reconcilePreparedRepairTransaction takes
 * up a pending file left behind, works out from the nodes on disk whether its last change took
 * place, and commits or drops it. State ids tie the steps together, so that a file altered in
 * between is reported. The verify functions at the end make the same comparison for a confirmed
 * preview.
 */
#include "repair/journal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "repair/identity.h"

namespace tw::repair {

TW_JSON_DEFINE(RepairChange);
TW_JSON_DEFINE(RepairTransaction);

namespace {

std::string repairDir() {
  const std::string state = config::userSupportDir();
  return state.empty() ? "" : JoinPath(state, "repair");
}
std::string inRepairDir(std::string_view name) {
  const std::string d = repairDir();
  return d.empty() ? "" : JoinPath(d, name);
}

Result<std::string> indented(const RepairTransaction& tx) {
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(tx, "", "  "));
  return text + "\n";
}

// False has two meanings: nothing is there, or lstat failed with something other than ENOENT,
// which sets err. Callers therefore look at err after a false. A link counts as present even when
// its destination is missing.
bool exists(std::string_view path, Error* err) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) == 0) return true;
  if (errno != ENOENT && err) *err = ErrnoError("lstat", path, errno);
  return false;
}

Result<RepairTransaction> decodeFile(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(std::string(path), O_NOFOLLOW, 1 << 20));
  RepairTransaction tx;
  TW_TRY(json::UnmarshalInto(text, tx));
  return tx;
}

// Names allowed after "derived:" in a scope, with the path each may target. An entry is left out
// when its base directory is unknown, so validateRepairChange then refuses that scope.
std::map<std::string, std::string> derivedStatePaths() {
  std::map<std::string, std::string> out;
  const std::string home = config::TarnwickHomeDir(), state = config::userSupportDir();
  if (!home.empty()) {
    out["tabs"] = JoinPath(home, "desktop-tabs.json");
    out["projects"] = JoinPath(home, "desktop-projects.json");
  }
  if (!state.empty()) {
    out["window"] = JoinPath(state, "desktop-window.json");
    out["zoom"] = JoinPath(state, "desktop-zoom.json");
  }
  return out;
}

}  // namespace

RepairTransaction newRepairTransaction(WallTime at) {
  RepairTransaction tx;
  // The id is the time in nanoseconds since the epoch: 1.5 seconds after it gives
  // repair-1500000000.
  tx.ID =
      "repair-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  tx.CreatedAt = FormatRFC3339Nano(at);
  return tx;
}

std::string repairTransactionPath() {
  return inRepairDir("last-repair.json");
}
std::string pendingRepairTransactionPath() {
  return inRepairDir("pending-repair.json");
}
std::string repairLogPath() {
  return inRepairDir("repair-log.jsonl");
}

// Checks the form alone. A file that was missing has such an id too, so a valid id is no sign that
// a node existed. Upper-case digits are refused.
bool validRepairStateID(std::string_view id_in) {
  const std::string_view id = TrimSpace(id_in);
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Ties the paths of a journal entry to the places its scope permits, without reading them.
// Reconciliation runs it on the changes read back from disk before it locks or examines the
// recorded paths.
Error validateRepairChange(const RepairChange& c) {
  const std::string target = CleanPath(c.TargetPath);
  if (c.Scope == "global") {
    if (target != CleanPath(config::UserConfigPath())) return Error::New("repair transaction global target is invalid");
  } else if (c.Scope == "project") {
    if (Base(target) != "tarnwick.toml") return Error::New("repair transaction project target is invalid");
  } else if (c.Scope.starts_with("derived:")) {
    const auto paths = derivedStatePaths();
    // "derived:" has 8 characters, so derived:tabs looks up tabs.
    auto it = paths.find(c.Scope.substr(8));
    if (it == paths.end() || target != CleanPath(it->second)) {
      return Error::New("repair transaction derived-state target is invalid");
    }
  } else {
    return Error::New("repair transaction scope is invalid");
  }
  // Undoing a created file means removing it, so there is no previous path. A prepared entry must
  // already carry the id of the created file; otherwise the id may be empty, but not malformed.
  if (c.RemoveOnUndo) {
    if (c.Scope != "global" || !c.PreviousPath.empty()) {
      return Error::New("repair transaction remove-on-undo action is invalid");
    }
    if (c.Prepared && TrimSpace(c.CreatedStateID).empty()) {
      return Error::New("repair transaction prepared create state is invalid");
    }
    if (!TrimSpace(c.CreatedStateID).empty() && !validRepairStateID(c.CreatedStateID)) {
      return Error::New("repair transaction created state is invalid");
    }
    return Error();
  }
  if (c.Prepared && TrimSpace(c.PreviousStateID).empty()) {
    return Error::New("repair transaction prepared state is invalid");
  }
  const std::string prev = CleanPath(c.PreviousPath);
  // A previous copy may lie beside the target under a name such as tarnwick.toml.tarnwick-1.
  if (Dir(prev) == Dir(target) && Base(prev).starts_with(Base(target) + ".tarnwick-")) return Error();
  const std::string dir = repairDir();
  if (dir.empty()) return Error::New("repair transaction state directory is unavailable");
  const std::string backups = JoinPath(dir, "restore-backups");
  // The added slash keeps out a sibling directory such as restore-backups-old.
  if (prev.starts_with(backups + "/")) return Error();
  return Error::New("repair transaction previous path is invalid");
}

// Accepts nothing but committed state. A Prepared flag or a PreparedLastRepairStateID belongs in
// the pending file, so finding either here is an error.
Result<RepairTransaction> ReadLastRepair() {
  const std::string path = repairTransactionPath();
  if (path.empty()) return ErrnoError("open", "last-repair.json", ENOENT);
  TW_ASSIGN_OR_RETURN(RepairTransaction tx, decodeFile(path));
  if (tx.SchemaVersion != 1 || tx.ID.empty() || tx.Changes.empty()) {
    return Error::New("last repair transaction is incomplete");
  }
  if (!TrimSpace(tx.PreparedLastRepairStateID).empty()) {
    return Error::New("last repair transaction contains pending-only state");
  }
  for (const RepairChange& c : tx.Changes) {
    if (c.Prepared) return Error::New("last repair transaction contains a prepared change");
    TW_TRY(validateRepairChange(c));
  }
  return tx;
}

// Must run before the change itself. It refuses to go on while an existing undo state does not
// validate, and stores in the caller's tx the id of last-repair.json as it is now, which
// reconciliation compares before replacing that file.
Error persistPreparedRepairTransaction(RepairTransaction& tx) {
  if (tx.Changes.empty() || !tx.Changes.back().Prepared) return Error::New("pending repair transaction is incomplete");
  const std::string pending = pendingRepairTransactionPath();
  if (pending.empty()) return Error::New("pending repair state path is unavailable");
  const std::string last = repairTransactionPath();
  Error inspect;
  if (exists(last, &inspect)) {
    auto cur = ReadLastRepair();
    if (!cur.ok()) return Errorf("prepare repair: current undo state is invalid: %w", cur.error());
  } else if (inspect) {
    return Errorf("prepare repair: inspect current undo state: %w", inspect);
  }
  tx.PreparedLastRepairStateID = repairPlanReleaseNodeStateFor(last, last);
  TW_ASSIGN_OR_RETURN(std::string text, indented(tx));
  ::mkdir(repairDir().c_str(), 0700);
  if (Error e = fileutil::AtomicCreateFile(pending, text, 0600)) {
    return Errorf("publish pending repair transaction: %w", e);
  }
  return Error();
}

Error persistRepairTransaction(const RepairTransaction& tx) {
  if (!TrimSpace(tx.PreparedLastRepairStateID).empty()) {
    return Error::New("last repair transaction contains pending-only state");
  }
  for (const RepairChange& c : tx.Changes) {
    if (c.Prepared) return Error::New("last repair transaction contains a prepared change");
  }
  const std::string path = repairTransactionPath();
  if (path.empty()) return Error();
  TW_ASSIGN_OR_RETURN(std::string text, indented(tx));
  ::mkdir(repairDir().c_str(), 0700);
  return fileutil::AtomicWriteFile(path, text, 0600);
}

// If the undo state cannot be written, tx gets its prepared form back. If the clearing fails, tx
// stays committed; a pending file that remains is cleared by reconciliation, which finds the undo
// state equal to the committed form.
Result<bool> commitPreparedRepairTransaction(RepairTransaction& tx, size_t index) {
  if (index >= tx.Changes.size() || !tx.Changes[index].Prepared) {
    return Error::New("prepared repair transaction is incomplete");
  }
  // The pending file holds this uncommitted form, and clearing compares against it, so the copy is
  // taken before the flags change.
  const RepairTransaction pending = tx;
  tx.Changes[index].Prepared = false;
  tx.PreparedLastRepairStateID.clear();
  if (Error e = persistRepairTransaction(tx)) {
    tx = pending;
    return e;
  }
  if (Error e = clearPreparedRepairTransaction(pending)) return e;
  return true;
}

// Moves the file aside first and compares afterwards, so the bytes checked are those that were
// displaced and not those of a later file under the pending name. On a mismatch the file is put
// back; if that fails, the error names where it was kept.
Error clearPreparedRepairTransaction(const RepairTransaction& tx) {
  if (tx.ID.empty()) return Error::New("pending repair transaction identity is incomplete");
  const std::string pending = pendingRepairTransactionPath();
  if (pending.empty()) return Error();
  TW_ASSIGN_OR_RETURN(std::string displaced, moveRepairNodeToUniqueCleanup(pending));
  if (displaced.empty()) return Error();
  Error bad;
  auto read = ReadWholeFile(displaced, O_NOFOLLOW, 1 << 20);
  if (!read.ok()) {
    bad = Errorf("read displaced pending repair: %w", read.error());
  } else {
    RepairTransaction got;
    if (Error e = json::UnmarshalInto(*read, got)) {
      bad = Errorf("pending repair transaction changed before cleanup: %w", e);
    } else if (!(got == tx)) {
      bad = Error::New("pending repair transaction changed before cleanup");
    }
  }
  if (bad) {
    if (Error back = restoreRepairNodeIfAbsent(displaced, pending)) {
      return Errorf("%w; displaced pending repair retained at %s: %w", bad, displaced, back);
    }
    return bad;
  }
  Error inspect;
  // Another process may have published a new journal since the move; success here would hide it.
  if (exists(pending, &inspect)) return Error::New("a new pending repair transaction appeared during cleanup");
  return inspect;
}

// Decides from the disk whether the change took place. For a created file the target's presence is
// enough. Otherwise the target still in its old state means no, and the old state found at
// PreviousPath means yes; if neither holds, the result is an error.
Result<bool> preparedRepairChangeApplied(const RepairChange& c) {
  if (!c.Prepared) return true;
  Error inspect;
  if (c.RemoveOnUndo) {
    const bool there = exists(c.TargetPath, &inspect);
    if (inspect) return inspect;
    return there;
  }
  if (TrimSpace(c.PreviousStateID).empty()) return Error::New("prepared previous state identity is missing");
  // An Error is true on failure, so the negated verify means that the target matches.
  if (exists(c.TargetPath, &inspect) &&
      !verifyRepairPlanReleaseNodeStateFor(c.TargetPath, c.TargetPath, c.PreviousStateID)) {
    return false;
  }
  if (inspect) return inspect;
  if (!exists(c.PreviousPath, &inspect)) {
    if (inspect) return inspect;
    return Error::New("prepared state is not present at its target or previous path");
  }
  // The id includes the place, so the moved node is hashed as if it were still at TargetPath; with
  // its own path the ids would differ.
  if (Error e = verifyRepairPlanReleaseNodeStateFor(c.PreviousPath, c.TargetPath, c.PreviousStateID)) {
    return Errorf("prepared previous state changed: %w", e);
  }
  return true;
}

// Does nothing without a pending file. Otherwise an applied change becomes the undo state, and one
// not applied is dropped with the undo state left alone. Undo state that is invalid or has changed
// since preparation stops it before the journal is touched.
Error reconcilePreparedRepairTransaction() {
  const std::string pending = pendingRepairTransactionPath();
  if (pending.empty()) return Error();
  auto text = ReadWholeFile(pending, O_NOFOLLOW, 1 << 20);
  if (!text.ok()) return Is(text.error(), kErrNotExist) ? Error() : text.error();
  RepairTransaction tx;
  if (Error e = json::UnmarshalInto(*text, tx)) return Errorf("pending repair transaction is invalid: %w", e);
  if (tx.SchemaVersion != 1 || tx.ID.empty() || tx.Changes.empty() ||
      !validRepairStateID(tx.PreparedLastRepairStateID)) {
    return Error::New("pending repair transaction is incomplete");
  }
  for (size_t i = 0; i < tx.Changes.size(); ++i) {
    TW_TRY(validateRepairChange(tx.Changes[i]));
    // Just the last change may be open: for three changes the flags must read false, false, true.
    if (tx.Changes[i].Prepared != (i + 1 == tx.Changes.size())) {
      return Error::New("pending repair transaction has an invalid prepared prefix");
    }
  }
  const RepairChange& last = tx.Changes.back();
  std::vector<std::string> paths = {last.TargetPath};
  if (!last.PreviousPath.empty()) paths.push_back(last.PreviousPath);
  TW_ASSIGN_OR_RETURN(Release release, lockRepairMutationsTimeoutMode(kRepairLockTimeout, true, paths));
  struct Unlock {
    Release r;
    ~Unlock() { r(); }
  } unlock{release};
  // Another process may have settled or replaced the journal during the wait for the locks, so it
  // is read and compared again.
  auto again = decodeFile(pending);
  if (!again.ok()) return Errorf("pending repair transaction changed while waiting: %w", again.error());
  if (!(*again == tx)) return Error::New("pending repair transaction changed while waiting");
  RepairTransaction committed = tx;
  committed.Changes.back().Prepared = false;
  committed.PreparedLastRepairStateID.clear();
  auto current = ReadLastRepair();
  // The earlier run got as far as writing the undo state, so clearing the journal is all that is
  // left.
  if (current.ok() && *current == committed) return clearPreparedRepairTransaction(tx);
  if (!current.ok() && !Is(current.error(), kErrNotExist)) {
    return Errorf("pending repair transaction cannot replace invalid undo state: %w", current.error());
  }
  const std::string last_path = repairTransactionPath();
  if (repairPlanReleaseNodeStateFor(last_path, last_path) != tx.PreparedLastRepairStateID) {
    return Error::New("pending repair transaction no longer matches the previous undo state");
  }
  TW_ASSIGN_OR_RETURN(bool applied, preparedRepairChangeApplied(last));
  // The undo state is written before the journal is cleared. In the other order an interruption
  // between them would lose the record of the change.
  if (applied) TW_TRY(persistRepairTransaction(committed));
  return clearPreparedRepairTransaction(tx);
}

Error appendRepairLog(const RepairTransaction& tx) {
  const std::string path = repairLogPath();
  if (path.empty()) return Error();
  ::mkdir(repairDir().c_str(), 0700);
  TW_ASSIGN_OR_RETURN(std::string line, json::Marshal(tx));
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", path, errno);
  // O_APPEND places the line at the current end of the file. A short write sets no errno, so it is
  // reported as EIO.
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved because close may change errno.
  const int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return ErrnoError("write", path, n < 0 ? werr : EIO);
  return Error();
}

// Compares the pending journal before and after the wait, so one that appeared, vanished or
// changed meanwhile ends the attempt with the lock released. The general revalidation of targets
// is switched off here.
Result<Release> lockRepairTransaction() {
  const std::string pending = pendingRepairTransactionPath();
  const std::string before = repairPlanReleaseNodeStateFor(pending, pending);
  auto lock = lockRepairMutationsTimeoutMode(kRepairLockTimeout, false, {repairTransactionPath()});
  if (!lock.ok()) return Errorf("lock repair transaction: %w", lock.error());
  if (repairPlanReleaseNodeStateFor(pending, pending) != before) {
    (*lock)();
    return Error::New("lock repair transaction: pending repair transaction changed while waiting");
  }
  return *lock;
}

Error renameRepairFileNoReplace(std::string_view from_in, std::string_view to_in) {
  const std::string from(from_in), to(to_in);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL) return ErrnoError2("rename", from, to, errno);
  // No RENAME_NOREPLACE on this file system: a hard link fails when the
  // destination exists, so nothing is ever replaced.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return ErrnoError("lstat", from, errno);
  if (!S_ISREG(st.st_mode)) return ErrnoError2("rename", from, to, EINVAL);
  if (::link(from.c_str(), to.c_str()) != 0) return ErrnoError2("link", from, to, errno);
  if (::unlink(from.c_str()) != 0) return ErrnoError("unlink", from, errno);
  return Error();
}

Error restoreRepairNodeIfAbsent(std::string_view from, std::string_view to) {
  if (Error e = renameRepairFileNoReplace(from, to)) return Errorf("restore repair target: %w", e);
  return Error();
}

Error verifyRepairPlanStateIDFor(std::string_view path, std::string_view target, std::string_view expected) {
  const std::string got = repairPlanFileSnapshotFor(path, target).id;
  if (got != expected) {
    return Errorf("repair plan preview changed since confirmation; re-preview and re-confirm (expected %s, got %s)",
                  expected, got);
  }
  return Error();
}
Error verifyRepairPlanStateID(std::string_view path, std::string_view expected) {
  return verifyRepairPlanStateIDFor(path, path, expected);
}
// An empty map passes unchecked. Once the map has entries, a path missing from it is an error.
Error verifyRepairPlanFileState(std::string_view path, const std::map<std::string, std::string>& expected) {
  if (expected.empty()) return Error();
  auto it = expected.find(std::string(path));
  if (it == expected.end())
    return Error::New("repair plan preview did not bind target state; re-preview and re-confirm");
  return verifyRepairPlanStateID(path, it->second);
}
Error verifyRepairPlanFileStates(const std::map<std::string, std::string>& expected) {
  for (const auto& [path, id] : expected) TW_TRY(verifyRepairPlanStateID(path, id));
  return Error();
}

}  // namespace tw::repair
