#pragma once

// The sub-agent scheduler: admits sub-agent runs and the parent agent's
// write reservations within one session runtime.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/write_access.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace tw::agent {

// Admits sub-agent runs and the parent's write reservations within one
// session runtime: at most maxTotal runs at once and at most one writer (a
// writable run or a parent tool that may write), queued in arrival order.
// Thread-safe; release functions may be called from any thread, and each
// frees its claim once.
class SubagentScheduler : public std::enable_shared_from_this<SubagentScheduler> {
 public:
  using Release = std::function<void()>;

  struct AcquireRequest {
    bool writer = false;
    WritePathSet write_paths;
    bool nested = false;  // the requester is itself a sub-agent
    std::string label;
  };

  // (total slots, writer slots).
  std::pair<int, int> Limits() const;
  // Waits for a slot until admitted or ctx ends. A writer asked from inside
  // a parent tool that holds the reservation (its identifier in ctx) is not
  // blocked by that reservation. Fails with ctx's error, or "subagents
  // cannot delegate" for a nested request.
  struct Claim {
    Release release;
    int64_t id = 0;
  };
  Result<Claim> AcquireWithID(const Context& ctx, const AcquireRequest& request);
  // The parent's writer slot; never waits. Fails with "a writable subagent
  // or parent tool is still running" or "a writable subagent is queued".
  Result<Claim> ReserveParentWriteWithID(const WritePathSet& paths);
  // The same without the claim identifier.
  Result<Release> Acquire(const Context& ctx, const AcquireRequest& request);
  Result<Release> ReserveParentWrite(const WritePathSet& paths);

 private:
  friend std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int limit);
  struct waiter {
    bool writer = false;
    int64_t parent = 0;
    std::shared_ptr<Notification> ready = std::make_shared<Notification>();
    int64_t id = 0;  // written before ready is notified
  };
  explicit SubagentScheduler(int max_total) : max_total_(max_total) {}
  bool writerBusyLocked(int64_t ignore) const;
  void pumpLocked();
  Release releaseFor(int64_t id, bool parent);

  const int max_total_;
  mutable std::mutex mu_;
  std::map<int64_t, bool> active_;                // guarded by mu_
  std::map<int64_t, bool> parents_;               // guarded by mu_
  int64_t next_id_ = 0;                           // guarded by mu_
  std::vector<std::shared_ptr<waiter>> waiters_;  // guarded by mu_
};

// A scheduler of `limit` runs: 6 when below 1, 8 when above 8.
std::shared_ptr<SubagentScheduler> NewSubagentScheduler(int limit);

// The answers of a scheduler that may be absent: without one, (6, 1), every
// request admitted at once and nothing reserved (the release functions do
// nothing).
std::pair<int, int> Limits(const SubagentScheduler* scheduler);
Result<SubagentScheduler::Release> Acquire(SubagentScheduler* scheduler, const Context& ctx,
                                           const SubagentScheduler::AcquireRequest& request);
Result<SubagentScheduler::Release> ReserveParentWrite(SubagentScheduler* scheduler, const WritePathSet& paths);

// The parent's write reservation that a tool runs under (0: none).
Context WithParentWriteClaimID(const Context& ctx, int64_t id);
int64_t ParentWriteClaimID(const Context& ctx);

}  // namespace tw::agent
