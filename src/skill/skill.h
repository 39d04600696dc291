#pragma once

// One skill: a Markdown playbook with optional YAML front matter that the
// agent follows inline in its own turn or runs as a subagent. The record as
// discovery and loading produce it, the name rule and the slash name.
//
// Records are plain values: every list is a std::vector, so a copy is a deep
// copy and a caller may change what it was handed.

#include <string>
#include <string_view>
#include <vector>

namespace tw::skill {

// The scopes of a skill: where it was found.
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeCustom = "custom";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeBuiltin = "builtin";

// How a skill runs.
inline constexpr std::string_view kRunAsInline = "inline";
inline constexpr std::string_view kRunAsSubagent = "subagent";

struct Skill {
  std::string Name;
  std::string Description;  // one line, trimmed
  // The Markdown instructions; empty in discovered records, filled (with
  // the folded references and scripts) when the skill is loaded.
  std::string Body;
  std::string Scope;   // kScopeProject, kScopeCustom, kScopeGlobal or kScopeBuiltin
  std::string Path;    // the skill file; "(builtin)" or "(builtin:<embedded path>)" for built-ins
  std::string Plugin;  // the plug-in package that owns the root, or ""
  // Set once the runtime's MCP tool bindings were folded in (Store::Prepare).
  bool runtimeBindingsPrepared = false;
  std::string SlashPrefix;  // the prefix of its slash name, or ""
  std::vector<std::string> AllowedTools;
  std::string RunAs;  // kRunAsInline or kRunAsSubagent
  std::string Model;  // model override of subagent runs, or ""
  std::string Effort;
  bool ReadOnly = false;
  std::string Color;
  std::string Invocation;  // "auto" or "manual"; "" in built-in records
  std::vector<std::string> Triggers;
  std::vector<std::string> NegativeTriggers;
  std::string AutoUse;  // "", "off", "suggest", "prefer" or "require"
  bool NeedsFreshData = false;
  std::string Cost;  // "", "low", "medium" or "high"
  std::vector<std::string> Requires;
  std::vector<std::string> Profiles;         // "economy", "balanced", "delivery"
  std::vector<std::string> InvalidProfiles;  // unrecognised names, for diagnostics

  // The name it answers to after "/": the trimmed SlashPrefix, else the
  // trimmed Plugin, then ":" and Name; Name alone when both are empty or
  // when Name is qualified already (it then carries its prefix).
  std::string SlashName() const;

  friend bool operator==(const Skill&, const Skill&) = default;
};

// The name rule: 1 to 64 of ASCII letters, digits, ".", "_" and "-", the
// first a letter or a digit. Nothing is trimmed; case-sensitive.
bool IsValidName(std::string_view name);

// Built-in skills keep their names. A skill found in a root that has the
// name of an enabled built-in is listed, read and routed under a qualified
// name instead: its slash prefix (the plug-in package's) or else its scope,
// ":" and its own name ("project:review", "global:review", "acme:review").
// IsQualifiedName: two or more names of the name rule joined by ":".
bool IsQualifiedName(std::string_view name);
// The qualified name of a skill that shares a built-in's name.
std::string BuiltinShadowName(const Skill& s);
// The skill's own name within a name: the part after the last ":".
std::string_view DeclaredName(std::string_view name);

}  // namespace tw::skill
