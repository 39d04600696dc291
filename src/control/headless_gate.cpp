/*
 * Builds the gates that decide tool calls when nobody can answer a question. The approval mode is
 * turned into a policy, a permission gate applies it with an approver that refuses, and a wrapper
 * in front turns away a fixed list of tools whatever the mode. The shared gate keeps such a stack
 * behind a mutex and replaces it as a whole when the mode changes.
 */
#include "control/headless_gate.h"

#include <mutex>

#include "control/owners.h"
#include "permission/gate.h"

namespace tw::control {

namespace {

// Adapts a permission gate to the agent's interface without the fresh-approval check, so here
// those tools get whatever the wrapped gate decides.
class agentGate : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  explicit agentGate(std::shared_ptr<permission::Gate> g) : g_(std::move(g)) {}
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override {
    permission::CheckResult r = g_->Check(ctx, tool, args, read_only);
    // A failure to decide is passed on as an error, distinct from a denial with a reason.
    if (r.error) return r.error;
    return Decision{r.allowed, r.reason};
  }
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override {
    return g_->ExplicitlyDenies(tool, args);
  }

 private:
  std::shared_ptr<permission::Gate> g_;
};

// Refuses the fresh-approval tools outright; everything else goes to the
// mode's gate.
class freshRefusingGate : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  explicit freshRefusingGate(std::shared_ptr<permission::Gate> g) : g_(std::move(g)) {}
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override {
    // Tested before the gate is asked, because an allow rule or "danger-full-access" could
    // otherwise let such a tool through.
    if (RequiresFreshApproval(tool)) {
      // Both branches refuse. An explicit deny rule keeps its own reason, so the model is not told
      // that an interactive session would help.
      if (g_->ExplicitlyDenies(tool, args)) return Decision{false, std::string(permission::kDeniedReason)};
      return Decision{false, std::string(kFreshApprovalRefusal)};
    }
    permission::CheckResult r = g_->Check(ctx, tool, args, read_only);
    if (r.error) return r.error;
    return Decision{r.allowed, r.reason};
  }
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override {
    return g_->ExplicitlyDenies(tool, args);
  }

 private:
  std::shared_ptr<permission::Gate> g_;
};

}  // namespace

class headlessApprover : public permission::Approver {
 public:
  permission::ApproveResult Approve(const Context&, std::string_view, std::string_view, std::string_view) override {
    permission::ApproveResult r;
    r.reason = std::string(kHeadlessApprovalRefusal);
    return r;
  }
};

// Names are matched exactly, so a new tool of this kind has to be added to the list to be refused
// by freshRefusingGate.
bool RequiresFreshApproval(std::string_view tool) {
  for (std::string_view t : {"forget", "remember", "team_change", "config_write", "exit_plan_mode", "sandbox_escape",
                             "team_shared_memory"}) {
    if (tool == t) return true;
  }
  return false;
}

// Works on a copy and changes only the fallback decision. With a base of "ask",
// "danger-full-access" gives kAllow, while "workspace-write" leaves "ask", which a headless
// approver then refuses.
permission::Policy PolicyForApprovalMode(const permission::Policy& base, std::string_view mode) {
  permission::Policy p = base;
  const std::string m = normalizeToolApprovalMode(mode);
  if (m == "read-only") p.mode = permission::Decision::kDeny;
  if (m == "danger-full-access") p.mode = permission::Decision::kAllow;
  return p;
}

std::shared_ptr<agent::Gate> WrapPermissionGate(std::shared_ptr<permission::Gate> gate) {
  // Null stays null, since agentGate dereferences its pointer without a test.
  if (!gate) return nullptr;
  return std::make_shared<agentGate>(std::move(gate));
}

std::shared_ptr<permission::Approver> NewHeadlessApprover() {
  return std::make_shared<headlessApprover>();
}

std::shared_ptr<agent::Gate> BuildHeadlessApprovalGate(std::string_view mode, const std::vector<std::string>& allow,
                                                       const std::vector<std::string>& ask,
                                                       const std::vector<std::string>& deny,
                                                       const std::vector<std::string>& session_allow) {
  // With "ask" as the fallback, a call that no rule decides reaches the approver and is refused,
  // unless the mode replaces the fallback.
  permission::Policy base = permission::New("ask", allow, ask, deny).WithSessionAllow(session_allow);
  auto gate =
      std::shared_ptr<permission::Gate>(permission::NewGate(PolicyForApprovalMode(base, mode), NewHeadlessApprover()));
  return std::make_shared<freshRefusingGate>(std::move(gate));
}

// Update runs in the constructor so that `inner_` is set before the first call, as Check uses it
// without a null test.
SharedHeadlessGate::SharedHeadlessGate(permission::Policy base, std::string_view mode)
    : base_(std::move(base)), mu_("controller subagent gate", LockRank::kUnranked) {
  Update(mode);
}

void SharedHeadlessGate::Update(std::string_view mode) {
  // Built before the lock is taken, which `base_` allows by being const. The lock then covers just
  // the two assignments, so the mode and its gate change together.
  auto gate =
      std::shared_ptr<permission::Gate>(permission::NewGate(PolicyForApprovalMode(base_, mode), NewHeadlessApprover()));
  auto inner = std::make_shared<freshRefusingGate>(std::move(gate));
  std::lock_guard lock(mu_);
  mode_ = normalizeToolApprovalMode(mode);
  inner_ = std::move(inner);
}

std::string SharedHeadlessGate::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

std::shared_ptr<agent::Gate> SharedHeadlessGate::current() const {
  std::lock_guard lock(mu_);
  return inner_;
}

Result<agent::Gate::Decision> SharedHeadlessGate::Check(const Context& ctx, std::string_view tool,
                                                        std::string_view args, bool read_only) {
  // The lock is released before the decision starts, so a slow check does not hold up Update. The
  // returned pointer keeps this gate alive until the call ends, even if it is replaced meanwhile.
  return current()->Check(ctx, tool, args, read_only);
}

bool SharedHeadlessGate::ExplicitlyDenies(std::string_view tool, std::string_view args) const {
  auto* d = dynamic_cast<agent::ExplicitDenyGate*>(current().get());
  return d && d->ExplicitlyDenies(tool, args);
}

}  // namespace tw::control
