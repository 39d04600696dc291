#pragma once

// Plain warning sentences for faults in skill headers that do not stop a
// skill from loading but make it misfire quietly, and for MCP server trouble.

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace tw::doctor {

struct SkillHealthInput {
  std::vector<skill::Skill> skills;        // in catalogue order
  std::vector<std::string> tools;          // names of registered tools
  std::vector<tool::MCPBinding> bindings;  // MCP tool bindings references may name
  std::vector<config::PluginEntry> mcp_servers;
  std::map<std::string, std::string> host_failures;  // server name -> failure text
  std::vector<std::string> fingerprint_mismatches;   // server names
};

// The warnings, in a fixed order: tool references, MCP requirements, per
// skill (description, trigger conflicts, profiles), identical require
// groups (by key), stale schema caches, host failures (by name). Never
// de-duplicated.
std::vector<std::string> CollectSkillHealthWarnings(const SkillHealthInput& in);

// Each trigger trimmed and lower-cased, empty ones dropped, sorted bytewise
// (duplicates kept).
std::vector<std::string> normalizedTriggers(const std::vector<std::string>& triggers);

}  // namespace tw::doctor
