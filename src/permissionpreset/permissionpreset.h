#pragma once

// The names of the permission presets (how far the agent may act without
// asking) and their normalisation. What each preset permits is decided by
// its users: the sandbox and the session controller.

#include <string>
#include <string_view>

namespace tw::permissionpreset {

using Preset = std::string;

inline constexpr std::string_view kReadOnly = "read-only";
inline constexpr std::string_view kWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kDangerFullAccess = "danger-full-access";

// Trimmed and lower-cased: "workspace-write" and "danger-full-access" are kept;
// everything else becomes "read-only".
Preset Normalize(std::string_view name);
// Normalize, but a blank name gives "workspace-write".
Preset NormalizeDefault(std::string_view name);
// True when the trimmed, lower-cased name is one of the three presets.
bool Valid(std::string_view name);

}  // namespace tw::permissionpreset
