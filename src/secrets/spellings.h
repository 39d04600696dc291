#pragma once

// The spellings under which a secret value can appear in outbound text.

#include <string>
#include <string_view>
#include <vector>

namespace tw::secrets::internal {

// The value written as a JSON string literal without its enclosing quotes,
// as json::AppendQuoted writes it: '"' and '\' escaped with a backslash;
// \b \f \n \r \t; other control bytes and "<", ">", "&" as \u00xx (lower-case
// hex); U+2028 and U+2029 as \u escapes; each byte of an invalid UTF-8
// sequence as \ufffd.
std::string JSONBody(std::string_view value);
// Form encoding of a URL query value: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view value);
// Escaping of a URL path segment: letters, digits, "-_.~$&+:=@" stay, every
// other byte "%XX".
std::string PathEscape(std::string_view value);

// All spellings of a value, in search order, without duplicates: the value,
// its JSON body, its query escaping, its path escaping, then the forms that
// other writers and readers produce where they differ from the earlier ones:
// the value with each invalid UTF-8 byte read as U+FFFD, and the string
// bodies of the project's JSON writer with and without HTML escaping.
std::vector<std::string> Spellings(std::string_view value);

}  // namespace tw::secrets::internal
