/*
 * Wraps an event sink so that many threads can emit into it. Sync simply holds a mutex around the
 * calls. Coalesce also joins neighbouring stream deltas of the same origin into one event per time
 * window. Its events and recorder calls pass through one queue, and whichever thread finds nobody
 * delivering empties it for all, without holding the mutex. Anything that is not a mergeable delta
 * first pushes the collected batch into the queue, so nothing overtakes earlier text.
 */
#include "event/coalesce.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "event/event.h"

namespace tw::event {

namespace {

// ---------------------------------------------------------------------------
// Serialising sink.

class SyncSink final : public Sink, public AuditForwarder {
 public:
  explicit SyncSink(SinkPtr inner) : AuditForwarder(std::move(inner)) {}

  // The mutex is held during the inner call and is not recursive, so the inner sink must not emit
  // back into this wrapper on the same thread.
  void Emit(Event e) override {
    std::lock_guard<std::mutex> lock(mu_);
    inner_->Emit(std::move(e));
  }

  // The recorder overrides take the same mutex as Emit, so audits and events reach the inner sink
  // one at a time. A recorder later added to AuditForwarder needs such an override too, or it
  // would bypass the lock.
  void RecordAnchorSafetyAudit(AnchorSafetyAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordAnchorSafetyAudit(std::move(a));
  }
  void RecordTurnCompletion() override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordTurnCompletion();
  }
  void RecordContractShadow(ContractShadowAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordContractShadow(std::move(a));
  }
  void RecordMemoryRecall(MemoryRecallAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordMemoryRecall(std::move(a));
  }
  void RecordDelegationAdmission(DelegationAdmissionAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordDelegationAdmission(std::move(a));
  }
  void RecordDelegationAudit(evidence::DelegationAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordDelegationAudit(std::move(a));
  }
  void RecordOutcomeProgress(evidence::OutcomeSample s) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordOutcomeProgress(std::move(s));
  }
  void RecordProtocolRecovery(ProtocolRecoveryAudit a) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordProtocolRecovery(std::move(a));
  }
  void RecordRunBudget(RunBudgetSample s) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordRunBudget(std::move(s));
  }
  void RuntimeStateChanged(RuntimeStateSnapshot s) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RuntimeStateChanged(std::move(s));
  }
  void RecordSubagentLifecycle(SubagentLifecycleInfo i) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordSubagentLifecycle(std::move(i));
  }
  void RecordWorkspaceMutation(WorkspaceMutation m) override {
    std::lock_guard<std::mutex> lock(mu_);
    AuditForwarder::RecordWorkspaceMutation(std::move(m));
  }

 private:
  std::mutex mu_;  // held for every whole call into inner_
};

// ---------------------------------------------------------------------------
// Coalescer.

struct DeltaKey {
  // Two deltas merge only when all five fields agree, so a change from reasoning to text, or from
  // one tool call to another, starts a new batch.
  Kind kind = Kind::kTurnStarted;
  std::string source;
  std::string message_id;
  std::string attempt_id;
  std::string tool_id;

  friend bool operator==(const DeltaKey&, const DeltaKey&) = default;
};

// True when every field of e is empty except its kind, source, message and
// attempt identifiers and its delta text (Text, or Tool's ID and Output).
bool bareDelta(const Event& e) {
  // flushLocked rebuilds a merged event from the key and the text alone, so any other content
  // would be lost. A field added to Event therefore has to be tested in this function as well.
  const bool tool_kind = e.kind == Kind::kToolProgress;
  if (tool_kind) {
    if (!e.text.empty()) return false;
    // Clears the two fields that a merged event carries and requires the rest of the tool to be
    // empty. For text and reasoning the whole tool must be empty.
    Tool rest = e.tool;
    rest.id.clear();
    rest.output.clear();
    if (!IsZero(rest)) return false;
  } else if (!IsZero(e.tool)) {
    return false;
  }
  const Approval& a = e.approval;
  const Ask& k = e.ask;
  const MCPInteraction& m = e.mcp_interaction;
  const Compaction& c = e.compaction;
  const GuardianResult& g = e.guardian;
  const StreamAttemptInfo& s = e.stream_attempt;
  return e.session_id.empty() && e.runtime_epoch.empty() && e.submission_id.empty() && e.prompt_kind.empty() &&
         !e.replayed && e.interaction_state.empty() && e.domain_kind.empty() && e.domain_payload.empty() &&
         e.turn_id.empty() && e.sequence == 0 && e.status.empty() && e.model_ref.empty() && e.detail.empty() &&
         e.code.empty() && e.reasoning.empty() && e.memory_citations.empty() && !e.usage && !e.pricing &&
         !e.cost_quote && e.usage_source.empty() && !e.team && !e.cache_diagnostics && e.session_hit == 0 &&
         e.session_miss == 0 && e.level == 0 && e.audience.empty() && a.id.empty() && a.tool.empty() &&
         a.subject.empty() && a.reason.empty() && a.raw_input.empty() && !a.fresh && a.kind.empty() &&
         !a.write_access && a.turn_id.empty() && a.generation == 0 && a.permission_revision == 0 && k.id.empty() &&
         k.questions.empty() && k.turn_id.empty() && m.id.empty() && m.server.empty() && m.mode.empty() &&
         m.message.empty() && m.requested_schema.empty() && m.url.empty() && m.elicitation_id.empty() &&
         m.turn_id.empty() && !e.extension && !e.err && !e.cancelled && e.outcome.empty() && !e.protocol_recovery &&
         !e.diagnostic && !e.recovery_checkpoint && !e.receipt && !e.checkpoint_turn && c.trigger.empty() &&
         c.messages == 0 && c.summary.empty() && c.archive.empty() && !e.maintenance && !e.session_operation &&
         g.id.empty() && g.tool.empty() && g.subject.empty() && g.outcome.empty() && g.risk_level.empty() &&
         g.user_authorization.empty() && g.rationale.empty() && g.duration_ms == 0 && !g.usage && !g.pricing &&
         !e.decision_receipt && !e.write_intent && !e.recovery && e.retry_attempt == 0 && e.retry_max == 0 &&
         e.retry_scope.empty() && s.id.empty() && s.action.empty() && s.attempt == 0 && s.max == 0 &&
         s.reason.empty() && !e.read_status && !e.read_pause && !e.read_completion && e.item_id.empty() &&
         e.session_path.empty() && !e.session_reset && !e.workspace && e.phase_name.empty() && !e.completion &&
         !e.committed_message;
}

// Recognises a stream delta that may be merged: fills key and returns true.
bool recogniseDelta(const Event& e, DeltaKey* key) {
  // A delta without text is not merged; it goes through as an ordinary event and thereby also ends
  // the current batch.
  if (e.kind == Kind::kReasoning || e.kind == Kind::kText) {
    if (e.text.empty()) return false;
  } else if (e.kind == Kind::kToolProgress) {
    // Output without a tool ID cannot be assigned to a call, so it is passed on unmerged.
    if (e.tool.output.empty() || e.tool.id.empty()) return false;
  } else {
    return false;
  }
  if (!bareDelta(e)) return false;
  key->kind = e.kind;
  key->source = e.source;
  key->message_id = e.message_id;
  key->attempt_id = e.attempt_id;
  // Left empty for text and reasoning, so it plays no part in comparing those.
  key->tool_id = e.kind == Kind::kToolProgress ? e.tool.id : std::string();
  return true;
}

// Must be owned by a shared_ptr, because arming the timer calls shared_from_this. That reference
// also lets a collected batch go out after the last outside owner has let go.
class Coalescer final : public Sink,
                        public CheckedSink,
                        public AuditForwarder,
                        public std::enable_shared_from_this<Coalescer> {
 public:
  Coalescer(SinkPtr inner, Duration window, Clock& clock)
      : AuditForwarder(std::move(inner)), window_(window), clock_(clock) {}

  // Delivery may happen later and on another thread, so an error from the inner sink is not
  // reported here.
  void Emit(Event e) override { enqueue(std::move(e), false); }
  // Checked events are not merged, since the caller waits for the outcome of exactly this event.
  Error EmitChecked(Event e) override { return enqueue(std::move(e), true); }

  // Like the recorders below, it queues a closure that owns its data and a reference to the inner
  // sink, because another thread may run it after this call has returned.
  void RecordAnchorSafetyAudit(AnchorSafetyAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordAnchorSafetyAudit(inner, a); });
  }
  void RecordTurnCompletion() override {
    record([inner = inner_] { event::RecordTurnCompletion(inner); });
  }
  void RecordContractShadow(ContractShadowAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordContractShadow(inner, a); });
  }
  void RecordMemoryRecall(MemoryRecallAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordMemoryRecall(inner, a); });
  }
  void RecordDelegationAdmission(DelegationAdmissionAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordDelegationAdmission(inner, a); });
  }
  void RecordDelegationAudit(evidence::DelegationAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordDelegationAudit(inner, a); });
  }
  void RecordOutcomeProgress(evidence::OutcomeSample s) override {
    record([inner = inner_, s = std::move(s)] { event::RecordOutcomeProgress(inner, s); });
  }
  void RecordProtocolRecovery(ProtocolRecoveryAudit a) override {
    record([inner = inner_, a = std::move(a)] { event::RecordProtocolRecovery(inner, a); });
  }
  void RecordRunBudget(RunBudgetSample s) override {
    record([inner = inner_, s = std::move(s)] { event::RecordRunBudget(inner, s); });
  }
  void RuntimeStateChanged(RuntimeStateSnapshot s) override {
    record([inner = inner_, s = std::move(s)] { event::PublishRuntimeState(inner, s); });
  }
  void RecordSubagentLifecycle(SubagentLifecycleInfo i) override {
    record([inner = inner_, i = std::move(i)] { event::RecordSubagentLifecycle(inner, i); });
  }
  void RecordWorkspaceMutation(WorkspaceMutation m) override {
    record([inner = inner_, m = std::move(m)] { event::RecordWorkspaceMutation(inner, m); });
  }

 private:
  // The outcome of one checked emission, set by the delivering thread.
  struct Done {
    Notification delivered;
    Error err;
  };
  // One queued piece of work: an event (with `done` for a checked one) or a
  // recorder call.
  struct Item {
    Event event;
    std::shared_ptr<Done> done;
    // When set, the item is a recorder call and its event is ignored.
    std::function<void()> forward;
  };

  Error enqueue(Event e, bool checked) {
    std::shared_ptr<Done> done;
    if (checked) done = std::make_shared<Done>();
    DeltaKey key;
    // Works on the caller's event alone, so it is done before taking the mutex to keep the locked
    // part short.
    const bool delta = !checked && recogniseDelta(e, &key);

    std::unique_lock<std::mutex> lock(mu_);
    if (delta) {
      // A delta of another stream ends the batch. The flush also sets last_forward_ to the
      // present, so with a non-zero window the new stream's first delta is normally collected, not
      // sent at once.
      if (pending_ && !(key_ == key)) flushLocked();
      const MonoTime now = clock_.Monotonic();
      // With a window of 50 ms and a first delta at 0, that one goes on directly. One at 10 opens
      // a batch and sets the timer for 60, one at 30 joins it, and at 60 both leave as one event.
      if (!pending_ && (!last_forward_ || now - *last_forward_ >= window_)) {
        // The first delta after a quiet period goes on at once.
        last_forward_ = now;
        queue_.push_back(Item{std::move(e), nullptr, nullptr});
      } else {
        if (!pending_) {
          pending_ = true;
          key_ = std::move(key);
          // Armed only when a batch opens. Later deltas do not restart it, so a steady stream
          // cannot put off delivery beyond one window.
          armTimerLocked();
        }
        buf_ += e.kind == Kind::kToolProgress ? std::string_view(e.tool.output) : e.text.view();
        // Limits how much text can gather within a window; reaching the limit exactly already
        // flushes.
        if (buf_.size() >= kCoalesceFlushBytes) flushLocked();
      }
    } else {
      // The batch was emitted earlier than this event, so it has to enter the queue first.
      flushLocked();
      queue_.push_back(Item{std::move(e), done, nullptr});
    }
    drainAndUnlock(lock);
    if (!done) return Error();
    // The mutex is already released here. The inner sink must not call EmitChecked on this object
    // while it is being delivered to: the item would be left to the delivering thread, which would
    // then be waiting for itself.
    done->delivered.Wait();
    return done->err;
  }

  // Uses the same queue as events, so a recorder call keeps its place between the text emitted
  // before and after it.
  void record(std::function<void()> forward) {
    std::unique_lock<std::mutex> lock(mu_);
    flushLocked();
    queue_.push_back(Item{Event(), nullptr, std::move(forward)});
    drainAndUnlock(lock);
  }

  void armTimerLocked() {
    if (timer_) timer_->Stop();
    // The callback carries this number, and onTimer ignores it once the number has moved on.
    const uint64_t generation = ++timer_generation_;
    // The callback holds the coalescer alive until it has fired.
    timer_ = clock_.AfterFunc(window_, [self = shared_from_this(), generation] { self->onTimer(generation); });
  }

  void onTimer(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mu_);
    // A timer that was stopped too late must not cut a later batch short.
    if (generation != timer_generation_) return;
    flushLocked();
    drainAndUnlock(lock);
  }

  // Queues the pending batch as one event. Called with mu_ held.
  void flushLocked() {
    if (!pending_) return;
    if (timer_) timer_->Stop();
    // Stop cannot take back a callback that has already begun. If batch one was armed with 1, this
    // makes it 2 and the next batch arms with 3, so a late callback carrying 1 does nothing.
    ++timer_generation_;
    Event out;
    out.kind = key_.kind;
    out.source = std::move(key_.source);
    out.message_id = std::move(key_.message_id);
    out.attempt_id = std::move(key_.attempt_id);
    if (key_.kind == Kind::kToolProgress) {
      out.tool.id = std::move(key_.tool_id);
      out.tool.output = std::move(buf_);
    } else {
      out.text = std::move(buf_);
    }
    queue_.push_back(Item{std::move(out), nullptr, nullptr});
    // The buffer and the key's strings were moved from, which leaves their content unspecified, so
    // both are reset before the next batch.
    buf_.clear();
    pending_ = false;
    key_ = DeltaKey();
    // The quiet period is counted from the flush, so a delta that follows soon after is collected
    // again.
    last_forward_ = clock_.Monotonic();
  }

  // Delivers the queue unless another thread already does; releases mu_.
  void drainAndUnlock(std::unique_lock<std::mutex>& lock) {
    // If another thread is delivering, the new item can be left to it: that thread looks at the
    // queue again under the mutex before it stops. This keeps one deliverer at a time and the
    // queue's order.
    if (draining_ || queue_.empty()) {
      lock.unlock();
      return;
    }
    draining_ = true;
    while (!queue_.empty()) {
      std::vector<Item> batch;
      // Takes the whole queue at once, so other threads can append while the inner sink is
      // working. The loop then picks up what they added, which means an Emit call may deliver the
      // events of others.
      batch.swap(queue_);
      lock.unlock();
      for (Item& item : batch) {
        if (item.forward) {
          item.forward();
          continue;
        }
        // For an unchecked item the error is dropped.
        Error err = event::EmitChecked(inner_, std::move(item.event));
        if (item.done) {
          // Has to be stored before the notification, because the waiting thread reads it as soon
          // as it wakes.
          item.done->err = std::move(err);
          item.done->delivered.Notify();
        }
      }
      lock.lock();
    }
    // Cleared under the same lock that saw the queue empty, so no item can slip in between and be
    // left without a deliverer.
    draining_ = false;
    lock.unlock();
  }

  const Duration window_;
  // Held by reference, so the clock must outlive the coalescer, including the time a pending timer
  // keeps it alive.
  Clock& clock_;

  std::mutex mu_;  // guards every member below
  DeltaKey key_;   // the stream being collected; meaningful while pending_
  // Text gathered for the pending batch; empty whenever pending_ is false.
  std::string buf_;
  bool pending_ = false;
  std::shared_ptr<TimerHandle> timer_;
  uint64_t timer_generation_ = 0;         // identifies the armed timer
  std::optional<MonoTime> last_forward_;  // when a delta was last passed on; none before the first
  // Items not yet taken by the delivering thread, in the order they are to reach the inner sink.
  std::vector<Item> queue_;
  bool draining_ = false;
};

}  // namespace

SinkPtr Sync(SinkPtr inner) {
  // With no inner sink the shared discard sink is returned, so SyncSink can call inner_ without
  // checking it.
  if (IsNilSink(inner)) return DiscardSink;
  return std::make_shared<SyncSink>(std::move(inner));
}

// A window of zero turns merging off in effect: the time since the last delta is then always
// enough, and each delta is queued on its own.
SinkPtr Coalesce(SinkPtr inner, Duration window, Clock& clock) {
  if (IsNilSink(inner)) return DiscardSink;
  return std::make_shared<Coalescer>(std::move(inner), window, clock);
}

}  // namespace tw::event
