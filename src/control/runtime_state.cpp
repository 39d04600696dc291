// The controller's runtime state: what a front end shows beside the
// transcript, rebuilt on every request, committed only when something
// besides the turn-event sequence changed, and handed to the sink chain on
// a publishing task of its own (one pending record, newest wins).

#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "control/controller.h"
#include "control/turn_events.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

// The facts of the controller's own turn loop that go into the record. They are sampled once
// before the derivation and once after it; the defaulted equality compares every field, so a field
// added here joins that stability check by itself.
struct loopFacts {
  std::string phase;
  bool running = false;
  bool finalizing = false;
  bool closed = false;
  bool cancel_requested = false;
  std::optional<event::MaintenanceState> maintenance;
  friend bool operator==(const loopFacts&, const loopFacts&) = default;
};

// Errors are compared by message and by whether they are set at all, so an error with an empty
// message still differs from no error.
bool sameGoal(const std::pair<std::optional<goal::View>, Error>& a,
              const std::pair<std::optional<goal::View>, Error>& b) {
  return a.first == b.first && a.second.Message() == b.second.Message() && !a.second == !b.second;
}

std::string encodedState(const event::RuntimeStateSnapshot& s) {
  Result<std::string> r = json::Marshal(s);
  return r.ok() ? *r : std::string();
}

}  // namespace

// Sixteen random bytes give 32 hex characters, of which the debug log prints the first eight.
std::string newRuntimeStateEpoch() {
  return HexEncode(RandomBytes(16));
}

event::RuntimeStateSnapshot cloneRuntimeState(const event::RuntimeStateSnapshot& s) {
  // Every member is held by value, so a copy shares nothing.
  return s;
}

// Must run before a refresh has an effect, since refreshes return at once while initialized is
// false. The first refresh commits the first record without publishing it. The mutex is released
// before each refresh, because the refresh takes it itself.
void Controller::initializeRuntimeState() {
  {
    std::lock_guard lock(runtime_state_->mu);
    runtime_state_->sink = sink_;
    runtime_state_->initialized = true;
  }
  refreshRuntimeState();
  if (!jobs_) return;
  // Every change of a background job's state can change the record. The
  // callback runs on the job manager's notification task, outside its locks.
  std::weak_ptr<Controller> self = weak_from_this();
  // The callback holds a weak reference, so the subscription does not keep the controller alive;
  // once the controller is gone, a late notification does nothing.
  auto [state, unsubscribe] = jobs_->SubscribeRuntime("", [self](jobs::RuntimeState) {
    std::shared_ptr<Controller> c = self.lock();
    if (c && c->receivesBackgroundRuntimeEvents()) c->refreshRuntimeState();
  });
  (void)state;
  {
    // Stored under the mutex because a refresh may take the function out again under the same
    // mutex when the controller has closed.
    std::lock_guard lock(runtime_state_->mu);
    runtime_state_->jobUnsubscribe = std::move(unsubscribe);
  }
  // Catches a job change that fell between the first refresh and the subscription, which no
  // callback reported.
  refreshRuntimeState();
}

void Controller::refreshRuntimeState() {
  refreshRuntimeStateAttempt(0, event::Event{});
}

// The event influences nothing but the activity, and that only while the phase is "executing";
// everything else is read from the current state.
void Controller::refreshRuntimeState(const event::Event& e) {
  refreshRuntimeStateAttempt(0, e);
}

// Samples the sources, derives a record from them, samples again and commits only if both samples
// agree. The state's mutex is held through all of this, which makes commits strictly sequential,
// while mu_ and the turn-event lock are taken briefly inside it. A caller therefore must not hold
// any of these locks.
void Controller::refreshRuntimeStateAttempt(int attempt, const event::Event& e) {
  // A shared copy, since the publishing thread captures it and may still run after the controller
  // is gone.
  const std::shared_ptr<controllerRuntimeState> st = runtime_state_;
  std::unique_lock lock(st->mu);
  if (!st->initialized) return;
  auto sampleLoop = [&] {
    loopFacts f;
    std::lock_guard loop(mu_);
    f.phase = turns_.phase;
    // A turn being cancelled still counts as running; cancel_requested tells the two apart.
    f.running = turns_.phase == "running" || turns_.phase == "cancelling";
    f.finalizing = turns_.phase == "finalizing";
    f.closed = closed_;
    f.cancel_requested = !closed_ && (turns_.cancelRequested || turns_.phase == "cancelling");
    f.maintenance = maintenanceStateLocked();
    return f;
  };
  const loopFacts facts = sampleLoop();
  const std::pair<std::optional<goal::View>, Error> goal_view = goalLifecycleView();
  const binding b = v3Binding();
  std::optional<session::RuntimeSnapshot> rt;
  if (b.exclusive && b.runtime) rt = b.runtime->activitySnapshot();
  uint64_t ledger_generation = 0;
  turnevent::Ledger ledger;
  {
    // The ledger and its generation are read under one lock so that they belong together; the
    // generation is compared again before the commit.
    std::shared_lock events(turn_events_->mu);
    ledger = turn_events_->ledger;
    ledger_generation = turn_events_->ledgerGeneration;
  }

  event::RuntimeStateSnapshot s;
  std::string previous_activity;
  // A first record, another runtime or another ledger begins a new projection epoch from a blank
  // record, so nothing of the old session leaks into it. Otherwise the last record is the starting
  // point, and fields without a source this time, such as turn_id with neither ledger nor session,
  // keep their values.
  if (st->snapshot.projection_epoch.empty() || b.runtime != st->runtime || ledger_generation != st->ledgerGeneration) {
    s.projection_epoch = newRuntimeStateEpoch();
    s.runtime_epoch = newRuntimeStateEpoch();
  } else {
    s = cloneRuntimeState(st->snapshot);
    previous_activity = st->activity;
  }
  s.schema_version = 1;
  s.goal = goal_view.first;
  s.goal_error = goal_view.second ? goal_view.second.Message() : std::string();
  if (b.runtime) {
    const session::SessionRef ref = b.runtime->Ref();
    s.host_id = ref.host_id;
    s.session_id = ref.session_id;
    s.session_codec = "tarnwick.session.linear/v4";
    // An exclusive runtime's epoch replaces the random one and a runtime bound without exclusivity
    // clears it. With no runtime, the random epoch stays for as long as the projection epoch does.
    s.runtime_epoch = rt ? rt->epoch : std::string();
    s.activity_revision = rt ? rt->activity_revision : 0;
  } else {
    s.host_id.clear();
    s.session_id.clear();
    s.session_codec.clear();
  }
  if (ledger) {
    const turnevent::RuntimeIdentity id = ledger.GetRuntimeIdentity();
    s.turn_id = id.turn_id;
    s.turn_status = id.status;
    s.turn_event_seq = id.sequence;
  }
  if (auto [snap, attached] = sessionStateSnapshot(); attached) {
    s.committed_seq = snap.event_sequence;
    s.durable_seq = snap.durable_sequence;
    s.persistence = snap.persistence_status;
    s.persistence_err = snap.persistence_error;
    s.todos.clear();
    for (const session::TodoItem& t : snap.projection.todos) s.todos.push_back(event::Todo{t.content, t.status});
    s.todo_written = snap.projection.todo_written;
    if (!snap.projection.turn_id.empty()) {
      s.turn_id = snap.projection.turn_id;
      s.turn_status = snap.projection.turn_status;
    }
    if (snap.projection.recovery && snap.projection.recovery->state == event::kStatusRecoveryRequired) {
      s.turn_status = std::string(event::kStatusRecoveryRequired);
      s.recovery = snap.projection.recovery;
    } else {
      s.recovery.reset();
    }
  } else {
    s.committed_seq = s.durable_seq = s.turn_event_seq;
    s.persistence = "unavailable";
    s.persistence_err.clear();
    s.recovery.reset();
    if (ledger) {
      turnevent::TodoState todo = ledger.GetTodoState();
      s.todos = todo.todos ? *todo.todos : std::vector<event::Todo>{};
      s.todo_written = todo.written;
    } else {
      auto [todos, written] = volatileTodoState();
      s.todos = std::move(todos);
      s.todo_written = written;
    }
  }
  // Set aside until the phase is known: the record carries a recovery only when its final phase is
  // "recovery_required".
  std::optional<event::RecoveryStatus> session_recovery = std::move(s.recovery);
  s.recovery.reset();

  // The phase: an exclusive runtime's phase is authoritative.
  if (facts.closed) {
    s.phase = "closed";
  } else if (rt) {
    if (rt->phase == session::kPhaseClosed) {
      s.phase = "closed";
    } else if (rt->phase == session::kPhaseRunning) {
      s.phase = "executing";
    } else if (rt->phase == session::kPhaseCancelling) {
      s.phase = "cancelling";
    } else if (rt->phase == session::kPhaseFinalizing) {
      s.phase = "finishing";
    } else if (rt->phase == session::kPhaseRecoveryRequired) {
      s.phase = "recovery_required";
    } else {
      s.phase = "idle";
    }
  } else if (s.turn_status == event::kStatusRecoveryRequired || facts.phase == "recovery_required") {
    s.phase = "recovery_required";
  } else if (facts.cancel_requested) {
    s.phase = "cancelling";
  } else if (facts.running) {
    s.phase = "executing";
  } else if (facts.finalizing) {
    s.phase = "finishing";
  } else {
    s.phase = "idle";
  }
  // A maintenance operation of this controller decides the phase.
  s.maintenance = facts.maintenance;
  const std::string maintenance_activity = facts.maintenance ? facts.maintenance->activity : std::string();
  // This overrides even an exclusive runtime's phase, but not a closed controller. An activity
  // other than the three named reads as "executing".
  if (facts.maintenance && !facts.closed) {
    if (maintenance_activity == "cancelling") {
      s.phase = "cancelling";
    } else if (maintenance_activity == "finalizing") {
      s.phase = "finishing";
    } else if (maintenance_activity == "recovery_required") {
      s.phase = "recovery_required";
    } else {
      s.phase = "executing";
    }
  }
  // Taken from the controller's own turn and maintenance, not from s.phase: a finalizing turn is
  // still running although its phase may read "finishing".
  s.running = !facts.closed && (facts.running || facts.finalizing || facts.maintenance.has_value());
  s.cancel_requested = !facts.closed && (facts.cancel_requested || maintenance_activity == "cancelling");
  // The identities come with their revision, so a prompt added or answered during the derivation
  // shows in the check below.
  auto [prompts, prompt_revision] = prompt_owner_.IdentitiesRevision();
  s.pending_prompt = !prompts->empty();
  s.interactions.clear();
  for (const PromptIdentity& p : *prompts) {
    event::PendingInteraction i;
    i.request_id = p.PromptID;
    i.tool_call_id = p.ToolCallID;
    i.kind = p.Kind;
    i.turn_id = p.TurnID;
    i.runtime_epoch = p.RuntimeEpoch;
    s.interactions.push_back(std::move(i));
  }
  // A pending prompt makes the state cancellable in any phase, for example "finishing".
  // Maintenance that is finalizing or needs recovery rules it out even then.
  s.cancellable = (s.phase == "executing" || s.phase == "cancelling" || s.pending_prompt) &&
                  maintenance_activity != "finalizing" && maintenance_activity != "recovery_required";
  s.background_jobs = 0;
  if (jobs_ && !s.session_id.empty())
    s.background_jobs = static_cast<int64_t>(jobs_->RunningForSession(s.session_id).size());

  // Nothing may have moved while deriving.
  const bool unstable = !(sampleLoop() == facts) || !sameGoal(goalLifecycleView(), goal_view) ||
                        v3Binding().exclusive != b.exclusive || v3Binding().runtime != b.runtime ||
                        (rt && b.runtime->activitySnapshot().activity_revision != rt->activity_revision) ||
                        [&] {
                          std::shared_lock events(turn_events_->mu);
                          return turn_events_->ledgerGeneration != ledger_generation;
                        }() ||
                        prompt_owner_.Revision() != prompt_revision;
  if (unstable) {
    // Unlocked first because the nested attempt locks the same mutex. Attempts 0, 1 and 2 are
    // made; if the third is unstable too, the last committed record stays.
    lock.unlock();
    if (attempt < 2) refreshRuntimeStateAttempt(attempt + 1, event::Event{});
    return;
  }

  // A closed controller with nothing left running stops following the jobs.
  std::function<void()> unsubscribe;
  if (facts.closed && !facts.running && !facts.finalizing && s.background_jobs == 0) {
    unsubscribe = std::exchange(st->jobUnsubscribe, nullptr);
  }
  struct callAfterUnlock {
    std::function<void()>& fn;
    ~callAfterUnlock() {
      if (fn) fn();
    }
  } unsubscribe_at_end{unsubscribe};

  // The activity.
  if (facts.maintenance) {
    if (maintenance_activity == "cancelling") {
      s.activity = "stopping_compaction";
    } else if (maintenance_activity == "finalizing") {
      s.activity = "saving_compaction";
    } else if (maintenance_activity == "recovery_required") {
      s.activity = "maintenance_recovery_required";
    } else {
      s.activity = "compacting";
    }
  } else if (s.pending_prompt) {
    s.activity = "waiting_input";
  } else if (s.phase == "cancelling") {
    s.activity = "cancelling";
  } else if (s.phase == "recovery_required") {
    s.activity = "recovery_required";
  } else if (s.phase == "executing") {
    // An event without a turn id counts as the current turn's. A kText event of turn "a" arriving
    // while "b" is current keeps the previous activity instead of showing "streaming".
    const bool same_turn = e.turn_id.empty() || e.turn_id == s.turn_id;
    switch (e.kind) {
      case event::Kind::kTurnStarted:
      case event::Kind::kReasoning:
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
      case event::Kind::kCompactionStarted:
      case event::Kind::kToolProgress:
      case event::Kind::kRetrying:
        s.activity = same_turn ? std::string("thinking") : previous_activity;
        break;
      case event::Kind::kText:
      case event::Kind::kMessage:
        s.activity = same_turn ? std::string("streaming") : previous_activity;
        break;
      default:
        s.activity = previous_activity;
    }
    // The previous activity is empty at the start of an epoch and after a phase that cleared it,
    // such as "idle".
    if (s.activity.empty()) s.activity = "thinking";
  } else {
    s.activity.clear();
  }
  // The recovery record.
  if (s.phase == "recovery_required") {
    std::optional<event::RecoveryStatus> r = session_recovery;
    // The session's own recovery comes first, then the ledger's, then a generic one, so a front
    // end finds a reason whenever the phase is "recovery_required".
    if (!r && ledger) r = ledger.GetRecoveryStatus();
    if (!r) {
      r = event::RecoveryStatus{};
      r->state = std::string(event::kStatusRecoveryRequired);
      r->reason = "runtime state requires recovery";
    }
    if (r->phase.empty()) r->phase = s.activity;
    s.recovery = std::move(r);
  }

  // A change of the turn-event sequence alone is no change.
  event::RuntimeStateSnapshot compare = s;
  // The sequence and the revision are made equal before comparing. When nothing else differs, the
  // stored record is left as it is, with its earlier sequence.
  compare.turn_event_seq = st->snapshot.turn_event_seq;
  compare.revision = st->snapshot.revision;
  if (st->everCommitted && encodedState(compare) == encodedState(st->snapshot)) return;
  // Revisions count within one projection epoch: after 4 comes 5, but a new epoch starts again at
  // 1. Revisions of different epochs cannot be ordered.
  s.revision = st->snapshot.projection_epoch == s.projection_epoch ? st->snapshot.revision + 1 : 1;
  st->snapshot = cloneRuntimeState(s);
  // A separate immutable copy, which readers load without the mutex and so without waiting for a
  // refresh in progress.
  published_.store(std::make_shared<const event::RuntimeStateSnapshot>(cloneRuntimeState(s)));
  st->runtime = b.runtime;
  st->ledgerGeneration = ledger_generation;
  st->activity = s.activity;
  // The first record is read, not published.
  if (st->everCommitted) {
    // Replaces a record not yet taken. If three commits happen while the sink is busy, only the
    // last of them is delivered.
    st->pending = std::make_shared<event::RuntimeStateSnapshot>(cloneRuntimeState(s));
    if (!st->draining) {
      // Set under the mutex before the thread starts, so the next commit sees it and does not
      // start a second publisher.
      st->draining = true;
      GoProcessThread([st] { publishRuntimeState(st); });
    }
  }
  st->everCommitted = true;
  lock.unlock();
  log::Debug("runtime state committed", {{"source", "controller"},
                                         {"epoch", s.runtime_epoch.substr(0, 8)},
                                         {"revision", std::to_string(s.revision)},
                                         {"phase", s.phase}});
}

// Takes one pending record at a time and calls the sink without the mutex, so refreshes can commit
// meanwhile. The empty check and the clearing of draining share one lock: a commit either leaves
// its record for this loop or finds draining false and starts a new thread.
void Controller::publishRuntimeState(std::shared_ptr<controllerRuntimeState> st) {
  for (;;) {
    std::shared_ptr<event::RuntimeStateSnapshot> next;
    event::SinkPtr sink;
    {
      std::lock_guard lock(st->mu);
      if (!st->pending) {
        st->draining = false;
        st->drained.notify_all();
        return;
      }
      next = std::move(st->pending);
      sink = st->sink;
    }
    event::PublishRuntimeState(sink, cloneRuntimeState(*next));
  }
}

void Controller::waitRuntimeStatePublished() {
  // Bounded: a front end that blocks in its hand-over does not hold a close
  // up for good.
  std::unique_lock lock(runtime_state_->mu);
  // Both conditions are needed: while the sink is handling a record, pending is already empty but
  // draining is still set. A timeout is not reported; the caller simply goes on.
  runtime_state_->drained.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return !runtime_state_->draining && !runtime_state_->pending; });
}

// Refreshes first, so the caller gets the state as of this call, unless the sources kept moving
// through all attempts. Before initialization the result is an empty record.
event::RuntimeStateSnapshot Controller::RuntimeStateSnapshot() {
  refreshRuntimeState();
  std::lock_guard lock(runtime_state_->mu);
  if (!runtime_state_->initialized) return event::RuntimeStateSnapshot{};
  return cloneRuntimeState(runtime_state_->snapshot);
}

// May lag behind the sources, as it does not refresh; before the first commit it returns an empty
// record.
event::RuntimeStateSnapshot Controller::PublishedRuntimeStateSnapshot() const {
  std::shared_ptr<const event::RuntimeStateSnapshot> p = published_.load();
  return p ? cloneRuntimeState(*p) : event::RuntimeStateSnapshot{};
}

}  // namespace tw::control
