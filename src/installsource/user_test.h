#pragma once

// The person of the install_source tests: the host's install approver that
// a chat puts in front of the user, answering every install it is shown
// with one fixed answer and keeping what it was shown.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::installsource::testsupport {

class User final : public tool::ConfigWriteApprover, public tool::InstallApprover {
 public:
  explicit User(bool allow, std::function<void()> on_ask = nullptr) : allow_(allow), on_ask_(std::move(on_ask)) {}
  Result<Decision> ApproveManagedConfigWrite(const Context&, const tool::ConfigWriteRequest&) const override {
    return Decision{false, "not asked in these tests"};
  }
  Result<Decision> ApproveInstall(const Context&, const tool::InstallApprovalRequest& request) const override {
    {
      std::lock_guard lock(mu_);
      shown_.push_back(request);
    }
    if (on_ask_) on_ask_();
    return Decision{allow_, allow_ ? "" : "the user declined"};
  }
  std::vector<tool::InstallApprovalRequest> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  const bool allow_;
  const std::function<void()> on_ask_;  // runs while the user is being asked
  mutable std::mutex mu_;
  mutable std::vector<tool::InstallApprovalRequest> shown_;  // guarded by mu_
};

// A call context whose user answers allow.
inline Context WithUser(const std::shared_ptr<User>& user) {
  return tool::WithConfigWriteApprover(Background(), user);
}
inline Context Allowing() {
  return WithUser(std::make_shared<User>(true));
}

}  // namespace tw::installsource::testsupport
