#pragma once

// File-reference search: files and folders of a workspace whose names hold
// a typed text, for the completion of @-references; and the natural order
// of names in listings.

#include <string>
#include <string_view>
#include <vector>

namespace tw::fileref {

struct SearchResult {
  std::string Path;  // relative to the root, "/" separated
  bool IsDir = false;
};

// The query trimmed and lower-cased must have at least 2 bytes and no "/"
// or backslash, and the limit must be positive, else nothing. Walks the
// root depth first (a folder before its contents, names in byte order; at
// most 10,000 entries; links are not followed; version-control, dependency,
// build and cache folders are not entered and, unless the query begins with
// ".", hidden entries are skipped) and returns at most 5 folders whose name
// contains the query, then regular files whose name contains it, then
// regular files with a path segment containing it, each group in natural
// order, the whole cut at the limit. Never fails: problems shorten the list.
std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit);

// Case-insensitive (Unicode) order in which runs of decimal digits compare
// by value, and equal values by run length (a1 before a01).
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace tw::fileref
