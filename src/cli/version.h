#pragma once

// `tarnwick version`, `--version` and `-v`: one script-safe line, the build
// metadata as lines, or the same as JSON.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace tw::cli {

// The four texts with their defaults: version "dev"; commit the recorded
// revision's first 12 characters, else "unknown"; build time "unknown";
// target this build's "<os>/<arch>".
BuildInfo withDefaults(const BuildInfo& b);
// "tarnwick <version>".
std::string singleLine(const BuildInfo& b);
// The one line, git_commit, build_time_utc, build_target and the toolchain,
// one per line, each ended by a newline.
std::string verboseText(const BuildInfo& b);
// The JSON record, two-space indented, without the final newline.
std::string jsonPayload(const BuildInfo& b);
// The value of a build setting recorded at build time, when not blank.
std::optional<std::string> buildSetting(std::string_view key);

// With allow_flags false the words are ignored and the one line is printed.
// 0, or 2 for a usage error.
int versionCommand(const std::vector<std::string>& args, bool allow_flags, const BuildInfo& b, std::FILE* out,
                   std::FILE* err);

}  // namespace tw::cli
