#pragma once

// The skill-watch helper: a child process of the program that watches
// directory trees for the skill-watch service and talks to it over its
// standard input and output. The program's entry asks MaybeRunHelper first,
// before it does anything else.

#include "base/error.h"

namespace tw::skill::skillwatch {

// The environment variable that marks a process as the helper, and the one
// value that does so.
inline constexpr const char* kHelperEnv = "TARNWICK_SKILL_WATCH_HELPER";

// When TARNWICK_SKILL_WATCH_HELPER is exactly "1" (nothing trimmed, so
// "1 " or "true" do not count), runs this process as the helper until it
// ends and returns true; the helper's own error is not reported. Otherwise
// returns false at once and touches nothing.
bool MaybeRunHelper();

// The helper child's whole life over the frames read from `in_fd` and
// written to `out_fd`: its ready frame, then registrations, cancellations,
// pings and the events of what it watches, until a shutdown frame (no
// error) or until reading fails (that error).
Error RunHelper(int in_fd, int out_fd);

}  // namespace tw::skill::skillwatch
