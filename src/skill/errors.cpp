/*
 * Creates the single sentinel object behind the header's extern declaration.
 */
#include "skill/errors.h"

namespace tw::skill {

const Error kErrSkillInvocationUnavailable = Error::Sentinel("skill invocation unavailable");

}  // namespace tw::skill
