#pragma once

// Where a write lands: inside the workspace, in a scratch directory, or
// somewhere else on the machine.

#include <string>
#include <string_view>
#include <vector>

namespace tw::evidence {

inline constexpr int kScopeWorkspace = 0;
inline constexpr int kScopeScratch = 1;
inline constexpr int kScopeExternal = 2;

// The scope of a write to `path`: kScopeWorkspace when the trimmed path is
// empty, lies inside `workspace_root`, or is relative while the root is
// empty; kScopeScratch when it lies below a scratch root ($TMPDIR, or "/tmp"
// when unset, "/tmp", "/private/tmp" and `extra_scratch_roots`) and, with
// the symbolic links of its existing part resolved, is still outside the
// workspace and inside a scratch root; kScopeExternal otherwise (also when
// resolution fails).
int ClassifyWriteScope(std::string_view path, std::string_view workspace_root,
                       const std::vector<std::string>& extra_scratch_roots = {});

}  // namespace tw::evidence
