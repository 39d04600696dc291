#pragma once
// Reading a few parts of a large JSON text without decoding the rest.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::json {

// The offset just after the first value of text (leading whitespace allowed),
// the value checked as Valid checks a text but nothing of it kept or decoded:
// for a reader that takes a few members of a large document and passes over
// the others. Fails as ParseFirst fails.
Result<size_t> SkipFirst(std::string_view text);

// The decoded text of one JSON string literal (white space around it
// allowed), read as Value::Parse reads a string, in one pass over the input
// and without a parsed copy of it: the way to decode a long stored text.
// Anything but one string literal fails with its syntax error, or with
// "json: not a string literal".
Result<std::string> ParseStringLiteral(std::string_view text);

// The members of the JSON object text whose decoded names wanted accepts, in
// document order (a repeated name each time it appears), as (name, the exact
// text of the value); nullopt unless text is exactly one valid JSON object
// (surrounding whitespace allowed). Every value is checked, none decoded.
std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(
    std::string_view text, const std::function<bool(std::string_view)>& wanted);

// The exact JSON texts (quotes and escapes included) of the members of the
// object text named in names, the last one where a name repeats; nullopt
// unless text is one valid JSON object (as for ObjectMembers) in which every
// named member present is a JSON string. For a reader that decodes a short
// member or two and only needs to know that a long one is a string.
std::optional<std::map<std::string, std::string_view, std::less<>>> StringMemberTexts(
    std::string_view text, std::initializer_list<std::string_view> names);
// The decoded value of the string member `name` (as StringMemberTexts finds
// it; empty when absent); nullopt as for StringMemberTexts.
std::optional<std::string> StringMember(std::string_view text, std::string_view name);

}  // namespace tw::json
