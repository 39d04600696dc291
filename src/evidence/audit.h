#pragma once

// Evidence records that the event sinks' audit recorders carry unchanged.
// They have no JSON form of their own; their members are declared under
// their field names so that generic walks (secret masking) can reach them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::evidence {

// One delegation to a subagent and where the child's evidence came from.
struct DelegationAudit {
  int64_t depth = 0;                        // the child's subagent depth (negative counts as 0)
  int64_t tool_calls = 0;                   // the child's receipts
  int64_t mutations = 0;                    // the child's mutation paths
  std::vector<std::string> mutation_paths;  // the child's mutation paths
  int64_t parent_scope_hints = 0;           // paths named in the task without a file extension
  int64_t parent_named_files = 0;           // paths named in the task with one
  int64_t evidence_paths = 0;               // the child's evidence paths
  int64_t discovered_paths = 0;             // evidence paths under none of the named files

  friend bool operator==(const DelegationAudit&, const DelegationAudit&) = default;
};
TW_JSON_RECORD(DelegationAudit, TW_JSON_FIELD(depth, "Depth"), TW_JSON_FIELD(tool_calls, "ToolCalls"),
               TW_JSON_FIELD(mutations, "Mutations"), TW_JSON_FIELD(mutation_paths, "MutationPaths"),
               TW_JSON_FIELD(parent_scope_hints, "ParentScopeHints"),
               TW_JSON_FIELD(parent_named_files, "ParentNamedFiles"), TW_JSON_FIELD(evidence_paths, "EvidencePaths"),
               TW_JSON_FIELD(discovered_paths, "DiscoveredPaths"));

// The outcome and progress score of one round.
struct OutcomeSample {
  int64_t round = 0;
  int64_t exploration = 0;
  int64_t verification = 0;
  int64_t objective = 0;
  int64_t regression = 0;
  int64_t churn = 0;
  int64_t legacy_gain = 0;
  int64_t discriminating = 0;
  int64_t debt_age = 0;
  int64_t blind_mutations = 0;
  bool ebm_eligible = false;
  bool ebm_fired = false;
  bool local_exec_seen = false;
  bool governor_eligible = false;
  bool governor_engaged = false;
  int64_t runway = 0;
  int64_t runway_dry = 0;
  int64_t runway_idle = 0;
  bool runway_spent = false;

  friend bool operator==(const OutcomeSample&, const OutcomeSample&) = default;
};
TW_JSON_RECORD(OutcomeSample, TW_JSON_FIELD(round, "Round"), TW_JSON_FIELD(exploration, "Exploration"),
               TW_JSON_FIELD(verification, "Verification"), TW_JSON_FIELD(objective, "Objective"),
               TW_JSON_FIELD(regression, "Regression"), TW_JSON_FIELD(churn, "Churn"),
               TW_JSON_FIELD(legacy_gain, "LegacyGain"), TW_JSON_FIELD(discriminating, "Discriminating"),
               TW_JSON_FIELD(debt_age, "DebtAge"), TW_JSON_FIELD(blind_mutations, "BlindMutations"),
               TW_JSON_FIELD(ebm_eligible, "EBMEligible"), TW_JSON_FIELD(ebm_fired, "EBMFired"),
               TW_JSON_FIELD(local_exec_seen, "LocalExecSeen"), TW_JSON_FIELD(governor_eligible, "GovernorEligible"),
               TW_JSON_FIELD(governor_engaged, "GovernorEngaged"), TW_JSON_FIELD(runway, "Runway"),
               TW_JSON_FIELD(runway_dry, "RunwayDry"), TW_JSON_FIELD(runway_idle, "RunwayIdle"),
               TW_JSON_FIELD(runway_spent, "RunwaySpent"));

}  // namespace tw::evidence
