#pragma once

// Rendering a configuration as TOML: a whole file for a scope, and the
// delta of a project file (only what differs from the built-in defaults),
// which the project save splices into the existing text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tw::config {

// The whole file for scope "user", "project" (only what a project file may
// hold) or "full" (any other text). Absent cfg renders the defaults. The
// text decodes back to the same values.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scope);
// Top-level lines that differ from the defaults (config_version only when
// it differs), then one block per table with its differing keys; all
// blocks of one array of tables together. "" for an absent cfg.
std::string RenderTOMLProjectDelta(const Config* cfg);
// Every key of a table (with its sub-tables, or all entries of an array of
// tables) in a fixed text: equal texts mean equal table values.
std::string renderTableValue(const Config& cfg, std::string_view table);
// The project-scoped view: the providers not loaded from the user file,
// then the project entries a user entry hid; nothing for an absent cfg.
std::optional<Config> projectScopedConfigForRender(const Config* cfg);
// The model assignment lines of a project's [agent] table; true when any.
bool renderAgentModelAssignmentDelta(std::string& out, const Config& cfg, const Config& defaults);
// `system_prompt = """` block that reads back as the prompt.
std::string renderSystemPromptBlock(std::string_view prompt);
// The [lsp] table with one table per server (a commented example without).
void renderLSPConfig(std::string& out, const LSPConfig& lsp);
// ["a", "b"] with each text double-quoted and escaped; [] when empty.
std::string renderStringArray(const std::vector<std::string>& values);

// TOML literals as the renderers write them: a basic string with escapes, a
// key (quoted unless bare) and a float that reads back as a float.
std::string renderTOMLString(std::string_view s);
std::string renderTOMLKey(std::string_view key);
std::string renderTOMLFloat(double d);

// `{ display_name = "x", ... }` of the set parts of an override, in field
// order; "{  }" when none is set.
std::string renderModelOverride(std::string_view display_name, std::string_view reasoning_protocol,
                                const std::vector<std::string>& supported_efforts, std::string_view default_effort,
                                std::optional<bool> vision, std::optional<bool> web_search, int64_t context_window,
                                int64_t max_output_tokens);
// One inline table of the non-empty overrides of non-empty model ids, by id.
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& overrides);
// The commented `[browser]` table followed by an empty line.
void renderBrowserConfig(std::string& out, bool enabled, std::string_view endpoint, bool allow_remote_endpoint,
                         std::string_view chrome_path, const std::vector<std::string>& chrome_args,
                         std::string_view user_data_dir, bool headless);

// The escaped path (trailing "/" removed) of an HTTPS URL on the official
// DeepSeek API host without port, user information, query or fragment; the
// flag is false for any other URL.
struct DeepSeekEndpointPath {
  std::string path;
  bool valid = false;
};
DeepSeekEndpointPath deepSeekOpenAIEndpointPath(std::string_view base_url);

}  // namespace tw::config
