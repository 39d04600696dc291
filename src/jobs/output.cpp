/*
 * Answers questions about background jobs per session: new output, final results, running lists,
 * and notes or evidence still to be picked up. Lookups go through FindLocked under the manager's
 * mu_, and the job's own mu_ then guards its status, text and read position while they are read or
 * changed. Where both are held, mu_ comes first. Runtime changes go another way: NotifyRuntime
 * bumps a revision under observers_mu_, counts running jobs, which takes mu_, and leaves a
 * snapshot with the matching subscriptions, whose callbacks run on a separate thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/process_threads.h"
#include "base/strings.h"
#include "jobs/internal.h"
#include "jobs/jobs.h"
#include "shellrun/output.h"

namespace tw::jobs {

using internal::JobKey;
using internal::SessionMatches;

namespace {

// Reads [offset, size) of a file into a bounded output (the first 10 MiB,
// a marker and the last 64 KiB), in pieces, so a huge log never sits in
// memory whole. Returns the text and the size the read went up to.
struct BoundedRead {
  std::string text;
  int64_t size = 0;
  Error err;
};

BoundedRead ReadBounded(const std::string& path, int64_t offset) {
  BoundedRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = ErrnoError("open", path, errno);
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.err = ErrnoError("stat", path, errno);
    ::close(fd);
    return out;
  }
  // The end of the read is fixed here. Bytes appended while the loop runs are left for a later
  // call, which can start at this size without a gap or a repeat.
  out.size = st.st_size;
  // Nothing new, but size is still returned, so OutputForSession can tell a log that shrank (size
  // below its offset) from one that merely stood still.
  if (out.size <= offset) {
    ::close(fd);
    return out;
  }
  shellrun::OutputCollector collector(false);
  char buf[65536];
  int64_t pos = offset;
  while (pos < out.size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, out.size - pos));
    ssize_t n = ::pread(fd, buf, want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = ErrnoError("read", path, errno);
      break;
    }
    // End of file before the size seen by fstat means the file was cut meanwhile; without this
    // break the loop would spin, since pos no longer moves.
    if (n == 0) break;
    collector.Write(std::string_view(buf, static_cast<size_t>(n)));
    pos += n;
  }
  ::close(fd);
  out.text = collector.String();
  return out;
}

std::string WithProblem(std::string output, const std::string& problem) {
  if (problem.empty()) return output;
  if (!output.empty()) output += "\n";
  return output + "job artifact incomplete: " + problem;
}

}  // namespace

// The caller must hold mu_. With a session the lookup is one exact key; without one, order_ is
// walked and the first job with this id wins. order_ may name keys that jobs_ no longer has, hence
// the second check.
std::shared_ptr<Job> Manager::FindLocked(const std::string& session_in, const std::string& id_in) const {
  std::string session = internal::Trim(session_in), id = internal::Trim(id_in);
  if (!session.empty()) {
    auto it = jobs_.find(JobKey(session, id));
    return it == jobs_.end() ? nullptr : it->second;
  }
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && it->second->id_ == id) return it->second;
  }
  return nullptr;
}

std::shared_ptr<Job> Manager::Find(std::string_view session, std::string_view id) const {
  std::lock_guard lock(mu_);
  return FindLocked(std::string(session), std::string(id));
}

// Returns only what was not handed out before and moves read_offset_ past it. With an offset of
// 100 and a log of 250 bytes, the call covers bytes 100 to 249 and stores 250. The job lock is
// held across the read, so two callers can't get the same range.
Manager::Output Manager::OutputForSession(std::string_view session, std::string_view id) {
  std::shared_ptr<Job> job = Find(session, id);
  if (!job) return {};
  std::lock_guard jl(job->mu_);
  std::string out;
  if (!job->artifact_path_.empty()) {
    BoundedRead r = ReadBounded(job->artifact_path_, job->read_offset_);
    if (r.err) {
      // The first error is kept and repeated in later answers. The offset stays where it was, so
      // the next call tries the same range again.
      if (job->artifact_err_.empty()) job->artifact_err_ = r.err.Message();
    } else if (r.size < job->read_offset_) {
      job->read_offset_ = r.size;  // the log became shorter
    } else {
      out = std::move(r.text);
      job->read_offset_ = r.size;
    }
  } else {
    // Without a log the position counts bytes written, so a tail that
    // dropped its front still hands out only what is new.
    int64_t tail_start = job->written_ - static_cast<int64_t>(job->tail_.size());
    // With 1000 bytes written and a tail of 300, the tail starts at position 700. An offset of 900
    // yields the last 100 bytes; an offset of 500 yields the whole tail, as bytes 500 to 699 are
    // already dropped.
    int64_t from = std::max(job->read_offset_, tail_start);
    if (from < job->written_) out = job->tail_.substr(static_cast<size_t>(from - tail_start));
    job->read_offset_ = job->written_;
  }
  // The job's text stands in when a job that has left the running state has no new output to show,
  // and text_read_ limits that to one call.
  if (out.empty() && job->status_ != kStatusRunning && !job->text_.empty() && !job->text_read_) {
    out = job->text_;
    job->text_read_ = true;
  }
  return {WithProblem(std::move(out), job->artifact_err_), job->status_, true};
}

// Given ids are waited for whatever their status, and unknown ones are dropped; without ids, the
// session's running jobs are taken. The results don't move read_offset_, so OutputForSession still
// sees the same bytes as new.
std::vector<JobResult> Manager::WaitForSession(const Context& ctx, std::string_view session,
                                               const std::vector<std::string>& ids, int timeout_seconds) {
  std::vector<std::shared_ptr<Job>> resolved;
  {
    std::lock_guard lock(mu_);
    if (!ids.empty()) {
      for (const std::string& id : ids) {
        if (auto job = FindLocked(std::string(session), id)) resolved.push_back(job);
      }
    } else {
      for (auto& job : MatchingLocked(internal::Trim(session))) {
        if (job->Status() == kStatusRunning) resolved.push_back(job);
      }
    }
  }
  // mu_ is released by now, so other calls can go on during the wait; the shared pointers keep the
  // jobs alive meanwhile.
  if (resolved.empty()) return {};
  Context wait_ctx = ctx;
  std::function<void()> release = [] {};
  if (timeout_seconds > 0) {
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(timeout_seconds), *clock_);
    wait_ctx = c;
    release = cancel;
  }
  for (auto& job : resolved) {
    // One deadline covers the whole list. When the wait is cut short, the loop ends but the jobs
    // are still reported, unfinished ones with their present status.
    if (job->done_->Wait(wait_ctx)) break;
  }
  release();
  std::vector<JobResult> results;
  for (auto& job : resolved) {
    std::lock_guard jl(job->mu_);
    std::string out = job->text_;
    if (out.empty() && !job->artifact_path_.empty()) {
      BoundedRead r = ReadBounded(job->artifact_path_, 0);
      if (r.err) {
        if (job->artifact_err_.empty()) job->artifact_err_ = r.err.Message();
      } else {
        out = std::move(r.text);
      }
    }
    if (out.empty()) out = job->tail_;
    results.push_back(
        {job->id_, job->kind_, job->label_, job->status_, WithProblem(std::move(out), job->artifact_err_)});
  }
  return results;
}

// True only for the call that moves the job from running to killed; a repeated call finds another
// status and returns false.
bool Manager::KillForSession(std::string_view session, std::string_view id) {
  std::shared_ptr<Job> job = Find(session, id);
  if (!job) return false;
  std::function<void()> cancel;
  {
    std::lock_guard jl(job->mu_);
    if (job->status_ != kStatusRunning) return false;
    job->status_ = std::string(kStatusKilled);
    cancel = job->cancel_;
  }
  // Called after the job lock is released, so a cancel function that needs that lock can't
  // deadlock.
  if (cancel) cancel();
  return true;
}

std::vector<View> Manager::RunningForSession(std::string_view session) const {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (auto& job : MatchingLocked(internal::Trim(session))) {
    if (job->Finished()) continue;
    std::lock_guard jl(job->mu_);
    out.push_back({job->id_, job->kind_, job->label_, std::string(kStatusRunning), job->started_at_});
  }
  return out;
}

bool Manager::HasUnfinishedForSession(std::string_view session) const {
  return !RunningForSession(session).empty();
}

int Manager::RunningCount(const std::string& session) const {
  return static_cast<int>(RunningForSession(session).size());
}

// Hands over each matching note once: matches leave completed_, the others stay in their order. An
// empty session takes the notes of every session.
std::string Manager::DrainCompletedNoteForSession(std::string_view session_in) {
  std::string session = internal::Trim(session_in);
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& note : completed_) {
      if (session.empty() || internal::Trim(note.first) == session) {
        notes.push_back(note.second);
      } else {
        kept.push_back(std::move(note));
      }
    }
    completed_ = std::move(kept);
  }
  if (notes.empty()) return "";
  return "Background job updates since your last message: " + Join(notes, "; ") +
         ". Read their output with job_output if you still need it.";
}

// A peek at the last 64 KiB: unlike OutputForSession it leaves read_offset_ and text_read_ alone.
// It demands a session, since Find would otherwise search across sessions.
std::optional<JobResult> Manager::InspectForSession(std::string_view session, std::string_view id) {
  if (TrimSpace(session).empty()) return std::nullopt;
  std::shared_ptr<Job> job = Find(session, id);
  if (!job) return std::nullopt;
  std::lock_guard jl(job->mu_);
  std::string out = job->text_.empty() ? job->tail_ : job->text_;
  if (!job->artifact_path_.empty()) {
    int fd = ::open(job->artifact_path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      // For a log of 100000 bytes the read starts at 34464. If opening or reading fails, the text
      // or tail chosen above remains the answer.
      int64_t start = st.st_size > 65'536 ? st.st_size - 65'536 : 0;
      std::string buf(static_cast<size_t>(std::min<int64_t>(st.st_size, 65'536)), '\0');
      ssize_t n = ::pread(fd, buf.data(), buf.size(), start);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        out = std::move(buf);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (out.size() > 65'536) out.erase(0, out.size() - 65'536);
  // The cut may fall inside a UTF-8 character; continuation bytes (10xxxxxx) at the front are
  // skipped because their lead byte is gone.
  size_t skip = 0;
  while (skip < out.size() && (static_cast<unsigned char>(out[skip]) & 0xC0) == 0x80) ++skip;
  out = ToValidUTF8(std::string_view(out).substr(skip), "");
  return JobResult{job->id_, job->kind_, job->label_, job->status_, std::move(out)};
}

void Manager::SetExecution(const Context& ctx, const event::ShellExecution* descriptor) {
  if (descriptor == nullptr) return;
  const std::shared_ptr<Job>* job = ctx.Value(kJobCtxKey());
  if (job == nullptr || !*job) return;
  std::lock_guard jl((*job)->mu_);
  (*job)->execution_ = *descriptor;
}

std::optional<event::ShellExecution> Manager::ExecutionForSession(std::string_view session, std::string_view id) {
  std::shared_ptr<Job> job = Find(session, id);
  if (!job) return std::nullopt;
  std::lock_guard jl(job->mu_);
  return job->execution_;
}

std::vector<std::string> Manager::PendingEvidenceJobIDsForSession(std::string_view session) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& job : MatchingLocked(internal::Trim(session))) {
    if (!job->Finished()) continue;
    std::lock_guard jl(job->mu_);
    if (!job->evidence_committed_ && !job->evidence_.receipts.empty()) out.push_back(job->id_);
  }
  return out;
}

// Leasing consumes nothing: the same receipts come back until CommitEvidenceForSession clears
// them, and after that the list is empty.
Manager::Lease Manager::TryLeaseEvidenceForSession(std::string_view session, std::string_view id) {
  std::shared_ptr<Job> job = Find(session, id);
  if (!job || !job->Finished()) return {};
  std::lock_guard jl(job->mu_);
  if (job->evidence_committed_) return {{}, "", true};
  return {job->evidence_.receipts, job->evidence_.workspace_root, true};
}

void Manager::CommitEvidenceForSession(std::string_view session, std::string_view id) {
  std::shared_ptr<Job> job = Find(session, id);
  if (!job || !job->Finished()) return;
  std::lock_guard jl(job->mu_);
  if (job->evidence_committed_) return;
  // The flag makes a second commit a no-op. The metadata is rewritten only if there were receipts
  // to drop, and a failed write is noted on the job without undoing the commit.
  job->evidence_committed_ = true;
  bool had = !job->evidence_.receipts.empty();
  job->evidence_ = {};
  if (had) {
    if (Error e = WriteJobMetaLocked(*job, job->status_))
      internal::NoteArtifactErr(*job, "evidence drain: " + e.Message());
  }
}

std::string Manager::TaskRuntimeOwnerID() {
  auto rec = BoundRecorder();
  return rec ? rec->RuntimeOwnerID() : "";
}

// ---------------------------------------------------------------------------
// Runtime subscriptions

struct Manager::Subscription {
  std::mutex mu;
  std::string session;
  std::function<void(RuntimeState)> callback;
  std::optional<RuntimeState> pending;  // guarded by mu
  bool draining = false;                // guarded by mu
  bool closed = false;                  // guarded by mu

  // Keeps only the newest state: if 5, 6 and 7 arrive while the callback handles 4, it sees 7
  // next. The draining flag allows one thread per subscription at a time, so its callbacks don't
  // overlap.
  static void Enqueue(const std::shared_ptr<Subscription>& sub, RuntimeState state) {
    std::lock_guard lock(sub->mu);
    if (sub->closed) return;
    sub->pending = std::move(state);
    if (sub->draining) return;
    sub->draining = true;
    GoProcessThread([sub] {
      for (;;) {
        RuntimeState next;
        {
          std::lock_guard l(sub->mu);
          if (sub->closed || !sub->pending) {
            // Cleared under the same lock that found nothing pending, so a state enqueued right
            // after this starts a new thread instead of being lost.
            sub->draining = false;
            return;
          }
          next = std::move(*sub->pending);
          sub->pending.reset();
        }
        // Runs without sub->mu, so the callback may itself unsubscribe; a callback already under
        // way can also finish after the subscription is closed.
        sub->callback(next);
      }
    });
  }
};

std::pair<RuntimeState, std::function<void()>> Manager::SubscribeRuntime(std::string_view session,
                                                                         std::function<void(RuntimeState)> callback) {
  auto sub = std::make_shared<Subscription>();
  sub->session = internal::Trim(session);
  sub->callback = std::move(callback);
  RuntimeState state;
  uint64_t number;
  {
    // Registering and taking the snapshot under one lock means no notification falls between them:
    // later states carry a higher revision than the returned one.
    std::lock_guard lock(observers_mu_);
    number = ++next_subscription_;
    listeners_[number] = sub;
    state = {sub->session, "", revision_, RunningCount(sub->session)};
  }
  // A weak pointer, so a kept unsubscribe function doesn't prolong the manager's life; closing the
  // subscription works even after the manager is gone.
  std::weak_ptr<Manager> weak = weak_from_this();
  return {state, [weak, number, sub] {
            if (auto self = weak.lock()) {
              std::lock_guard lock(self->observers_mu_);
              self->listeners_.erase(number);
            }
            std::lock_guard l(sub->mu);
            sub->closed = true;
            sub->pending.reset();
          }};
}

// RunningCount takes mu_ while observers_mu_ is held, here and in SubscribeRuntime, so this must
// not be called with mu_ held. An empty session on either side matches everything.
void Manager::NotifyRuntime(const std::string& session, const std::string& id) {
  std::lock_guard lock(observers_mu_);
  ++revision_;
  for (auto& [number, sub] : listeners_) {
    if (!sub->session.empty() && !session.empty() && sub->session != session) continue;
    Subscription::Enqueue(sub, {sub->session, id, revision_, RunningCount(sub->session)});
  }
}

}  // namespace tw::jobs
