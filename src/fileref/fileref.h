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

// The query trimmed and lower-cased must have at least 2 characters and no
// "/" or backslash, and the limit must be positive, else nothing. Walks the
// root (at most 10,000 entries, skipping ignored folders and, unless the
// query begins with ".", hidden entries; links are not followed) and returns
// at most 5 folders whose name contains the query, then files whose name
// contains it, then files with a folder of their path containing it, up to
// the limit; each group in walk order (breadth first, names in natural
// order).
std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit);

// Case-insensitive order in which runs of digits compare by numeric value.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace tw::fileref
