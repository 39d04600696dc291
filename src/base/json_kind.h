#pragma once

// The names of JSON value kinds, for texts that say what was found.

#include <string_view>

#include "base/json.h"

namespace tw::json {

// The name of a value's kind as a type error gives it: "null", "bool",
// "number", "string", "array" or "object".
std::string_view KindName(const Value& v);

}  // namespace tw::json
