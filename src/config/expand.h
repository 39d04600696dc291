#pragma once

// ${VAR} and ${VAR:-default} references in settings. ExpandVars looks
// variables up in the process environment only (a variable set to the empty
// value counts as unset); the configuration's own expandVars and
// PluginEntry::ExpandedPlugin fall back to the project's `.env` values where
// the process environment lacks a variable. Nothing here changes the
// process environment.

#include <string>
#include <string_view>

namespace tw::config {

std::string ExpandVars(std::string_view text);

}  // namespace tw::config
