#include "control/headless_gate.h"

#include "permission/gate.h"

namespace tw::control {

namespace {

class agentGate : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  explicit agentGate(std::shared_ptr<permission::Gate> g) : g_(std::move(g)) {}
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override {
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

std::shared_ptr<agent::Gate> SharedHeadlessGate(std::shared_ptr<permission::Gate> gate) {
  if (!gate) return nullptr;
  return std::make_shared<agentGate>(std::move(gate));
}

std::shared_ptr<permission::Approver> NewHeadlessApprover() {
  return std::make_shared<headlessApprover>();
}

}  // namespace tw::control
