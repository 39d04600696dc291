#pragma once

// Plan mode of a turn: the controller marks a turn's context while plan mode
// is on, and tools and policies ask the context.

#include "base/context.h"

namespace tw::planmode {

// A child of ctx in which plan mode is `active`; a later mark hides an
// earlier one.
Context WithActive(const Context& ctx, bool active);

// True when ctx marks plan mode as active for the turn.
bool Active(const Context& ctx);

}  // namespace tw::planmode
