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

// The directory part of a path, cleaned ("." when there is none).
std::string DirOf(std::string_view path);
// Cleans and joins two path elements.
std::string JoinPath(std::string_view a, std::string_view b);
// The lexical path of target relative to base (both cleaned first), or
// nothing when one is absolute and the other not, or when it cannot be
// expressed without knowing the current directory.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);
// True for "..", and for paths beginning with "../".
bool EscapesUpward(std::string_view rel);

}  // namespace internal
}  // namespace tw::fileutil
