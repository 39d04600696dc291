#pragma once

// The typed /rewind command's rules, for every front end that commits a plan
// without asking the user: the argument parser and the check that a plan
// may be committed without an explicit confirmation.

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "checkpoint/records.h"
#include "checkpoint/transaction.h"

namespace tw::control {

// code = 0, conversation = 1, both = 2: the store's scope numbers.
using RewindScope = checkpoint::RewindScope;
inline constexpr RewindScope kRewindCode = checkpoint::kScopeCode;
inline constexpr RewindScope kRewindConversation = checkpoint::kScopeConversation;
inline constexpr RewindScope kRewindBoth = checkpoint::kScopeBoth;

// "partial checkpoint coverage requires explicit confirmation": wrapped by
// the refusal of a plan that needs one; recognise it with Is.
extern const Error kErrRewindNeedsConfirmation;

// "/rewind [turn] [code|conversation|both]": no argument is the last
// checkpoint with both scopes ("no checkpoints available" without one).
Result<std::pair<int64_t, checkpoint::RewindScope>> ParseRewindTarget(std::string_view text,
                                                                      const std::vector<checkpoint::Meta>& checkpoints);
// A files side whose payload expired or whose coverage has a gap other
// than a scratch path.
bool RewindPlanRequiresConfirmation(const checkpoint::RewindPlan& plan);
// "rewind unavailable: <reason>" when a needed side cannot be carried out;
// the confirmation error with the gap count when one is needed.
Error ValidateUnconfirmedRewindPlan(const checkpoint::RewindPlan& plan);

}  // namespace tw::control
