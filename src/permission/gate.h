#pragma once

// The permission gate that the tool-call pipeline asks before every call:
// Check decides the call with the gate's Policy, puts calls that the policy
// sends to the user to an Approver, and returns whether the call may run with
// a reason for the model when it may not. Approvals can be remembered as rules.
//
// Thread safety: Check may run on several threads at once. The gate's policy
// sits behind a reader-writer lock: deciding reads it, a remembered approval
// appends to its allow list under the write lock. The approver and the
// OnRemember callback are called with no lock held.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/policy.h"

namespace tw::permission {

inline constexpr std::string_view kMatchedRuleFormat = "Matched permission rule: %s %s";
inline constexpr std::string_view kApprovalAborted = "approval aborted";
inline constexpr std::string_view kDeclinedReason =
    "the user declined this tool call — do not retry it; ask how they would like to proceed or choose another "
    "approach.";
inline constexpr std::string_view kDeniedReason =
    "denied by permission policy — this tool/command is on the deny list. Do not retry it; choose another approach "
    "or stop and explain.";

// The answer of an approver. A refusal is not an error.
struct ApproveResult {
  bool approved = false;
  bool remember = false;  // the approval should hold from now on
  std::string reason;     // handed to the model in place of the standard refusal text
  Error error;            // the approver failed
};

// Who is asked. An approver object may also provide the richer interfaces
// below; the gate asks through the richest one it provides.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual ApproveResult Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                std::string_view raw_args) = 0;
};
class ReasonedApprover {
 public:
  virtual ~ReasonedApprover() = default;
  virtual ApproveResult ApproveWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                          std::string_view raw_args) = 0;
};
class PolicyReasonedApprover {
 public:
  virtual ~PolicyReasonedApprover() = default;
  virtual ApproveResult ApproveWithPolicyReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                                std::string_view raw_args, std::string_view policy_reason) = 0;
};

struct CheckResult {
  bool allowed = false;
  std::string reason;
  Error error;
};

class Gate {
 public:
  Gate(Policy policy, std::shared_ptr<Approver> approver);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Called with the remembered rule text when the user chose to remember an
  // approval; set before the gate is shared between threads.
  void SetOnRemember(std::function<void(const std::string& rule)> on_remember);

  CheckResult Check(const Context& ctx, std::string_view tool, std::string_view raw_args, bool read_only);
  bool ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const;
  // A copy of the current policy.
  Policy CurrentPolicy() const;

 private:
  ApproveResult approve(const Context& ctx, std::string_view tool, std::string_view subject, std::string_view raw_args,
                        std::string_view policy_reason);

  mutable std::shared_mutex mu_;
  Policy policy_;  // guarded by mu_
  std::shared_ptr<Approver> approver_;
  std::function<void(const std::string&)> on_remember_;
};

std::unique_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver);

// The rule text that remembers (or grants for the session) an approval of a
// call: a command prefix or exact command for the shell tool, "Edit" for the
// file-mutation tools, else the tool name. Both give the same text.
std::string RememberRuleForScope(std::string_view tool, std::string_view scope);
std::string SessionGrantRuleForScope(std::string_view tool, std::string_view scope);

// The command prefix ("git log:*", "npm run build:*") offered for a plain
// shell command, or "" when it should only be approved exactly.
std::string BashCommandPrefix(std::string_view command);
// The warning of the first danger pattern that matches the trimmed command, or "".
std::string BashDangerWarning(std::string_view command);
// Tool(<subject as a JSON string>).
std::string ExactRule(std::string_view tool, std::string_view subject);

}  // namespace tw::permission
