#pragma once

// Which sessions of a store a reader may see: the host's membership
// function, given to the session-reading tools and to the project source of
// the history search. Called with the caller's context, it returns the IDs
// of the sessions that belong, or an error; an absent function means every
// session of the store belongs. It may be called from any thread.

#include <functional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tw::sessiontool {

using Scope = std::function<Result<std::set<std::string>>(const Context&)>;

}  // namespace tw::sessiontool
