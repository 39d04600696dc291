#pragma once

// The readers and rules behind ParseDir, shared by the files of this
// package, its tests and its fuzz targets. Not for other packages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "command/root.h"
#include "pluginpkg/package.h"

namespace tw::pluginpkg {

using HookTable = std::map<std::string, std::vector<Hook>>;
using StringTable = std::map<std::string, std::string>;

// Command or prompt folders of the package at root, read without following
// a link out of root.
std::vector<command::Root> boundedRoots(const std::vector<std::string>& dirs, std::string_view root);

// Path and name rules. The rule trims the path it is given and keeps the
// blanks inside it ("./ ki" gives " ki"); validation takes a path the rule
// gave as it stands, without trimming it again.
Result<std::string> cleanPortableRelativePath(std::string_view path);
Error validateRelativePath(std::string_view path);
Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& paths);
// "skills" or "commands" of a Claude- or Codex-style manifest (null when
// absent).
Result<std::vector<std::string>> parseSkillPaths(const json::Value& raw);
Error validateManifest(std::string_view root, const Manifest& m);
HookTable normalizeHooks(const HookTable& hooks);
StringTable cloneHookEnv(const StringTable& env);
bool validHookShell(std::string_view shell);

// Claude- and Codex-style manifests.
Result<ParsedPackage> parseCodexLike(std::string_view manifest_path, std::string_view root, std::string_view kind,
                                     bool codex_script);
// The manifest members of a Claude- or Codex-style manifest text, filled into
// a manifest (no folders, no compatibility files, no validation).
Result<Manifest> decodeCodexLikeManifest(std::string_view text);

// The native manifest.
Result<ParsedPackage> parseNative(std::string_view manifest_path, std::string_view root);
Result<ParsedPackage> parseNativeText(std::string_view text, std::string_view root);
// The paths under root that pattern names, one glob per path element,
// sorted; "invalid theme glob %q: ..." for a bad element.
Result<std::vector<std::string>> globThemePattern(std::string_view root, std::string_view pattern);
bool hasGlobMeta(std::string_view s);

// Claude compatibility files.
struct CompatResult {
  std::vector<std::string> warnings;
  std::vector<CompatibilityIssue> issues;
};
CompatResult applyClaudeCompatibility(std::string_view root, Manifest& m);
CompatResult appendClaudeCompatibility(std::string_view root, Manifest& m);
void appendRootClaudeInstructions(std::string_view root, Manifest& m);
CompatResult appendClaudeHooksFile(std::string_view root, std::string_view rel, Manifest& m);
CompatResult appendClaudeMCPFile(std::string_view root, Manifest& m);
// The reasons of one hooks-file or ".mcp.json" text, whose conversions are
// added to m.
std::vector<std::string> appendClaudeHooksText(std::string_view text, std::string_view rel, Manifest& m);
std::vector<std::string> appendClaudeMCPText(std::string_view text, Manifest& m);
std::string claudeMCPServerID(std::string_view name, std::string_view transport, std::string_view command,
                              const std::vector<std::string>& args, const StringTable& env, std::string_view url,
                              const StringTable& headers);
bool claudeMatcherNeverFires(std::string_view matcher);
bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool);
bool hooksEqual(const Hook& a, const Hook& b);
Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& skipped, const Package& p);
std::vector<AgentRef> loadAgentRefs(std::string_view dir);

std::vector<std::string> splitCSV(std::string_view text);
std::vector<std::string> cleanStringList(const std::vector<std::string>& in);
std::vector<std::string> uniqueSorted(const std::vector<std::string>& in);

}  // namespace tw::pluginpkg
