/*
 * Carries out stop, cancel and requeue on a stored task, and looks up the session of one. The
 * public commands differ in command word, target state and killer, and all but the session lookup
 * run through controlOp. That method takes the idempotency key, reads and checks the task, asks
 * the runtime to stop the job, saves the new state, appends an audit event and completes the key's
 * record. The order matters: the runtime is asked before the state is saved, so a task is not
 * marked cancelled by a stop its runtime refused. The process-wide killer has its own mutex, apart
 * from the service's.
 */
#include "taskmonitor/control.h"

#include <mutex>

#include "taskmonitor/codec.h"
#include "taskmonitor/store.h"

namespace tw::taskmonitor {

namespace {

// Counts all saves, the first included. A task read at version 3 whose version is raised before
// every save is tried as 4, 5, 6 and 7, then given up.
constexpr int kWriteAttempts = 4;

ControlResult base(const std::string& command, const std::string& task_id) {
  ControlResult r;
  r.SchemaVersion = 1;
  r.Command = command;
  r.TaskID = task_id;
  return r;
}

ControlResult refusal(const std::string& command, const std::string& task_id, std::string code, std::string message) {
  ControlResult r = base(command, task_id);
  r.Error = CtrlError{std::move(code), std::move(message)};
  return r;
}

// Copies the task's side of the result and leaves Error, Accepted and Idempotent alone, so it
// serves refusals as well as successes.
void fill(ControlResult& r, const TaskSnapshot& s) {
  r.SessionID = s.SessionID;
  r.State = s.State;
  r.Runtime = s.Runtime;
  r.Version = s.Version;
}

// Describes the task as it stands now, not as the first call left it, so the version may be higher
// than the one first reported.
ControlResult replay(const std::string& command, const std::string& task_id, const TaskSnapshot& s) {
  ControlResult r = base(command, task_id);
  fill(r, s);
  r.Accepted = true;
  r.Idempotent = true;
  return r;
}

// The killer must not be null; controlOp checks that before calling. The owner id is passed on
// whenever the killer can take it.
bool killTaskRuntime(JobKiller* killer, const TaskSnapshot& s) {
  if (auto* owned = dynamic_cast<OwnedJobKiller*>(killer)) {
    return owned->KillOwned(s.SessionID, s.JobID, s.RuntimeOwnerID);
  }
  return killer->Kill(s.SessionID, s.JobID);
}

std::mutex g_killer_mu;
std::shared_ptr<JobKiller> g_killer;  // guarded by g_killer_mu

}  // namespace

void SetJobKiller(std::shared_ptr<JobKiller> killer) {
  std::lock_guard lock(g_killer_mu);
  g_killer = std::move(killer);
}

std::shared_ptr<JobKiller> CurrentJobKiller() {
  std::lock_guard lock(g_killer_mu);
  return g_killer;
}

// Empty strings other than the runtime state are still written, so a missing task gives an empty
// session_id and state instead of leaving the keys out.
std::string EncodeControlResult(const ControlResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(r.SchemaVersion);
  w.Key("command").String(r.Command);
  w.Key("task_id").String(r.TaskID);
  w.Key("session_id").String(r.SessionID);
  w.Key("state").String(r.State);
  internal::WriteText(w, "runtime_state", r.Runtime, true);
  w.Key("version").Uint(r.Version);
  w.Key("accepted").Bool(r.Accepted);
  w.Key("idempotent").Bool(r.Idempotent);
  if (r.Error) {
    w.Key("error").BeginObject();
    w.Key("code").String(r.Error->Code);
    w.Key("message").String(r.Error->Message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// The claimer is a second view of the object store_ owns, or null if the store lacks that
// interface. It relies on store_ being declared, and so initialized, before it.
ControlService::ControlService(std::shared_ptr<WriteStore> store)
    : mu_("taskmonitor.ControlService.mu", LockRank::kTaskControl),
      store_(std::move(store)),
      claimer_(dynamic_cast<IdempotencyClaimer*>(store_.get())) {}

std::pair<ControlResult, Error> ControlService::StopTask(const Context& ctx, const std::string& project_dir,
                                                         const std::string& task_id, uint64_t expected_version,
                                                         const std::string& reason, const std::string& key) {
  // controlOp gets a raw pointer; this copy keeps the killer alive until it returns, even if
  // SetJobKiller replaces it meanwhile.
  std::shared_ptr<JobKiller> killer = CurrentJobKiller();
  return controlOp(ctx, project_dir, task_id, expected_version, "stop", std::string(kCancelled), reason, key,
                   killer.get());
}

// The killer stays the caller's and must outlive the call. Null is allowed and ends in a
// task_runtime_unavailable refusal.
std::pair<ControlResult, Error> ControlService::StopTaskWithKiller(const Context& ctx, const std::string& project_dir,
                                                                   const std::string& task_id,
                                                                   uint64_t expected_version, const std::string& reason,
                                                                   const std::string& key, JobKiller* killer) {
  return controlOp(ctx, project_dir, task_id, expected_version, "stop", std::string(kCancelled), reason, key, killer);
}

std::pair<ControlResult, Error> ControlService::CancelTask(const Context& ctx, const std::string& project_dir,
                                                           const std::string& task_id, uint64_t expected_version,
                                                           const std::string& reason, const std::string& key) {
  std::shared_ptr<JobKiller> killer = CurrentJobKiller();
  // Same target as a stop. The command word goes into the audit event and the idempotency record,
  // so a key used for a stop does not replay as a cancel.
  return controlOp(ctx, project_dir, task_id, expected_version, "cancel", std::string(kCancelled), reason, key,
                   killer.get());
}

std::pair<ControlResult, Error> ControlService::CancelTaskWithKiller(const Context& ctx, const std::string& project_dir,
                                                                     const std::string& task_id,
                                                                     uint64_t expected_version,
                                                                     const std::string& reason, const std::string& key,
                                                                     JobKiller* killer) {
  return controlOp(ctx, project_dir, task_id, expected_version, "cancel", std::string(kCancelled), reason, key, killer);
}

std::pair<ControlResult, Error> ControlService::RequeueTask(const Context& ctx, const std::string& project_dir,
                                                            const std::string& task_id, uint64_t expected_version,
                                                            const std::string& key) {
  // No killer is needed, as a requeue is refused while the task's runtime reads as alive.
  return controlOp(ctx, project_dir, task_id, expected_version, "requeue", std::string(kQueued), "", key, nullptr);
}

std::pair<ControlResult, Error> ControlService::controlOp(const Context& ctx, const std::string& project_dir,
                                                          const std::string& task_id, uint64_t expected_version,
                                                          const std::string& command, const std::string& target,
                                                          const std::string& reason, const std::string& key,
                                                          JobKiller* killer) {
  (void)reason;  // accepted from the user, recorded nowhere
  if (Error err = ctx.Err()) return {ControlResult{}, err};
  // Held through store calls and the kill, so commands on this service run one at a time. Writers
  // outside it are caught by the version conflict in SaveTask.
  std::lock_guard lock(mu_);
  const bool requeue = command == "requeue";

  // 1. Idempotency intake.
  bool fresh_claim = false;
  if (!key.empty()) {
    IdempotencyRecord want;
    want.Key = key;
    want.Op = command;
    want.TaskID = task_id;
    want.Version = expected_version;
    std::optional<IdempotencyRecord> used;
    if (claimer_) {
      // No record in the answer means the key was free and is now claimed by this call; a record
      // belongs to an earlier use.
      Result<std::optional<IdempotencyRecord>> r = claimer_->ClaimIdempotency(ctx, project_dir, want);
      if (!r.ok()) return {ControlResult{}, Errorf("claim idempotency: %w", r.error())};
      used = std::move(*r);
      fresh_claim = !used.has_value();
    } else {
      // This path only looks the key up. Nothing is reserved before RecordIdempotency at the end,
      // so fresh_claim stays false and there is nothing to release.
      Result<std::optional<IdempotencyRecord>> r = store_->CheckIdempotency(ctx, project_dir, key);
      if (!r.ok()) return {ControlResult{}, Errorf("check idempotency: %w", r.error())};
      used = std::move(*r);
    }
    if (used) {
      // The expected version counts as a parameter too: a key used to stop at version 3 is refused
      // for a stop at version 4.
      if (used->Op != command || used->TaskID != task_id || used->Version != expected_version) {
        return {
            refusal(command, task_id, "task_idempotency_conflict", "idempotency key reused with different parameters"),
            Error()};
      }
      if (used->Pending) {
        return {refusal(command, task_id, "task_operation_in_progress", "idempotency key is in progress"), Error()};
      }
      Result<std::optional<TaskSnapshot>> cur = store_->GetTask(ctx, project_dir, task_id);
      if (!cur.ok()) return {ControlResult{}, cur.error()};
      if (!*cur) return {refusal(command, task_id, "task_not_found", "task not found"), Error()};
      return {replay(command, task_id, **cur), Error()};
    }
  }
  auto release = [&] {
    if (fresh_claim) (void)claimer_->ReleaseIdempotency(ctx, project_dir, key);
  };
  // Frees the key this call claimed, so the same key can be used again once the cause of the
  // refusal is gone.
  auto refuse = [&](const char* code, const char* message, const TaskSnapshot* s) {
    release();
    ControlResult r = refusal(command, task_id, code, message);
    if (s) fill(r, *s);
    return std::pair<ControlResult, Error>{r, Error()};
  };

  // 2. The task as it stands (an expired lease reads as stale).
  Result<std::optional<TaskSnapshot>> got = store_->GetTask(ctx, project_dir, task_id);
  if (!got.ok()) {
    release();
    return {ControlResult{}, got.error()};
  }
  if (!*got) return refuse("task_not_found", "task not found", nullptr);
  // From here on every refusal carries the task as it was read.
  TaskSnapshot snap = std::move(**got);
  // Comes before the killer is asked, so a command based on an outdated view does not stop a job.
  if (expected_version != snap.Version) return refuse("task_version_conflict", "version mismatch", &snap);

  if (requeue) {
    if (snap.State != kFailed && snap.State != kStale) {
      return refuse("task_not_requeueable", "task is not failed or stale", &snap);
    }
    // A task can be recorded as failed while its runtime is still alive. Requeueing it then would
    // clear the owner and lease of a live runtime.
    if (snap.Runtime == kAlive) return refuse("task_operation_in_progress", "task runtime is still alive", &snap);
  } else {
    if (Terminal(snap.State)) return refuse("task_already_terminal", "task is terminal", &snap);
    if (!ValidTransition(snap.State, target)) return refuse("task_invalid_transition", "invalid transition", &snap);
    if (killer == nullptr) {
      return refuse("task_runtime_unavailable", "task runtime owner is unavailable", &snap);
    }
    // Last of the checks, since an accepted kill cannot be taken back by a later refusal.
    if (!killTaskRuntime(killer, snap)) {
      return refuse("task_runtime_unavailable", "task runtime owner rejected control request", &snap);
    }
    // The runtime accepted: from here on the claim is never released.
  }
  // A requeue has touched no runtime, so its key may be freed on failure. After an accepted stop
  // the claim stays pending, and a retry with that key is told it is in progress.
  auto releaseRequeue = [&] {
    if (requeue) release();
  };

  // 3. The new state, retried over concurrent writers.
  TaskSnapshot written;
  // Each round builds on the latest snapshot, so fields changed by other writers survive. If
  // version 4 is refused because someone else wrote 4, the task is read again and 5 is tried.
  for (int attempt = 1;; ++attempt) {
    TaskSnapshot next = snap;
    next.Version += 1;
    next.State = target;
    next.UpdatedAt = Now();
    if (requeue) {
      next.RuntimeLeaseUntil = Time();
      next.RuntimeOwnerID.clear();
    }
    Error err = store_->SaveTask(ctx, project_dir, next);
    if (!err) {
      written = std::move(next);
      break;
    }
    if (!Is(err, ErrVersionConflict)) {
      releaseRequeue();
      return {ControlResult{}, Errorf("save task control state: %w", err)};
    }
    Result<std::optional<TaskSnapshot>> again = store_->GetTask(ctx, project_dir, task_id);
    if (!again.ok()) {
      releaseRequeue();
      return {ControlResult{}, again.error()};
    }
    if (!*again) {
      releaseRequeue();
      return {ControlResult{}, Error::New("save task control state: task disappeared")};
    }
    snap = std::move(**again);
    // Another writer, such as the runtime reporting its own end, already reached the target. That
    // counts as success without a further save, and the result carries that writer's version.
    if (snap.State == target) {
      written = snap;
      break;
    }
    auto conflict = [&](const char* message) {
      releaseRequeue();
      ControlResult r = refusal(command, task_id, "task_version_conflict", message);
      fill(r, snap);
      return std::pair<ControlResult, Error>{r, Error()};
    };
    if (Terminal(snap.State) || !ValidTransition(snap.State, target)) {
      return conflict("task changed concurrently after runtime accepted control");
    }
    // Tested after the task was read again, so the refusal shows the newest version.
    if (attempt >= kWriteAttempts) return conflict("task kept changing after runtime accepted control");
  }

  // 4. The audit event.
  TaskEvent ev;
  ev.Timestamp = Now();
  ev.EventType = "control_" + command;
  ev.TaskID = task_id;
  ev.JobID = written.JobID;
  ev.SessionID = written.SessionID;
  ev.State = target;
  ev.Runtime = written.Runtime;
  // The state is already saved here, so both a result and an error are returned. The key is not
  // completed, and a claim made by this call stays pending.
  if (Error err = store_->AppendAuditEvent(ctx, project_dir, ev)) {
    return {refusal(command, task_id, "task_audit_failed", "state saved but audit event failed"),
            Errorf("append audit event: %w", err)};
  }

  // 5. The finished idempotency record.
  if (!key.empty()) {
    IdempotencyRecord done;
    done.Key = key;
    done.Op = command;
    done.TaskID = task_id;
    // The version the caller expected, not the one written, because a repeated call sends the same
    // expected version and is compared with it.
    done.Version = expected_version;
    Error err = claimer_ ? claimer_->FinalizeIdempotency(ctx, project_dir, done)
                         : store_->RecordIdempotency(ctx, project_dir, done);
    if (err) return {ControlResult{}, Errorf("record idempotency: %w", err)};
  }

  ControlResult ok = base(command, task_id);
  fill(ok, written);
  ok.State = target;
  ok.Accepted = true;
  return {ok, Error()};
}

// Reads only: it takes no lock, key or version, and a terminal task is answered like a running
// one.
std::pair<ControlResult, Error> ControlService::OpenTaskSession(const Context& ctx, const std::string& project_dir,
                                                                const std::string& task_id) {
  Result<std::optional<TaskSnapshot>> got = store_->GetTask(ctx, project_dir, task_id);
  if (!got.ok()) return {ControlResult{}, got.error()};
  if (!*got) return {refusal("open_session", task_id, "task_not_found", "task not found"), Error()};
  ControlResult r = base("open_session", (*got)->TaskID);
  fill(r, **got);
  r.Accepted = true;
  return {r, Error()};
}

}  // namespace tw::taskmonitor
