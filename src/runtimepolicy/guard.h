#pragma once

// The guard engine every tool call of a turn passes before it runs: the plan
// boundary, the user's constraints, the failed-mutation dependency and
// unknown writers. It answers allow, needs approval or block.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "evidence/effects.h"
#include "evidence/evidence.h"
#include "runtimepolicy/constraints.h"

namespace tw::runtimepolicy {

// What a guard sees of a call's effects: the evidence ledger's classification
// (`known` false when nobody can tell what the call does).
using EffectView = evidence::EffectProfile;

// What a guard sees of one tool call.
struct CallContext {
  // The name under which the call is checked (the resolved target's name
  // when a proxy forwards the call).
  std::string tool_name;
  std::string args;  // raw JSON
  EffectView profile;
  bool plan_read_only = false;
  // The session can ask the user for approval.
  bool interactive = false;
  // A shell command the ledger recognises as a verification command
  // (`VerificationCall`).
  bool verification = false;
  bool tests_forbidden = false;
  std::string workspace_root;
  std::vector<std::string> prior_write_targets;
  bool prior_production_write = false;
};

// What a guard sees after a call.
struct ResultContext {
  int64_t seq = 0;
  evidence::Receipt receipt;
  EffectView profile;
  std::string workspace_root;
  bool tests_forbidden = false;
};

// Ordered: merging keeps the highest. 1 is produced by no guard and counts
// as allow.
enum class GuardAction : uint8_t { kAllow = 0, kNeedsApproval = 2, kBlock = 3 };

struct GuardDecision {
  GuardAction action = GuardAction::kAllow;
  std::vector<std::string> reasons;  // "plan_boundary", "user_constraint", "receipt", "opaque_writer"
  std::string message;               // empty for allow

  friend bool operator==(const GuardDecision&, const GuardDecision&) = default;
};

class Guard {
 public:
  virtual ~Guard() = default;
  // Receipts to add after the call ran.
  virtual std::vector<evidence::Receipt> AfterTool(const ResultContext& rc) const = 0;
  virtual GuardDecision BeforeTool(const CallContext& cc) const = 0;
};

class PlanGuard final : public Guard {
 public:
  std::vector<evidence::Receipt> AfterTool(const ResultContext&) const override { return {}; }
  GuardDecision BeforeTool(const CallContext& cc) const override;
};

class ConstraintGuard final : public Guard {
 public:
  explicit ConstraintGuard(Constraints c) : constraints(std::move(c)) {}
  std::vector<evidence::Receipt> AfterTool(const ResultContext&) const override { return {}; }
  GuardDecision BeforeTool(const CallContext& cc) const override;

  Constraints constraints;
};

class MutationDependencyGuard final : public Guard {
 public:
  explicit MutationDependencyGuard(bool b = false) : blocked(b) {}
  std::vector<evidence::Receipt> AfterTool(const ResultContext&) const override { return {}; }
  GuardDecision BeforeTool(const CallContext& cc) const override;

  bool blocked = false;
};

class OpaqueWriterGuard final : public Guard {
 public:
  std::vector<evidence::Receipt> AfterTool(const ResultContext&) const override { return {}; }
  GuardDecision BeforeTool(const CallContext& cc) const override;
};

// The strictest action, the message of the first decision that reached it,
// and the reasons of all, in order.
GuardDecision MergeDecisions(const std::vector<GuardDecision>& decisions);

// The trimmed command of a shell tool call's arguments; empty for any other
// tool or undecodable arguments.
std::string ShellCommandOf(std::string_view tool_name, std::string_view args);

// The classified effects of a call and whether it is a shell call whose
// command the ledger recognises as a verification run. `hint` is what the
// tool declares about this call (`present` false when it declares nothing).
EffectView ClassifyCall(std::string_view tool_name, std::string_view args, bool read_only,
                        const evidence::CallHint& hint = {});
bool VerificationCall(std::string_view tool_name, std::string_view args);

// One turn's guards over a copy of its constraints. Evaluations of one engine
// are serialised.
class Engine {
 public:
  Engine(Constraints constraints, std::vector<std::shared_ptr<const Guard>> guards);

  GuardDecision BeforeTool(const CallContext& cc) const;
  Constraints constraints() const { return constraints_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Guard>> guards_;
  const Constraints constraints_;
};

std::shared_ptr<Engine> NewEngine(Constraints constraints, std::vector<std::shared_ptr<const Guard>> guards);
// The turn's engine: plan, constraint (a copy of the constraints), mutation
// dependency (not blocked) and opaque-writer guards, in this order.
std::shared_ptr<Engine> NewTurnEngine(const Constraints& constraints);
// A missing engine allows everything.
GuardDecision BeforeTool(const Engine* engine, const CallContext& cc);

}  // namespace tw::runtimepolicy
