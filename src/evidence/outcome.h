#pragma once

// Round-by-round progress scoring from the receipts one round of tool calls
// produced. Trackers have no lock: the task that owns the ledger scores them.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "evidence/audit.h"
#include "evidence/evidence.h"

namespace tw::evidence {

// One signed gain per round: new reads, new commands, fixed failures and
// writes score, repeated failing commands cost, and the seventh and later
// consecutive rounds without action score nothing.
class ProgressTracker {
 public:
  int64_t ScoreRound(const std::vector<Receipt>& receipts);

 private:
  int64_t scoreReceipt(const Receipt& r);
  bool noteQuestion(const Receipt& r);

  std::set<std::string> read_paths_;
  std::set<std::string> command_runs_;
  std::set<std::string> command_fail_;
  std::set<std::string> action_sigs_;
  int64_t explore_run_ = 0;
};

// What a tracker hands to a fork.
struct OutcomeSeed {
  std::vector<std::string> mutated_bases;  // sorted
  int64_t debt_age = 0;
  int64_t blind_mutations = 0;
  bool local_exec_seen = false;
  int64_t runway_balance = 0;
  int64_t runway_dry = 0;
  int64_t runway_idle = 0;
  bool runway_observed = false;

  friend bool operator==(const OutcomeSeed&, const OutcomeSeed&) = default;
};
TW_JSON_RECORD(OutcomeSeed, TW_JSON_FIELD(mutated_bases, "mutated_bases", json::OmitEmpty),
               TW_JSON_FIELD(debt_age, "debt_age"), TW_JSON_FIELD(blind_mutations, "blind_mutations"),
               TW_JSON_FIELD(local_exec_seen, "local_exec_seen"),
               TW_JSON_FIELD(runway_balance, "runway_balance", json::OmitEmpty),
               TW_JSON_FIELD(runway_dry, "runway_dry", json::OmitEmpty),
               TW_JSON_FIELD(runway_idle, "runway_idle", json::OmitEmpty),
               TW_JSON_FIELD(runway_observed, "runway_observed", json::OmitEmpty));

// Exploration, verification runs, objective progress, regressions, churn,
// discriminating checks, verification debt and a shadow budget (the runway)
// per round, with the wrapped tracker's gain as the legacy gain.
class OutcomeTracker {
 public:
  explicit OutcomeTracker(std::shared_ptr<ProgressTracker> legacy) : legacy_(std::move(legacy)) {}
  OutcomeSample ScoreRound(const std::vector<Receipt>& receipts);
  OutcomeSeed ForkSeed() const;

 private:
  struct Runway {
    int64_t balance = 0;
    bool observed = false;
    int64_t dry = 0;
    int64_t idle = 0;
  };
  void scoreReceipt(const Receipt& r, OutcomeSample& s);
  void scoreCommand(const std::string& c, OutcomeSample& s, const Receipt& r);
  void noteMutatedPaths(const std::vector<std::string>& paths);
  bool commandExercisesMutation(const std::string& c) const;
  void observe(OutcomeSample& s);

  std::shared_ptr<ProgressTracker> legacy_;
  int64_t round_ = 0;
  std::set<std::string> read_paths_;
  std::set<std::string> commands_;
  std::set<std::string> failures_;
  std::set<std::string> actions_;
  std::set<std::string> verify_seen_;
  std::map<std::string, bool> verify_pass_;
  std::set<std::string> mutated_bases_;
  bool debt_ = false;
  int64_t debt_age_ = 0;
  int64_t blind_ = 0;
  bool local_exec_ = false;
  Runway runway_;
};

}  // namespace tw::evidence
