#pragma once

// The live progress of running subagents. Each child's events pass through
// a subagentProgressSink that keeps a subagentProgressTracker per child;
// the children of one spawn_agents call share one subagentProgressMerger,
// which coalesces each child's deltas per channel, bounds what it holds per
// child (8192 bytes of text plus one status), and releases the coalesced
// tool-progress events to the parent's sink round-robin over the children,
// a burst of 32 and then at most 32 per second. A child's latest status,
// its final status and the text still held when it ends always go out.
//
// Threads: children emit from their own threads. Lock order: a tracker's
// mutex, then the merger's, never the reverse. The merger calls its sink
// with its mutex held (run task and flushes; direct statuses after
// releasing it), so the sink must not call back into the merger. Time is
// read only through the injected Clock, which must outlive the merger.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock_rank.h"
#include "base/sync.h"
#include "event/sink.h"

namespace tw::agent {

enum class subagentProgressChannel : int { kReasoning = 0, kText = 1, kNotice = 2 };
inline constexpr int kSubagentProgressChannels = 3;

inline constexpr std::string_view kSubagentStatusName = "tarnwick.subagent.status";
// "tarnwick.subagent.reasoning", "tarnwick.subagent.text", "tarnwick.subagent.notice".
std::string_view subagentProgressChannelName(subagentProgressChannel ch);
// 8192, 8192 and 2048 bytes.
size_t subagentProgressChannelCap(subagentProgressChannel ch);

class subagentProgressMerger : public std::enable_shared_from_this<subagentProgressMerger> {
 public:
  ~subagentProgressMerger();
  subagentProgressMerger(const subagentProgressMerger&) = delete;
  subagentProgressMerger& operator=(const subagentProgressMerger&) = delete;

  // A coalesced status of the child: the latest replaces one still pending,
  // and statuses of one child go out at least 250 ms apart.
  void statusEvent(const std::string& child, std::string_view status);
  // Appends text to the child's channel buffer; sent 250 ms after the first
  // pending byte.
  void deltaEvent(const std::string& child, subagentProgressChannel ch, std::string_view text);
  // Emits a status at once, outside the budget (also after Close).
  void directStatus(const std::string& id, std::string_view status);
  // Sends everything pending for the child, its final status with the
  // duration and, when text of it was dropped unflagged, an empty notice
  // marked truncated; then forgets the child.
  void flushChild(const std::string& child, std::string_view final_status, int64_t duration_ms);
  // Stops the run task and waits for it; later calls do nothing. Text still
  // pending is dropped.
  void Close();

  Clock& clock() const { return clock_; }
  const std::string& groupParentID() const { return group_parent_id_; }

  friend std::shared_ptr<subagentProgressMerger> newSubagentProgressMerger(Clock& clock, event::SinkPtr sink,
                                                                           std::string group_parent_id);

 private:
  struct progressSlot {
    std::string buf;
    bool truncated = false;
    bool dirty = false;
    MonoTime due_at{};
    std::optional<MonoTime> last_send;
  };
  struct progressStatusSlot {
    std::string phase;
    bool dirty = false;
    MonoTime due_at{};
    std::optional<MonoTime> last_send;
  };
  struct childSlots {
    progressSlot ch[kSubagentProgressChannels];
    bool has[kSubagentProgressChannels] = {false, false, false};
  };

  subagentProgressMerger(Clock& clock, event::SinkPtr sink, std::string group_parent_id);
  void start();
  void run(std::stop_token stop);
  void signalLocked();
  void ensureOrderLocked(const std::string& id);
  void trimToBudgetLocked(const std::string& child);
  void refillLocked(MonoTime now);
  bool stepLocked();
  void emitDeltaLocked(const std::string& child, subagentProgressChannel ch, progressSlot& slot, MonoTime now);
  bool allCleanLocked() const;
  Duration nextDeadlineLocked(MonoTime now) const;
  void emitStatus(const std::string& id, std::string_view status, int64_t duration_ms) const;

  Clock& clock_;
  event::SinkPtr sink_;
  const std::string group_parent_id_;

  mutable Mutex mu_{"subagent progress merger", LockRank::kSubagentProgressMerger};
  std::condition_variable_any cv_;
  std::map<std::string, childSlots> slots_;           // guarded by mu_
  std::map<std::string, progressStatusSlot> status_;  // guarded by mu_
  std::vector<std::string> order_;                    // guarded by mu_
  size_t rr_ = 0;                                     // guarded by mu_
  double tokens_ = 32;                                // guarded by mu_
  MonoTime last_refill_{};                            // guarded by mu_
  std::set<std::string> truncated_pending_;           // guarded by mu_
  bool wake_ = false;                                 // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  std::shared_ptr<TimerHandle> timer_;                // guarded by mu_
  std::jthread task_;
  std::once_flag close_once_;
};

// The merger over sink (the discarding sink when absent) with its run task
// started. The clock must outlive it.
std::shared_ptr<subagentProgressMerger> newSubagentProgressMerger(Clock& clock, event::SinkPtr sink,
                                                                  std::string group_parent_id);

Context withSubagentProgressMerger(const Context& ctx, std::shared_ptr<subagentProgressMerger> merger);
std::shared_ptr<subagentProgressMerger> subagentProgressMergerFromContext(const Context& ctx);

// The progress of one child run.
class subagentProgressTracker : public std::enable_shared_from_this<subagentProgressTracker> {
 public:
  // The child id is the call-context id of ctx; the merger is the group's
  // of ctx, else a new one over the call context's sink (the tracker then
  // owns and closes it). `sink` receives the child's tool and usage events.
  static std::shared_ptr<subagentProgressTracker> New(const Context& ctx, event::SinkPtr sink,
                                                      Clock& clock = RealClock());

  void emitStatusDirect(std::string_view status);
  void queued() { emitStatusDirect("queued"); }
  void running() { emitStatusDirect("running"); }
  // The child agent's sink.
  event::SinkPtr wrap();
  // Once: the final status ("cancelled" when ctx_err, "completed" without a
  // run error, "partial" for a SubagentRunError of that outcome, else
  // "failed") and the flush; closes an owned merger.
  void finish(const Error& ctx_err, const Error& run_err);

  const std::string& childID() const { return child_id_; }
  const std::shared_ptr<subagentProgressMerger>& merger() const { return merger_; }

 private:
  friend class subagentProgressSink;
  subagentProgressTracker() = default;
  void onChildEvent(event::Event e);

  Mutex mu_{"subagent progress tracker", LockRank::kSubagentProgressTracker};
  std::shared_ptr<subagentProgressMerger> merger_;
  std::string child_id_;
  event::SinkPtr sink_;
  std::string phase_;  // guarded by mu_
  MonoTime started_{};
  bool owns_merger_ = false;
  bool done_ = false;  // guarded by mu_
};

}  // namespace tw::agent
