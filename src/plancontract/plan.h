#pragma once

// The plan a planner model hands to the executor, and everything done with
// it besides storing it: cleaning it up (Normalize), checking it (Validate),
// putting its steps in execution order (Ordered), comparing two revisions
// (Compare, Moved, NeedsApproval) and rendering a plan or a revision
// difference as Markdown (Render, RenderDiff). Values only: no state, no
// input or output, no locks; no operation changes its input.
//
// A step without a parent is a phase; a step with a parent is a sub-step of
// that phase. After Normalize the hierarchy has exactly these two levels.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw::plancontract {

// The most steps a plan may hold.
inline constexpr int kMaxSteps = 50;

struct Assumption {
  std::string Text;     // "text": the unverified premise
  std::string Confirm;  // "confirm", omitted when empty: the cheapest check

  friend bool operator==(const Assumption&, const Assumption&) = default;
};
TW_JSON_RECORD(Assumption, TW_JSON_FIELD(Text, "text"), TW_JSON_FIELD(Confirm, "confirm", json::OmitEmpty));

struct Step {
  std::string ID;                           // "id", omitted when empty
  std::string ParentID;                     // "parent_id", omitted when empty: the phase
  std::string Title;                        // "title": imperative description
  std::vector<std::string> DependsOn;       // "depends_on": sibling ids that come first
  std::vector<std::string> VerifiedFiles;   // "verified_files": paths actually read
  std::vector<std::string> CandidateFiles;  // "candidate_files": paths inferred, not read
  std::vector<std::string> Risks;           // "risks"

  friend bool operator==(const Step&, const Step&) = default;
};
TW_JSON_RECORD(Step, TW_JSON_FIELD(ID, "id", json::OmitEmpty), TW_JSON_FIELD(ParentID, "parent_id", json::OmitEmpty),
               TW_JSON_FIELD(Title, "title"), TW_JSON_FIELD(DependsOn, "depends_on", json::OmitEmpty),
               TW_JSON_FIELD(VerifiedFiles, "verified_files", json::OmitEmpty),
               TW_JSON_FIELD(CandidateFiles, "candidate_files", json::OmitEmpty),
               TW_JSON_FIELD(Risks, "risks", json::OmitEmpty));

struct Plan {
  std::string ID;    // kept by the holder; never written as JSON
  int Revision = 0;  // counted by the holder, 1 for the first; never written
  std::string Objective;
  std::vector<Assumption> Assumptions;
  std::vector<std::string> NonGoals;
  std::vector<Step> Steps;
  bool RequiresApproval = false;

  friend bool operator==(const Plan&, const Plan&) = default;
};
TW_JSON_RECORD(Plan, TW_JSON_FIELD(Objective, "objective"), TW_JSON_FIELD(Assumptions, "assumptions", json::OmitEmpty),
               TW_JSON_FIELD(NonGoals, "non_goals", json::OmitEmpty), TW_JSON_FIELD(Steps, "steps", json::AlwaysList),
               TW_JSON_FIELD(RequiresApproval, "requires_approval", json::OmitEmpty));

struct TextChange {
  std::string Before;
  std::string After;

  friend bool operator==(const TextChange&, const TextChange&) = default;
};

struct StepChange {
  Step Before;
  Step After;
  // The changed fields, in this order: "title", "phase", "depends_on",
  // "verified_files", "candidate_files", "risks".
  std::vector<std::string> Fields;

  friend bool operator==(const StepChange&, const StepChange&) = default;
};

// The difference between two revisions.
struct Diff {
  int FromRevision = 0;
  int ToRevision = 0;
  std::optional<TextChange> Objective;  // absent when the objective did not change
  std::vector<Step> Added;
  std::vector<Step> Removed;
  std::vector<StepChange> Changed;
  std::vector<Step> Preserved;

  friend bool operator==(const Diff&, const Diff&) = default;
};

// Trims texts, cleans lists, numbers missing or repeated step ids
// "plan_step_%02d", moves every sub-step under the phase at the top of its
// chain and drops dependencies that name no step, the step itself or repeat.
Plan Normalize(const Plan& plan);
// No error, or one that joins every problem found, one per line.
Error Validate(const Plan& plan);
// The steps in execution order: the phases sorted by their dependencies,
// each followed by its own sub-steps sorted the same way.
std::vector<Step> Ordered(const Plan& plan);
// The difference from previous to next (both normalised first).
Diff Compare(const Plan& previous, const Plan& next);
// True when the objective changed or any step was added, removed or changed.
bool Moved(const Diff& diff);
// True when the objective changed, a step was added, or a changed step has
// more risks, verified files or candidate files than before.
bool NeedsApproval(const Diff& diff);
// Markdown of a difference; empty when nothing moved.
std::string RenderDiff(const Diff& diff);
// Markdown of a plan (normalised first), for people and models.
std::string Render(const Plan& plan);

}  // namespace tw::plancontract
