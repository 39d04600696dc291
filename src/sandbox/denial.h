#pragma once

// The sandbox denial ledger: a retry of a command without confinement must
// rest on a real, recent denial. After a confined command was refused
// something, the shell tool issues a token for that exact command; a later
// request for full access redeems it together with the command. Tokens live
// ten minutes, in this process's memory only, and are used up by the first
// attempt to redeem them. Thread-safe.
//
// Also the contract through which a tool could ask the user to run one
// command without the sandbox (EscapeApprover).

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::sandbox {

inline constexpr Duration kDenialLifetime = std::chrono::minutes(10);

// A token (32 lower-case hex digits) for the trimmed command, or empty when
// nothing was recorded (a blank command, no random bytes).
std::string IssueDenial(std::string_view command, std::string_view preset, const Clock& clock = RealClock());
// Whether the token was issued for this command (both trimmed), is not
// expired and was not issued under "danger-full-access". Any call with a
// non-blank token and command removes the token.
bool ConsumeDenial(std::string_view token, std::string_view command, const Clock& clock = RealClock());

// The scope of a user's answer to an approval.
using ApprovalScope = std::string;

struct EscapeRequest {
  std::string command;
  std::string args;  // the tool call's arguments, raw JSON text
  std::string reason;
};

struct EscapeDecision {
  bool approved = false;
  std::string reason;
};

class EscapeApprover {
 public:
  virtual ~EscapeApprover() = default;
  virtual Result<EscapeDecision> ApproveSandboxEscape(const Context& ctx, const EscapeRequest& request) = 0;
};

// A child context carrying the approver (the context itself for none).
Context WithEscapeApprover(const Context& ctx, std::shared_ptr<EscapeApprover> approver);
std::shared_ptr<EscapeApprover> EscapeApproverFrom(const Context& ctx);

}  // namespace tw::sandbox
