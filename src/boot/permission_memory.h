#pragma once

// What a runtime remembers for its workspace when the person allows an
// action for the project from now on (a permission rule, or write access to
// more paths), and the two start-up notices about configuration: its load
// warnings and the permission rules that can never match. Both memories go
// to the per-user project grant store of the data home, never into the
// project's own files. Nothing here keeps state between calls; the store's
// lock orders concurrent writers of every process.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/sink.h"

namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::control {
struct Options;
struct RememberResult;
}  // namespace tw::control

namespace tw::boot {

struct Options;

// Remembers the rule for the workspace (a blank root: the working
// directory). When a rule the workspace already holds covers it, that rule
// is reported in CoveredBy and nothing is written; otherwise the rules it
// covers (and blank entries) are dropped and it goes last. A store failure
// is logged ("persist permission rule") and returned in Err. Saved: no
// error and no covering rule.
control::RememberResult rememberPermissionRule(std::string_view workspace_root, std::string_view rule);

// The controller's persister of project write access for the workspace:
// adds the paths to its writable roots and the rule to its allow list
// (config::PersistWorkspaceWriteAccess); returns the store's error.
std::function<Error(const std::vector<std::string>& paths, const std::string& rule)> projectWriteAccessPersister(
    std::string workspace_root);

// Gives the controller both callbacks, bound to the workspace root: its
// remember callback (rememberPermissionRule) and its write-access persister.
void bindProjectGrants(control::Options& controller, const std::string& workspace_root);

// One warning notice "<n> permission rule(s) match nothing." whose detail
// has a line per rule of the three lists that can never match; nothing when
// every rule can match or there is no sink.
void emitUnmatchableRuleNotice(const event::SinkPtr& sink, const std::vector<std::string>& allow,
                               const std::vector<std::string>& ask, const std::vector<std::string>& deny);

// Hands a copy of the configuration's load warnings to the options'
// on_config_load_warnings and returns its answer; false (and nothing shown)
// without warnings or without a handler.
bool handleConfigLoadWarnings(const config::Config& cfg, const Options& options);

// A load-warning handler for front ends that show warnings as notices: one
// warning notice (code "config_load_warning") per warning on the sink,
// secrets masked.
std::function<bool(const std::vector<std::string>&)> ConfigLoadWarningNotices(event::SinkPtr sink);

}  // namespace tw::boot
