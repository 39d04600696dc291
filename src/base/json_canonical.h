#pragma once

// The two ways json::Canonical (as written numbers) makes its text, for the
// reader itself and for tests that hold one against the other.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tw::json::internal {

// The canonical form of text built from its source spans without decoding
// a string: members put in order and repeated names dropped, whitespace
// left out, every string and number copied as it stands. Only for a text
// whose strings are each escaped exactly as the writer escapes them (and
// nested at most a few dozen levels); nullopt for any other text (invalid
// JSON included), which the full reading then handles.
std::optional<std::string> CanonicalFromSpans(std::string_view text);

// The canonical form made by parsing the whole text and writing it again.
Result<std::string> CanonicalByReencoding(std::string_view text, CanonicalNumbers numbers);

}  // namespace tw::json::internal
