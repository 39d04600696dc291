#pragma once

// The session goal's state machine: the stored goal, the reference to the
// last cleared goal and the unknown keys of its stored document, beside the
// run-time activation ("armed" or "disarmed") and stop reason, which are
// never stored. A restored goal never comes back armed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "goal/goal.h"

namespace tw::goal {

inline constexpr std::string_view kActivationArmed = "armed";
inline constexpr std::string_view kActivationDisarmed = "disarmed";

// Whether a goal is there, active and armed: what automatic rounds need.
inline bool ActiveAndArmed(const std::optional<View>& v) {
  return v && v->phase == "active" && v->activation == kActivationArmed;
}

// 32 lower-case hex digits of the system's random source, or "" when that
// source fails.
std::string RandomHex128();
// A goal identifier: 32 lower-case hex digits of the system's random source,
// or "goal-" and the Unix time in nanoseconds when that source fails.
std::string RandomID();

// Every operation holds the machine's lock from start to end; it is a leaf
// (nothing is called under it). Operations that take a Ref refuse a missing
// goal (GOAL_NOT_FOUND) and another id or revision (GOAL_STALE_REVISION)
// first; a refused operation leaves the machine unchanged.
class Machine {
 public:
  using NowFn = std::function<WallTime()>;
  using IdFn = std::function<std::string()>;

  // An empty machine: no goal, "disarmed", the system clock and RandomID.
  Machine();
  // An empty machine with its own clock and identifier functions.
  Machine(NowFn now, IdFn new_id);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // An independent copy: goal, cleared reference, unknown keys, activation
  // and stop reason; it shares the clock and identifier functions.
  std::unique_ptr<Machine> Clone() const;
  // Takes the activation and stop reason of `source` when both hold the same
  // goal snapshot (id, revision, rounds started and phase); nothing else.
  // Neither holding a goal changes nothing.
  tw::Error InheritRuntimeFrom(const Machine* source);

  // The current goal as a view, or none.
  std::optional<View> Get() const;
  // A new "armed" goal, when there is none or the current one is "complete".
  Result<View> Create(const CreateRequest& req);
  // A new "armed" goal whatever the current one is; that one becomes the
  // cleared reference.
  Result<View> Replace(const CreateRequest& req);
  Result<View> Edit(const Ref& ref, const EditRequest& req);
  Result<View> Pause(const Ref& ref);
  // `direct_user`: the request comes from a direct human user right now.
  Result<View> Resume(const Ref& ref, bool direct_user);
  Result<View> Complete(const Ref& ref);
  // Without `direct_user` the goal needs at least `min_rounds` admitted rounds.
  Result<View> Block(const Ref& ref, const BlockReason& reason, bool direct_user, uint64_t min_rounds);
  // Counts one automatic round; no new revision.
  Result<View> AdmitRound(const Ref& ref);
  // An active goal becomes "disarmed" with the trimmed reason as its stop
  // reason; never a new revision. None when there is no goal.
  std::optional<View> Disarm(std::string_view reason);
  // Drops the goal, remembering it as the cleared reference.
  tw::Error Clear(const Ref& ref);
  // Adds a positive amount of work time, saturating; no new revision.
  Result<View> AddWorkDuration(const Ref& ref, int64_t ms);
  // The stored document: {"current": goal or null, "version": 1}, with
  // "cleared" and "clearedAt" while a cleared reference exists and the
  // restored document's unknown keys, keys in ascending byte order.
  Result<std::string> Encode() const;
  // Installs the goal of a stored document (version 1), "disarmed" with the
  // stop reason "cold-restore". A refused document leaves the machine as it
  // was; the error is a goal Error with the code GOAL_UNSUPPORTED_VERSION
  // (or the code of the objective, limit or block reason rule).
  Result<std::optional<View>> Restore(std::string_view document);

 private:
  View viewLocked() const;
  tw::Error exactLocked(const Ref& ref) const;
  void bumpLocked();
  Snapshot newGoalLocked(std::string objective, std::optional<uint64_t> limit, WallTime now);

  mutable Mutex mu_{"goal.Machine.mu", LockRank::kGoalMachine};
  NowFn now_;
  IdFn new_id_;
  std::optional<Snapshot> current_;
  std::string activation_ = std::string(kActivationDisarmed);
  std::string stop_reason_;
  std::optional<Ref> cleared_;
  std::optional<WallTime> cleared_at_;
  std::map<std::string, std::string> extra_;  // key -> raw JSON value
};

}  // namespace tw::goal
