/*
 * Keeps one goal in memory, with its status, scope, counters and token limit, and converts it to
 * and from a JSON payload. A payload is parsed and checked before the lock is taken, then copied
 * in under one lock. Members the schema does not know are kept as raw text and written back at the
 * next encoding. A restored goal keeps its stored status but is not active until set() or resume()
 * arms it. Setting, stopping, pausing, resuming and restoring also advance an epoch, by which a
 * caller can tell that an earlier reading is stale.
 */
#include "control/goal_machine.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "goal/machine.h"

namespace tw::control {

// The member names here must stay the same as those in goalStateFieldNames(). schemaVersion and
// deliveryCheckpoint have no OmitEmpty, so they are written even when they hold defaults.
TW_JSON_FIELDS(goalState, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(goal, "goal", json::OmitEmpty),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(scope_id, "scopeID", json::OmitEmpty),
               TW_JSON_FIELD(delivery_checkpoint, "deliveryCheckpoint"), TW_JSON_FIELD(block, "block", json::OmitEmpty),
               TW_JSON_FIELD(turns_used, "turnsUsed", json::OmitEmpty),
               TW_JSON_FIELD(tokens_used, "tokensUsed", json::OmitEmpty),
               TW_JSON_FIELD(requests_used, "requestsUsed", json::OmitEmpty),
               TW_JSON_FIELD(work_duration_ms, "workDurationMs", json::OmitEmpty),
               TW_JSON_FIELD(tokens_limit, "tokensLimit", json::OmitEmpty),
               TW_JSON_FIELD(no_progress_turns, "noProgressTurns", json::OmitEmpty),
               TW_JSON_FIELD(last_continuation_reason, "lastContinuationReason", json::OmitEmpty),
               TW_JSON_FIELD(last_evaluator_reason, "lastEvaluatorReason", json::OmitEmpty),
               TW_JSON_FIELD(stop_cause, "stopCause", json::OmitEmpty),
               TW_JSON_FIELD(budget_extensions, "budgetExtensions", json::OmitEmpty),
               TW_JSON_FIELD(progress_evidence, "progressEvidence", json::OmitEmpty));

TW_JSON_DEFINE(GoalRuntimeView);

namespace {

const std::set<std::string, std::less<>>& goalStateFieldNames() {
  // Built once, on first use. std::less<> lets a string_view key be looked up without making a
  // string. A schema name missing here would be taken for an unknown member and carried along as
  // extra text.
  static const std::set<std::string, std::less<>> names = {"schemaVersion",
                                                           "goal",
                                                           "status",
                                                           "scopeID",
                                                           "deliveryCheckpoint",
                                                           "block",
                                                           "turnsUsed",
                                                           "tokensUsed",
                                                           "requestsUsed",
                                                           "workDurationMs",
                                                           "tokensLimit",
                                                           "noProgressTurns",
                                                           "lastContinuationReason",
                                                           "lastEvaluatorReason",
                                                           "stopCause",
                                                           "budgetExtensions",
                                                           "progressEvidence"};
  return names;
}

// Unlike other unknown members, which are carried along, one of these makes decodeGoalState refuse
// the whole payload.
constexpr std::string_view kRetiredFields[] = {
    "strict",        "todos",        "todo",        "activeForm",   "step_id",
    "auto_continue", "autoContinue", "budgetClass", "researchMode", "autoResearchTaskID"};

// Compares against the limit before adding, because signed overflow is undefined. With a = kMax -
// 5 and b = 10, a exceeds kMax - 10, so the result is kMax.
int64_t saturatingAdd(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

}  // namespace

std::string newGoalScopeID() {
  if (std::string hex = goal::RandomHex128(); !hex.empty()) return "goal-" + hex;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "goal-fallback-" + std::to_string(getpid()) + "-" + std::to_string(ns.count());
}

std::optional<std::map<std::string, std::string>> goalStateUnknownFields(std::string_view payload) {
  Result<json::Value> parsed = json::Value::Parse(payload);
  if (!parsed.ok() || !parsed->IsObject()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parsed->Members()) {
    // Keeps the member's raw JSON text, so nested values can be written back without this code
    // understanding them.
    if (goalStateFieldNames().count(key) == 0) out[std::string(key)] = std::string(value.Raw());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::string> marshalGoalState(const std::map<std::string, std::string>& extra, const goalState& state) {
  TW_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(state));
  if (extra.empty()) return encoded;
  TW_ASSIGN_OR_RETURN(json::Value parsed, json::Value::Parse(encoded));
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : parsed.Members()) members[std::string(key)] = std::string(value.Raw());
  for (const auto& [key, raw] : extra) {
    // The name check matters for omitted fields: an empty goal is left out of the encoding, so
    // emplace alone would let a stale "goal" among the extras back in.
    if (goalStateFieldNames().count(key) == 0) members.emplace(key, raw);
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

Result<goalState> decodeGoalState(std::string_view payload) {
  TW_ASSIGN_OR_RETURN(goalState state, json::Unmarshal<goalState>(payload));
  // The version is checked before the retired names, so a payload that fails both reports its
  // schema.
  if (state.schema_version != 1) {
    return Error::New("unsupported goal schema: " + std::to_string(state.schema_version));
  }
  // The payload is parsed a second time because the decoded struct has no place for retired
  // members; their names can only be seen in the parsed object.
  TW_ASSIGN_OR_RETURN(json::Value parsed, json::Value::Parse(payload));
  for (std::string_view name : kRetiredFields) {
    for (const auto& [key, value] : parsed.Members()) {
      if (key == name) return Error::New("retired goal field: " + std::string(name));
    }
  }
  return state;
}

std::string ShortGoalForNotice(std::string_view text) {
  std::string joined = Join(Fields(text), " ");
  if (RuneCount(joined) <= 160) return joined;
  size_t at = 0;
  // Adds up the byte length of 160 code points, so the cut never splits a character. For 161
  // two-byte characters it ends at 320, and the loop stays inside the text because a shorter one
  // has already returned.
  for (int i = 0; i < 160; ++i) at += DecodeRune(std::string_view(joined).substr(at)).size;
  return joined.substr(0, at) + "...";
}

std::string GoalWorkDurationText(int64_t ms) {
  if (ms < 1) return "0s";
  int64_t s = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);  // (ms + 500) / 1000 without overflow
  // Any positive duration shows at least one second: 400 ms rounds to 0 and becomes "1s".
  if (s < 1) s = 1;
  if (s < 60) return std::to_string(s) + "s";
  // Minutes are rounded from the already rounded seconds. 89 s gives "1m" and 90 s gives "2m";
  // 3570 s rounds up to 60 minutes and so prints "1h".
  const int64_t m = s / 60 + (s % 60 >= 30 ? 1 : 0);
  if (m < 60) return std::to_string(m) + "m";
  if (m % 60 == 0) return std::to_string(m / 60) + "h";
  return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
}

std::pair<std::vector<std::string>, bool> mergeGoalProgressEvidence(const std::vector<std::string>& existing,
                                                                    const std::vector<std::string>& added) {
  constexpr size_t kKeep = 512;
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  bool took_added = false;
  auto walk = [&](const std::vector<std::string>& list, bool is_added) {
    // Only the last 512 entries of a list are looked at, which bounds the work when a stored list
    // is very long.
    const size_t from = list.size() > kKeep ? list.size() - kKeep : 0;
    for (size_t i = from; i < list.size(); ++i) {
      std::string_view e = TrimSpace(list[i]);
      // A repeated entry keeps its first position, so adding one that already exists neither moves
      // it to the end nor counts as taken.
      if (e.empty() || e.size() > 128 || seen.count(e) != 0) continue;
      seen.emplace(e);
      out.emplace_back(e);
      if (is_added) took_added = true;
    }
  };
  walk(existing, false);
  walk(added, true);
  // Drops the oldest entries first. With 512 existing and one new entry, the first existing one
  // goes. Taken additions survive, since they stand last and number at most 512.
  if (out.size() > kKeep) out.erase(out.begin(), out.end() - kKeep);
  return {std::move(out), took_added};
}

// An empty function falls back to newGoalScopeID. The function is later called with mu_ held, so
// it must not call back into this machine.
goalMachine::goalMachine(int64_t token_budget, std::function<std::string()> new_scope_id)
    : new_scope_id_(new_scope_id ? std::move(new_scope_id) : newGoalScopeID), token_budget_(token_budget) {}

std::pair<std::string, std::string> goalMachine::snapshot() const {
  std::lock_guard lock(mu_);
  // Disarming only masks the status for readers; status_ itself stays "running", and that is what
  // marshalStateLocked() stores.
  return {goal_, disarmed_ && status_ == "running" ? std::string("stopped") : status_};
}

std::string goalMachine::goalText() const {
  std::lock_guard lock(mu_);
  return goal_;
}

bool goalMachine::active() const {
  std::lock_guard lock(mu_);
  return !disarmed_ && !TrimSpace(goal_).empty() && status_ == "running";
}

std::string goalMachine::statusForDisplay() const {
  std::lock_guard lock(mu_);
  // A machine that has never been set or restored has an empty status, shown here as "stopped",
  // while snapshot() returns it as it is.
  if (status_.empty() || (disarmed_ && status_ == "running")) return "stopped";
  return status_;
}

bool goalMachine::set(std::string_view text) {
  std::string trimmed(TrimSpace(text));
  std::lock_guard lock(mu_);
  // The same text on a restored running goal only arms it again, keeping its scope, counters and
  // evidence. If the status is anything else, such as "blocked", the same text is installed as a
  // new goal with a new scope and zeroed counters.
  if (!trimmed.empty() && trimmed == goal_ && status_ == "running") {
    if (!disarmed_) return false;
    disarmed_ = false;
    continuation_epoch_++;
    return true;
  }
  installGoalLocked(std::move(trimmed));
  return true;
}

// The caller must hold mu_. state_extra_ and explicit_start_ are left alone, so unknown members
// outlive a change of goal.
void goalMachine::installGoalLocked(std::string text) {
  disarmed_ = false;
  continuation_epoch_++;
  turns_used_ = tokens_used_ = requests_used_ = no_progress_turns_ = work_duration_ms_ = budget_extensions_ = 0;
  block_.clear();
  last_continuation_reason_.clear();
  last_evaluator_reason_.clear();
  stop_cause_.clear();
  progress_evidence_.clear();
  if (!text.empty()) {
    goal_ = std::move(text);
    status_ = "running";
    scope_id_ = new_scope_id_();
    // The checkpoint starts over under the new scope, so nothing delivered for the previous goal
    // counts for this one.
    delivery_checkpoint_ = evidence::DeliveryCheckpoint{scope_id_};
    tokens_limit_ = token_budget_;
  } else {
    goal_.clear();
    status_ = "stopped";
    scope_id_.clear();
    delivery_checkpoint_ = evidence::DeliveryCheckpoint{};
  }
}

// The given status replaces only "running"; a goal that is already blocked or complete keeps its
// own. The epoch advances in either case.
void goalMachine::stop(std::string_view status) {
  std::lock_guard lock(mu_);
  continuation_epoch_++;
  if (!TrimSpace(goal_).empty() && status_ == "running") status_ = std::string(status);
  stop_cause_.clear();
  no_progress_turns_ = 0;
}

// The cause is recorded even when no goal is running, and an empty block leaves the earlier block
// text in place. resume() later reads the cause to decide on the token limit.
void goalMachine::pauseFor(std::string_view cause, std::string_view block) {
  std::lock_guard lock(mu_);
  continuation_epoch_++;
  if (!TrimSpace(goal_).empty() && status_ == "running") status_ = "blocked";
  stop_cause_ = std::string(cause);
  if (!block.empty()) block_ = std::string(block);
}

bool goalMachine::resume() {
  std::lock_guard lock(mu_);
  // A complete goal cannot be resumed; set() with its text starts it afresh instead.
  if (TrimSpace(goal_).empty() || status_ == "complete") return false;
  // Must be read before stop_cause_ is cleared below.
  const bool budget_spent = stop_cause_ == "budget_spend";
  continuation_epoch_++;
  status_ = "running";
  disarmed_ = false;
  block_.clear();
  stop_cause_.clear();
  no_progress_turns_ = 0;
  budget_extensions_ = 0;
  // Used tokens are kept, so a new allowance is added on top of them. With a budget of 1000 and
  // 900 used of 1000, an ordinary resume leaves the limit at 1000; after "budget_spend" it becomes
  // 1900. Without a positive budget the limit is 0.
  if (token_budget_ <= 0) {
    tokens_limit_ = 0;
  } else if (budget_spent || tokens_used_ >= tokens_limit_) {
    // Saturating: a huge budget must not wrap negative and switch itself off.
    tokens_limit_ = saturatingAdd(tokens_used_, token_budget_);
  }
  if (scope_id_.empty()) scope_id_ = new_scope_id_();
  return true;
}

evidence::DeliveryCheckpoint goalMachine::deliveryState() const {
  std::lock_guard lock(mu_);
  return delivery_checkpoint_;
}

// The caller must hold mu_, so that the copied fields belong to one moment. Neither the disarmed
// flag nor the epoch is stored.
Result<std::string> goalMachine::marshalStateLocked() const {
  goalState s;
  s.goal = goal_;
  s.status = status_;
  s.scope_id = scope_id_;
  s.delivery_checkpoint = delivery_checkpoint_;
  s.block = block_;
  s.turns_used = turns_used_;
  s.tokens_used = tokens_used_;
  s.requests_used = requests_used_;
  s.work_duration_ms = work_duration_ms_;
  s.tokens_limit = tokens_limit_;
  s.no_progress_turns = no_progress_turns_;
  s.last_continuation_reason = last_continuation_reason_;
  s.last_evaluator_reason = last_evaluator_reason_;
  s.stop_cause = stop_cause_;
  s.budget_extensions = budget_extensions_;
  s.progress_evidence = progress_evidence_;
  return marshalGoalState(state_extra_, s);
}

std::optional<std::string> goalMachine::eventState() const {
  std::lock_guard lock(mu_);
  Result<std::string> payload = marshalStateLocked();
  if (!payload.ok()) {
    log::Warn("controller: marshal goal state", {{"err", payload.error().Message()}});
    return std::nullopt;
  }
  return *std::move(payload);
}

Error goalMachine::restoreGoalEvent(std::string_view payload) {
  std::string text(payload);
  // A blank or null payload becomes an empty state and takes the normal path, so it clears
  // whatever goal the machine held.
  if (TrimSpace(text).empty() || TrimSpace(text) == "null") text = R"({"schemaVersion":1})";
  Result<json::Value> parsed = json::Value::Parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->IsObject()) return json::TypeMismatch(*parsed, "object");
  for (const auto& [key, value] : parsed->Members()) {
    // The "version" member tells the two document kinds apart, and is looked for before the schema
    // is checked.
    if (key != "version") continue;
    // The durable goal lifecycle's document: it must load, and this machine
    // then holds no goal.
    goal::Machine lifecycle;
    Result<std::optional<goal::View>> restored = lifecycle.Restore(text);
    if (!restored.ok()) return restored.error();
    // Passes the bare payload rather than the original text; otherwise the other document's
    // members would land in state_extra_ and be written out with this machine's state.
    restoreDecodedState(R"({"schemaVersion":1})", goalState{});
    return Error();
  }
  TW_ASSIGN_OR_RETURN(goalState state, decodeGoalState(text));
  restoreDecodedState(text, state);
  return Error();
}

// Takes mu_ itself and cannot fail, so callers finish their checks first. token_budget_ and
// explicit_start_ are not touched.
void goalMachine::restoreDecodedState(std::string_view payload, const goalState& state) {
  std::optional<std::map<std::string, std::string>> extra = goalStateUnknownFields(payload);
  std::lock_guard lock(mu_);
  state_extra_ = extra ? std::move(*extra) : std::map<std::string, std::string>();
  goal_ = std::string(TrimSpace(state.goal));
  disarmed_ = true;
  status_ = state.status.empty() ? std::string("stopped") : state.status;
  scope_id_ = std::string(TrimSpace(state.scope_id));
  // The scope comes from the state, then from its checkpoint, and is newly made only when there is
  // a goal to own it.
  if (scope_id_.empty()) scope_id_ = std::string(TrimSpace(state.delivery_checkpoint.scope_id));
  if (scope_id_.empty() && !goal_.empty()) scope_id_ = new_scope_id_();
  delivery_checkpoint_ = state.delivery_checkpoint;
  if (scope_id_.empty()) {
    delivery_checkpoint_ = evidence::DeliveryCheckpoint{};
  } else if (delivery_checkpoint_.scope_id.empty()) {
    delivery_checkpoint_.scope_id = scope_id_;
  } else if (delivery_checkpoint_.scope_id != scope_id_) {
    delivery_checkpoint_ = evidence::DeliveryCheckpoint{scope_id_};
  }
  block_ = state.block;
  stop_cause_ = state.stop_cause;
  budget_extensions_ = state.budget_extensions;
  last_continuation_reason_ = state.last_continuation_reason;
  last_evaluator_reason_ = state.last_evaluator_reason;
  turns_used_ = state.turns_used;
  tokens_used_ = state.tokens_used;
  requests_used_ = state.requests_used;
  work_duration_ms_ = state.work_duration_ms;
  no_progress_turns_ = state.no_progress_turns;
  tokens_limit_ = state.tokens_limit;
  // Merging into an empty list applies the same trimming, length and count rules to stored
  // evidence as to new entries.
  progress_evidence_ = mergeGoalProgressEvidence({}, state.progress_evidence).first;
  continuation_epoch_++;
}

GoalRuntimeView goalMachine::runtimeView() const {
  std::lock_guard lock(mu_);
  GoalRuntimeView v;
  v.turns_used = turns_used_;
  v.tokens_used = tokens_used_;
  v.requests_used = requests_used_;
  v.work_duration_ms = work_duration_ms_;
  v.tokens_limit = tokens_limit_;
  v.no_progress_turns = no_progress_turns_;
  // The evaluator's reason wins; the continuation reason shows only when there is none.
  v.last_reason = last_evaluator_reason_.empty() ? last_continuation_reason_ : last_evaluator_reason_;
  v.stop_cause = stop_cause_;
  v.budget_extensions = budget_extensions_;
  return v;
}

void goalMachine::markExplicitStart() {
  std::lock_guard lock(mu_);
  explicit_start_ = true;
}

bool goalMachine::consumeExplicitStart() {
  std::lock_guard lock(mu_);
  // Reads and clears the mark under one lock, so of two concurrent callers only one sees it.
  // Several marks before a call still give a single true.
  return std::exchange(explicit_start_, false);
}

uint64_t goalMachine::continuationEpoch() const {
  std::lock_guard lock(mu_);
  return continuation_epoch_;
}

int64_t goalMachine::tokensLimit() const {
  std::lock_guard lock(mu_);
  return tokens_limit_;
}

}  // namespace tw::control
