#pragma once

// The process environment, read and changed through one lock so that a
// reader never sees a variable half-replaced by another thread of this
// process. Code of ours that reads or sets variables goes through here;
// third-party code that calls getenv directly is outside this guarantee.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::env {

// The value of the variable, or nothing when it is not set (a variable set
// to the empty value is returned as "").
std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
// Sets the variable. Nothing is written when it already holds exactly this
// value. Fails with "setenv <name>: <reason>" for an empty name or one that
// holds "=" or NUL, or when the system refuses.
Error Set(std::string_view name, std::string_view value);
// Removes the variable; removing an unset variable is no error.
Error Unset(std::string_view name);

}  // namespace tw::env
