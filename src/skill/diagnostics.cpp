/*
 * Compares what skills say they need with the tools and servers known to the caller, and reports
 * the mismatches without changing anything. CheckToolReferences gathers one set of known names for
 * all skills, then passes each allowed-tools entry to checkToolReference along with the bindings
 * chosen for that skill. A finding with an empty code means the entry is fine and is dropped.
 * CheckMCPRequirements works on its own, from the configured servers and the recorded failures.
 * Findings come out in the order of the skills and their entries.
 */
#include "skill/diagnostics.h"

#include <fnmatch.h>

#include "base/error.h"
#include "base/strings.h"
#include "config/config.h"
#include "skill/invocation.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::skill {

namespace {

bool referenceIsGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// The slash-separated glob syntax: every class closed and not empty, no
// trailing escape.
bool referenceGlobValid(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') return false;  // an empty class
      // An escaped "]" does not close the class. For "re[ad" the scan runs off the end, so the
      // pattern is invalid.
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

bool referenceGlobMatches(std::string_view pattern, std::string_view name) {
  // FNM_PATHNAME keeps wildcards from matching a slash: "mcp-tool:*" does not match
  // "mcp-tool:github/create_issue". The copies give fnmatch the terminated strings it needs, and
  // an error counts as no match.
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
}

ToolReferenceDiagnostic referenceFinding(const Skill& s, std::string_view ref, std::string code, std::string severity,
                                         std::string message) {
  return ToolReferenceDiagnostic{s.Name, std::string(ref), std::move(code), std::move(severity), std::move(message)};
}

}  // namespace

bool dynamicToolReference(std::string_view ref) {
  for (std::string_view p : {"mcp__", "mcp-tool:", "mcp-server:", "mcp_connect__", "tool:", "skill:", "session:",
                             "task:", "workflow:", "source:", "web:", "lsp:", "memory:"}) {
    if (HasPrefix(ref, p)) return true;
  }
  return ref.find('/') != std::string_view::npos;
}

// False also covers references with none of these prefixes, so it does not mean that the reference
// is valid.
bool invalidMCPReference(std::string_view ref) {
  if (HasPrefix(ref, "mcp-tool:")) return !tool::ParseMCPToolReference(ref).ok;
  if (HasPrefix(ref, "mcp-server:")) return !tool::ParseMCPServerReference(ref).second;
  if (HasPrefix(ref, "mcp__")) return !tool::SplitMCPName(ref).ok;
  return false;
}

ReferenceFinding checkToolReference(std::string_view ref, const std::set<std::string, std::less<>>& known,
                                    const std::vector<tool::MCPBinding>& bindings) {
  const bool glob = referenceIsGlob(ref);
  if (glob && !referenceGlobValid(ref)) return {"skill.tool_reference_invalid", "warning", "has invalid glob syntax"};
  // Exact names are accepted before the MCP syntax check, so a known name passes even if it would
  // not parse.
  if (known.count(ref) != 0) return {};
  if (!glob && invalidMCPReference(ref)) {
    return {"skill.tool_reference_invalid", "warning", "has an incomplete or invalid MCP reference"};
  }
  if (glob) {
    for (const std::string& n : known) {
      if (referenceGlobMatches(ref, n)) return {};
    }
  }
  // Holds callable names, so a tool that matches through several aliases counts once.
  // "create_issue" offered by both github and gitlab selects two tools and is ambiguous; a glob
  // may select several.
  std::set<std::string> selected;
  for (const tool::MCPBinding& b : bindings) {
    std::vector<std::string> candidates = tool::MCPBindingAliases(b);
    candidates.push_back(b.callable_name);
    for (const std::string& c : candidates) {
      if (glob ? referenceGlobMatches(ref, c) : c == ref) {
        selected.insert(b.callable_name);
        break;
      }
    }
  }
  if (selected.size() == 1) return {};
  if (!glob && selected.size() > 1) {
    return {"skill.tool_reference_ambiguous", "warning", "matches multiple MCP tools; use a qualified reference"};
  }
  if (glob && !selected.empty()) return {};
  // A glob that matched nothing lands here too, since the target session may have tools this
  // inventory lacks. "Bash(git *)" is one because of its star.
  if (glob || dynamicToolReference(ref)) {
    return {"skill.tool_reference_unverified", "info",
            "is unverified by the offline inventory; resolve it in the target session"};
  }
  return {"skill.tool_reference_unknown", "warning", "is not a known tool identity"};
}

std::vector<ToolReferenceDiagnostic> CheckToolReferences(const std::vector<Skill>& skills,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<std::string>& declared,
                                                         const std::vector<tool::MCPBinding>& bindings) {
  std::set<std::string, std::less<>> known(names.begin(), names.end());
  known.insert(declared.begin(), declared.end());
  // Full identities of every package's bindings count as known to all skills. Short aliases are
  // left out of this set and are tried only against the skill's own bindings.
  for (const tool::MCPBinding& b : bindings) {
    known.insert(b.callable_name);
    if (!b.capability_id.empty()) known.insert(b.capability_id);
  }
  std::vector<ToolReferenceDiagnostic> out;
  for (const Skill& s : skills) {
    const std::vector<tool::MCPBinding> own = ToolBindingsForSkill(bindings, s);
    for (const std::string& raw : s.AllowedTools) {
      const std::string ref(TrimSpace(raw));
      if (ref.empty()) continue;
      ReferenceFinding f = checkToolReference(ref, known, own);
      if (f.code.empty()) continue;
      out.push_back(referenceFinding(s, ref, f.code, f.severity,
                                     Sprintf("skill %q allowed-tools reference %q %s", s.Name, ref, f.detail)));
    }
  }
  return out;
}

std::vector<ToolReferenceDiagnostic> CheckMCPRequirements(const std::vector<Skill>& skills,
                                                          const std::vector<config::PluginEntry>& servers,
                                                          const std::map<std::string, std::string>& failed) {
  std::set<std::string> configured;
  for (const config::PluginEntry& e : servers) configured.insert(std::string(TrimSpace(e.name)));
  std::vector<ToolReferenceDiagnostic> out;
  for (const Skill& s : skills) {
    if (!EqualFoldASCII(s.AutoUse, "require")) continue;
    for (const std::string& raw : s.Requires) {
      const std::string req(TrimSpace(raw));
      if (!HasPrefix(req, "mcp-server:")) continue;
      // 11 is the length of "mcp-server:". The rest is not trimmed again, so "mcp-server: github"
      // looks up " github" and is reported as missing, although configured names are trimmed.
      const std::string name = req.substr(11);
      if (configured.count(name) == 0) {
        out.push_back(
            referenceFinding(s, req, "skill.mcp_dependency_missing", "warning",
                             Sprintf("skill %q requires %s but that MCP server is not configured", s.Name, req)));
        // A server that is not configured gets this one finding, even if it also has a failure
        // entry.
        continue;
      }
      auto f = failed.find(name);
      // An entry with empty failure text does not count as a failure.
      if (f != failed.end() && !f->second.empty()) {
        out.push_back(
            referenceFinding(s, req, "skill.mcp_dependency_failed", "warning",
                             Sprintf("skill %q requires %s which is host-failed: %s", s.Name, req, f->second)));
      }
    }
  }
  return out;
}

}  // namespace tw::skill
