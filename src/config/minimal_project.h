#pragma once

// The smallest project configuration file: what `tarnwick config ... --local`
// writes when the project has no tarnwick.toml yet.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tw::config {

// Writes the minimal project file setting agent.reasoning_language; the
// normalised value ("auto", "zh" or "en") and the write error. A value the
// setter refuses writes nothing.
std::pair<std::string, Error> SaveMinimalProjectReasoningLanguage(std::string_view path, std::string_view value);
// The same for agent.compact_ratio (a fraction 0.30–0.85); the error and the
// stored fraction.
std::pair<Error, double> SaveMinimalProjectCompactRatio(std::string_view path, double ratio);
// Replaces the file atomically through its symbolic link: 0600 for the user
// configuration file, else 0644. "save: empty config path".
Error writeConfigFile(std::string_view path, std::string_view text);
// Whether the TOML file at path sets compact_ratio in [agent].
bool ConfigFileDefinesCompactRatio(std::string_view path);

}  // namespace tw::config
