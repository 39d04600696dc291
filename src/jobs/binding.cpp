/*
 * Ties jobs to sessions over their lifetime: binding a session to a directory, pausing for a
 * replacement, tearing a session down and closing the manager. Teardown runs in steps:
 * BeginDestroySession marks and cancels the jobs, WaitTeardown waits for them, and
 * FinishDestroySession forgets them. The methods share the job tables under mu_, take a job's own
 * lock inside it, and call cancel functions and emit events after letting go of both.
 * SessionBackgroundScope counts its users and closes the manager when the last one leaves.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/humanize.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "jobs/internal.h"
#include "jobs/jobs.h"

namespace tw::jobs {

using internal::JobKey;
using internal::SessionMatches;

namespace {

// Rejects an empty path and ASCII control bytes, naming the first one found: a line feed after one
// letter is reported as 0x0a at index 1.
Error ValidateTrustedSessionDirectory(std::string_view dir) {
  if (dir.empty()) return Error::New("jobs: sessionDir must not be empty");
  for (size_t i = 0; i < dir.size(); ++i) {
    // Where char is signed, bytes from 128 up would be negative and fail the test below 32, so
    // paths with non-ASCII UTF-8 names would be refused.
    unsigned char c = static_cast<unsigned char>(dir[i]);
    if (c < 32 || c == 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      return Errorf("jobs: sessionDir contains control character %s at index %d", hex, static_cast<long long>(i));
    }
  }
  return Error();
}

// Best effort: errors are dropped, and an empty path is ignored.
void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// Walks order_ instead of the map, so jobs come out in the order they were listed; a key without a
// job is passed over. The caller holds mu_.
std::vector<std::shared_ptr<Job>> Manager::MatchingLocked(const std::string& session) const {
  std::vector<std::shared_ptr<Job>> out;
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && SessionMatches(session, it->second->SessionID())) out.push_back(it->second);
  }
  return out;
}

void Manager::SetActiveSession(std::string_view session) {
  std::lock_guard lock(mu_);
  active_ = internal::Trim(session);
}

// Makes the session active, points it at the directory, moves over what it stored elsewhere,
// adopts unscoped jobs and loads earlier records. Migration and recovery errors are returned
// together, since a failed move does not stop the loading.
Error Manager::BindSession(std::string_view session_in, std::string_view dir_in) {
  std::string session = internal::Trim(session_in);
  std::string dir = internal::Trim(dir_in);
  // A destructor covers all the returns below, including the failing ones, and runs after the
  // inner lock scopes have ended.
  struct NotifyAtEnd {
    Manager* m;
    ~NotifyAtEnd() { m->NotifyRuntime("", ""); }
  } notify_at_end{this};
  if (session.empty() || dir.empty()) return Error::New("jobs: binding requires a session identity and directory");
  if (Error err = ValidateTrustedSessionDirectory(dir)) {
    {
      // The session still becomes active, but loses its former directory, so ArtifactDirLocked
      // falls back to the temporary root for it.
      std::lock_guard lock(mu_);
      active_ = session;
      artifact_dirs_.erase(session);
      loaded_.erase(session);
    }
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = "Ignoring BindSession with invalid session directory";
    e.detail = Sprintf("session %q: %v", session, err);
    Emit(std::move(e));
    return err;
  }
  std::string source, target = ArtifactDir(dir);
  bool adopting = false, was_loaded = false;
  {
    std::lock_guard lock(mu_);
    active_ = session;
    // Must be read before artifact_dirs_ is overwritten below, or the old location would be lost.
    // Unscoped jobs are adopted only by a session that had no binding yet.
    std::string current = ArtifactDirLocked(session);
    if (artifact_dirs_.count(session) > 0) {
      source = current;
    } else if (std::any_of(jobs_.begin(), jobs_.end(),
                           [](const auto& kv) { return internal::Trim(kv.second->SessionID()).empty(); })) {
      source = temp_root_.empty() ? "" : JoinPath(temp_root_, "default");
      adopting = true;
    } else {
      source = current;
    }
    artifact_dirs_[session] = target;
    auto it = loaded_.find(session);
    was_loaded = it != loaded_.end() && it->second;
  }
  Error migration;
  // Binding the same directory again moves nothing, even if the two paths are spelled differently,
  // such as "/s/jobs" and "/s//jobs".
  if (!source.empty() && !target.empty() && CleanPath(source) != CleanPath(target)) {
    migration = MigrateArtifactDirForSession(session, adopting, source, target);
  }
  // Follows the migration, which finds these jobs by their empty session; adopted earlier, they
  // would no longer match.
  if (adopting) {
    std::vector<std::shared_ptr<Job>> adopted;
    {
      std::lock_guard lock(mu_);
      adopted = AdoptUnscopedJobsLocked(session);
    }
    for (auto& job : adopted) {
      std::lock_guard jl(job->mu_);
      // The status last written is preferred to the one in memory, which may already have changed.
      // The record is rewritten because it contains the session id.
      std::string status = job->artifact_status_.empty() ? job->status_ : job->artifact_status_;
      if (Error e = WriteJobMetaLocked(*job, status))
        internal::NoteArtifactErr(*job, "ownership metadata: " + e.Message());
    }
  }
  // Comes after adoption, so the adopted jobs are found under this session and marked too.
  if (migration) RecordArtifactMigrationError(session, migration);
  if (was_loaded) return migration;
  Error recovery = LoadSessionArtifacts(session, dir, target);
  return Join({migration, recovery});
}

// Reserves the manager for a replacement and returns the function that ends the reservation. The
// checks and the flag share one hold of mu_, so two callers cannot both succeed.
Result<std::function<void()>> Manager::BeginReplacement(std::string_view session) {
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (replacing_) return kErrAdmissionPaused;
    if (root_.Err()) return Error::New("background scope is closed");
    bool blocking = false;
    for (auto& job : MatchingLocked(internal::Trim(session))) {
      // Session-process jobs are meant to outlast the replacement, and finished or restored ones
      // have nothing left to lose.
      if (job->lifetime_ != kLifetimeSessionProcess && !job->Finished() && !job->tombstone_) blocking = true;
    }
    if (blocking) return Error::New("runtime-dependent background jobs are still running");
    replacing_ = true;
    std::lock_guard el(event_mu_);
    event_paused_ = true;
  }
  // Copies of the returned function share this flag, so releasing twice has no further effect. The
  // weak pointer keeps a forgotten release from holding the manager alive.
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Manager> weak = weak_from_this();
  return std::function<void()>([weak, once, start] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        self->replacing_ = false;
      }
      {
        std::lock_guard el(self->event_mu_);
        self->event_paused_ = false;
      }
      // Runs after the pause is lifted and with neither lock held by this function.
      self->DrainEvents();
      self->NotifyRuntime("", "");
      log::Debug("model replacement background reservation released",
                 {{"phase", "release"},
                  {"task_class", "session_process"},
                  {"duration", FormatDuration(std::chrono::steady_clock::now() - start)}});
    });
  });
}

bool Manager::ReplacementInProgress() const {
  std::lock_guard lock(mu_);
  return replacing_;
}

std::vector<View> Manager::BlockingJobs(std::string_view session) const {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (auto& job : MatchingLocked(internal::Trim(session))) {
    // The same test as in BeginReplacement; the two must agree, or a refusal could not be
    // explained by this list.
    if (job->lifetime_ == kLifetimeSessionProcess || job->Finished() || job->tombstone_) continue;
    std::lock_guard jl(job->mu_);
    out.push_back({job->id_, job->kind_, job->label_, std::string(kStatusRunning), job->started_at_});
  }
  return out;
}

// Marks the session as being destroyed, drops its completion notes and asks its running jobs to
// stop. It does not wait; the result lists what to wait for. A blank session changes nothing.
SessionTeardown Manager::BeginDestroySession(std::string_view session_in) {
  SessionTeardown t;
  t.session_id = internal::Trim(session_in);
  if (t.session_id.empty()) return t;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    destroying_.insert(t.session_id);
    completed_.erase(std::remove_if(completed_.begin(), completed_.end(),
                                    [&](const auto& note) { return internal::Trim(note.first) == t.session_id; }),
                     completed_.end());
    for (auto& job : MatchingLocked(t.session_id)) {
      std::lock_guard jl(job->mu_);
      // Killed earlier but perhaps not yet ended: it is waited for without a second cancel.
      if (job->status_ == kStatusKilled) {
        t.targets.push_back({{job->id_, job->kind_, job->label_, {}}, job->done_});
      } else if (job->status_ == kStatusRunning) {
        job->status_ = std::string(kStatusKilled);
        cancels.push_back(job->cancel_);
        t.targets.push_back({{job->id_, job->kind_, job->label_, {}}, job->done_});
      }
    }
  }
  // Called without the locks, because a cancel function may run code that needs them. The jobs
  // already read as killed by then.
  for (auto& c : cancels) {
    if (c) c();
  }
  return t;
}

namespace {

// Waits for the targets (or the extra notification) until the timeout
// (< 0: none) or the end of ctx; the still-running ones and whether the
// timer ended the wait.
std::pair<std::vector<TeardownJob>, bool> WaitTargets(const Context& ctx,
                                                      const std::vector<SessionTeardown::Target>& targets,
                                                      Duration timeout, const std::shared_ptr<Notification>& extra) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = timeout >= Duration::zero() ? std::optional(start + timeout) : std::nullopt;
  auto still = [&] {
    std::vector<TeardownJob> out;
    for (const auto& t : targets) {
      if (t.done->HasBeenNotified()) continue;
      TeardownJob j = t.info;
      j.waited = std::chrono::steady_clock::now() - start;
      out.push_back(j);
    }
    return out;
  };
  // Waits for one notification; 0 done, 1 timer, 2 context.
  auto wait_one = [&](const std::shared_ptr<Notification>& n) -> int {
    for (;;) {
      // Checked before the deadline, so even a timeout of zero reports finished work as done.
      if (n->HasBeenNotified()) return 0;
      if (ctx.Err()) return 2;
      // Short steps let the loop notice the end of ctx, which does not wake this wait. The last
      // one is cut to fit: 25 ms left gives 10, 10 and 5.
      Duration step = std::chrono::milliseconds(10);
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return 1;
        step = std::min<Duration>(step, left);
      }
      n->WaitFor(step);
    }
  };
  // With extra given, it alone decides when the wait ends; the targets then serve to report what
  // is still running.
  if (extra) {
    int r = wait_one(extra);
    if (r == 0) return {{}, false};
    return {still(), r == 1};
  }
  // One deadline covers the whole list, so waiting in turn takes no longer than the slowest
  // target.
  for (const auto& t : targets) {
    int r = wait_one(t.done);
    if (r != 0) return {still(), r == 1};
  }
  return {{}, false};
}

}  // namespace

void Manager::EmitTeardownTimeout(const std::string& what, const std::vector<TeardownJob>& list) {
  if (list.empty()) return;
  std::string detail = "background job teardown timed out during " + internal::Trim(what);
  for (size_t i = 0; i < list.size(); ++i) {
    const TeardownJob& j = list[i];
    detail += i == 0 ? ": " : "; ";
    detail += Sprintf("%s kind=%s", j.id, j.kind);
    if (!TrimSpace(j.label).empty()) detail += Sprintf(" label=%q", j.label);
    if (j.waited > Duration::zero()) {
      // Adding half a millisecond before truncating rounds to the nearest one: 1.6 ms becomes 2,
      // 1.4 ms becomes 1.
      detail += " waited=" + FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 j.waited + std::chrono::microseconds(500)));
    }
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = "Background job teardown timed out.";
  e.detail = detail;
  Emit(std::move(e));
}

TeardownResult Manager::WaitTeardown(const Context& ctx, const SessionTeardown& teardown, Duration timeout) {
  auto [still, timed_out] = WaitTargets(ctx, teardown.targets, timeout, nullptr);
  // A wait ended by ctx returns the remaining jobs without a notice.
  if (timed_out) EmitTeardownTimeout("destroy session " + teardown.session_id, still);
  return {still};
}

bool Manager::IsDestroying(std::string_view session) const {
  std::string s = internal::Trim(session);
  if (s.empty()) return false;
  std::lock_guard lock(mu_);
  return destroying_.count(s) > 0;
}

// Ends the destroying state and drops the session's jobs from jobs_ and order_ together, so no key
// is left without its job. Files on disk are not touched.
void Manager::FinishDestroySession(std::string_view session_in) {
  std::string session = internal::Trim(session_in);
  if (session.empty()) return;
  std::lock_guard lock(mu_);
  destroying_.erase(session);
  artifact_dirs_.erase(session);
  loaded_.erase(session);
  std::vector<std::string> kept;
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    if (SessionMatches(session, it->second->SessionID())) {
      jobs_.erase(it);
      continue;
    }
    kept.push_back(key);
  }
  order_ = std::move(kept);
}

void Manager::Close() {
  (void)CloseWithGrace(teardown_grace_);
}

// Cancels everything, waits up to grace and returns the jobs still running. Owner release and
// removal of the temporary tree come after the workers have ended, even if that is later than this
// call.
TeardownResult Manager::CloseWithGrace(Duration grace) {
  std::vector<SessionTeardown::Target> targets;
  {
    std::lock_guard lock(mu_);
    cancel_root_();
    for (auto& job : MatchingLocked("")) {
      if (job->Finished()) continue;
      std::lock_guard jl(job->mu_);
      if (job->status_ == kStatusRunning) job->status_ = std::string(kStatusKilled);
      if (job->status_ == kStatusKilled) targets.push_back({{job->id_, job->kind_, job->label_, {}}, job->done_});
    }
  }
  auto finished = std::make_shared<Notification>();
  // The thread may outlive this call, so it holds its own reference to the manager.
  std::shared_ptr<Manager> self = shared_from_this();
  GoProcessThread([self, finished] {
    self->wg_.Wait();
    self->ReleaseOwner();
    finished->Notify();
  });
  auto [still, timed_out] = WaitTargets(Background(), targets, grace, finished);
  if (timed_out) {
    EmitTeardownTimeout("close", still);
    // Jobs may still be writing, so removal is left to a thread that waits for them. It copies the
    // path and needs no manager.
    GoProcessThread([finished, root = temp_root_] {
      finished->Wait();
      RemoveTree(root);
    });
  } else {
    finished->Wait();
    RemoveTree(temp_root_);
  }
  return {still};
}

// Returns after the cancel; unlike CloseWithGrace it neither marks jobs as killed nor reports a
// timeout.
void Manager::CloseAsync() {
  {
    std::lock_guard lock(mu_);
    cancel_root_();
  }
  std::shared_ptr<Manager> self = shared_from_this();
  GoProcessThread([self] {
    self->wg_.Wait();
    self->ReleaseOwner();
    RemoveTree(self->temp_root_);
  });
}

// Fails once the last user has left, so a closed scope cannot be revived.
Error SessionBackgroundScope::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("background scope is closed");
  ++refs_;
  return Error();
}

void SessionBackgroundScope::Release(bool async) {
  {
    std::lock_guard lock(mu_);
    // Surplus releases are ignored. With two users the first call lowers the count to 1 and the
    // second closes the manager, outside the lock because that may take the whole grace period.
    if (refs_ <= 0) return;
    if (--refs_ > 0) return;
    closed_ = true;
  }
  if (async) {
    manager_->CloseAsync();
  } else {
    (void)manager_->CloseWithGrace(manager_->TeardownGrace());
  }
}

}  // namespace tw::jobs
