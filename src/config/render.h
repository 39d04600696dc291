#pragma once

// Rendering a configuration as TOML: a whole file for a scope, and the
// delta of a project file (only what differs from the built-in defaults),
// which the project save splices into the existing text.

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
// ["a", "b"] with each text double-quoted and escaped; [] when empty.
std::string renderStringArray(const std::vector<std::string>& values);

// The escaped path (trailing "/" removed) of an HTTPS URL on the official
// DeepSeek API host without port, user information, query or fragment; the
// flag is false for any other URL.
struct DeepSeekEndpointPath {
  std::string path;
  bool valid = false;
};
DeepSeekEndpointPath deepSeekOpenAIEndpointPath(std::string_view base_url);

}  // namespace tw::config
