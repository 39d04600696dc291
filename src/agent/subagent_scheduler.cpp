// The sub-agent scheduler: a bound on concurrent sub-agent runs and a
// single writer slot shared by writable runs and the parent's own writing
// tools. Requests queue in arrival order; readers may pass queued writers.

#include "agent/subagent_scheduler.h"

#include <algorithm>
#include <atomic>

namespace tw::agent {

namespace {

const ContextKey<int64_t> kParentWriteClaimKey{"agent.parentWriteClaimID"};

// A release that frees its claim once, however often it is called.
SubagentScheduler::Release once(std::function<void()> fn) {
  // Copies of a std::function copy what it captures, so the flag is shared through a pointer; all
  // copies together then free the claim once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

Context WithParentWriteClaimID(const Context& ctx, int64_t id) {
  return WithValue(ctx, kParentWriteClaimKey, id);
}

int64_t ParentWriteClaimID(const Context& ctx) {
  const int64_t* v = ctx.Value(kParentWriteClaimKey);
  // Zero stands for no parent claim.
  return v ? *v : 0;
}

std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int limit) {
  // A limit below 1 becomes 6 and one above 8 becomes 8, so 0 gives 6 and 12 gives 8.
  if (limit < 1) limit = 6;
  if (limit > 8) limit = 8;
  return std::shared_ptr<SubagentScheduler>(new SubagentScheduler(limit));
}

std::pair<int, int> SubagentScheduler::Limits() const {
  return {max_total_, 1};
}

Result<SubagentScheduler::Release> SubagentScheduler::Acquire(const Context& ctx, const AcquireRequest& request) {
  TW_ASSIGN_OR_RETURN(Claim claim, AcquireWithID(ctx, request));
  return std::move(claim.release);
}

Result<SubagentScheduler::Release> SubagentScheduler::ReserveParentWrite(const WritePathSet& paths) {
  TW_ASSIGN_OR_RETURN(Claim claim, ReserveParentWriteWithID(paths));
  return std::move(claim.release);
}

std::pair<int, int> Limits(const SubagentScheduler* scheduler) {
  return scheduler ? scheduler->Limits() : std::pair<int, int>{6, 1};
}

Result<SubagentScheduler::Release> Acquire(SubagentScheduler* scheduler, const Context& ctx,
                                           const SubagentScheduler::AcquireRequest& request) {
  if (scheduler == nullptr) return SubagentScheduler::Release([] {});
  return scheduler->Acquire(ctx, request);
}

Result<SubagentScheduler::Release> ReserveParentWrite(SubagentScheduler* scheduler, const WritePathSet& paths) {
  if (scheduler == nullptr) return SubagentScheduler::Release([] {});
  return scheduler->ReserveParentWrite(paths);
}

// Call with mu_ held. The ignored id excuses only a parent claim, so a child can write under the
// claim of the tool that started it. An active writing subagent blocks regardless.
bool SubagentScheduler::writerBusyLocked(int64_t ignore) const {
  for (const auto& [id, writer] : active_) {
    if (writer) return true;
  }
  for (const auto& [id, held] : parents_) {
    if (id != ignore) return true;
  }
  return false;
}

void SubagentScheduler::pumpLocked() {
  // Call with mu_ held after any change to the queue or the claims. One pass in arrival order
  // admits all that fits: with a limit of 2, one active writer and a writer then a reader queued,
  // the writer stays and the reader takes the second place.
  bool writer_waiting = false;
  int admitted = static_cast<int>(active_.size());
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    waiter& w = **it;
    bool admit = false;
    if (admitted < max_total_) {
      if (!w.writer) {
        admit = true;
      } else if (writer_waiting && !parents_.contains(w.parent)) {
        // Writers keep their order, except one started under a held parent claim. That claim may
        // be what blocks the earlier writer, so making this one queue behind it could leave both
        // stuck.
        admit = false;
      } else {
        admit = !writerBusyLocked(w.parent);
      }
    }
    if (!admit) {
      if (w.writer) writer_waiting = true;
      ++it;
      continue;
    }
    w.id = ++next_id_;
    active_[w.id] = w.writer;
    ++admitted;
    // The id and the active entry are set before the wake-up, so the woken caller finds its claim
    // in place.
    w.ready->Notify();
    it = waiters_.erase(it);
  }
}

SubagentScheduler::Release SubagentScheduler::releaseFor(int64_t id, bool parent) {
  // A weak pointer lets a release outlive the scheduler and then do nothing. The release locks mu_
  // itself, so it must not be called with that lock held.
  std::weak_ptr<SubagentScheduler> self = weak_from_this();
  return once([self, id, parent] {
    std::shared_ptr<SubagentScheduler> s = self.lock();
    if (!s) return;
    std::lock_guard lock(s->mu_);
    if (parent) {
      s->parents_.erase(id);
    } else {
      s->active_.erase(id);
    }
    s->pumpLocked();
  });
}

Result<SubagentScheduler::Claim> SubagentScheduler::AcquireWithID(const Context& ctx, const AcquireRequest& request) {
  if (Error err = ctx.Err()) return err;
  if (request.nested) return Error::New("subagents cannot delegate");
  auto w = std::make_shared<waiter>();
  w->writer = request.writer;
  w->parent = ParentWriteClaimID(ctx);
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
    pumpLocked();
  }
  if (Error err = w->ready->Wait(ctx)) {
    std::lock_guard lock(mu_);
    // Finds nothing if pumpLocked has already taken the waiter off the queue; the id then tells
    // that a slot was given.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    // Admission may have raced with the cancellation: free what was given.
    if (w->id != 0) active_.erase(w->id);
    pumpLocked();
    return err;
  }
  return Claim{releaseFor(w->id, false), w->id};
}

Result<SubagentScheduler::Claim> SubagentScheduler::ReserveParentWriteWithID(const WritePathSet&) {
  std::lock_guard lock(mu_);
  // A parent tool is refused at once instead of waiting, and it may not overtake a queued writer
  // either. Its claim is kept apart from active_, so it blocks other writers without using up one
  // of the run slots.
  if (writerBusyLocked(0)) return Error::New("a writable subagent or parent tool is still running");
  for (const std::shared_ptr<waiter>& w : waiters_) {
    if (w->writer) return Error::New("a writable subagent is queued");
  }
  const int64_t id = ++next_id_;
  parents_[id] = true;
  return Claim{releaseFor(id, true), id};
}

}  // namespace tw::agent
