#pragma once

// Lexical handling of slash-separated paths and glob matching with "**".

#include <optional>
#include <string>
#include <string_view>

namespace tw::fileutil {

// Cleans a slash path lexically: repeated separators collapse, "." elements
// go, ".." elements fold into their parent (at the root they vanish), a
// trailing separator is dropped and an empty path becomes ".".
std::string NormalizeSlashPath(std::string_view path);

// Reports whether the slash path matches the glob pattern. Both are cleaned
// with NormalizeSlashPath first. Pattern syntax: "*" any run of characters
// within one element, "?" one character other than "/", "[...]" a class
// ("[!...]" or "[^...]" negated, "a-z" ranges), "{a,b}" alternatives, "\"
// escapes the next character, and "**" as a whole element zero or more
// elements. A pattern "**/x" also matches "x" at the top level. A malformed
// pattern matches nothing.
bool MatchSlashGlob(std::string_view path, std::string_view pattern);

namespace internal {

// True for "..", and for paths beginning with "../".
bool EscapesUpward(std::string_view rel);

}  // namespace internal
}  // namespace tw::fileutil
