#pragma once

// Lexical manipulation of slash-separated (Unix) paths, with the semantics of
// Go's path/filepath on Unix. Nothing here touches the file system.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {

// The shortest path equivalent to p by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and
// is dropped right after the root), a trailing slash goes. "" becomes ".".
// Examples: "a/../.." -> "..", "/.." -> "/", "//a//b/" -> "/a/b".
std::string CleanPath(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result. All parts empty
// gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string JoinPath(const Parts&... parts) {
  return JoinPath({std::string_view(parts)...});
}

// All but the last element, cleaned: Dir("a/b") = "a", Dir("a") = ".",
// Dir("/a") = "/", Dir("") = ".".
std::string Dir(std::string_view p);
// The last element, trailing slashes removed: Base("a/b/") = "b",
// Base("/") = "/", Base("") = ".".
std::string Base(std::string_view p);
// The extension of the last element, dot included ("a/b.tar.gz" -> ".gz");
// empty when the last element has no dot.
std::string Ext(std::string_view p);
// True when p begins with "/".
bool IsAbs(std::string_view p);

// A relative path that joined to base names target, lexically. Both must be
// absolute or both relative. Fails with "Rel: can't make <target> relative to
// <base>" when that is impossible (one absolute and one relative, or base
// reaching above its start through "..").
Result<std::string> RelPath(std::string_view base, std::string_view target);

// Splits a PATH-style list at ":". The empty list gives no elements; empty
// elements inside are kept.
std::vector<std::string> SplitList(std::string_view list);

}  // namespace tw
