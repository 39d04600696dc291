#pragma once

// The extra writable directories of a run (--add-dir), resolved against the
// workspace and checked before anything else is built.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::boot {

// Each entry trimmed (blank ones skipped), joined to the workspace root when
// relative, cleaned, its links resolved, and required to be a directory; the
// result keeps the caller's order and names each directory once. The first
// failing entry ends it: "resolve additional directory %q: …", "inspect
// additional directory %q: …" or "additional path %q is not a directory",
// with the entry as given.
Result<std::vector<std::string>> NormalizeAdditionalDirs(std::string_view workspace_root,
                                                         const std::vector<std::string>& dirs);

// `base` followed by every extra path (cleaned) whose comparison key (the
// physical place, compared the way its volume compares names) neither the
// base nor an earlier extra path has.
std::vector<std::string> AppendUniquePaths(const std::vector<std::string>& base, const std::vector<std::string>& extra);

}  // namespace tw::boot
