#pragma once

// The errors of the skill store that other packages compare by identity.

#include "base/error.h"

namespace tw::skill {

// "skill invocation unavailable": the skill exists but cannot be invoked in
// this session (compare with Is).
extern const Error kErrSkillInvocationUnavailable;

}  // namespace tw::skill
