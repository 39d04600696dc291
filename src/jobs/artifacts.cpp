/*
 * Keeps the on-disk side of background jobs: a log and a JSON metadata record per job, in a
 * directory that belongs to a session. A job starts with OpenArtifactLocked, WriteJobMetaLocked
 * stores its state, and LoadSessionArtifacts turns stored records back into finished jobs for a
 * later process. When a session gets another directory, files are moved without replacing what is
 * there, and unscoped jobs are given new keys. Methods ending in Locked expect the caller to hold
 * the lock. Most failures on a job's files are kept in its artifact_err_, which also rules out a
 * complete result.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "jobs/internal.h"
#include "jobs/jobs.h"
#include "textenc/textenc.h"

namespace tw::jobs {

namespace {

// Its presence in a record matters as well as its content: WriteJobMetaLocked sets it when a task
// has a successful mutating receipt, and LoadSessionArtifacts tests for the object, not for its
// paths.
struct MutationEvidence {
  std::vector<std::string> paths;
};
TW_JSON_FIELDS(MutationEvidence, TW_JSON_FIELD(paths, "paths", json::OmitEmpty));

// The metadata record of a job (keys in this order).
struct ArtifactMeta {
  std::string id;
  std::string kind;
  std::string label;
  std::string session_id;
  std::string owner_id;
  std::string status;
  int64_t started_at = 0;
  // Milliseconds, like the clock value LoadSessionArtifacts fills in; 0 means no end is recorded,
  // and the key is then left out.
  int64_t finished_at = 0;
  bool artifact_complete = false;
  std::string artifact_error;
  // Holds the file name without a directory. Readers join it to the directory the record was found
  // in, so a record stays valid when both files are moved together.
  std::string log_path;
  // 1 for tasks and 0, hence omitted, for other kinds. ReadMeta refuses a task record with another
  // value.
  int64_t mutation_evidence_version = 0;
  std::optional<MutationEvidence> mutation_evidence;
};
TW_JSON_FIELDS(ArtifactMeta, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(label, "label", json::OmitEmpty), TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
               TW_JSON_FIELD(owner_id, "ownerId", json::OmitEmpty), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(started_at, "startedAt"), TW_JSON_FIELD(finished_at, "finishedAt", json::OmitEmpty),
               TW_JSON_FIELD(artifact_complete, "artifactComplete"),
               TW_JSON_FIELD(artifact_error, "artifactError", json::OmitEmpty),
               TW_JSON_FIELD(log_path, "logPath", json::OmitEmpty),
               TW_JSON_FIELD(mutation_evidence_version, "mutationEvidenceVersion", json::OmitEmpty),
               TW_JSON_FIELD(mutation_evidence, "mutationEvidence", json::OmitEmpty));

// Creates the missing parts of a path from the top down: "/a/b" tries "/a", then "/a/b". A
// relative path grows from ".", and an existing element is accepted through EEXIST.
Error EnsurePrivateDir(const std::string& dir) {
  std::string so_far = IsAbs(dir) ? "" : ".";
  for (const std::string& elem : Split(CleanPath(dir), "/")) {
    if (elem.empty()) continue;
    so_far += "/" + elem;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", so_far, errno);
  }
  // mkdir's mode has no effect on a directory that already exists, so the last one is set to 0700
  // explicitly. Parents that were there before keep their modes.
  if (::chmod(dir.c_str(), 0700) != 0) return ErrnoError("chmod", dir, errno);
  return Error();
}

// Writes a temporary file and renames it over the target, so a concurrent reader finds either the
// old record or the whole new one. The temporary file sits in the same directory because rename
// cannot cross file systems, and its ".tmp" ending keeps it out of the scans for ".json".
Error WriteMeta(const std::string& path, const ArtifactMeta& meta) {
  if (path.empty()) return Error::New("empty metadata path");
  std::string dir = Dir(path);
  TW_TRY(EnsurePrivateDir(dir));
  TW_ASSIGN_OR_RETURN(std::string body, json::MarshalIndent(meta, "", "  "));
  std::string tmp = JoinPath(dir, ".job-meta-" + RandomHex(8) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  bool ok = internal::WriteAll(fd, body);
  // Saved before close, which may overwrite errno.
  int write_errno = errno;
  // A failing close can report a delayed write error, so it also stops the rename. If the write
  // had already failed, that first error is the one kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return ErrnoError("write", tmp, write_errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", tmp, e);
  }
  return Error();
}

Result<ArtifactMeta> ReadMeta(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
  TW_ASSIGN_OR_RETURN(ArtifactMeta meta, json::Unmarshal<ArtifactMeta>(text));
  // The version is checked for tasks alone, since other kinds carry no evidence. Refusing an
  // unknown version keeps a task's mutations from being misread as absent.
  if (meta.kind == "task" && meta.mutation_evidence_version != 1) {
    return Errorf("unsupported task evidence version %d", static_cast<long long>(meta.mutation_evidence_version));
  }
  return meta;
}

// Moves a file without ever replacing one at the destination.
Error MoveArtifactFile(const std::string& from, const std::string& to) {
  // Done before the move, so the file is already private when it appears under its new name.
  if (::chmod(from.c_str(), 0600) != 0) return ErrnoError("chmod", from, errno);
  // The kernel checks for an existing destination and renames in one step, which a separate
  // existence test could not guarantee.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno == EEXIST) return ErrnoError2("rename", from, to, EEXIST);
  // Reached when the rename failed for a reason other than an existing destination, for example
  // across file systems. The copy keeps the same promise through O_EXCL, which fails if the
  // destination exists.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return ErrnoError("open", to, e);
  }
  char buf[65536];
  Error copy_err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = ErrnoError("read", from, errno);
      break;
    }
    if (!internal::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      copy_err = ErrnoError("write", to, errno);
      break;
    }
  }
  ::close(in);
  // Closing may reveal a write error, and it has to be known before the source is removed. An
  // earlier copy error takes precedence.
  if (::close(out) != 0 && !copy_err) copy_err = ErrnoError("close", to, errno);
  // The partial file can be deleted because O_EXCL proved that this call created it. The source is
  // still intact at this point.
  if (copy_err) {
    ::unlink(to.c_str());
    return copy_err;
  }
  if (::unlink(from.c_str()) != 0) return ErrnoError("remove", from, errno);
  return Error();
}

// The number after the last "-" of an id (kinds may hold "-"); 0 otherwise.
int64_t MaxJobSeq(const std::string& id) {
  // "my-task-12" gives 12, while "task", "task-" and "task-1x" give 0.
  size_t dash = id.rfind('-');
  if (dash == std::string::npos || dash + 1 >= id.size()) return 0;
  int64_t n = 0;
  for (size_t i = dash + 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    // Stops before the next digit could overflow. The largest n let through is 922337203685477579,
    // and ten times that plus 9 is 9223372036854775799, still below INT64_MAX.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (id[i] - '0');
  }
  return n;
}

}  // namespace

namespace internal {

// Loops because write may accept part of the data; the accepted prefix is dropped and the rest is
// tried again. A signal before any byte is written is retried. On false, errno still holds the
// cause, which callers read, and part of the data may already be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to earlier messages instead of replacing them, so "a" followed by "b" reads "a; b", and
// marks the result incomplete. A blank message changes nothing.
void NoteArtifactErr(Job& job, std::string_view message) {
  std::string_view m = TrimSpace(message);
  if (m.empty()) return;
  job.artifact_err_ = job.artifact_err_.empty() ? std::string(m) : job.artifact_err_ + "; " + std::string(m);
  job.artifact_complete_ = false;
}

}  // namespace internal

using internal::JobKey;
using internal::SessionMatches;

// A blank session directory gives "", which callers treat as having no directory; "/s" gives
// "/s/jobs".
std::string ArtifactDir(std::string_view session_dir) {
  std::string_view d = TrimSpace(session_dir);
  return d.empty() ? "" : JoinPath(d, "jobs");
}

namespace {

// Whether a stored job's durable result is whole (see ArtifactView).
bool persistedArtifactComplete(const std::string& job_dir, const ArtifactMeta& meta) {
  // Only the final states qualify; a running job's log may still grow.
  if (meta.status != kStatusDone && meta.status != kStatusFailed && meta.status != kStatusKilled &&
      meta.status != kStatusInterrupted)
    return false;
  if (!meta.artifact_complete || !TrimSpace(meta.artifact_error).empty()) return false;
  // The path is cut to its last element, so a record cannot refer to a log outside job_dir. The
  // names refused below do not denote a file in it.
  const std::string log(TrimSpace(meta.log_path));
  if (log.empty()) return false;
  const std::string name = Base(log);
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  struct stat st;
  // The flag in the record is not enough: the log has to exist now as a regular file. Its size is
  // not considered, so an empty log counts.
  return ::stat(JoinPath(job_dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Reads the disk alone and needs no Manager. A missing directory is an empty list, but one
// unreadable record fails the whole call, unlike LoadSessionArtifacts, which collects such
// problems and goes on.
Result<std::vector<ArtifactView>> ListArtifactViews(std::string_view session_dir) {
  std::vector<ArtifactView> out;
  const std::string dir = ArtifactDir(session_dir);
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return ErrnoError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length test drops a file named just ".json", which has no id part.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes it predictable which bad record is reported first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    TW_ASSIGN_OR_RETURN(ArtifactMeta meta, ReadMeta(path));
    if (TrimSpace(meta.id).empty()) continue;
    out.push_back(ArtifactView{meta.id, meta.kind, meta.status, meta.started_at, meta.finished_at,
                               persistedArtifactComplete(dir, meta)});
  }
  // Newest start first; jobs started in the same millisecond are ordered by ID, so the listing is
  // stable between calls.
  std::stable_sort(out.begin(), out.end(), [](const ArtifactView& a, const ArtifactView& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.ID < b.ID;
  });
  return out;
}

// A bound directory wins over the temporary root, where a session without a name uses "default".
// BindSession builds that same "default" path itself, so the two must stay in step. An empty
// result means there is nowhere to store artifacts.
std::string Manager::ArtifactDirLocked(const std::string& session) const {
  if (auto it = artifact_dirs_.find(session); it != artifact_dirs_.end() && !TrimSpace(it->second).empty()) {
    return std::string(TrimSpace(it->second));
  }
  if (TrimSpace(temp_root_).empty()) return "";
  return JoinPath(temp_root_, session.empty() ? "default" : session);
}

// Reports failure through artifact_err_ instead of a return value, so the caller can go on without
// a log. Both paths are set before the first file operation; a job whose log cannot be opened can
// therefore still have its error written to metadata.
void Manager::OpenArtifactLocked(const std::string& session, const std::string& id, Job& job) {
  std::string dir = ArtifactDirLocked(session);
  if (dir.empty()) {
    job.artifact_err_ = "artifact directory unavailable";
    return;
  }
  job.artifact_path_ = JoinPath(dir, id + ".log");
  job.artifact_meta_path_ = JoinPath(dir, id + ".json");
  if (Error err = EnsurePrivateDir(dir)) {
    job.artifact_err_ = err.Message();
    return;
  }
  int fd = ::open(job.artifact_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    job.artifact_err_ = ErrnoError("open", job.artifact_path_, errno).Message();
    return;
  }
  // The mode given to open applies to newly created files; a log that already existed would
  // otherwise keep its old permissions.
  if (::fchmod(fd, 0600) != 0) {
    job.artifact_err_ = ErrnoError("chmod", job.artifact_path_, errno).Message();
    ::close(fd);
    return;
  }
  // Set last, so a descriptor in the job means that all preparation succeeded. From here the
  // result counts as complete until an error is noted.
  job.artifact_fd_ = fd;
  job.artifact_complete_ = true;
}

// The status is remembered even when there is no metadata path, in which case nothing is written
// and the call succeeds. BindSession later reads artifact_status_ to rewrite a record with the
// same status.
Error Manager::WriteJobMetaLocked(Job& job, const std::string& status) {
  job.artifact_status_ = status;
  if (job.artifact_meta_path_.empty()) return Error();
  ArtifactMeta meta;
  meta.id = job.id_;
  meta.kind = job.kind_;
  meta.label = job.label_;
  meta.session_id = job.session_id_;
  meta.owner_id = owner_id_;
  meta.status = status;
  meta.started_at = job.started_at_;
  meta.finished_at = job.finished_at_;
  // Three conditions must hold: the job has left the running state, its complete flag is set, and
  // no error was noted. A running job is thus stored as incomplete however well its log is doing.
  meta.artifact_complete = status != kStatusRunning && job.artifact_complete_ && job.artifact_err_.empty();
  meta.artifact_error = job.artifact_err_;
  meta.log_path = job.artifact_path_.empty() ? "" : Base(job.artifact_path_);
  if (job.kind_ == "task") {
    // Written for a task without mutations too, so that missing evidence in a version 1 record can
    // be read as no mutation recorded.
    meta.mutation_evidence_version = 1;
    bool mutated = std::any_of(job.evidence_.receipts.begin(), job.evidence_.receipts.end(),
                               [](const evidence::Receipt& r) { return r.success && r.mutation; });
    if (mutated) {
      meta.mutation_evidence =
          MutationEvidence{evidence::MutationPaths(job.evidence_.receipts, job.evidence_.workspace_root)};
    }
  }
  return WriteMeta(job.artifact_meta_path_, meta);
}

// Takes mu_ itself, so it must not be called with that lock held. An unscoped job or an unbound
// session gives "", which MoveArtifactToDirLocked accepts as nothing to do.
std::string Manager::ArtifactTargetDirForJob(const Job& job) const {
  std::string session = internal::Trim(job.SessionID());
  if (session.empty()) return "";
  std::lock_guard lock(mu_);
  auto it = artifact_dirs_.find(session);
  return it == artifact_dirs_.end() ? "" : std::string(TrimSpace(it->second));
}

// Moves the log; the metadata path is merely pointed at the new directory, for the next
// WriteJobMetaLocked to write there. The job's paths change after the move has succeeded, so on
// failure they still name the old files.
Error Manager::MoveArtifactToDirLocked(Job& job, const std::string& dir_in) {
  std::string dir(TrimSpace(dir_in));
  if (dir.empty() || job.artifact_path_.empty() || CleanPath(Dir(job.artifact_path_)) == CleanPath(dir)) {
    return Error();
  }
  TW_TRY(EnsurePrivateDir(dir));
  std::string to = JoinPath(dir, Base(job.artifact_path_));
  TW_TRY(MoveArtifactFile(job.artifact_path_, to));
  job.artifact_path_ = to;
  if (!job.artifact_meta_path_.empty()) job.artifact_meta_path_ = JoinPath(dir, Base(job.artifact_meta_path_));
  return Error();
}

// Moves the files of one directory into another while holding the locks of the jobs that live
// there, so no one can read a path while its file is on the way. blank_source selects the unscoped
// jobs instead of those of source_session.
Error Manager::MigrateArtifactDirForSession(const std::string& source_session, bool blank_source,
                                            const std::string& from_in, const std::string& to) {
  std::string from = CleanPath(TrimSpace(from_in));
  std::string session = blank_source ? "" : internal::Trim(source_session);
  std::vector<std::shared_ptr<Job>> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) {
      if (internal::Trim(job->SessionID()) == session) candidates.push_back(job);
    }
  }
  // A fixed order for taking several job locks keeps two migrations from waiting on each other.
  // mu_ has been released by now, so file work does not hold up the manager.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a->id_ < b->id_; });
  std::vector<std::pair<std::shared_ptr<Job>, bool>> kept;  // job, log still open
  for (auto& job : candidates) {
    job->mu_.lock();
    std::string dir = job->artifact_path_.empty() ? "." : CleanPath(Dir(job->artifact_path_));
    // CleanPath turns an empty path into ".", so both tests keep a job without a log, or a blank
    // source, from matching by accident. A job that matches stays locked until the end.
    if (dir != "." && from != "." && dir == from) {
      kept.emplace_back(job, job->artifact_fd_ >= 0);
    } else {
      job->mu_.unlock();
    }
  }
  std::set<std::string> skip;
  for (auto& [job, open] : kept) {
    // A log with an open descriptor is still being written, so it stays in place with its
    // metadata, and the job's paths are left alone below.
    if (!open) continue;
    skip.insert(Base(job->artifact_path_));
    if (!job->artifact_meta_path_.empty()) skip.insert(Base(job->artifact_meta_path_));
  }
  Error err = [&]() -> Error {
    DIR* d = ::opendir(from.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return Error();
      return ErrnoError("open", from, errno);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::lstat(JoinPath(from, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    // Comes after the source was opened, so a missing source does not leave a new, empty target
    // behind.
    TW_TRY(EnsurePrivateDir(to));
    for (const std::string& name : names) {
      if (skip.count(name) > 0) continue;
      // An earlier process's file of the same name stays; the collision is
      // reported instead of replacing it.
      if (Error e = MoveArtifactFile(JoinPath(from, name), JoinPath(to, name))) return e;
    }
    ::rmdir(from.c_str());
    return Error();
  }();
  if (!err) {
    for (auto& [job, open] : kept) {
      if (open) continue;
      job->artifact_path_ = JoinPath(to, Base(job->artifact_path_));
      if (!job->artifact_meta_path_.empty()) job->artifact_meta_path_ = JoinPath(to, Base(job->artifact_meta_path_));
    }
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) it->first->mu_.unlock();
  return err;
}

// Gives the jobs and completion notes that have no session to this one. A job's key contains its
// session, so each adopted job is stored again under a new key. The caller holds mu_.
std::vector<std::shared_ptr<Job>> Manager::AdoptUnscopedJobsLocked(const std::string& session_in) {
  std::string session = internal::Trim(session_in);
  std::vector<std::shared_ptr<Job>> adopted;
  if (session.empty()) return adopted;
  for (auto& [s, text] : completed_) {
    if (internal::Trim(s).empty()) s = session;
  }
  for (std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    std::shared_ptr<Job> job = it->second;
    if (!internal::Trim(job->SessionID()).empty()) continue;
    std::string new_key = JobKey(session, job->id_);
    // The job already stored under that key keeps its place; the unscoped one stays under its old
    // key and is marked incomplete.
    if (jobs_.count(new_key) > 0) {
      std::lock_guard jl(job->mu_);
      job->artifact_err_ = "migration: job id collision while adopting temporary session";
      job->artifact_complete_ = false;
      continue;
    }
    jobs_.erase(it);
    {
      std::lock_guard jl(job->mu_);
      job->session_id_ = session;
    }
    jobs_[new_key] = job;
    // key refers into order_, so the entry is replaced where it stands and the job keeps its
    // position. Without this, MatchingLocked would look up the old key and miss the job.
    key = new_key;
    adopted.push_back(job);
  }
  return adopted;
}

void Manager::RecordArtifactMigrationError(const std::string& session, const Error& err) {
  bool shown;
  {
    std::lock_guard lock(mu_);
    for (auto& job : MatchingLocked(session)) {
      std::lock_guard jl(job->mu_);
      // An earlier error is kept, since it is closer to the cause.
      if (job->artifact_err_.empty()) {
        job->artifact_err_ = "migration: " + err.Message();
        job->artifact_complete_ = false;
      }
    }
    // The notice is for the session in view, or for any when none is active. It is decided under
    // the lock but emitted after its release.
    shown = active_.empty() || active_ == internal::Trim(session);
  }
  if (shown) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = "Job artifact migration failed.";
    e.detail = "job artifact migration failed: " + err.Message();
    Emit(std::move(e));
  }
}

// Restores stored jobs as finished entries. Bad records are skipped, collected and reported
// together, while the good ones are still loaded. loaded_ becomes true when nothing was left out,
// so after an incomplete pass the next BindSession scans again.
Error Manager::LoadSessionArtifacts(const std::string& session, const std::string& session_dir,
                                    const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      std::lock_guard lock(mu_);
      loaded_[session] = true;
      return Error();
    }
    return ErrnoError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (Ext(name) != ".json") continue;
    struct stat st;
    if (::lstat(JoinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<std::string> problems;
  bool incomplete = false;
  int64_t max_seq = 0;
  std::vector<std::shared_ptr<Job>> loaded;
  for (const std::string& name : names) {
    auto meta = ReadMeta(JoinPath(dir, name));
    if (!meta.ok()) {
      problems.push_back(Sprintf("read job %s: %v", name, meta.error()));
      incomplete = true;
      continue;
    }
    std::string id = internal::Trim(meta->id);
    if (id.empty()) continue;
    // The id and kind become file names and keys: a record that does not
    // hold to the rules of new jobs is a problem, not a job.
    if (Error bad = ValidatePathSegment("id", id, false)) {
      problems.push_back(Sprintf("read job %s: %v", name, bad));
      incomplete = true;
      continue;
    }
    if (Error bad = ValidatePathSegment("kind", internal::Trim(meta->kind), false)) {
      problems.push_back(Sprintf("read job %s: %v", name, bad));
      incomplete = true;
      continue;
    }
    // Counted before the status is looked at, so the number of a running job that is skipped below
    // is taken into account as well.
    max_seq = std::max(max_seq, MaxJobSeq(id));
    if (meta->status == kStatusRunning) {
      // A running record is left untouched unless its owner is not live and the probe exists and
      // agrees. Otherwise it could belong to a job still at work, and marking it interrupted would
      // overwrite that job's state.
      if (ManagerOwnerIsLive(meta->owner_id) || !opts_.session_ownership_probe ||
          !opts_.session_ownership_probe(session_dir)) {
        incomplete = true;
        continue;
      }
      meta->status = std::string(kStatusInterrupted);
      if (meta->finished_at == 0) meta->finished_at = internal::NowMs(*clock_);
      meta->artifact_complete = false;
      if (Error werr = WriteMeta(JoinPath(dir, name), *meta)) {
        problems.push_back(Sprintf("repair job %s metadata: %v", id, werr));
        incomplete = true;
        continue;
      }
    }
    auto job = std::shared_ptr<Job>(new Job());
    job->id_ = id;
    job->kind_ = meta->kind;
    job->label_ = meta->label;
    job->status_ = meta->status;
    job->session_id_ = session;
    job->started_at_ = meta->started_at;
    job->finished_at_ = job->activity_at_ = meta->finished_at;
    // Notified at once, so anyone waiting for this job returns immediately; the empty cancel
    // function can be called without effect.
    job->done_ = std::make_shared<Notification>();
    job->done_->Notify();
    job->cancel_ = [] {};
    job->returned_ = true;
    if (!TrimSpace(meta->log_path).empty()) job->artifact_path_ = JoinPath(dir, Base(TrimSpace(meta->log_path)));
    job->artifact_meta_path_ = JoinPath(dir, id + ".json");
    job->artifact_status_ = meta->status;
    job->artifact_complete_ = meta->artifact_complete;
    job->artifact_err_ = meta->artifact_error;
    job->tombstone_ = true;
    if (meta->kind == "task" && meta->mutation_evidence) {
      // One receipt stands in for those of the earlier run. It needs success and mutation both
      // set, because WriteJobMetaLocked looks for that pair and would otherwise drop the evidence
      // when it rewrites the record.
      evidence::Receipt r;
      r.tool_name = "background_task_recovery";
      r.success = r.write = r.mutation = true;
      r.paths = meta->mutation_evidence->paths;
      job->evidence_.receipts = {r};
    }
    loaded.push_back(job);
  }
  if (!problems.empty()) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = "Background job recovery did not complete.";
    e.detail = Join(problems, "; ");
    Emit(std::move(e));
  }
  {
    std::lock_guard lock(mu_);
    for (auto& job : loaded) {
      std::string key = JobKey(session, job->id_);
      // A job already in memory is not replaced by its stored copy.
      if (jobs_.count(key) > 0) continue;
      jobs_[key] = job;
      order_.push_back(key);
    }
    // Raised but not lowered: with seq_ at 3 and "task-7" on disk it becomes 7.
    if (seq_ < max_seq) seq_ = max_seq;
    loaded_[session] = !incomplete;
  }
  if (!problems.empty()) return Error::New(Join(problems, "; "));
  return Error();
}

}  // namespace tw::jobs
