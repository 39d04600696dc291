/*
 * Keeps each task's snapshot and event log on disk and lists the tasks of a project. A call checks
 * its context and, where given, the task id, resolves the store root, refuses links on the way,
 * then works through the helpers in the unnamed namespace. Writers hold the task's lock file while
 * they re-read what is stored, decide from it and write, so no other writer can come between. The
 * change sink is told after the lock is released, and only when the write went through. Readers
 * take no lock and rely on the snapshot being renamed into place whole.
 */
#include "taskmonitor/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>

#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "taskmonitor/fs.h"

namespace tw::taskmonitor {

const Error ErrVersionConflict = Error::Sentinel("task store version conflict");

namespace internal {

// The id becomes a single directory name below the store root, so whatever could name another
// directory is refused. The last path element is tested before the separators: "a/.." is reported
// as invalid, "a/b" as containing a separator, and "..." passes.
Error SafeID(std::string_view id) {
  if (id.empty()) return Error::New("identifier must not be empty");
  const std::string base = Base(id);
  // A NUL byte would end the path early at the first c_str() call, so "a\0b" would reach the
  // system as "a".
  if (base == "." || base == ".." || id.find('\0') != std::string_view::npos) {
    return Errorf("invalid identifier %q", id);
  }
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return Errorf("identifier %q contains path separator", id);
  }
  return Error();
}

}  // namespace internal

using internal::RejectSymlink;
using internal::RejectSymlinkChain;

namespace {

constexpr const char* kSnapshotFile = "snapshot.json";
constexpr const char* kEventsFile = "events.jsonl";
constexpr const char* kLockFile = "task.lock";

// The link check comes before the first mkdir, so that no directory is created behind a link. The
// root is made before the task directory inside it.
Result<std::string> prepareTaskDir(const std::string& store_root, const std::string& task_id) {
  const std::string dir = JoinPath(store_root, task_id);
  TW_TRY(RejectSymlinkChain(store_root, dir));
  TW_TRY(internal::MakePrivateDir(store_root));
  TW_TRY(internal::MakePrivateDir(dir));
  return dir;
}

// The stored snapshot, validated; a missing file gives the not-found error.
Result<TaskSnapshot> readSnapshot(const std::string& task_dir) {
  const std::string path = JoinPath(task_dir, kSnapshotFile);
  TW_TRY(RejectSymlink(path));
  // The read error is passed on as it is, because callers use isNotExist on it to tell a task
  // without a snapshot from one that cannot be read.
  TW_ASSIGN_OR_RETURN(std::string raw, internal::ReadWholeFile(path));
  Result<TaskSnapshot> s = DecodeSnapshot(raw);
  if (!s.ok()) return Errorf("parse snapshot: %w", s.error());
  TW_TRY(s->Validate());
  return s;
}

// Lines that do not decode are skipped, as a crash may leave a torn one, but a line that decodes
// and then fails validation fails the whole read. Events come back in file order, and a missing
// file gives the not-found error.
Result<std::vector<TaskEvent>> readEvents(const std::string& task_dir) {
  const std::string path = JoinPath(task_dir, kEventsFile);
  TW_TRY(RejectSymlink(path));
  TW_ASSIGN_OR_RETURN(std::string raw, internal::ReadWholeFile(path));
  std::vector<TaskEvent> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    // A last line without a line feed is still tried. For "ab\ncd" the pieces are bytes 0-2 and
    // 3-5, after which start is 6 and the loop ends.
    if (end == std::string::npos) end = raw.size();
    std::string_view piece(raw.data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    Result<TaskEvent> e = DecodeEvent(piece);
    if (!e.ok()) continue;
    if (Error err = e->Validate()) return Errorf("unsupported task event: %w", err);
    out.push_back(std::move(*e));
  }
  return out;
}

// Gives the open file `mode` unless it has it already (a chmod to the same
// bits still changes the status time, which the next flush then writes).
void setModeIfOther(int fd, mode_t mode) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode) return;
  (void)::fchmod(fd, mode);
}

bool isNotExist(const Error& err) {
  return Is(err, kErrNotExist);
}

// The result is a view into the caller's text and lives no longer than that text. A line of
// nothing but blanks comes back empty.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs `body` holding the task directory's lock file.
Error withTaskLock(const std::string& dir, const std::function<Error()>& body) {
  const std::string lock_path = JoinPath(dir, kLockFile);
  if (Error err = RejectSymlink(lock_path)) return Errorf("save task: %w", err);
  Result<internal::FileLock> lock = internal::FileLock::Open(lock_path);
  if (!lock.ok()) return Errorf("save task: open lock: %w", lock.error());
  if (Error err = lock->Lock()) return Errorf("save task: lock: %w", err);
  setModeIfOther(lock->fd(), 0600);
  Error result = body();
  // The body's own error wins, and an unlock error is reported when the body succeeded. A caller
  // can therefore get an error although its write is done, which is why the callers keep a
  // separate flag for the sink.
  if (Error err = lock->Unlock(); err && !result) result = Errorf("save task: unlock: %w", err);
  lock->Close();
  return result;
}

// Replaces the snapshot file: a flushed private temporary file renamed
// over it, so a reader sees the previous or the new snapshot whole.
Error writeSnapshot(const std::string& dir, const TaskSnapshot& snapshot) {
  const std::string data = EncodeSnapshot(snapshot);
  // The file is made in the task directory itself so that the later rename stays within one file
  // system. mkostemps writes the chosen name over the six X's in place, and its 4 is the length of
  // the ".tmp" suffix.
  std::string tmpl = JoinPath(dir, ".snapshot-XXXXXX.tmp");
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return Errorf("save task: %w", ErrnoError("create temp", tmpl, errno));
  fileutil::UniqueFd tmp(fd);
  Error werr;
  struct stat tst{};
  // The mode is changed only when it differs, as in setModeIfOther, but here a failed chmod stops
  // the save.
  const bool tmp_private = ::fstat(tmp.get(), &tst) == 0 && (tst.st_mode & 07777) == 0600;
  if (!tmp_private && ::fchmod(tmp.get(), 0600) != 0) werr = ErrnoError("chmod", tmpl, errno);
  if (!werr) werr = internal::WriteAll(tmp.get(), data, tmpl);
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose contents had not reached the disk.
  if (!werr && ::fsync(tmp.get()) != 0) werr = ErrnoError("sync", tmpl, errno);
  if (!werr) {
    if (int rc = tmp.Close(); rc != 0) werr = ErrnoError("close", tmpl, rc);
  }
  // The first failed step skips the later ones and ends here: the temporary file is removed and
  // the stored snapshot stays as it was.
  if (werr) {
    tmp.Reset();
    ::unlink(tmpl.c_str());
    return Errorf("save task: %w", werr);
  }
  // The renamed file is the temporary one, already 0600.
  if (Error err = fileutil::ClaimRename(tmpl, JoinPath(dir, kSnapshotFile))) {
    ::unlink(tmpl.c_str());
    return Errorf("save task: %w", err);
  }
  return Error();
}

}  // namespace

FileStore::FileStore(std::string base_dir, std::shared_ptr<ProjectionSink> sink)
    : base_dir_(std::move(base_dir)), sink_(std::move(sink)) {}

// A missing snapshot is an empty optional and not an error; other failures are passed on. The
// snapshot is returned as stored, without the lease check that GetTask adds.
Result<std::optional<TaskSnapshot>> FileStore::getTaskRaw(const Context& ctx, const std::string& project_root,
                                                          const std::string& task_id) {
  TW_TRY(ctx.Err());
  TW_TRY(internal::SafeID(task_id));
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  const std::string dir = JoinPath(store_root, task_id);
  TW_TRY(RejectSymlinkChain(store_root, dir));
  Result<TaskSnapshot> s = readSnapshot(dir);
  if (!s.ok()) {
    if (isNotExist(s.error())) return std::optional<TaskSnapshot>();
    return s.error();
  }
  return std::optional<TaskSnapshot>(std::move(*s));
}

Result<std::optional<TaskSnapshot>> FileStore::GetTask(const Context& ctx, const std::string& project_root,
                                                       const std::string& task_id) {
  TW_ASSIGN_OR_RETURN(std::optional<TaskSnapshot> s, getTaskRaw(ctx, project_root, task_id));
  // Adjusts the returned copy to the present time; the file is not rewritten.
  if (s) s->ReconcileRuntime(Now());
  return s;
}

Result<std::vector<TaskSnapshot>> FileStore::ListTasks(const Context& ctx, const std::string& project_root) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  TW_TRY(RejectSymlink(store_root));
  std::vector<TaskSnapshot> out;
  DIR* d = ::opendir(store_root.c_str());
  if (d == nullptr) {
    // A project that has not stored anything yet has no directory, which counts as an empty list.
    if (errno == ENOENT) return out;
    return Errorf("read task dir %s: %w", store_root, ErrnoError("open", store_root, errno));
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting by name first lets the stable sort below keep tasks with
  // the same UpdatedAt in name order.
  std::sort(names.begin(), names.end());
  // One time for the whole list, so that two leases are not judged by different clocks.
  const Time now = Now();
  for (const std::string& name : names) {
    const std::string dir = JoinPath(store_root, name);
    struct stat st{};
    // lstat does not follow links, so a link to a directory is not taken for a directory and is
    // passed over.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (RejectSymlinkChain(store_root, dir)) continue;
    Result<TaskSnapshot> s = readSnapshot(dir);
    // An entry without a readable snapshot, such as a directory that holds just events, is left
    // out so that it cannot hide the other tasks. GetTask on the same task may return an error
    // instead.
    if (!s.ok()) continue;
    s->ReconcileRuntime(now);
    out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskSnapshot& a, const TaskSnapshot& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

// Returns events with a sequence strictly above `after`: with 1, 2, 7 and 8 stored, 2 gives 7 and
// 8. The whole log is parsed before the filter, so an invalid event at or below `after` still
// fails the call.
Result<std::vector<TaskEvent>> FileStore::ListEvents(const Context& ctx, const std::string& project_root,
                                                     const std::string& task_id, int64_t after) {
  TW_TRY(ctx.Err());
  TW_TRY(internal::SafeID(task_id));
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  const std::string dir = JoinPath(store_root, task_id);
  TW_TRY(RejectSymlinkChain(store_root, dir));
  Result<std::vector<TaskEvent>> all = readEvents(dir);
  if (!all.ok()) {
    if (isNotExist(all.error())) return std::vector<TaskEvent>();
    return all.error();
  }
  std::vector<TaskEvent> out;
  for (TaskEvent& e : *all) {
    if (e.Sequence > after) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskEvent& a, const TaskEvent& b) { return a.Sequence < b.Sequence; });
  return out;
}

std::pair<EventTail, Error> FileStore::ReadEventTail(const Context& ctx, const std::string& project_root,
                                                     const std::string& task_id, int64_t offset) {
  EventTail tail;
  // Set before the first check, so that an early failure or a missing file hands the caller its
  // own offset back.
  tail.NextOffset = offset;
  if (Error err = ctx.Err()) return {tail, err};
  if (Error err = internal::SafeID(task_id)) return {tail, err};
  Result<std::string> store_root = internal::TaskRoot(project_root, base_dir_);
  if (!store_root.ok()) return {tail, store_root.error()};
  const std::string path = JoinPath(*store_root, task_id, kEventsFile);
  if (Error err = RejectSymlinkChain(*store_root, path)) return {tail, err};
  Result<fileutil::UniqueFd> fd = internal::OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) {
    if (isNotExist(fd.error())) return {tail, Error()};
    return {tail, fd.error()};
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return {tail, ErrnoError("stat", path, errno)};
  int64_t pos = offset;
  // An offset past the end means the file is shorter than what the caller had read. An offset
  // equal to the size is valid and yields no events.
  if (offset < 0 || offset > st.st_size) {
    pos = 0;
    tail.NextOffset = 0;
    tail.Reset = true;
  }
  if (::lseek(fd->get(), pos, SEEK_SET) < 0) return {tail, ErrnoError("seek", path, errno)};
  // Holds the start of a line that runs over the end of a 4096-byte read until its line feed
  // arrives.
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {tail, ErrnoError("read", path, errno)};
    }
    // Whatever is left in `line` has no line feed yet. It is dropped without moving NextOffset, so
    // the next call reads that line again from its start.
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // The 1 is the line feed. From offset 100, lines of 20 and 30 bytes move it to 121 and then
      // 152; a line that does not decode is counted too, or later offsets would fall inside a
      // line.
      tail.NextOffset += static_cast<int64_t>(line.size()) + 1;
      if (Result<TaskEvent> e = DecodeEvent(line); e.ok()) tail.Items.push_back(std::move(*e));
      line.clear();
    }
  }
  return {tail, Error()};
}

Error FileStore::SaveTask(const Context& ctx, const std::string& project_root, const TaskSnapshot& snapshot) {
  // Validation comes first so that a refused snapshot leaves no directory behind.
  TW_TRY(snapshot.Validate());
  TW_TRY(ctx.Err());
  TW_TRY(internal::SafeID(snapshot.TaskID));
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  Result<std::string> dir = prepareTaskDir(store_root, snapshot.TaskID);
  if (!dir.ok()) return Errorf("save task: %w", dir.error());
  bool written = false;
  Error result = withTaskLock(*dir, [&]() -> Error {
    Result<TaskSnapshot> stored = readSnapshot(*dir);
    if (stored.ok()) {
      // Versions must grow but may skip: over a stored 1, a save with 1 is refused and one with 5
      // is accepted.
      if (stored->Version >= snapshot.Version) {
        return Errorf("save task: %w: stored=%d, given=%d", ErrVersionConflict, stored->Version, snapshot.Version);
      }
    } else if (!isNotExist(stored.error())) {
      // With an unreadable snapshot there is no version to compare, so the save is refused and the
      // file is left in place.
      return Errorf("save task: read current snapshot: %w", stored.error());
    }
    TW_TRY(writeSnapshot(*dir, snapshot));
    written = true;
    return Error();
  });
  // Called outside the lock, since a sink that wrote to the same task would otherwise wait for the
  // lock its own caller holds.
  if (written && sink_) sink_->SnapshotChanged(project_root, snapshot.TaskID);
  return result;
}

// The sequence in `event` is ignored and replaced by one above the highest in the log. Finding
// that number and appending happen under one lock, which keeps sequences unique across processes.
Error FileStore::AppendAuditEvent(const Context& ctx, const std::string& project_root, TaskEvent event) {
  TW_TRY(ctx.Err());
  TW_TRY(internal::SafeID(event.TaskID));
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  Result<std::string> dir = prepareTaskDir(store_root, event.TaskID);
  if (!dir.ok()) return Errorf("append audit event: %w", dir.error());
  const std::string lock_path = JoinPath(*dir, kLockFile);
  if (Error err = RejectSymlink(lock_path)) return Errorf("append audit event: %w", err);
  Result<internal::FileLock> lock = internal::FileLock::Open(lock_path);
  if (!lock.ok()) return Errorf("append audit event: open lock: %w", lock.error());
  if (Error err = lock->Lock()) return Errorf("append audit event: lock: %w", err);

  bool written = false;
  // Wrapped in a lambda so that each early return still passes through the unlock below.
  Error result = [&]() -> Error {
    const std::string path = JoinPath(*dir, kEventsFile);
    if (Error err = RejectSymlink(path)) return Errorf("append audit event: %w", err);
    TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, internal::OpenNoFollow(path, O_RDWR | O_CREAT, 0600));
    (void)::fchmod(fd.get(), 0600);
    TW_ASSIGN_OR_RETURN(std::string raw, internal::ReadAll(fd.get()));
    // Starting at 0 gives the first event sequence 1. The maximum is taken, not the last line's
    // value, so 1, 2, an undecodable line and 7 lead to 8.
    int64_t last = 0;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\n', start);
      if (end == std::string::npos) end = raw.size();
      std::string_view piece = trimSpace(std::string_view(raw.data() + start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      if (Result<TaskEvent> e = DecodeEvent(piece); e.ok()) last = std::max(last, e->Sequence);
    }
    if (last == std::numeric_limits<int64_t>::max()) {
      return Error::New("append audit event: task event sequence exhausted");
    }
    event.Sequence = last + 1;
    // Has to follow the assignment above, as validation demands a positive sequence; nothing has
    // been written at this point.
    if (Error err = event.Validate()) return Errorf("append audit event: %w", err);
    std::string line;
    // A log cut short by a crash ends without a line feed: end that line
    // first so that the new event stays a line of its own.
    if (!raw.empty() && raw.back() != '\n') line.push_back('\n');
    line += EncodeEvent(event);
    line.push_back('\n');
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return ErrnoError("seek", path, errno);
    TW_TRY(internal::WriteAll(fd.get(), line, path));
    written = true;
    return Error();
  }();

  if (Error err = lock->Unlock(); err && !result) result = Errorf("append audit event: unlock: %w", err);
  lock->Close();
  if (written && sink_) sink_->EventsChanged(project_root, event.TaskID);
  return result;
}

std::pair<bool, Error> FileStore::RenewRuntimeLease(const Context& ctx, const std::string& project_root,
                                                    const std::string& task_id, const std::string& owner_id,
                                                    const Time& until) {
  // An empty owner would otherwise match a snapshot that has no owner recorded.
  if (owner_id.empty() || until.IsZero()) return {false, Error()};
  if (Error err = ctx.Err()) return {false, err};
  if (Error err = internal::SafeID(task_id)) return {false, err};
  Result<std::string> store_root = internal::TaskRoot(project_root, base_dir_);
  if (!store_root.ok()) return {false, store_root.error()};
  const std::string dir = JoinPath(*store_root, task_id);
  if (Error err = RejectSymlinkChain(*store_root, dir)) return {false, err};
  // A task that was never stored has nothing to renew (and gets no
  // directory from the attempt).
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {false, Error()};
  // The stored snapshot is read, checked and replaced under the task's lock,
  // so a renewal reads the file once and cannot lose a race to a writer.
  bool renewed = false;
  Error err = withTaskLock(dir, [&]() -> Error {
    Result<TaskSnapshot> stored = readSnapshot(dir);
    // A directory may hold events but no snapshot; that is a refusal without an error.
    if (!stored.ok()) return isNotExist(stored.error()) ? Error() : stored.error();
    TaskSnapshot snap = std::move(*stored);
    if (snap.RuntimeOwnerID != owner_id || Terminal(snap.State) || snap.Runtime != kAlive) return Error();
    // Raising the version makes a save prepared from the older snapshot conflict: after a renewal
    // from 1 to 2, a save carrying 2 is refused. UpdatedAt stays unchanged, so renewals do not
    // reorder ListTasks.
    snap.Version += 1;
    snap.RuntimeLeaseUntil = until;
    TW_TRY(snap.Validate());
    TW_TRY(writeSnapshot(dir, snap));
    renewed = true;
    return Error();
  });
  if (renewed && sink_) sink_->SnapshotChanged(project_root, task_id);
  if (err) return {false, err};
  return {renewed, Error()};
}

}  // namespace tw::taskmonitor
