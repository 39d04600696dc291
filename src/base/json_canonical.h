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

// The offset at or after i, at or before the first byte of s from i on that
// the writer does not keep as it is inside a string (a quote, a backslash, a
// control or non-ASCII byte, and with escape_html < > &); found many bytes
// at a time, so it may stop a few bytes short of that byte.
size_t KeptBytesEnd(std::string_view s, size_t i, bool escape_html);

// The canonical form made by parsing the whole text and writing it again.
Result<std::string> CanonicalByReencoding(std::string_view text, CanonicalNumbers numbers);

}  // namespace tw::json::internal
