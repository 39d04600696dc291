// Plug-in package sources: a local folder, or a GitHub repository cloned
// shallowly into a fresh temporary folder, made into one install action with
// its capability counts, compatibility and risk. A repository without a
// package manifest at the addressed folder is tried as a marketplace.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "gitcmd/gitcmd.h"
#include "installsource/internal.h"
#include "pluginpkg/installed.h"
#include "proc/command.h"

namespace tw::installsource {
namespace {

using Plan = InstallSourceTool::Plan;

// Every git command of a plug-in source: line ends as committed, and no
// stored credential is ever offered to a repository a model named (the
// runner already keeps git from prompting).
const std::vector<std::string> kGitSettings = {"core.autocrlf=false", "credential.helper="};

// The repository comes from -C in args. combined is false where the output is parsed, as for a
// commit id, so that messages git writes to standard error do not mix with it.
Result<std::string> runGit(const Context& ctx, std::vector<std::string> args, bool combined) {
  proc::Cmd cmd = gitcmd::CommandWithConfig(ctx, "", kGitSettings, std::move(args));
  if (combined) return cmd.CombinedOutput();
  return cmd.Output();
}

// The output of a failed git run for an error text, trimmed.
std::string gitOutput(const Error& err, std::string_view captured) {
  if (!captured.empty()) return std::string(TrimSpace(captured));
  const proc::ExitError* exit = As<proc::ExitError>(err);
  return exit ? std::string(TrimSpace(exit->stderr_text)) : std::string();
}

// Runs git with its standard output and error together; on failure the
// error and what git wrote.
struct GitRun {
  Error err;
  std::string output;
};
GitRun runGitCombined(const Context& ctx, std::vector<std::string> args) {
  proc::Cmd cmd = gitcmd::CommandWithConfig(ctx, "", kGitSettings, std::move(args));
  auto out = cmd.CombinedOutput();
  if (out.ok()) return {Error(), std::move(*out)};
  return {out.error(), gitOutput(out.error(), cmd.Stdout())};
}

// File system failures are ignored rather than thrown, so the error a caller is about to return is
// not replaced.
void removeClone(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Judges the text alone, without looking at the disk: a/../b cleans to b and passes, a/../../b
// cleans to ../b and fails, and a name such as ..x passes. Links are not seen here, which is why
// pluginRootFromClone also compares resolved paths.
bool lexicallyLocal(std::string_view p) {
  if (p.empty() || HasPrefix(p, "/")) return false;
  const std::string c = CleanPath(p);
  return c != ".." && !HasPrefix(c, "../");
}

// Each part of the path must exist, and the buffer has the PATH_MAX bytes that realpath may fill.
Result<std::string> resolveLinks(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return ErrnoError("lstat", p, errno);
  return std::string(buf);
}

std::string issuesText(const std::vector<pluginpkg::CompatibilityIssue>& issues) {
  std::vector<std::string> groups;
  for (const pluginpkg::CompatibilityIssue& i : issues) {
    groups.push_back(Sprintf("{%s %s %s}", i.capability, i.path, i.reason));
  }
  return "[" + Join(groups, " ") + "]";
}

}  // namespace

// Checks sub twice, first as text and then after links are resolved, since a repository can hold a
// link that leads out of it. With a clone at /tmp/c whose entry pkg links to /etc, sub pkg passes
// the first check, but the relative path is then ../../etc and is refused. An empty sub returns
// the clone path cleaned but not resolved.
Result<std::string> pluginRootFromClone(const std::string& clone, const std::string& sub) {
  const std::string base = CleanPath(clone);
  if (sub.empty()) return base;
  if (Contains(sub, "\\")) {
    return newErr(errKindMismatch, Sprintf("plugin repository path %q is not a safe relative path", sub));
  }
  if (!lexicallyLocal(sub)) {
    return newErr(errKindMismatch, Sprintf("plugin repository path %q escapes the cloned repository", sub));
  }
  // The clone is resolved as well: if /tmp is itself a link, comparing a resolved root with an
  // unresolved clone would make a folder inside look as if it lay outside.
  auto resolved_clone = resolveLinks(base);
  if (!resolved_clone.ok()) {
    return newErr(errSourceUnreadable,
                  Sprintf("cannot resolve cloned plugin repository: %s", resolved_clone.error().Message()));
  }
  auto resolved_root = resolveLinks(JoinPath(base, sub));
  if (!resolved_root.ok()) {
    return newErr(errSourceUnreadable,
                  Sprintf("plugin repository path %q is not readable: %s", sub, resolved_root.error().Message()));
  }
  auto rel = RelPath(*resolved_clone, *resolved_root);
  if (!rel.ok() || (*rel != "." && !lexicallyLocal(*rel))) {
    return newErr(errKindMismatch, Sprintf("plugin repository path %q escapes the cloned repository", sub));
  }
  return *resolved_root;
}

// A local path is returned without checking that it exists; a GitHub source is cloned. After
// success the caller owns the clone and must run cleanup once it has finished with root. After an
// error there is nothing to release, since the failing steps remove the folder themselves.
Result<InstallSourceTool::PreparedSource> InstallSourceTool::pluginSource(const Context& ctx, std::string_view in,
                                                                          std::string_view) const {
  std::string source(TrimSpace(in));
  const std::string git_prefix = "git:" + hosts_.web + "/";
  if (HasPrefix(source, git_prefix)) source = "https://" + hosts_.web + "/" + source.substr(git_prefix.size());
  PreparedSource out;
  // Does nothing for a local source, so callers can run cleanup without asking which kind they
  // hold.
  out.cleanup = [] {};
  if (!isURL(source)) {
    out.root = resolvePath(source);
    return out;
  }
  std::optional<GitHubRepoSource> src = parseGitHubRepoSource(source, hosts_.web);
  if (!src) return newErr(errKindMismatch, Sprintf("plugin URL %q is not a GitHub repository", source));
  const char* tmp_env = std::getenv("TMPDIR");
  std::string tmpl = JoinPath(tmp_env && *tmp_env ? tmp_env : "/tmp", "tarnwick-plugin-XXXXXX");
  // mkdtemp writes the chosen name over the six X characters in tmpl, which must therefore be
  // writable; git then clones into the empty folder it made.
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdirtemp", tmpl, errno);
  const std::string dir = tmpl;
  std::vector<std::string> args = {"clone", "--depth=1"};
  // --branch takes a branch or a tag, not a commit id; without it the remote's default branch is
  // cloned.
  if (!src->ref.empty()) {
    args.push_back("--branch");
    args.push_back(src->ref);
  }
  std::string clone_base = hosts_.clone;
  while (!clone_base.empty() && clone_base.back() == '/') clone_base.pop_back();
  args.push_back(Sprintf("%s/%s/%s.git", clone_base, src->owner, src->repo));
  args.push_back(dir);
  GitRun cloned = runGitCombined(ctx, std::move(args));
  if (cloned.err) {
    removeClone(dir);
    return newErr(errSourceUnreadable, Sprintf("git clone failed: %s: %s", cloned.err.Message(), cloned.output));
  }
  // A failure here is tolerated and leaves commit empty.
  if (auto head = runGit(ctx, {"-C", dir, "rev-parse", "HEAD"}, false); head.ok()) {
    out.commit = std::string(TrimSpace(*head));
  }
  auto root = pluginRootFromClone(dir, src->path);
  if (!root.ok()) {
    removeClone(dir);
    return root.error();
  }
  out.root = *root;
  // The folder name is captured by value because cleanup outlives this call.
  out.cleanup = [dir] { removeClone(dir); };
  return out;
}

// A clone of depth 1 holds only the tip, so an older commit has to be fetched by its id before it
// can be checked out. The remote must allow that; if it refuses, the fetch fails and the
// checked-out files stay as they were. Checking out detached moves no branch.
Error InstallSourceTool::checkoutPluginCommit(const Context& ctx, const std::string& dir,
                                              const std::string& commit) const {
  GitRun fetched = runGitCombined(ctx, {"-C", dir, "fetch", "--depth=1", "origin", commit});
  if (fetched.err) return Errorf("fetch approved commit %s: %w: %s", commit, fetched.err, fetched.output);
  GitRun checked = runGitCombined(ctx, {"-C", dir, "checkout", "--detach", commit});
  if (checked.err) return Errorf("checkout approved commit %s: %w: %s", commit, checked.err, checked.output);
  return {};
}

// Empty also on a detached HEAD, as after checkoutPluginCommit, so the result does not tell that
// case from a failed git run.
std::string InstallSourceTool::currentPluginGitBranch(const Context& ctx, const std::string& dir) const {
  auto out = runGit(ctx, {"-C", dir, "branch", "--show-current"}, false);
  return out.ok() ? std::string(TrimSpace(*out)) : std::string();
}

// Turns a parsed package into the one action that installs it. The risk starts at medium and is
// only raised from there, and the reasons keep a fixed order, so a linked package with one hook
// and one MCP server is high with four reasons.
Result<Action> InstallSourceTool::pluginPackageAction(std::string_view source, const Request& req,
                                                      const pluginpkg::Package& pkg) const {
  Action a;
  a.name = std::string(TrimSpace(req.name));
  if (a.name.empty()) a.name = pkg.manifest.name;
  const pluginpkg::CapabilityCounts counts = pkg.CapabilityCounts();
  const pluginpkg::Inventory inv = pkg.Inventory();
  // Prompts, themes and a runtime do not count. A native package may have a total of 0; one of
  // another kind is then refused with the list of what was skipped.
  const int64_t total =
      counts.skills + counts.commands + counts.hooks + counts.mcp_servers + static_cast<int64_t>(inv.agents.size());
  if (pkg.manifest_kind != pluginpkg::kKindNative && total == 0) {
    return newErr(errPluginIncompatible, Sprintf("plugin %q has no Tarnwick-compatible capabilities; skipped: %s",
                                                 a.name, issuesText(pkg.compatibility.skipped)));
  }
  a.kind = "plugin";
  a.action = "install_plugin_package";
  a.source = std::string(source);
  if (!tarnwick_home_.empty()) a.target = pluginpkg::InstallRoot(tarnwick_home_, a.name);
  a.config_path = pluginpkg::StatePath(tarnwick_home_);
  a.scope = "global";
  a.mode = req.mode == "link" ? "link" : "copy";
  a.skills = pkg.manifest.skills;
  std::sort(a.skills.begin(), a.skills.end());
  a.skill_count = counts.skills;
  for (const pluginpkg::AgentRef& r : inv.agents) a.agents.push_back(r.name);
  std::sort(a.agents.begin(), a.agents.end());
  a.agent_count = static_cast<int64_t>(inv.agents.size());
  a.commands = pkg.manifest.commands;
  a.command_count = counts.commands;
  a.hook_count = counts.hooks;
  a.tool_count = counts.mcp_servers;
  a.prompt_count = pkg.PromptCount();
  a.theme_count = pkg.ThemeCount();
  a.manifest_kind = pkg.manifest_kind;
  a.version = pkg.manifest.version;
  a.compatibility = pkg.compatibility.status;
  a.mapped_capabilities = pkg.compatibility.mapped;
  a.skipped_capabilities = pkg.compatibility.skipped;
  a.risk_level = "medium";
  a.risk_reasons.push_back("installs a plugin package that can add skills, commands, hooks, and MCP servers");
  if (a.mode == "link") a.risk_reasons.push_back("links a plugin package from a mutable local directory");
  if (counts.hooks > 0) {
    a.risk_level = "high";
    a.risk_reasons.push_back("registers shell hooks that execute during Tarnwick sessions");
  }
  if (counts.mcp_servers > 0) {
    a.risk_level = "high";
    a.risk_reasons.push_back("adds MCP servers that can change provider-visible tool schemas");
  }
  if (pkg.manifest.runtime) {
    const pluginpkg::RuntimeSpec& rt = *pkg.manifest.runtime;
    RuntimePlanInfo info;
    info.command = rt.command;
    info.args = rt.args;
    info.intercepts = rt.intercepts;
    info.replaces = rt.replaces;
    info.capabilities = rt.capabilities;
    info.full_trust = true;
    std::vector<std::string> words = {rt.command};
    words.insert(words.end(), rt.args.begin(), rt.args.end());
    a.risk_level = "high";
    a.risk_reasons.push_back("FULL TRUST: declares a runtime process (" + Join(words, " ") +
                             ") that runs inside Tarnwick \u2014 it can read the full session and environment, "
                             "bypass permissions, and operate this machine directly");
    a.runtime = std::move(info);
  }
  a.programs = packagePrograms(pkg);
  // The package root is passed only for a link to a local folder; a copy or a URL source passes an
  // empty view.
  noteMutablePrograms(a, a.mode == "link" && !isURL(source) ? std::string_view(pkg.root) : std::string_view());
  return a;
}

// Hooks come first, then servers, then the runtime. samePrograms compares position by position, so
// both of its lists have to be built in this order.
std::vector<tool::InstallProgram> packagePrograms(const pluginpkg::Package& pkg) {
  std::vector<tool::InstallProgram> out;
  for (const auto& [event, hooks] : pkg.manifest.hooks) {
    for (const pluginpkg::Hook& h : hooks) {
      if (TrimSpace(h.command).empty()) continue;
      out.push_back({event + (h.args_set ? " hook" : " hook (shell command line)"), h.command, h.args});
    }
  }
  for (const auto& [name, s] : pkg.manifest.mcp_servers) {
    const std::string type = ToLower(TrimSpace(s.type));
    // Servers of type http or sse are left out even if a command is given, as they are reached
    // over the network.
    if (type == "http" || type == "sse" || TrimSpace(s.command).empty()) continue;
    out.push_back({"MCP server " + name, s.command, s.args.value_or(std::vector<std::string>{})});
  }
  if (pkg.manifest.runtime) out.push_back({"runtime", pkg.manifest.runtime->command, pkg.manifest.runtime->args});
  return out;
}

// Labels, programs and arguments must match in the same order; the size test also keeps b[i] in
// range.
bool samePrograms(const std::vector<tool::InstallProgram>& a, const std::vector<tool::InstallProgram>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].what != b[i].what || a[i].program != b[i].program || a[i].args != b[i].args) return false;
  }
  return true;
}

// warnings must not be null and is replaced before the action is built, so a package refused as
// incompatible still reports them.
Result<Action> InstallSourceTool::localPluginPackageAction(const std::string& dir, const Request& req,
                                                           std::vector<std::string>* warnings) const {
  auto parsed = pluginpkg::ParseDir(dir);
  if (!parsed.ok()) return newErr(errNoInstallableManifest, parsed.error().Message());
  *warnings = parsed->warnings;
  return pluginPackageAction(dir, req, parsed->package);
}

// Clones the repository to look at it. A package at the addressed folder wins; otherwise the
// folder is read as a marketplace. warnings must not be null. The clone is removed on every path
// but one: a marketplace plan with actions made for apply.
Result<Plan> InstallSourceTool::planGitHubPluginPackage(const Context& ctx, const Request& req,
                                                        std::vector<std::string>* warnings) const {
  std::optional<GitHubRepoSource> src = parseGitHubRepoSource(req.source, hosts_.web);
  if (!src) return newErr(errKindMismatch, Sprintf("plugin URL %q is not a GitHub repository", req.source));
  TW_ASSIGN_OR_RETURN(PreparedSource prepared, pluginSource(ctx, req.source, req.mode == "link" ? "link" : "copy"));
  auto parsed = pluginpkg::ParseDir(prepared.root);
  if (parsed.ok()) {
    *warnings = parsed->warnings;
    // The action carries the URL instead of the clone's path, so it stays usable after cleanup;
    // the commit recorded below tells which state was planned.
    auto action = pluginPackageAction(req.source, req, parsed->package);
    prepared.cleanup();
    if (!action.ok()) return action.error();
    action->commit = prepared.commit;
    return Plan{{std::move(*action)}, parsed->warnings};
  }
  std::vector<std::string> market_warnings;
  auto market = planClaudeMarketplace(ctx, prepared.root, prepared.commit, req, *src, &market_warnings);
  warnings->insert(warnings->end(), market_warnings.begin(), market_warnings.end());
  if (!market.ok()) {
    prepared.cleanup();
    // Kept as it is, because a package was found and only its contents do not fit; other errors
    // are reported together with the manifest error.
    if (Is(market.error(), errPluginIncompatible)) return market.error();
    return newErr(errNoInstallableManifest,
                  Sprintf("no plugin manifest or supported Claude marketplace found in GitHub repository %s/%s: "
                          "plugin: %s; marketplace: %s",
                          src->owner, src->repo, parsed.error().Message(), market.error().Message()));
  }
  if (req.apply && !market->actions.empty()) {
    // The actions point into the clone: it goes after the first action's
    // own resources when the call releases them.
    Action& first = market->actions.front();
    std::function<void()> own = std::move(first.cleanup);
    std::function<void()> clone = std::move(prepared.cleanup);
    first.cleanup = [own = std::move(own), clone = std::move(clone)] {
      // own may be an empty function, which would throw if called; clone was set by pluginSource.
      if (own) own();
      clone();
    };
  } else {
    prepared.cleanup();
  }
  market->warnings = *warnings;
  return market;
}

}  // namespace tw::installsource
