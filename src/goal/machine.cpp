/*
 * Holds at most one current goal and moves it between the phases active, paused, blocked and
 * complete. Beside the persisted snapshot it keeps a runtime pair, the activation and the stop
 * reason, which Encode does not write. A caller passes the exact Ref it last saw; a change of
 * phase, objective or limit bumps the revision, so the next call needs the Ref from the returned
 * View. Automatic rounds are admitted only while the goal is both active and armed. The public
 * operations take mu_ themselves, and the helpers ending in Locked rely on it being held.
 */
#include "goal/machine.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace tw::goal {

namespace {

tw::Error goalError(std::string code, std::string message) {
  return Error{std::move(code), std::move(message)}.ToError();
}

tw::Error unsupported(std::string message) {
  return goalError("GOAL_UNSUPPORTED_VERSION", std::move(message));
}

// Applies to decoded state the rules that the operations keep for live goals. With 3 rounds
// started, a limit of 3 passes and a limit of 2 fails.
tw::Error validateSnapshot(const Snapshot& s) {
  if (s.work_duration_ms < 0) return unsupported("goal state has negative work duration");
  if (s.id.empty() || s.revision == 0) return unsupported("goal state has invalid identity");
  if (TrimSpace(s.objective).empty()) return goalError("GOAL_INVALID_OBJECTIVE", "goal objective must not be empty");
  if (s.max_goal_rounds && (*s.max_goal_rounds == 0 || *s.max_goal_rounds < s.rounds_started)) {
    return goalError("GOAL_INVALID_MAX_ROUNDS", "max goal rounds must be positive and not below admitted rounds");
  }
  // A reason and the blocked phase go together: a blocked goal needs both texts non-blank, and
  // another phase must not carry a reason at all.
  if (s.phase == "active" || s.phase == "paused" || s.phase == "complete") {
    if (s.blocked_reason) return unsupported("non-blocked goal contains blockedReason");
  } else if (s.phase == "blocked") {
    if (!s.blocked_reason || TrimSpace(s.blocked_reason->code).empty() ||
        TrimSpace(s.blocked_reason->message).empty()) {
      return goalError("GOAL_INVALID_BLOCK_REASON", "blocked goal requires a code and message");
    }
  } else {
    return unsupported("unsupported goal phase " + json::Quote(s.phase));
  }
  // The zero time counts as unset. Equal timestamps pass, since a new goal starts with both the
  // same.
  if (s.created_at == WallTime{} || s.updated_at < s.created_at) {
    return unsupported("goal state has invalid timestamps");
  }
  return tw::Error();
}

tw::Error invalidObjective() {
  return goalError("GOAL_INVALID_OBJECTIVE", "goal objective must not be empty");
}

// No limit passes. Creation uses floor 0, so only a limit of 0 fails; an edit passes the rounds
// already started, so after 3 rounds a limit of 2 is refused and 3 is accepted.
tw::Error invalidLimit(const std::optional<uint64_t>& limit, uint64_t floor) {
  if (limit && (*limit == 0 || *limit < floor)) {
    return goalError("GOAL_INVALID_MAX_ROUNDS", "max goal rounds must be positive and not below admitted rounds");
  }
  return tw::Error();
}

tw::Error transition(std::string message) {
  return goalError("GOAL_INVALID_TRANSITION", std::move(message));
}

tw::Error roundLimit() {
  return goalError("GOAL_ROUND_LIMIT", "goal exhausted its configured round limit");
}

// With a limit of 4 this turns true once 4 rounds have started, so exactly 4 are admitted. Without
// a limit it stays false.
bool limitReached(const Snapshot& s) {
  return s.max_goal_rounds && s.rounds_started >= *s.max_goal_rounds;
}

}  // namespace

// Returns 32 lower-case hex digits, or an empty string when the kernel gives too few bytes.
// getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
std::string RandomHex128() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: byte 0xAF becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Falls back to the clock when no random bytes are available, so the result is never empty;
// validateSnapshot rejects an empty id.
std::string RandomID() {
  if (std::string hex = RandomHex128(); !hex.empty()) return hex;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "goal-" + std::to_string(ns.count());
}

Machine::Machine() : Machine(nullptr, nullptr) {}

// An empty function selects the default: the system clock or RandomID.
Machine::Machine(NowFn now, IdFn new_id) : now_(std::move(now)), new_id_(std::move(new_id)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!new_id_) new_id_ = RandomID;
}

std::unique_ptr<Machine> Machine::Clone() const {
  auto out = std::make_unique<Machine>(now_, new_id_);
  // Only this machine needs locking, because no other thread can see the copy yet.
  std::lock_guard lock(mu_);
  out->current_ = current_;
  out->activation_ = activation_;
  out->stop_reason_ = stop_reason_;
  out->cleared_ = cleared_;
  out->cleared_at_ = cleared_at_;
  out->extra_ = extra_;
  return out;
}

tw::Error Machine::InheritRuntimeFrom(const Machine* source) {
  if (source == nullptr || source == this) return tw::Error();
  // Get locks and releases the source before this machine is locked. Two mutexes are never held
  // together, so machines inheriting from each other cannot deadlock.
  std::optional<View> from = source->Get();
  std::lock_guard lock(mu_);
  if (!from && !current_) return tw::Error();
  // The activation is only meaningful for the same goal in the same state. Rounds are compared
  // separately because AdmitRound leaves the revision alone.
  if (!from || !current_ || from->id != current_->id || from->revision != current_->revision ||
      from->rounds_started != current_->rounds_started || from->phase != current_->phase) {
    return goalError("GOAL_STALE_REVISION", "cannot inherit activation across different goal snapshots");
  }
  activation_ = from->activation;
  stop_reason_ = from->stop_reason;
  return tw::Error();
}

// Must succeed before a caller dereferences current_, since it also covers the case of no goal.
tw::Error Machine::exactLocked(const Ref& ref) const {
  if (!current_) return goalError("GOAL_NOT_FOUND", "no current goal");
  if (current_->id != ref.id || current_->revision != ref.revision) {
    return goalError("GOAL_STALE_REVISION", "goal reference is stale");
  }
  return tw::Error();
}

// Makes references handed out earlier stale: after revision 3 becomes 4, a Ref with 3 fails in
// exactLocked. Requires a current goal.
void Machine::bumpLocked() {
  current_->revision++;
  current_->updated_at = now_();
}

Snapshot Machine::newGoalLocked(std::string objective, std::optional<uint64_t> limit, WallTime now) {
  Snapshot s;
  s.id = new_id_();
  s.revision = 1;
  s.objective = std::move(objective);
  s.phase = "active";
  s.max_goal_rounds = limit;
  s.created_at = now;
  s.updated_at = now;
  return s;
}

Result<View> Machine::Create(const CreateRequest& req) {
  std::lock_guard lock(mu_);
  // A completed goal may be succeeded by a new one; an active, paused or blocked one must be
  // replaced or cleared first.
  if (current_ && current_->phase != "complete") {
    return goalError("GOAL_ALREADY_EXISTS", "an unfinished goal already exists");
  }
  std::string objective(TrimSpace(req.objective));
  if (objective.empty()) return invalidObjective();
  TW_TRY(invalidLimit(req.max_goal_rounds, 0));
  const WallTime now = now_();
  current_ = newGoalLocked(std::move(objective), req.max_goal_rounds, now);
  activation_ = std::string(kActivationArmed);
  stop_reason_.clear();
  // A new goal also drops the record of the previously cleared one, unlike Replace, which fills it
  // in.
  cleared_.reset();
  cleared_at_.reset();
  return viewLocked();
}

Result<View> Machine::Replace(const CreateRequest& req) {
  std::lock_guard lock(mu_);
  std::string objective(TrimSpace(req.objective));
  if (objective.empty()) return invalidObjective();
  TW_TRY(invalidLimit(req.max_goal_rounds, 0));
  const WallTime now = now_();
  // The old identity must be saved before current_ is overwritten. Without a current goal an
  // earlier cleared record stays as it is.
  if (current_) {
    cleared_ = Ref{current_->id, current_->revision};
    cleared_at_ = now;
  }
  current_ = newGoalLocked(std::move(objective), req.max_goal_rounds, now);
  activation_ = std::string(kActivationArmed);
  stop_reason_.clear();
  return viewLocked();
}

Result<View> Machine::Edit(const Ref& ref, const EditRequest& req) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (!req.objective && !req.max_goal_rounds.set) {
    return goalError("GOAL_INVALID_EDIT", "goal edit requires objective and/or max_goal_rounds");
  }
  // The new values are prepared in locals and assigned after the last check, so a bad limit does
  // not leave a half-applied objective.
  std::string objective = current_->objective;
  if (req.objective) {
    objective = std::string(TrimSpace(*req.objective));
    if (objective.empty()) return invalidObjective();
  }
  std::optional<uint64_t> limit = current_->max_goal_rounds;
  // A change that is set but has no value passes the check and removes the limit.
  if (req.max_goal_rounds.set) {
    TW_TRY(invalidLimit(req.max_goal_rounds.value, current_->rounds_started));
    limit = req.max_goal_rounds.value;
  }
  current_->objective = std::move(objective);
  current_->max_goal_rounds = limit;
  bumpLocked();
  return viewLocked();
}

Result<View> Machine::Pause(const Ref& ref) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  // Only the phase is tested, so an active goal that has been disarmed can be paused too.
  if (current_->phase != "active") return transition("only an active goal can be paused");
  current_->phase = "paused";
  current_->blocked_reason.reset();
  activation_ = std::string(kActivationDisarmed);
  stop_reason_ = "user-paused";
  bumpLocked();
  return viewLocked();
}

Result<View> Machine::Resume(const Ref& ref, bool direct_user) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (!direct_user) {
    return goalError("GOAL_USER_AUTHORITY_REQUIRED", "resuming a goal requires current direct user authority");
  }
  // Active but disarmed is resumable: that is how a goal stands after Disarm or Restore. Only an
  // active goal that is already armed, or a complete one, is refused.
  if (current_->phase == "complete" || (current_->phase == "active" && activation_ == kActivationArmed)) {
    return transition("goal cannot be resumed from " + current_->phase + "/" + activation_);
  }
  // A goal that used 4 of 4 rounds needs its limit raised or removed through Edit first, and then
  // the Ref with the new revision.
  if (limitReached(*current_)) return roundLimit();
  current_->phase = "active";
  current_->blocked_reason.reset();
  activation_ = std::string(kActivationArmed);
  stop_reason_.clear();
  bumpLocked();
  return viewLocked();
}

Result<View> Machine::Complete(const Ref& ref) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (current_->phase != "active") return transition("only an active goal can complete");
  current_->phase = "complete";
  current_->blocked_reason.reset();
  activation_ = std::string(kActivationDisarmed);
  stop_reason_ = "complete";
  bumpLocked();
  return viewLocked();
}

Result<View> Machine::Block(const Ref& ref, const BlockReason& reason, bool direct_user, uint64_t min_rounds) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (current_->phase != "active") return transition("only an active goal can be blocked");
  BlockReason trimmed{std::string(TrimSpace(reason.code)), std::string(TrimSpace(reason.message))};
  if (trimmed.code.empty() || trimmed.message.empty()) {
    return goalError("GOAL_INVALID_BLOCK_REASON", "blocked goal requires a code and message");
  }
  // With min_rounds 3 and 2 rounds started, an automatic block fails; a direct user request skips
  // this check.
  if (!direct_user && current_->rounds_started < min_rounds) {
    return goalError("GOAL_BLOCKED_TOO_EARLY",
                     "automatic blocking requires at least " + std::to_string(min_rounds) + " admitted rounds");
  }
  current_->phase = "blocked";
  // The code has to be copied before trimmed is moved from on the next line.
  stop_reason_ = trimmed.code;
  current_->blocked_reason = std::move(trimmed);
  activation_ = std::string(kActivationDisarmed);
  bumpLocked();
  return viewLocked();
}

Result<View> Machine::AdmitRound(const Ref& ref) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (current_->phase != "active" || activation_ != kActivationArmed) {
    return transition("goal is not armed for automatic continuation");
  }
  if (limitReached(*current_)) return roundLimit();
  // Neither the revision nor updated_at changes, so the same Ref can admit one round after
  // another.
  current_->rounds_started++;
  return viewLocked();
}

tw::Error Machine::Clear(const Ref& ref) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  // The reference and time are recorded while the goal still exists; after the reset, exactLocked
  // reports GOAL_NOT_FOUND.
  cleared_ = Ref{current_->id, current_->revision};
  cleared_at_ = now_();
  current_.reset();
  activation_ = std::string(kActivationDisarmed);
  stop_reason_ = "cleared";
  return tw::Error();
}

Result<View> Machine::AddWorkDuration(const Ref& ref, int64_t ms) {
  std::lock_guard lock(mu_);
  TW_TRY(exactLocked(ref));
  if (ms > 0) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Saturates instead of overflowing. Comparing with max - ms keeps the test itself in range: at
    // max - 5, adding 10 gives max. Zero and negative amounts are ignored.
    current_->work_duration_ms = current_->work_duration_ms > max - ms ? max : current_->work_duration_ms + ms;
  }
  return viewLocked();
}

// Requires mu_ and a current goal, as current_ is dereferenced unchecked.
View Machine::viewLocked() const {
  const Snapshot& s = *current_;
  View v;
  v.id = s.id;
  v.revision = s.revision;
  v.objective = s.objective;
  v.phase = s.phase;
  v.max_goal_rounds = s.max_goal_rounds;
  v.rounds_started = s.rounds_started;
  v.work_duration_ms = s.work_duration_ms;
  v.blocked_reason = s.blocked_reason;
  v.created_at = s.created_at;
  v.updated_at = s.updated_at;
  v.activation = activation_;
  v.stop_reason = stop_reason_;
  return v;
}

std::optional<View> Machine::Get() const {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  return viewLocked();
}

std::optional<View> Machine::Disarm(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  // Only the runtime pair changes, so references stay valid. A goal in another phase keeps its
  // stop reason, such as "user-paused".
  if (current_->phase == "active") {
    activation_ = std::string(kActivationDisarmed);
    stop_reason_ = std::string(TrimSpace(reason));
  }
  return viewLocked();
}

Result<std::string> Machine::Encode() const {
  // Maps each key to ready JSON text. The map is sorted, so equal state gives members in the same
  // order.
  std::map<std::string, std::string> members;
  {
    std::lock_guard lock(mu_);
    members["version"] = "1";
    if (current_) {
      TW_ASSIGN_OR_RETURN(members["current"], json::Marshal(*current_));
    } else {
      members["current"] = "null";
    }
    if (cleared_) {
      TW_ASSIGN_OR_RETURN(members["cleared"], json::Marshal(*cleared_));
      members["clearedAt"] = cleared_at_ ? json::Quote(FormatRFC3339Nano(*cleared_at_)) : std::string("null");
    }
    // emplace does not overwrite, so a kept member cannot displace one written above.
    for (const auto& [key, raw] : extra_) members.emplace(key, raw);
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

// Decodes and validates into locals before taking the lock, so a document that fails leaves the
// machine unchanged.
Result<std::optional<View>> Machine::Restore(std::string_view document) {
  Result<json::Value> parsed = json::Value::Parse(document);
  if (!parsed.ok()) return unsupported("decode goal state: " + parsed.error().Message());
  if (!parsed->IsObject()) return unsupported("decode goal state: the document is not an object");
  // A missing or null version stays 0 and is refused below.
  int64_t version = 0;
  std::optional<Snapshot> current;
  std::optional<Ref> cleared;
  std::optional<WallTime> cleared_at;
  std::map<std::string, std::string> extra;
  for (const auto& [key, value] : parsed->Members()) {
    tw::Error err;
    if (key == "version") {
      if (!value.IsNull()) {
        Result<int64_t> v = value.AsInt64();
        if (v.ok()) {
          version = *v;
        } else {
          err = v.error();
        }
      }
    } else if (key == "current") {
      if (!value.IsNull()) {
        Snapshot s;
        err = ReadJson(value, s);
        if (!err) current = std::move(s);
      }
    } else if (key == "cleared") {
      if (!value.IsNull()) {
        Ref r;
        err = json::UnmarshalValue(value, r);
        if (!err) cleared = std::move(r);
      }
    } else if (key == "clearedAt") {
      if (value.IsString()) {
        Result<WallTime> t = ParseRFC3339(value.AsString());
        if (t.ok()) {
          cleared_at = *t;
        } else {
          err = t.error();
        }
      } else if (!value.IsNull()) {
        err = json::TypeMismatch(value, "time");
      }
    } else {
      // Unknown members are kept as raw JSON so that Encode can write them back.
      extra[std::string(key)] = std::string(value.Raw());
    }
    if (err) return unsupported("decode goal state: " + err.Message());
  }
  if (version != 1) return unsupported("unsupported goal state version " + std::to_string(version));
  if (current) TW_TRY(validateSnapshot(*current));
  std::lock_guard lock(mu_);
  current_ = std::move(current);
  cleared_ = std::move(cleared);
  // A clearing time without a cleared reference is dropped.
  cleared_at_ = cleared_ ? cleared_at : std::nullopt;
  extra_ = std::move(extra);
  // A restored goal is never armed, even if its phase is active: AdmitRound refuses it until
  // Resume is called.
  activation_ = std::string(kActivationDisarmed);
  stop_reason_ = "cold-restore";
  if (!current_) return std::optional<View>();
  return std::optional<View>(viewLocked());
}

}  // namespace tw::goal
