#include "cli/trust.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/plugin_specs.h"
#include "boot/runtime_services.h"
#include "boot/sidecar_approval.h"
#include "cli/setup/helpers.h"
#include "config/config.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "config/paths.h"
#include "config/project_programs.h"
#include "hook/approval.h"
#include "mcplaunch/store.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

constexpr std::string_view kUsage = "usage: tarnwick trust [--dir PATH] [--yes|--revoke]";

struct trustOptions {
  bool yes = false;
  bool revoke = false;
  std::optional<std::string> dir;
};

// The usage line for a bad word, or none.
std::optional<std::string> parseTrustOptions(const std::vector<std::string>& args, trustOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes" || a == "-y") {
      o.yes = true;
    } else if (a == "--revoke") {
      o.revoke = true;
    } else if (a == "--dir" && i + 1 < args.size()) {
      o.dir = args[++i];
    } else if (HasPrefix(a, "--dir=")) {
      o.dir = a.substr(6);
    } else {
      return Sprintf("%s (unknown argument %q)", kUsage, a);
    }
  }
  if (o.yes && o.revoke) return std::string(kUsage) + " (choose one)";
  return std::nullopt;
}

// The workspace whose programs a run there would check: the given
// directory, else the working directory (what `tarnwick run` and the chat
// take as their workspace), so that what is approved here is what they ask
// for.
std::string resolveWorkspaceRoot(const std::optional<std::string>& dir) {
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  if (!dir || TrimSpace(*dir).empty()) return cwd;
  // A run given --dir works in that directory as getcwd names it there.
  std::string given = IsAbs(*dir) ? CleanPath(*dir) : JoinPath(cwd, *dir);
  char real[PATH_MAX];
  return ::realpath(given.c_str(), real) ? std::string(real) : given;
}

// One line of a cloned repository's text: nothing in it can drive the
// terminal or start a line of its own.
std::string shown(std::string_view text) {
  return termtext::VisibleLine(text);
}

bool projectMCPServer(const config::PluginEntry& e) {
  return e.source == config::kSourceProjectConfig || e.source == config::kSourceProjectMCPJSON;
}

// The project's MCP servers a run here would not start: waiting for the
// user's decision, changed since it, or enabled while their launch (the
// program, its arguments and environment names) is not approved as it is
// now. A server the user turned off is not asked about again.
std::vector<config::PluginEntry> pendingMCPServers(const config::Config& cfg, const std::string& workspace) {
  std::vector<config::PluginEntry> out;
  std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  for (const config::PluginEntry& e : cfg.plugins) {
    if (!projectMCPServer(e)) continue;
    const config::MCPDecision d = config::Decision(store.get(), workspace, e).first;
    if (d == config::MCPDecision::kDisabled) continue;
    if (config::AwaitsUser(d) || boot::MCPServerLaunchAwaitsApproval(Background(), workspace, e)) out.push_back(e);
  }
  return out;
}

// Every approval of the project's MCP servers in this workspace withdrawn:
// their activation and their launch grants.
Error revokeMCPServers(const std::string& workspace) {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace);
  if (!cfg.ok()) return cfg.error();
  std::unique_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  const std::string home = config::TarnwickHomeDir();
  std::shared_ptr<mcplaunch::Manager> launches =
      TrimSpace(home).empty() ? nullptr : mcplaunch::ForWorkspace(home, workspace);
  for (const config::PluginEntry& e : (*cfg)->plugins) {
    if (!projectMCPServer(e)) continue;
    TW_TRY(store->ClearServer(workspace, e));
    if (launches) TW_TRY(launches->Revoke(e.name));
  }
  return Error();
}

}  // namespace

int runTrust(const std::vector<std::string>& args, std::istream& in, std::ostream& out, bool interactive) {
  trustOptions opts;
  if (std::optional<std::string> usage = parseTrustOptions(args, opts)) {
    out << *usage << "\n";
    return 2;
  }
  const std::string workspace = resolveWorkspaceRoot(opts.dir);
  std::unique_ptr<config::ProjectProgramStore> store = config::NewProjectProgramStore(config::TarnwickHomeDir());
  if (opts.revoke) {
    Error err = store->Revoke(workspace);
    if (!err) err = revokeMCPServers(workspace);
    if (err) {
      out << "revoke: " << shown(err.Message()) << "\n";
      return 1;
    }
    out << Sprintf("Revoked every program approval for %s.\n", shown(workspace));
    return 0;
  }
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(workspace);
  if (!cfg.ok()) {
    out << "load: " << shown(cfg.error().Message()) << "\n";
    return 1;
  }
  // What of the project's hook settings is not read, so that "nothing is
  // waiting" is not taken for "every hook was seen".
  for (const std::string& w : hook::SettingsFileWarnings(hook::ProjectSettingsPath(workspace))) {
    out << "warning: " << shown(w) << "\n";
  }
  std::vector<config::ProjectProgram> pending = (*cfg)->PendingProjectPrograms();
  hook::LoadOptions lo;
  lo.project_root = workspace;
  if (std::optional<config::ProjectProgram> hooks = hook::PendingProjectHooks(lo)) pending.push_back(*hooks);
  // Language servers that could not start confined, or whose program a
  // confined command could have written.
  for (config::ProjectProgram& p : boot::PendingLanguageServerPrograms(**cfg, workspace, config::TarnwickHomeDir())) {
    pending.push_back(std::move(p));
  }
  // Installed plug-ins' sidecars whose program or manifest a confined
  // command could have written.
  for (config::ProjectProgram& p : boot::PendingExtensionRuntimePrograms(**cfg, workspace, config::TarnwickHomeDir())) {
    pending.push_back(std::move(p));
  }
  const std::vector<config::PluginEntry> servers = pendingMCPServers(**cfg, workspace);
  if (pending.empty() && servers.empty()) {
    out << Sprintf("Nothing in %s is waiting for approval.\n", shown(workspace));
    return 0;
  }
  out << Sprintf("%s names programs Tarnwick would run on your machine:\n", shown(workspace));
  for (const config::ProjectProgram& p : pending) {
    out << "  [" << shown(p.kind) << "] " << shown(p.name) << "\n      " << shown(p.detail)
        << "\n      declaration: " << shown(p.declaration) << "\n";
    for (const std::string& f : p.files) out << "      file (content checked): " << shown(f) << "\n";
  }
  for (const config::PluginEntry& e : servers) {
    out << "  [mcp] " << shown(e.name) << "\n      " << shown(config::MCPLaunchLine(e))
        << "\n      declared in: " << shown(config::MCPConfigPathForEntry(workspace, e)) << "\n";
    for (const auto& [file, digest] : config::declarationInputsOf(workspace, e).files) {
      out << "      file (content checked): " << shown(JoinPath(workspace, file)) << "\n";
    }
  }
  if (!opts.yes) {
    if (!interactive) {
      out << "Nothing approved. Review them, then run `tarnwick trust --yes` here to approve.\n";
      return 1;
    }
    if (!setup::answerYes(setup::ask(in, out, "Approve them as they are now?", "y/N"))) {
      out << "Nothing approved.\n";
      return 1;
    }
  }
  if (Error err = pending.empty() ? Error() : store->Approve(workspace, pending)) {
    out << "approve: " << shown(err.Message()) << "\n";
    return 1;
  }
  for (const config::PluginEntry& e : servers) {
    if (Error err = boot::ApproveProjectMCPServer(Background(), workspace, e)) {
      out << "approve: " << shown(err.Message()) << "\n";
      return 1;
    }
  }
  out << "Approved. Any change to them needs approval again.\n";
  return 0;
}

int trustCommand(const std::vector<std::string>& args) {
  const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  const int code = runTrust(args, std::cin, std::cout, interactive);
  std::cout.flush();
  return code;
}

}  // namespace tw::cli
