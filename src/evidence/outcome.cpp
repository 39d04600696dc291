/*
 * Turns the receipts of one round of tool calls into scores, in two separate ways. ProgressTracker
 * boils a round down to a single gain. OutcomeTracker adds up counts in an OutcomeSample, updates
 * verification debt and the runway from them, and puts the wrapped tracker's gain beside them.
 * Both compare a receipt with commands, paths and call signatures kept in their own sets, so a
 * score depends on the rounds before it, and rounds must be passed once each and in order.
 */
#include "evidence/outcome.h"

#include <algorithm>

#include "base/strings.h"
#include "evidence/verification.h"
#include "shellsafe/shellsafe.h"

namespace tw::evidence {
namespace {

std::string commandText(const Receipt& r) {
  return std::string(TrimSpace(r.command));
}

// The NUL between name and arguments keeps two different splits of the same text, such as "ab" +
// "c" and "a" + "bc", from sharing a signature.
std::string actionSig(const Receipt& r) {
  std::string s = r.tool_name;
  s.push_back('\0');
  s += r.args.str();
  return s;
}

bool isDelegation(const std::string& name) {
  return name == "spawn_agents" || name == "task" || name == "parallel_tasks" || name == "fleet";
}

bool localExecCommand(const std::string& c) {
  for (std::string_view w : {"python", "node ", "go run", "pytest", "py.test"})
    if (Contains(c, w)) return true;
  return false;
}

bool readsWithOutput(const Receipt& r) {
  return r.read && r.output_bytes > 0 && !r.paths.empty();
}

}  // namespace

bool ProgressTracker::noteQuestion(const Receipt& r) {
  return action_sigs_.insert(actionSig(r)).second;
}

// A receipt with command text is judged by that text and its success alone, even if it also wrote
// files. The same command failing, failing again, passing and passing again scores 2, -2, 2, 0.
int64_t ProgressTracker::scoreReceipt(const Receipt& r) {
  std::string c = commandText(r);
  if (!c.empty()) {
    bool failing = command_fail_.count(c) != 0;
    bool ran = command_runs_.count(c) != 0;
    command_runs_.insert(c);
    if (r.success) {
      if (failing) {
        command_fail_.erase(c);
        return 2;
      }
      return ran ? 0 : 1;
    }
    if (failing) return -2;
    command_fail_.insert(c);
    return 2;
  }
  if (!r.success) return 0;
  if (r.mutation || r.write) return 3;
  if (isDelegation(r.tool_name)) return 2;
  if (!r.todos.empty()) return 1;
  if (readsWithOutput(r)) {
    int64_t fresh = 0;
    for (const std::string& p : r.paths)
      if (!p.empty() && read_paths_.insert(p).second) ++fresh;
    // Recorded even when fresh paths decide the score; otherwise an identical second read would
    // still earn 1 for a new signature.
    bool new_sig = noteQuestion(r);
    if (fresh > 0) return fresh;
    return new_sig ? 1 : 0;
  }
  return noteQuestion(r) ? 1 : 0;
}

int64_t ProgressTracker::ScoreRound(const std::vector<Receipt>& receipts) {
  int64_t sum = 0;
  bool acted = false;
  for (const Receipt& r : receipts) {
    sum += scoreReceipt(r);
    acted = acted || r.mutation || r.write || !commandText(r).empty();
  }
  if (acted) {
    explore_run_ = 0;
    return sum;
  }
  ++explore_run_;
  // Rounds one to six without action keep their sum and the seventh gives 0. Its receipts have
  // still entered the sets, so they earn nothing as new later.
  return explore_run_ > 6 ? 0 : sum;
}

void OutcomeTracker::noteMutatedPaths(const std::vector<std::string>& paths) {
  for (const std::string& raw : paths) {
    std::string p = ReplaceAll(raw, "\\", "/");
    std::string base;
    size_t end = p.find_last_not_of('/');
    if (p.empty()) {
      base = ".";
    } else if (end == std::string::npos) {
      base = "/";
    } else {
      p.resize(end + 1);
      size_t slash = p.rfind('/');
      base = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    // Names are matched as plain substrings of commands, so one or two characters would hit almost
    // anything. This also drops the "." and "/" made above.
    if (base.size() > 2) mutated_bases_.insert(base);
  }
}

bool OutcomeTracker::commandExercisesMutation(const std::string& c) const {
  shellsafe::CommandEffect e = shellsafe::ClassifyBash(c);
  if (e.known == 1 && !e.AnyMutation()) return false;
  return std::any_of(mutated_bases_.begin(), mutated_bases_.end(),
                     [&](const std::string& b) { return Contains(c, b); });
}

void OutcomeTracker::scoreCommand(const std::string& c, OutcomeSample& s, const Receipt& r) {
  if (r.success && (r.write || r.mutation)) {
    ++s.churn;
    noteMutatedPaths(r.paths);
  }
  bool v = IsVerificationCommand(c);
  if (v || commandExercisesMutation(c)) ++s.discriminating;
  if (localExecCommand(c)) local_exec_ = true;
  if (v) {
    ++s.verification;
    bool seen = verify_seen_.count(c) != 0;
    // The previous result must be read before it is overwritten below. Fail, pass, fail gives an
    // objective in the second run and a regression in the third.
    bool passed = seen && verify_pass_[c];
    verify_seen_.insert(c);
    verify_pass_[c] = r.success;
    if (seen && r.success && !passed) ++s.objective;
    if (seen && !r.success && passed) ++s.regression;
  }
  if (r.success) {
    if (!v && commands_.count(c) == 0) ++s.exploration;
    commands_.insert(c);
  } else if (failures_.insert(c).second) {
    ++s.exploration;
  }
}

void OutcomeTracker::scoreReceipt(const Receipt& r, OutcomeSample& s) {
  std::string c = commandText(r);
  if (!c.empty()) return scoreCommand(c, s, r);
  if (!r.success) return;
  if (r.mutation || r.write) {
    ++s.churn;
    noteMutatedPaths(r.paths);
    return;
  }
  if (isDelegation(r.tool_name)) {
    ++s.exploration;
    return;
  }
  if (!r.todos.empty()) return;
  if (readsWithOutput(r)) {
    int64_t fresh = 0;
    for (const std::string& p : r.paths)
      if (!p.empty() && read_paths_.insert(p).second) ++fresh;
    bool new_sig = actions_.insert(actionSig(r)).second;
    s.exploration += fresh > 0 ? fresh : (new_sig ? 1 : 0);
    return;
  }
  if (actions_.insert(actionSig(r)).second) ++s.exploration;
}

void OutcomeTracker::observe(OutcomeSample& s) {
  if (!runway_.observed) {
    runway_.balance = 24;
    runway_.observed = true;
  }
  int64_t yield = 0;
  if (s.discriminating > 0 || s.objective > 0) {
    yield = 12;
  } else if (s.churn > 0) {
    yield = 4;
  } else if (s.exploration > 0) {
    yield = 3;
  }
  int64_t old = runway_.balance;
  // Each round costs 4. From 24, an empty round leaves 20 and a discriminating one 24 + 12 - 4 =
  // 32; churn breaks even and mere exploration loses 1.
  runway_.balance = std::clamp<int64_t>(old + yield - 4, 0, 40);
  runway_.idle = (s.discriminating > 0 || s.objective > 0 || s.churn > 0) ? 0 : runway_.idle + 1;
  runway_.dry = yield > 0 ? 0 : runway_.dry + 1;
  s.runway = runway_.balance;
  s.runway_dry = runway_.dry;
  s.runway_idle = runway_.idle;
  // True just in the round that empties the balance, not in later rounds that stay at 0.
  s.runway_spent = old > 0 && runway_.balance == 0;
}

OutcomeSample OutcomeTracker::ScoreRound(const std::vector<Receipt>& receipts) {
  OutcomeSample s;
  s.round = ++round_;
  for (const Receipt& r : receipts) scoreReceipt(r, s);
  s.legacy_gain = legacy_ ? legacy_->ScoreRound(receipts) : 0;
  // Decided after the whole round is counted, so a check clears the debt wherever it stands among
  // the round's writes.
  if (s.discriminating >= 1) {
    debt_ = false;
    debt_age_ = 0;
    blind_ = 0;
  } else {
    if (s.churn > 0) {
      debt_ = true;
      blind_ += s.churn;
    }
    if (debt_) ++debt_age_;
  }
  s.debt_age = debt_age_;
  s.blind_mutations = blind_;
  s.local_exec_seen = local_exec_;
  observe(s);
  return s;
}

// debt_ needs no field of its own: between rounds it is true exactly when debt_age_ is above 0.
OutcomeSeed OutcomeTracker::ForkSeed() const {
  OutcomeSeed seed;
  seed.mutated_bases.assign(mutated_bases_.begin(), mutated_bases_.end());
  seed.debt_age = debt_age_;
  seed.blind_mutations = blind_;
  seed.local_exec_seen = local_exec_;
  seed.runway_balance = runway_.balance;
  seed.runway_dry = runway_.dry;
  seed.runway_idle = runway_.idle;
  seed.runway_observed = runway_.observed;
  return seed;
}

TW_JSON_DEFINE(OutcomeSeed);

}  // namespace tw::evidence
