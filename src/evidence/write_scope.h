#pragma once

// Where a write lands: inside the workspace, in a scratch directory, or
// somewhere else on the machine.

#include <string>
#include <string_view>
#include <vector>

#include "evidence/evidence.h"

namespace tw::evidence {

// "workspace", "scratch" or "outside" ("workspace" for any other value).
std::string_view ScopeName(WriteScope scope);

// $TMPDIR (or "/tmp" when unset or empty), "/tmp" and "/private/tmp",
// trimmed, cleaned and de-duplicated ignoring letter case; read at each call.
std::vector<std::string> DefaultScratchRoots();

// The scope of a write to `path`: workspace when the trimmed path is empty,
// lies lexically inside `workspace_root`, or is relative while the root is
// empty; for a path lexically under a scratch root (the default roots and
// `extra_scratch_roots`) the symbolic links are resolved (a not yet existing
// tail through its longest existing prefix): workspace when it then lies in
// the resolved root, scratch when it lies in a resolved scratch root,
// outside otherwise. Any other absolute path is outside. Never fails.
WriteScope ClassifyWriteScope(std::string_view path, std::string_view workspace_root,
                              const std::vector<std::string>& extra_scratch_roots = {});

// True for a successful writing or mutating receipt not stamped scratch that
// has no paths or some path whose scope is not scratch.
bool IsDeliveryMutation(std::string_view workspace_root, const std::vector<std::string>& extra_scratch_roots,
                        const Receipt& r);

}  // namespace tw::evidence
