#pragma once

// The texts that tell the model about the session goal: the whole input of
// an automatic goal round, and the frame of a user's turn while the goal
// waits for a human decision. Both are pure functions of a view.

#include <string>

#include "base/result.h"
#include "goal/view.h"

namespace tw::goal {

// The input of an automatic round of an "active", "armed" goal; any other
// goal fails with GOAL_INVALID_TRANSITION "goal is not eligible for
// continuation". The round number is the view's RoundsStarted + 1.
Result<std::string> ContinuationPrompt(const View& v);
// The frame put before a user's text while the goal is "blocked", or
// "active" and "disarmed"; any other goal fails with GOAL_INVALID_TRANSITION
// "goal is not eligible for user-authorized recovery".
Result<std::string> RecoveryPrompt(const View& v);

}  // namespace tw::goal
