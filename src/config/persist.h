#pragma once

// Settings changed without rendering a whole configuration: lasting write
// access granted in a workspace, and the web-search model saved as one line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::config {

struct Config;

// Adds the write roots (as "${HOME}/..." where they lie in the home
// directory, skipping roots an earlier one covers) and the allow rule
// (unless an existing rule covers it; rules it covers are dropped and it
// goes last) to the workspace's grant in <data_home>/project-grants.json.
// Returns the grant store's errors; nothing is written on failure.
Error PersistWorkspaceWriteAccess(std::string_view data_home, std::string_view workspace_root,
                                  const std::vector<std::string>& write_roots, std::string_view allow_rule);

// Saves `web_search_model` of [agent] by replacing (or adding) that one
// line of the file at `path`; the rest of the file keeps every byte. A
// missing file is written whole by the regular save.
Error SaveWebSearchModelTo(Config* cfg, std::string_view path);
// Saves the top-level `default_model` the same way.
Error SaveDefaultModelTo(Config* cfg, std::string_view path);
// Saves `disabled_skills` of [skills] the same way.
Error SaveDisabledSkillsTo(Config* cfg, std::string_view path);
// Saves `reasoning_language` of [agent] the same way ("" for auto).
Error SaveReasoningLanguageTo(Config* cfg, std::string_view path);

// Helpers of the grant update, exposed for tests.

// Whether a persisted root already covers the candidate.
bool writeRootCovered(const std::vector<std::string>& roots, std::string_view candidate, std::string_view home);
// The absolute path of a persisted root for comparisons; "" for a blank one.
std::string expandPersistedWritePath(std::string_view path, std::string_view home);
// The first rule, in list order, that covers the new rule (both compared
// trimmed), trimmed; "" when none does.
std::string coveredPermissionRule(const std::vector<std::string>& rules, std::string_view rule);
// The rules in order without blank entries and without those the new rule
// covers (an entry equal to it stays).
std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& rules, std::string_view rule);

}  // namespace tw::config
