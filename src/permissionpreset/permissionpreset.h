#pragma once

// Permission presets: how far the agent may act without asking. Only the
// names and their normalisation live here.

#include <string>
#include <string_view>

namespace tw::permissionpreset {

inline constexpr std::string_view kReadOnly = "read-only";
inline constexpr std::string_view kWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kDangerFullAccess = "danger-full-access";

// Trimmed and lower-cased; "workspace-write" and "danger-full-access" stay,
// everything else becomes "read-only".
std::string Normalize(std::string_view name);
// Normalize, with "workspace-write" for a blank name.
std::string NormalizeDefault(std::string_view name);
// True when the trimmed, lower-cased name is one of the three presets.
bool Valid(std::string_view name);

}  // namespace tw::permissionpreset
