/*
 * Runs background jobs on threads of their own and carries each from admission to its final
 * notice. A start checks the names, registers the job under the manager's mutex and launches a
 * runner thread, with a stall monitor beside it when one is configured. The runner sends output
 * through the secret mask into the job's tail and log, then settles the status, finishes the log
 * and record, queues a completion note and fires the done notification. Notices pass through one
 * queue, so the sink gets them in order and with no lock held. A process-wide registry of owner
 * ids tells which managers are alive.
 */
#include "jobs/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "base/crypto.h"
#include "base/humanize.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "jobs/internal.h"
#include "secrets/mask.h"
#include "secrets/stream.h"

namespace tw::jobs {

// Start returns this one error both while a replacement is in progress and after the root context
// has ended.
const Error kErrAdmissionPaused =
    Error::Sentinel("background task admission is paused for model configuration replacement");

namespace internal {

std::string Trim(std::string_view s) {
  return std::string(TrimSpace(s));
}

}  // namespace internal

namespace {

const ContextKey<std::shared_ptr<Manager>> kManagerKey{"jobs.Manager"};
const ContextKey<std::string> kSessionKey{"jobs.Session"};

// The mutex and the set below are never deleted, so a manager destroyed late in process exit can
// still take its id out.
std::shared_mutex& RegistryMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
std::set<std::string>& Registry() {
  static auto* owners = new std::set<std::string>;
  return *owners;
}

std::string NewOwnerID() {
  return RandomHex(16);
}

std::string Name(const std::string& id, const std::string& label) {
  return label.empty() ? id : Sprintf("%s (%s)", id, label);
}

event::Event Notice(event::Level level, std::string code, std::string text, std::string detail) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.code = std::move(code);
  e.text = std::move(text);
  e.detail = std::move(detail);
  return e;
}

// Whole seconds in hour-minute-second form: 15m0s, 1h0m0s, 45s.
std::string RoundedSeconds(Duration d) {
  // Adding half a second before the truncating cast rounds to the nearest second: 1499 ms becomes
  // 1999 ms and gives 1s, while 1500 ms becomes 2000 ms and gives 2s.
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

}  // namespace

const ContextKey<std::shared_ptr<Job>>& kJobCtxKey() {
  static const ContextKey<std::shared_ptr<Job>> key{"jobs.Job"};
  return key;
}

namespace internal {

int64_t NowMs(Clock& clock) {
  return UnixMillis(clock.Now());
}

// The NUL keeps pairs apart that would otherwise join to the same text: session "a" with id "bc"
// and session "ab" with id "c" get different keys. The jobs map and the reservations map both use
// this form, the latter with a kind in place of the id.
std::string JobKey(std::string_view session, std::string_view id) {
  std::string k(TrimSpace(session));
  k += '\0';
  k += TrimSpace(id);
  return k;
}

// Both sides are trimmed before comparing. A job with a blank session matches only a blank filter.
bool SessionMatches(std::string_view filter, std::string_view session) {
  std::string_view f = TrimSpace(filter);
  return f.empty() || f == TrimSpace(session);
}

void AppendTail(std::string& tail, std::string_view data, size_t limit) {
  if (limit == 0) {
    tail.clear();
    return;
  }
  // New data that fills the limit by itself replaces the old tail entirely. Past this point data
  // is shorter than the limit, so the erase below never asks for more bytes than the tail has.
  if (data.size() >= limit) {
    tail.assign(data.substr(data.size() - limit));
    return;
  }
  // Drops just enough from the front: with a limit of 10, a tail of 8 and 5 new bytes, 3 bytes go
  // and the result is exactly 10. The cut is by bytes and may fall inside a multi-byte character.
  if (tail.size() + data.size() > limit) tail.erase(0, tail.size() + data.size() - limit);
  tail.append(data);
}

}  // namespace internal

using internal::AppendTail;
using internal::JobKey;
using internal::SessionMatches;

// Session ids and kinds become parts of job ids and artifact paths, so a segment must not be able
// to name another directory. The text is checked as given; callers trim it first if they want
// blanks ignored.
Error ValidatePathSegment(std::string_view name, std::string_view text, bool allow_empty) {
  if (text.empty()) {
    if (allow_empty) return Error();
    return Errorf("jobs: %s must not be empty", name);
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes of 128 and above could be negative and count as control
    // characters, which would refuse UTF-8 names.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      return Errorf("jobs: %s contains control character %s at index %d", name, hex, static_cast<long long>(i));
    }
    if (c == '/' || c == '\\') {
      return Errorf("jobs: %s contains path separator '%s' at index %d", name, std::string(1, static_cast<char>(c)),
                    static_cast<long long>(i));
    }
  }
  // Only the whole text is compared, so a name that merely contains dots, such as "a..b", passes.
  if (text == "." || text == "..") return Errorf("jobs: %s is reserved (%q)", name, text);
  return Error();
}

bool ManagerOwnerIsLive(std::string_view owner_id) {
  std::string id = internal::Trim(owner_id);
  if (id.empty()) return false;
  std::shared_lock lock(RegistryMu());
  return Registry().count(id) > 0;
}

// Returns a copy made under the job's mutex, since the field is guarded and a reference would
// outlive the lock.
std::string Job::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string Job::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// ---------------------------------------------------------------------------
// Construction and contexts

std::shared_ptr<Manager> NewManager(event::SinkPtr sink, ManagerOptions opts) {
  // The constructor is private, which rules out make_shared. The object must still be owned by a
  // shared_ptr, because Start calls shared_from_this.
  std::shared_ptr<Manager> m(new Manager());
  m->opts_ = std::move(opts);
  m->clock_ = m->opts_.clock ? m->opts_.clock : &RealClock();
  m->sink_ = event::IsNilSink(sink) ? event::DiscardSink : sink;
  auto [root, cancel] = WithCancel(Background());
  m->root_ = root;
  m->cancel_root_ = cancel;
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the X's in place, so the string
  // holds the real directory name afterwards; on failure temp_root_ stays empty and the destructor
  // has nothing to remove.
  std::string tmpl = JoinPath(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp",
                              "tarnwick-jobs-XXXXXX");
  if (::mkdtemp(tmpl.data()) != nullptr) m->temp_root_ = tmpl;
  m->owner_id_ = NewOwnerID();
  {
    std::unique_lock lock(RegistryMu());
    Registry().insert(m->owner_id_);
  }
  // A negative threshold becomes zero, which Start reads as no stall monitor.
  if (m->opts_.stalled_warning < Duration::zero()) m->opts_.stalled_warning = Duration::zero();
  return m;
}

Manager::~Manager() {
  cancel_root_();
  ReleaseOwner();
  // A manager dropped without Close leaves no temporary root behind: every
  // job thread held it, so none runs any more.
  if (!temp_root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_root_, ec);
  }
}

void Manager::ReleaseOwner() {
  // The once flag lets this be called again, for instance by the destructor after an earlier
  // release, without a second erase.
  std::call_once(owner_released_, [&] {
    std::unique_lock lock(RegistryMu());
    Registry().erase(owner_id_);
  });
}

Context WithManager(const Context& ctx, std::shared_ptr<Manager> m) {
  return tw::WithValue(ctx, kManagerKey, std::move(m));
}

Context WithoutManager(const Context& ctx) {
  // Stores a null manager that hides one set further out, so FromContext gives null just as it
  // does when no manager was ever set.
  return tw::WithValue(ctx, kManagerKey, std::shared_ptr<Manager>());
}

std::shared_ptr<Manager> FromContext(const Context& ctx) {
  const std::shared_ptr<Manager>* m = ctx.Value(kManagerKey);
  return m ? *m : nullptr;
}

Context WithSession(const Context& ctx, std::string_view session) {
  return tw::WithValue(ctx, kSessionKey, internal::Trim(session));
}

std::string SessionFromContext(const Context& ctx) {
  const std::string* s = ctx.Value(kSessionKey);
  return s ? internal::Trim(*s) : "";
}

void Manager::SetTaskRecorder(std::shared_ptr<TaskRecorder> recorder) {
  std::unique_lock lock(binding_mu_);
  task_recorder_ = std::move(recorder);
}

// The sink is always replaced, with a nil one turned into the discarding sink, but a recorder that
// is already bound stays. Both change under one lock.
void Manager::SetSink(event::SinkPtr sink, std::shared_ptr<TaskRecorder> recorder_if_none) {
  std::unique_lock lock(binding_mu_);
  sink_ = event::IsNilSink(sink) ? event::DiscardSink : sink;
  if (!task_recorder_) task_recorder_ = std::move(recorder_if_none);
}

// Hands out a shared copy so that callers can run the recorder after binding_mu_ is released.
std::shared_ptr<TaskRecorder> Manager::BoundRecorder() const {
  std::shared_lock lock(binding_mu_);
  return task_recorder_;
}

std::string Manager::ActiveSessionID() const {
  std::lock_guard lock(mu_);
  return active_;
}

// ---------------------------------------------------------------------------
// Events

void Manager::Emit(event::Event e) {
  {
    std::lock_guard lock(event_mu_);
    event_queue_.push_back(std::move(e));
  }
  DrainEvents();
}

void Manager::DrainEvents() {
  std::unique_lock lock(event_mu_);
  // One thread drains at a time, which keeps the queue's order. A sink that emits from inside its
  // own Emit only adds to the queue, and the loop further out picks that event up. While paused,
  // events stay queued until a later drain.
  if (event_paused_ || event_draining_) return;
  event_draining_ = true;
  while (!event_queue_.empty() && !event_paused_) {
    event::Event e = std::move(event_queue_.front());
    event_queue_.erase(event_queue_.begin());
    // The sink runs without the queue's lock, so other threads can go on queueing. The sink is
    // read afresh for each event, so a newly bound one gets the rest of the queue.
    lock.unlock();
    event::SinkPtr sink;
    {
      std::shared_lock bl(binding_mu_);
      sink = sink_;
    }
    if (sink) sink->Emit(std::move(e));
    lock.lock();
  }
  event_draining_ = false;
}

// The caller holds mu_. With no active session, or for a job without a session, everything is
// shown; otherwise only the active session's jobs are.
bool Manager::ShownLocked(const std::string& session) const {
  std::string s = internal::Trim(session);
  return active_.empty() || s.empty() || s == active_;
}

void Manager::EmitIfShown(const std::string& session, event::Event e) {
  // Visibility is decided under mu_, but the event goes out after the unlock because Emit ends up
  // running the sink.
  bool shown;
  {
    std::lock_guard lock(mu_);
    shown = ShownLocked(session);
  }
  if (shown) Emit(std::move(e));
}

// ---------------------------------------------------------------------------
// Starting

Result<std::shared_ptr<Job>> Manager::TryStartSessionProcess(std::string_view session, std::string_view kind,
                                                             std::string_view label, JobFunc fn) {
  return Start(session, kind, label, kLifetimeSessionProcess, std::move(fn));
}

Result<std::shared_ptr<Job>> Manager::TryStartForSession(std::string_view session, std::string_view kind,
                                                         std::string_view label, JobFunc fn) {
  return Start(session, kind, label, kLifetimeRuntimeBound, std::move(fn));
}

std::shared_ptr<Job> Manager::StartSessionProcess(std::string_view session, std::string_view kind,
                                                  std::string_view label, JobFunc fn) {
  auto r = TryStartSessionProcess(session, kind, label, std::move(fn));
  // A refusal still yields a job, already failed, so callers of this form never have to handle
  // null.
  return r.ok() ? *r : StartInvalid(session, kind, label, r.error());
}

std::shared_ptr<Job> Manager::StartForSession(std::string_view session, std::string_view kind, std::string_view label,
                                              JobFunc fn) {
  auto r = TryStartForSession(session, kind, label, std::move(fn));
  return r.ok() ? *r : StartInvalid(session, kind, label, r.error());
}

Result<std::shared_ptr<Job>> Manager::Start(std::string_view session_in, std::string_view kind_in,
                                            std::string_view label, std::string_view lifetime, JobFunc fn) {
  std::string session = internal::Trim(session_in);
  std::string kind = internal::Trim(kind_in);
  // A blank session is allowed and means an unscoped job; a blank kind is refused because it
  // begins the job's id.
  TW_TRY(ValidatePathSegment("parentSession", session, true));
  TW_TRY(ValidatePathSegment("kind", kind, false));
  auto job = std::shared_ptr<Job>(new Job());
  Context run_ctx;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the job, before the sequence number moves, so a
    // refused start leaves no trace in the manager.
    if (replacing_ || root_.Err()) return kErrAdmissionPaused;
    ++seq_;
    job->lifetime_ = std::string(lifetime);
    // The sequence is shared by all kinds: a "shell" job that takes number 7 is "shell-7", and the
    // next "task" job is "task-8".
    job->id_ = Sprintf("%s-%d", kind, static_cast<long long>(seq_));
    job->kind_ = kind;
    job->label_ = std::string(label);
    job->session_id_ = session;
    job->status_ = std::string(kStatusRunning);
    int64_t now = internal::NowMs(*clock_);
    job->started_at_ = job->activity_at_ = now;
    // The job's context descends from the root, so cancelling the root stops every job, while
    // cancel_ stops just this one.
    auto [job_ctx, cancel] = WithCancel(root_);
    job->cancel_ = cancel;
    job->done_ = std::make_shared<Notification>();
    OpenArtifactLocked(session, job->id_, *job);
    run_ctx = tw::WithValue(WithSession(job_ctx, session), kJobCtxKey(), job);
    jobs_[JobKey(session, job->id_)] = job;
    order_.push_back(JobKey(session, job->id_));
    // Counted before the threads exist, so a waiter cannot see zero in between. RunJob and
    // MonitorStalled each call Done once, hence 2 with a monitor and 1 without.
    wg_.Add(opts_.stalled_warning > Duration::zero() ? 2 : 1);
  }
  {
    std::lock_guard jl(job->mu_);
    // A record that cannot be written does not stop the start; the job runs on with its artifact
    // marked incomplete.
    if (Error err = WriteJobMetaLocked(*job, std::string(kStatusRunning))) {
      job->artifact_complete_ = false;
      job->artifact_err_ = err.Message();
    }
  }
  // This hook, the started notice and RecordStart all come before the runner thread is launched,
  // so a job's end is never reported ahead of its start.
  if (opts_.on_job_start) opts_.on_job_start(job->done_);
  std::string started = job->label_.empty() ? Sprintf("background %s started: %s", kind, job->id_)
                                            : Sprintf("background %s started: %s (%s)", kind, job->id_, job->label_);
  EmitIfShown(session, Notice(event::kLevelInfo, "", started, ""));
  NotifyRuntime(session, job->id_);
  if (auto rec = BoundRecorder()) rec->RecordStart(job->id_, job->kind_, job->label_);
  // The threads hold the manager through this pointer, so it cannot be destroyed while either
  // still runs.
  std::shared_ptr<Manager> self = shared_from_this();
  if (opts_.stalled_warning > Duration::zero()) {
    GoProcessThread([self, job] { self->MonitorStalled(job); });
  }
  GoProcessThread([self, job, fn = std::move(fn), run_ctx] { self->RunJob(job, fn, run_ctx); });
  return job;
}

std::shared_ptr<Job> Manager::StartInvalid(std::string_view session_in, std::string_view kind, std::string_view label,
                                           const Error& refusal) {
  // Builds a job that is over from the beginning: it has no thread and no log, its cancel does
  // nothing and its done notification fires at once. The refusal's message is kept in
  // artifact_err_, and the failure is announced like that of a real job.
  std::string session = internal::Trim(session_in);
  auto job = std::shared_ptr<Job>(new Job());
  int64_t now = internal::NowMs(*clock_);
  {
    std::lock_guard lock(mu_);
    ++seq_;
    job->id_ = Sprintf("invalid-%d", static_cast<long long>(seq_));
    job->kind_ = std::string(kind);
    job->label_ = std::string(label);
    job->session_id_ = session;
    job->status_ = std::string(kStatusFailed);
    job->started_at_ = job->finished_at_ = job->activity_at_ = now;
    job->returned_ = true;
    job->cancel_ = [] {};
    job->done_ = std::make_shared<Notification>();
    job->artifact_err_ = refusal.Message();
    jobs_[JobKey(session, job->id_)] = job;
    order_.push_back(JobKey(session, job->id_));
  }
  job->done_->Notify();
  RecordCompletion(job, std::string(kStatusFailed), refusal);
  NotifyRuntime(session, job->id_);
  return job;
}

Manager::Reservation Manager::ReserveStartForSession(std::string_view session_in, std::string_view kind, int limit) {
  // A limit of zero or less means no limit: the caller may go ahead, and nothing is reserved or
  // counted.
  if (limit <= 0) return {[] {}, 0, true};
  std::string session = internal::Trim(session_in);
  std::string key = JobKey(session, kind);
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& [k, job] : jobs_) {
    // Counts unfinished jobs of this kind; open reservations are added below. With a limit of 3
    // and 2 jobs running, the first call returns count 2 and reserves a place, and a second call
    // then sees 2 + 1 = 3 and is refused.
    if (SessionMatches(session, job->SessionID()) && job->kind_ == kind && !job->Finished()) ++count;
  }
  if (auto it = reservations_.find(key); it != reservations_.end()) count += it->second;
  if (count >= limit) return {[] {}, count, false};
  // Start does not use up a reservation. Until the caller runs release, the place counts in
  // addition to the job started for it.
  ++reservations_[key];
  auto once = std::make_shared<std::once_flag>();
  // The weak pointer lets a forgotten release outlive the manager without keeping it alive, and
  // the once flag makes repeated or copied releases give back a single place.
  std::weak_ptr<Manager> weak = weak_from_this();
  return {[weak, key, once] {
            std::call_once(*once, [&] {
              auto self = weak.lock();
              if (!self) return;
              std::lock_guard l(self->mu_);
              auto it = self->reservations_.find(key);
              if (it != self->reservations_.end() && --it->second <= 0) self->reservations_.erase(it);
            });
          },
          count, true};
}

// ---------------------------------------------------------------------------
// Running

void Manager::RunJob(std::shared_ptr<Job> job, JobFunc fn, Context run_ctx) {
  // Receives output after masking, so the tail and the log never get the raw bytes from here. A
  // failed log write is only noted: the tail still has the data and the job goes on. Activity is
  // stamped here too, so the stall monitor measures silence in masked output.
  secrets::Stream masked([job, this](std::string_view data) {
    std::lock_guard lock(job->mu_);
    job->activity_at_ = internal::NowMs(*clock_);
    AppendTail(job->tail_, data, internal::kTailLimit);
    job->written_ += static_cast<int64_t>(data.size());
    if (job->artifact_fd_ >= 0 && !internal::WriteAll(job->artifact_fd_, data)) {
      job->artifact_err_ = ErrnoError("write", job->artifact_path_, errno).Message();
    }
    return Error();
  });
  // Refers to the stream on this stack frame, so a job function must not keep the writer and use
  // it after returning.
  OutputWriter out = [&masked](std::string_view data) { (void)masked.Write(data); };
  std::string text;
  Error err;
  // An exception that left this thread's function would end the process; here it becomes an
  // ordinary job failure and any result text is dropped.
  try {
    std::tie(text, err) = fn(run_ctx, out);
  } catch (const std::exception& e) {
    text.clear();
    err = Errorf("internal error: panic: %s\n%s", e.what(), "(no stack trace)");
  } catch (...) {
    text.clear();
    err = Errorf("internal error: panic: %s\n%s", "unknown exception", "(no stack trace)");
  }
  // Pushes out whatever the mask was still holding back. A flush error counts only when the
  // function itself reported none.
  Error flush = masked.Flush();
  if (!err && flush) err = flush;
  secrets::Mask mask = secrets::Masker();
  text = mask.StringBoundaries(text, false, false);
  {
    std::lock_guard lock(job->mu_);
    // Set before the wrap-up below, so the stall monitor does not warn about a job that is merely
    // being finished.
    job->returned_ = true;
  }
  std::string status;
  // Cancellation wins over the result: a function that returns success after its context ended
  // still counts as killed.
  if (run_ctx.Err() || Is(err, kErrCanceled)) {
    status = std::string(kStatusKilled);
  } else if (!err) {
    status = std::string(kStatusDone);
  } else {
    status = std::string(kStatusFailed);
    if (text.empty()) text = err.Message();
  }
  int64_t finished = internal::NowMs(*clock_);
  // Masked again because the text may by now be the error message, which has not been through the
  // mask.
  text = mask.StringBoundaries(text, false, false);
  // The result follows the output in the log, or is kept in text_ when no log is open. It goes
  // into the tail either way.
  if (!text.empty()) {
    std::lock_guard lock(job->mu_);
    if (job->artifact_fd_ >= 0) {
      if (!internal::WriteAll(job->artifact_fd_, text)) {
        job->artifact_err_ = ErrnoError("write", job->artifact_path_, errno).Message();
      }
    } else {
      job->text_ = text;
    }
    AppendTail(job->tail_, text, internal::kTailLimit);
    job->written_ += static_cast<int64_t>(text.size());
  }
  std::string target = ArtifactTargetDirForJob(*job);
  {
    std::lock_guard lock(job->mu_);
    // The log is closed first, then moved, and the record is written last, so that a write, close
    // or move failure is already in the job's fields by then.
    if (job->artifact_fd_ >= 0) {
      if (::close(job->artifact_fd_) != 0 && job->artifact_err_.empty()) {
        job->artifact_err_ = ErrnoError("close", job->artifact_path_, errno).Message();
      }
      job->artifact_fd_ = -1;
    }
    if (!job->artifact_err_.empty()) job->artifact_complete_ = false;
    job->finished_at_ = finished;
    if (!target.empty()) {
      if (Error e = MoveArtifactToDirLocked(*job, target)) internal::NoteArtifactErr(*job, "migration: " + e.Message());
    }
    if (Error e = WriteJobMetaLocked(*job, status)) internal::NoteArtifactErr(*job, "metadata: " + e.Message());
  }
  // Comes before the done notification, so a thread woken by it finds the completion note already
  // queued.
  RecordCompletion(job, status, err);
  std::string session;
  {
    std::lock_guard lock(job->mu_);
    // A killed status set while the function was still running is kept, even if the function ended
    // normally.
    if (job->status_ != kStatusKilled) job->status_ = status;
    // With a complete log on disk the copies in memory are dropped; after any artifact error they
    // stay as the remaining source of output.
    if (!job->artifact_path_.empty() && job->artifact_complete_) {
      job->text_.clear();
      job->tail_.clear();
    }
    session = internal::Trim(job->session_id_);
  }
  job->done_->Notify();
  NotifyRuntime(session, job->id_);
  // Comes last, so whoever waits on the group knows the record, the note and the notifications are
  // finished.
  wg_.Done();
}

std::string Manager::RecordCompletion(const std::shared_ptr<Job>& job, const std::string& status, const Error& err) {
  std::string session = internal::Trim(job->SessionID());
  std::string name = Name(job->id_, job->label_);
  bool destroying;
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    // A session being destroyed gets neither a note nor a notice. For other sessions the note is
    // queued even when the notice is held back because the session is not the active one.
    destroying = !session.empty() && destroying_.count(session) > 0;
    if (!destroying) {
      completed_.emplace_back(session, Sprintf("%s — %s", name, status));
      shown = ShownLocked(session);
    }
  }
  // The task monitor hears of every end, also of a destroyed session's jobs,
  // so that their heartbeats stop.
  if (auto rec = BoundRecorder()) rec->RecordDone(job->id_, status, err);
  if (!shown) return session;
  if (status == kStatusFailed) {
    Emit(Notice(event::kLevelWarning, "background_job_finished",
                Sprintf("background %s failed: needs attention", job->kind_),
                Sprintf("background %s failed: %s — %v", job->kind_, job->id_, err)));
  } else if (status == kStatusKilled) {
    Emit(Notice(event::kLevelInfo, "background_job_finished", Sprintf("background %s killed: %s", job->kind_, job->id_),
                ""));
  } else {
    Emit(Notice(event::kLevelInfo, "background_job_finished",
                Sprintf("background %s finished: %s", job->kind_, job->id_), ""));
  }
  return session;
}

void Manager::MonitorStalled(std::shared_ptr<Job> job) {
  // Shared by pointer because the timer callback and the helper thread below may still touch it
  // after this function has returned.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
    bool done = false;   // guarded by mu
  };
  auto w = std::make_shared<Wake>();
  // Holds only shared state: ends when the job does.
  GoProcessThread([w, done = job->done_] {
    done->Wait();
    std::lock_guard l(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  // The first check comes after a full threshold. Output does not reset the timer; each wake works
  // out from activity_at_ how long is left.
  Duration wait = opts_.stalled_warning;
  for (;;) {
    {
      std::lock_guard l(w->mu);
      w->fired = false;
    }
    auto timer = clock_->AfterFunc(wait, [w] {
      std::lock_guard l(w->mu);
      w->fired = true;
      w->cv.notify_all();
    });
    bool done;
    {
      std::unique_lock l(w->mu);
      // The flags are the condition, so a spurious wake or a signal sent before the wait began
      // does no harm. If the timer and the job's end come together, the end wins.
      w->cv.wait(l, [&] { return w->fired || w->done; });
      done = w->done;
    }
    timer->Stop();
    if (done) break;
    bool record = false;
    {
      std::lock_guard jl(job->mu_);
      if (job->returned_ || job->status_ != kStatusRunning) break;
      Duration silence = std::chrono::milliseconds(internal::NowMs(*clock_) - job->activity_at_);
      if (silence >= opts_.stalled_warning && !job->stalled_) {
        job->stalled_ = true;
        record = true;
      } else {
        // Sleeps only for the remainder: with a threshold of 15 minutes and the last output 5
        // minutes ago, the next check is in 10. A remainder of zero or less falls back to the full
        // threshold so the loop cannot spin.
        wait = opts_.stalled_warning - silence;
        if (wait <= Duration::zero()) wait = opts_.stalled_warning;
      }
    }
    // Runs after the job's mutex is released, because RecordStalled takes the manager's mutex,
    // which comes first in the lock order. Leaving the loop here limits a job to one warning.
    if (record) {
      RecordStalled(job->SessionID(), job->id_, job->kind_, job->label_);
      break;
    }
  }
  wg_.Done();
}

void Manager::RecordStalled(const std::string& session_in, const std::string& id, const std::string& kind,
                            const std::string& label) {
  std::string session = internal::Trim(session_in);
  std::string name = Name(id, label);
  // The text quotes the configured threshold, not the measured silence. The job itself is left
  // running.
  std::string duration = RoundedSeconds(opts_.stalled_warning);
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    if (!session.empty() && destroying_.count(session) > 0) return;
    completed_.emplace_back(
        session,
        Sprintf("%s is still running after %s with no visible output — a quiet long-running job can look like this and "
                "is not necessarily stuck. If it should have finished, inspect it with job_output, or stop it with "
                "job_kill. Tune or disable this check with tools.background_jobs.stalled_warning_seconds in your "
                "config (0 disables).",
                name, duration));
    shown = ShownLocked(session);
  }
  if (shown) {
    Emit(Notice(event::kLevelWarning, "",
                Sprintf("background %s still running after %s with no visible output: %s", kind, duration, id),
                "A quiet long-running job can look like this, so this is a heads-up, not an error. If it should have "
                "finished, inspect with job_output, or stop it with job_kill. Set "
                "tools.background_jobs.stalled_warning_seconds to 0 in your config to disable this notice."));
  }
}

}  // namespace tw::jobs
