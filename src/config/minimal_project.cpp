/*
 * Writes a new project configuration that holds one [agent] setting, and provides the shared write
 * that picks the file mode. Both savers pass the value through the setter of a default Config and
 * write what the setter stored, so validation and normalisation stay in one place. The text
 * replaces the whole file, so the savers suit only a project without a configuration to keep.
 */
#include "config/minimal_project.h"

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/toml_edit.h"
#include "config/toml_values.h"

namespace tw::config {

namespace {

// Ends inside the [agent] table, so the key line that a saver appends belongs to that table.
constexpr std::string_view kMinimalHead =
    "# Tarnwick project configuration.\n"
    "# Project-local overrides are merged over the user config.\n"
    "\n"
    "[agent]\n";

}  // namespace

std::pair<std::string, Error> SaveMinimalProjectReasoningLanguage(std::string_view path, std::string_view value) {
  Config cfg = Default();
  if (Error err = cfg.SetReasoningLanguage(value)) return {"", err};
  // The setter may store an empty string; the file and the caller get "auto" for it.
  std::string language = cfg.agent.reasoning_language.empty() ? "auto" : cfg.agent.reasoning_language;
  Error err = writeConfigFile(path, std::string(kMinimalHead) + Sprintf("reasoning_language = %q\n", language));
  return {language, err};
}

std::pair<Error, double> SaveMinimalProjectCompactRatio(std::string_view path, double ratio) {
  Config cfg = Default();
  if (Error err = cfg.SetCompactRatio(ratio)) return {err, 0};
  // Read back after the setter, so the file and the result hold the stored ratio and not the
  // argument.
  const double stored = cfg.agent.compact_ratio;
  Error err = writeConfigFile(path, std::string(kMinimalHead) + "compact_ratio = " + formatFloat(stored) + "\n");
  return {err, stored};
}

Error writeConfigFile(std::string_view path, std::string_view text) {
  if (TrimSpace(path).empty()) return Error::New("save: empty config path");
  return atomicWriteToConfigFile(path, text, IsUserConfigPath(path) ? 0600 : 0644);
}

bool ConfigFileDefinesCompactRatio(std::string_view path) {
  return tomlFileDefinesKey(path, {"agent", "compact_ratio"});
}

}  // namespace tw::config
