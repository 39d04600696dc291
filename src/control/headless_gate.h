#pragma once

// The permission gate of a headless run: the configured rules decide, and a
// call that would need a person's approval is refused with a reason the
// model can act on, since nobody is there to answer. The same gate, shared
// by the agent's subagents and planner, follows the session's tool approval
// mode (Update).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.h"
#include "base/sync.h"
#include "permission/policy.h"

namespace tw::permission {
class Gate;
class Approver;
}  // namespace tw::permission

namespace tw::control {

inline constexpr std::string_view kHeadlessApprovalRefusal =
    "this tool call needs approval, and this run has nobody to ask — do not retry it; choose another approach or "
    "stop and explain.";
// The refusal of a tool that needs a fresh human answer in a run without one.
inline constexpr std::string_view kFreshApprovalRefusal =
    "this tool requires fresh human approval and cannot run in a non-interactive session. Use an interactive "
    "session or a user-initiated memory command.";

// The tools that always need a fresh human answer: no session grant and no
// mode lets them through unasked.
bool RequiresFreshApproval(std::string_view tool);

// The policy a tool approval mode applies over the configured one: the rules
// stay; "read-only" makes "deny" the decision for calls no rule decides,
// "danger-full-access" makes it "allow", "workspace-write" keeps the
// configured default.
permission::Policy PolicyForApprovalMode(const permission::Policy& base, std::string_view mode);

// An agent gate over a permission gate.
std::shared_ptr<agent::Gate> WrapPermissionGate(std::shared_ptr<permission::Gate> gate);
// The approver of a headless run: every question is refused.
std::shared_ptr<permission::Approver> NewHeadlessApprover();

// The approval gate for a run without a user: the mode's policy over the
// rule lists, and every call that would need a user's approval denied.
std::shared_ptr<agent::Gate> BuildHeadlessApprovalGate(std::string_view mode, const std::vector<std::string>& allow,
                                                       const std::vector<std::string>& ask,
                                                       const std::vector<std::string>& deny,
                                                       const std::vector<std::string>& session_allow);

// The headless gate shared by the agent's subagents and planner, held by
// the controller. Update rebuilds it from the configured policy for another
// mode; calls already being decided finish with the gate they started with.
// Thread-safe.
class SharedHeadlessGate final : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  SharedHeadlessGate(permission::Policy base, std::string_view mode);
  void Update(std::string_view mode);
  std::string Mode() const;
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override;

 private:
  std::shared_ptr<agent::Gate> current() const;
  const permission::Policy base_;
  mutable Mutex mu_;
  std::string mode_;                    // guarded by mu_
  std::shared_ptr<agent::Gate> inner_;  // guarded by mu_
};

}  // namespace tw::control
