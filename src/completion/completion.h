#pragma once

// The completion report of a task: the facts its evidence ledger holds about
// what the task delivered (changed paths and whether each was looked at
// again), which verification commands ran and how their latest run ended,
// what the model last claimed through update_goal, and where those claims
// are not backed by receipts. The report states facts and judges nothing.
// Pure functions over a ledger snapshot; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::evidence {
class Ledger;
}  // namespace tw::evidence

namespace tw::completion {

enum class Verdict : uint8_t { kUnknown = 0, kIncomplete = 1, kPartial = 2, kDone = 3 };
// "unknown", "incomplete", "partial", "done"; "unknown" for any other value.
std::string String(Verdict v);

enum class GapKind : uint8_t {
  kUnbackedClaim = 0,
  kUnprovenCriterion = 1,
  kMissingCheck = 2,
  kFailedVerification = 3,
  kStaleVerification = 4,
  kUnverifiedChange = 5,
  kUnreviewedChange = 6,
  kDeclaredUnverified = 7,
};
// The kind's snake-case name; "unknown" for any other value.
std::string String(GapKind k);

struct Change {
  std::string path;
  bool reviewed = false;
};

struct Verification {
  std::string command;
  bool passed = false;
  bool stale = false;  // the latest run came before the latest delivery mutation
  std::string tool_call_id;
  bool interrupted = false;
  std::optional<int64_t> exit_code;
};

struct Gap {
  GapKind kind = GapKind::kUnbackedClaim;
  std::string detail;
};

struct Claim {
  std::vector<std::string> verified;
  std::vector<std::string> unverified;
  std::vector<std::string> risks;

  bool Empty() const { return verified.empty() && unverified.empty() && risks.empty(); }
};

struct Report {
  std::string assessment_kind;
  Verdict verdict = Verdict::kUnknown;
  int64_t mutations = 0;
  std::vector<Change> changes;
  std::vector<Verification> verifications;
  std::vector<Gap> gaps;
  Claim claimed;
  std::vector<std::string> risks;

  // "%d changes, %d checks".
  std::string Summary() const;
  // The distinct gap kind names, in kind order.
  std::vector<std::string> GapKinds() const;
};

// The facts of the ledger's receipts (a null ledger counts as empty), with
// the workspace root the task writes to and its scratch roots.
Report BuildFacts(const evidence::Ledger* ledger, const std::string& workspace_root,
                  const std::vector<std::string>& scratch_roots);

}  // namespace tw::completion
