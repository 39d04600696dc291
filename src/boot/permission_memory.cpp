/*
 * Carries a person's lasting permission choices into the per-user grant store and turns
 * configuration problems into warning events. bindProjectGrants puts two callbacks into the
 * controller's options; they hold only the workspace root and look up the home directory anew on
 * each call. A remembered rule goes through one update of the workspace's grant, which decides
 * whether it is already covered, and the outcome is gathered in the returned result. The notice
 * functions work apart from the store and only build events for the sink they are given.
 */
#include "boot/permission_memory.h"

#include <unistd.h>

#include "base/log.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/persist.h"
#include "config/project_grants.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/secret_sink.h"
#include "permission/diagnostics.h"

namespace tw::boot {

namespace {

std::string workingDirectory() {
  char buf[4096];
  // getcwd fails when the path and its terminator do not fit in the buffer, or when the directory
  // is gone; the caller then gets an empty string.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string_view defectText(permission::RuleDefect defect) {
  if (defect == permission::RuleDefect::kUnclosedSubject) {
    return "opens \"(\" without a closing \")\", so the whole entry is read as a tool name and never matches";
  }
  return "names no tool and never matches";
}

}  // namespace

control::RememberResult rememberPermissionRule(std::string_view workspace_root, std::string_view rule) {
  config::ProjectGrantStore store = config::NewProjectGrantStore(config::TarnwickHomeDir());
  control::RememberResult out;
  out.Rule = std::string(TrimSpace(rule));
  out.Path = store.path();
  std::string root(TrimSpace(workspace_root));
  if (root.empty()) root = workingDirectory();
  // The callback sees the grant as the store holds it at that moment, so the coverage check and
  // the append work on the same rules. It reports back through out, captured by reference.
  out.Err = store.Update(root, [&](config::ProjectGrant grant) -> Result<config::ProjectGrant> {
    out.CoveredBy = config::coveredPermissionRule(grant.allow, out.Rule);
    if (!out.CoveredBy.empty()) return grant;
    // Pruning comes before the append, so the new rule does not meet itself in the list. With
    // "Bash(git status:*)", "Read" and "Bash(git log:*)" stored, remembering "Bash(git:*)" leaves
    // "Read", "Bash(git:*)".
    grant.allow = config::pruneCoveredPermissionRules(grant.allow, out.Rule);
    grant.allow.push_back(out.Rule);
    return grant;
  });
  if (out.Err) {
    // The callback may have set CoveredBy before the store failed; clearing it keeps an error from
    // also reading as a covered rule.
    out.CoveredBy.clear();
    log::Warn("persist permission rule", {{"rule", std::string(rule)}, {"err", out.Err.Message()}});
  }
  out.Saved = !out.Err && out.CoveredBy.empty();
  return out;
}

std::function<Error(const std::vector<std::string>&, const std::string&)> projectWriteAccessPersister(
    std::string workspace_root) {
  return [root = std::move(workspace_root)](const std::vector<std::string>& paths, const std::string& rule) {
    return config::PersistWorkspaceWriteAccess(config::TarnwickHomeDir(), root, paths, rule);
  };
}

void bindProjectGrants(control::Options& controller, const std::string& workspace_root) {
  // The root is captured by value because the callback can be called after the caller's string is
  // gone.
  controller.on_remember = [workspace_root](const std::string& rule) {
    return rememberPermissionRule(workspace_root, rule);
  };
  controller.write_access_persist = projectWriteAccessPersister(workspace_root);
}

void emitUnmatchableRuleNotice(const event::SinkPtr& sink, const std::vector<std::string>& allow,
                               const std::vector<std::string>& ask, const std::vector<std::string>& deny) {
  if (!sink) return;
  const std::vector<permission::UnmatchableRule> found = permission::UnmatchableRules(allow, ask, deny);
  if (found.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (const permission::UnmatchableRule& u : found) {
    lines.push_back(
        Sprintf("permissions.%s: %q %s; write %s instead", u.list, u.rule, defectText(u.defect), u.suggestion));
  }
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = Sprintf("%d permission rule(s) match nothing.", static_cast<long long>(found.size()));
  e.detail = Join(lines, "\n");
  sink->Emit(std::move(e));
}

bool handleConfigLoadWarnings(const config::Config& cfg, const Options& options) {
  if (!cfg.HasLoadWarnings() || !options.on_config_load_warnings) return false;
  return options.on_config_load_warnings(std::vector<std::string>(cfg.LoadWarnings()));
}

std::function<bool(const std::vector<std::string>&)> ConfigLoadWarningNotices(event::SinkPtr sink) {
  // Masked like every event of the runtime's own chain.
  event::SinkPtr masked = sink ? std::make_shared<event::SecretSink>(std::move(sink)) : nullptr;
  return [sink = std::move(masked)](const std::vector<std::string>& warnings) {
    // A null sink is passed on unwrapped above, so this test still catches it; false says that
    // nobody saw the warnings.
    if (!sink) return false;
    for (const std::string& w : warnings) {
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.code = "config_load_warning";
      e.level = event::kLevelWarning;
      e.text = w;
      sink->Emit(std::move(e));
    }
    return true;
  };
}

}  // namespace tw::boot
