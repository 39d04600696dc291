/*
 * Gathers a child agent's stream of events into fewer, rate-limited progress events. The tracker
 * turns child events into phases and text for the merger, which holds them per child and channel
 * until they fall due and sends them from its own task. Callers and that task share the slots, the
 * turn order and the token bucket under the merger's mutex. At the end, finish flushes the child,
 * then closes the merger if the tracker made it; a merger taken from the context stays open for
 * other children.
 */
#include "agent/subagent_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/agent.h"
#include "agent/tool_call.h"
#include "event/event.h"

namespace tw::agent {

namespace {

constexpr Duration kDeltaDelay = std::chrono::milliseconds(250);
constexpr Duration kStatusSpacing = std::chrono::milliseconds(250);
// The bucket holds at most 32 tokens and each step that handles an item takes one: a burst of 32,
// then about one every 31 ms.
constexpr double kBudget = 32;
constexpr double kRefillPerSecond = 32;
constexpr size_t kChildBudget = 8192;

constexpr subagentProgressChannel kChannels[] = {subagentProgressChannel::kReasoning, subagentProgressChannel::kText,
                                                 subagentProgressChannel::kNotice};

bool progressContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Keeps the last `keep` bytes of buf, dropping leading continuation bytes
// so that the rest starts at a character boundary.
void keepProgressTail(std::string& buf, size_t keep) {
  if (buf.size() <= keep) return;
  // In UTF-8, keeping 2 bytes of "aéb" (4 bytes) starts at the second byte of "é", skips it and
  // leaves "b", so the result can be shorter than keep.
  size_t from = buf.size() - keep;
  while (from < buf.size() && progressContinuationByte(buf[from])) ++from;
  buf.erase(0, from);
}

const ContextKey<std::shared_ptr<subagentProgressMerger>> kSubagentProgressMergerKey{};

}  // namespace

std::string_view subagentProgressChannelName(subagentProgressChannel ch) {
  switch (ch) {
    case subagentProgressChannel::kReasoning:
      return "tarnwick.subagent.reasoning";
    case subagentProgressChannel::kText:
      return "tarnwick.subagent.text";
    case subagentProgressChannel::kNotice:
      return "tarnwick.subagent.notice";
  }
  return "";
}

size_t subagentProgressChannelCap(subagentProgressChannel ch) {
  return ch == subagentProgressChannel::kNotice ? 2048 : 8192;
}

// ---------------------------------------------------------------------------
// The merger.

subagentProgressMerger::subagentProgressMerger(Clock& clock, event::SinkPtr sink, std::string group_parent_id)
    : clock_(clock),
      sink_(event::IsNilSink(sink) ? event::DiscardSink : std::move(sink)),
      group_parent_id_(std::move(group_parent_id)),
      last_refill_(clock.Monotonic()) {}

subagentProgressMerger::~subagentProgressMerger() {
  Close();
}

std::shared_ptr<subagentProgressMerger> newSubagentProgressMerger(Clock& clock, event::SinkPtr sink,
                                                                  std::string group_parent_id) {
  std::shared_ptr<subagentProgressMerger> m(
      new subagentProgressMerger(clock, std::move(sink), std::move(group_parent_id)));
  // Started only once a shared_ptr owns the object, because run() calls weak_from_this, which
  // would give an empty pointer inside the constructor.
  m->start();
  return m;
}

void subagentProgressMerger::start() {
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void subagentProgressMerger::signalLocked() {
  // wake_ records a signal that arrives while the task is not waiting, so it is not lost. The
  // caller holds mu_.
  wake_ = true;
  cv_.notify_one();
}

void subagentProgressMerger::ensureOrderLocked(const std::string& id) {
  if (std::find(order_.begin(), order_.end(), id) == order_.end()) order_.push_back(id);
  slots_.try_emplace(id);
  status_.try_emplace(id);
}

void subagentProgressMerger::deltaEvent(const std::string& child, subagentProgressChannel ch, std::string_view text) {
  std::lock_guard l(mu_);
  if (text.empty() || closed_) return;
  ensureOrderLocked(child);
  childSlots& cs = slots_[child];
  const int i = static_cast<int>(ch);
  cs.has[i] = true;
  progressSlot& slot = cs.ch[i];
  // The first unsent delta alone sets the deadline. Deltas at 0, 100 and 200 ms fall due together
  // at 250 ms instead of pushing it back each time.
  const bool new_deadline = !slot.dirty;
  if (new_deadline) {
    slot.dirty = true;
    slot.due_at = clock_.Monotonic() + kDeltaDelay;
  }
  slot.buf.append(text);
  if (const size_t cap = subagentProgressChannelCap(ch); slot.buf.size() > cap) {
    keepProgressTail(slot.buf, cap);
    slot.truncated = true;
  }
  trimToBudgetLocked(child);
  // A delta joining a slot that is already due adds no deadline: the task's
  // timer covers it, and waking the task for each of a chatty child's deltas
  // cost more than merging them.
  if (new_deadline) signalLocked();
}

// Drops the notice text whole first, then the oldest reasoning, then the oldest text, until the
// child fits. With 8000 bytes of reasoning, 1000 of text and 500 of notice, the notice goes, 9000
// remain, and reasoning is cut by 808 to 7192.
void subagentProgressMerger::trimToBudgetLocked(const std::string& child) {
  childSlots& cs = slots_[child];
  auto total = [&cs] {
    size_t t = 0;
    for (int i = 0; i < kSubagentProgressChannels; ++i) {
      if (cs.has[i] && cs.ch[i].dirty) t += cs.ch[i].buf.size();
    }
    return t;
  };
  if (total() <= kChildBudget) return;
  const int notice = static_cast<int>(subagentProgressChannel::kNotice);
  if (cs.has[notice] && cs.ch[notice].dirty && !cs.ch[notice].buf.empty()) {
    cs.ch[notice].buf.clear();
    cs.ch[notice].truncated = true;
    // Kept per child, because the emptied slot sends no event of its own to carry the mark.
    truncated_pending_.insert(child);
  }
  for (subagentProgressChannel ch : {subagentProgressChannel::kReasoning, subagentProgressChannel::kText}) {
    const size_t t = total();
    if (t <= kChildBudget) return;
    const int i = static_cast<int>(ch);
    progressSlot& slot = cs.ch[i];
    if (!cs.has[i] || !slot.dirty || slot.buf.empty()) continue;
    const size_t excess = t - kChildBudget;
    if (excess >= slot.buf.size()) {
      slot.buf.clear();
    } else {
      keepProgressTail(slot.buf, slot.buf.size() - excess);
    }
    slot.truncated = true;
    truncated_pending_.insert(child);
  }
}

void subagentProgressMerger::statusEvent(const std::string& child, std::string_view status) {
  std::lock_guard l(mu_);
  if (closed_) return;
  ensureOrderLocked(child);
  progressStatusSlot& slot = status_[child];
  if (!slot.dirty) {
    slot.dirty = true;
    MonoTime due = clock_.Monotonic();
    // A phase sent at 100 ms makes one raised at 200 ms due at 350 ms.
    if (slot.last_send && *slot.last_send + kStatusSpacing > due) due = *slot.last_send + kStatusSpacing;
    slot.due_at = due;
  }
  // A newer phase replaces the unsent one and keeps its due time, so phases in between are not
  // sent.
  slot.phase = std::string(status);
  signalLocked();
}

void subagentProgressMerger::emitStatus(const std::string& id, std::string_view status, int64_t duration_ms) const {
  event::Event e;
  e.kind = event::Kind::kToolProgress;
  e.tool.id = id;
  e.tool.name = std::string(kSubagentStatusName);
  e.tool.output = std::string(status);
  if (id != group_parent_id_) e.tool.parent_id = group_parent_id_;
  e.tool.duration_ms = duration_ms;
  sink_->Emit(std::move(e));
}

// Sends at once, taking no token and ignoring the spacing. The pending phase is cleared so that
// the task does not send an older one afterwards, and last_send spaces the next queued status.
void subagentProgressMerger::directStatus(const std::string& id, std::string_view status) {
  {
    std::lock_guard l(mu_);
    ensureOrderLocked(id);
    progressStatusSlot& slot = status_[id];
    slot.last_send = clock_.Monotonic();
    slot.dirty = false;
    slot.phase = std::string(status);
  }
  emitStatus(id, status, 0);
}

void subagentProgressMerger::refillLocked(MonoTime now) {
  if (now <= last_refill_) return;
  const double secs = std::chrono::duration<double>(now - last_refill_).count();
  tokens_ = std::min(kBudget, tokens_ + secs * kRefillPerSecond);
  last_refill_ = now;
}

// Handles at most one due item and returns true if it did, so the task calls it until it returns
// false: nothing is due or no token is left.
bool subagentProgressMerger::stepLocked() {
  const MonoTime now = clock_.Monotonic();
  refillLocked(now);
  const size_t n = order_.size();
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    // Starts at rr_ and wraps: with 3 children and rr_ 1 the visit order is 1, 2, 0, and serving 2
    // sets rr_ to 0, so a chatty child cannot keep the others waiting.
    const size_t pos = (i + rr_) % n;
    const std::string& child = order_[pos];
    if (tokens_ < 1) return false;
    progressStatusSlot& st = status_[child];
    if (st.dirty && now >= st.due_at) {
      rr_ = (pos + 1) % n;
      st.dirty = false;
      st.last_send = now;
      tokens_ -= 1;
      emitStatus(child, st.phase, 0);
      return true;
    }
    childSlots& cs = slots_[child];
    for (subagentProgressChannel ch : kChannels) {
      const int c = static_cast<int>(ch);
      if (!cs.has[c] || !cs.ch[c].dirty || cs.ch[c].due_at > now) continue;
      rr_ = (pos + 1) % n;
      tokens_ -= 1;
      // The sink is called with mu_ held, here and in flushChild, so its Emit must not call back
      // into the merger.
      emitDeltaLocked(child, ch, cs.ch[c], now);
      return true;
    }
  }
  return false;
}

void subagentProgressMerger::emitDeltaLocked(const std::string& child, subagentProgressChannel ch, progressSlot& slot,
                                             MonoTime now) {
  // Trimming can empty a slot that is still dirty; it sends nothing and keeps its truncated flag
  // for the next delta.
  if (slot.buf.empty()) {
    slot.dirty = false;
    return;
  }
  bool truncated = slot.truncated;
  if (truncated_pending_.erase(child) > 0) truncated = true;
  event::Event e;
  e.kind = event::Kind::kToolProgress;
  e.tool.id = child;
  e.tool.name = std::string(subagentProgressChannelName(ch));
  e.tool.output = std::move(slot.buf);
  if (child != group_parent_id_) e.tool.parent_id = group_parent_id_;
  e.tool.truncated = truncated;
  // A moved-from string has no promised content, so it is cleared before the slot is used again.
  slot.buf.clear();
  slot.truncated = false;
  slot.dirty = false;
  slot.last_send = now;
  sink_->Emit(std::move(e));
}

bool subagentProgressMerger::allCleanLocked() const {
  for (const auto& [id, st] : status_) {
    if (st.dirty) return false;
  }
  for (const auto& [id, cs] : slots_) {
    for (int i = 0; i < kSubagentProgressChannels; ++i) {
      if (cs.has[i] && cs.ch[i].dirty) return false;
    }
  }
  return true;
}

Duration subagentProgressMerger::nextDeadlineLocked(MonoTime now) const {
  std::optional<MonoTime> next;
  auto consider = [&next](MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, st] : status_) {
    if (st.dirty) consider(st.due_at);
  }
  for (const auto& [id, cs] : slots_) {
    for (int i = 0; i < kSubagentProgressChannels; ++i) {
      if (cs.has[i] && cs.ch[i].dirty) consider(cs.ch[i].due_at);
    }
  }
  if (next && tokens_ < 1) {
    // Nothing goes out before the bucket holds a token again: waking at a
    // due time it cannot serve would only spin.
    const auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>((1 - tokens_) / kBudget));
    // With 0.2 tokens the wait is 0.8/32 s, so 25 ms after the last refill; a later due time still
    // holds.
    next = std::max(*next, last_refill_ + wait);
  }
  if (!next || *next <= now) return Duration(0);
  return *next - now;
}

// Sends what can go, arms a timer for the next deadline if anything is unsent, then waits for a
// signal. mu_ is held except while waiting, so slots do not change between a step and the arming
// of the timer.
void subagentProgressMerger::run(std::stop_token stop) {
  std::weak_ptr<subagentProgressMerger> self = weak_from_this();
  std::unique_lock l(mu_);
  while (true) {
    while (!closed_ && stepLocked()) {
    }
    if (closed_ || stop.stop_requested()) break;
    if (!allCleanLocked()) {
      const MonoTime now = clock_.Monotonic();
      const Duration d = nextDeadlineLocked(now);
      if (timer_) timer_->Stop();
      // The timer only wakes this task; it holds no reference to the merger.
      timer_ = clock_.AfterFunc(d, [self] {
        if (std::shared_ptr<subagentProgressMerger> m = self.lock()) {
          std::lock_guard tl(m->mu_);
          m->signalLocked();
        }
      });
      // The timer counts from the clock as it was armed: when time moved on
      // since `now` (a clock advanced meanwhile), it would wake late, so the
      // step and the timer are done again.
      if (clock_.Monotonic() - now > std::chrono::milliseconds(1)) continue;
    }
    cv_.wait(l, [&] { return wake_ || closed_; });
    wake_ = false;
  }
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

// Sends everything the child still holds, due or not and without tokens, then its final status,
// and forgets the child. The pending phase and text go first so that they do not follow the final
// status.
void subagentProgressMerger::flushChild(const std::string& child, std::string_view final_status, int64_t duration_ms) {
  std::lock_guard l(mu_);
  if (closed_) return;
  const MonoTime now = clock_.Monotonic();
  if (auto st = status_.find(child); st != status_.end() && st->second.dirty) {
    st->second.dirty = false;
    emitStatus(child, st->second.phase, 0);
  }
  if (auto cs = slots_.find(child); cs != slots_.end()) {
    for (subagentProgressChannel ch : kChannels) {
      const int c = static_cast<int>(ch);
      if (cs->second.has[c] && cs->second.ch[c].dirty) emitDeltaLocked(child, ch, cs->second.ch[c], now);
    }
  }
  emitStatus(child, final_status, duration_ms);
  // The mark is still set here when no delta carried it; an event with empty output then reports
  // the cut.
  if (truncated_pending_.erase(child) > 0) {
    event::Event e;
    e.kind = event::Kind::kToolProgress;
    e.tool.id = child;
    e.tool.name = std::string(subagentProgressChannelName(subagentProgressChannel::kNotice));
    if (child != group_parent_id_) e.tool.parent_id = group_parent_id_;
    e.tool.truncated = true;
    sink_->Emit(std::move(e));
  }
  status_.erase(child);
  slots_.erase(child);
  if (auto it = std::find(order_.begin(), order_.end(), child); it != order_.end()) {
    const size_t pos = static_cast<size_t>(it - order_.begin());
    order_.erase(it);
    // With a, b, c and rr_ 2, removing a moves c to 1, so rr_ follows; removing c instead leaves 2
    // past the end, and it wraps to 0.
    if (pos < rr_) --rr_;
    if (order_.empty() || rr_ >= order_.size()) rr_ = 0;
  }
}

// Runs once; callers that come meanwhile return after the first is done. Unsent text is not
// flushed, so flushChild has to come before.
void subagentProgressMerger::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_one();
    }
    // Joined after mu_ is released, because the task needs it to leave its wait.
    if (task_.joinable()) {
      if (task_.get_id() == std::this_thread::get_id()) {
        task_.detach();
      } else {
        task_.join();
      }
    }
  });
}

Context withSubagentProgressMerger(const Context& ctx, std::shared_ptr<subagentProgressMerger> merger) {
  return WithValue(ctx, kSubagentProgressMergerKey, std::move(merger));
}

std::shared_ptr<subagentProgressMerger> subagentProgressMergerFromContext(const Context& ctx) {
  const auto* m = ctx.Value(kSubagentProgressMergerKey);
  return m ? *m : nullptr;
}

// ---------------------------------------------------------------------------
// The tracker and the child's sink.

// The child agent's sink: progress bookkeeping in the tracker; tool and
// usage events passed on to the tracker's sink, audit records to it
// unchanged.
class subagentProgressSink final : public event::Sink, public event::AuditForwarder {
 public:
  // The base is built before tracker_, so the parameter has not been moved from when sink_ is read
  // through it.
  explicit subagentProgressSink(std::shared_ptr<subagentProgressTracker> tracker)
      : event::AuditForwarder(tracker->sink_), tracker_(std::move(tracker)) {}
  void Emit(event::Event e) override { tracker_->onChildEvent(std::move(e)); }

 private:
  std::shared_ptr<subagentProgressTracker> tracker_;
};

std::shared_ptr<subagentProgressTracker> subagentProgressTracker::New(const Context& ctx, event::SinkPtr sink,
                                                                      Clock& clock) {
  std::shared_ptr<subagentProgressTracker> t(new subagentProgressTracker());
  std::optional<CallContextInfo> call = CallContext(ctx);
  t->child_id_ = call ? call->parent_id : std::string();
  t->merger_ = subagentProgressMergerFromContext(ctx);
  // With no merger to share, one is made that writes to the call's sink, not to the sink
  // parameter, which gets the passed-on events. The child's id is then also the group id, so its
  // progress events have no parent.
  if (!t->merger_) {
    event::SinkPtr out = call && !event::IsNilSink(call->sink) ? call->sink : event::DiscardSink;
    t->merger_ = newSubagentProgressMerger(clock, std::move(out), t->child_id_);
    t->owns_merger_ = true;
  }
  // Read from the merger's clock, as finish does, because a shared merger may have another clock
  // than the parameter.
  t->started_ = t->merger_->clock().Monotonic();
  t->sink_ = event::IsNilSink(sink) ? event::DiscardSink : std::move(sink);
  return t;
}

void subagentProgressTracker::emitStatusDirect(std::string_view status) {
  std::lock_guard l(mu_);
  if (done_) return;
  phase_ = std::string(status);
  merger_->directStatus(child_id_, status);
}

event::SinkPtr subagentProgressTracker::wrap() {
  return std::make_shared<subagentProgressSink>(shared_from_this());
}

void subagentProgressTracker::finish(const Error& ctx_err, const Error& run_err) {
  std::string status;
  int64_t duration = 0;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    // Set under the lock before the flush, so child events that come later are dropped and cannot
    // reopen the flushed child.
    done_ = true;
    if (ctx_err) {
      status = "cancelled";
    } else if (!run_err) {
      status = "completed";
    } else if (const SubagentRunError* re = As<SubagentRunError>(run_err); re && re->outcome.status == "partial") {
      status = "partial";
    } else {
      status = "failed";
    }
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(merger_->clock().Monotonic() - started_).count();
  }
  merger_->flushChild(child_id_, status, duration);
  if (owns_merger_) merger_->Close();
}

void subagentProgressTracker::onChildEvent(event::Event e) {
  bool pass = false;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    auto phase = [this](std::string_view p) {
      // A run of text deltas reports "responding" once.
      if (phase_ == p) return;
      phase_ = std::string(p);
      merger_->statusEvent(child_id_, p);
    };
    switch (e.kind) {
      case event::Kind::kReasoning:
        phase("reasoning");
        merger_->deltaEvent(child_id_, subagentProgressChannel::kReasoning, e.text);
        break;
      case event::Kind::kText:
        phase("responding");
        merger_->deltaEvent(child_id_, subagentProgressChannel::kText, e.text);
        break;
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
      case event::Kind::kToolProgress:
        phase("tool");
        pass = true;
        break;
      case event::Kind::kNotice:
        merger_->deltaEvent(child_id_, subagentProgressChannel::kNotice,
                            e.text.empty() ? std::string_view(e.detail) : e.text.view());
        break;
      case event::Kind::kRetrying:
        phase("retrying");
        break;
      case event::Kind::kUsage:
        if (e.usage_source.empty()) e.usage_source = "subagent";
        pass = true;
        break;
      default:
        break;
    }
  }
  // Passed on after mu_ is released, so a slow sink does not hold up the tracker.
  if (pass) sink_->Emit(std::move(e));
}

}  // namespace tw::agent
