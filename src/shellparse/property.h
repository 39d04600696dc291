#pragma once

// A property check of the shell parser for fuzzing and for replaying inputs
// in tests: parsing any text must not crash, every node's offsets must lie
// within the text, and the statements and segments that the analysis hands
// out must be slices of the input.

#include <string_view>

#include "base/error.h"

namespace tw::shellparse {

// Runs the parser and the analyses over `text` and returns the first broken
// property, or success.
Error CheckParseProperties(std::string_view text);

}  // namespace tw::shellparse
