// What a project may not change. The user's values are held before the
// project file is merged; afterwards the narrowing lets a project value
// stand only when it narrows the user's setting, adds the workspace's
// grants to the user's values, and hands programs and provider endpoints
// to the approval gates. Every refused value is recorded with its reason.

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <tuple>

#include "base/path.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/project_grants.h"
#include "config/project_programs.h"
#include "permission/rule.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::config {
namespace {

bool Holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Tests against the growing list, so a value repeated in extra is added once.
void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& extra) {
  for (const std::string& s : extra) {
    if (!Holds(list, s)) list.push_back(s);
  }
}

// The held list followed by every merged entry it does not hold.
std::vector<std::string> HeldPlusNew(const std::vector<std::string>& held, const std::vector<std::string>& merged) {
  // Starting from the held list means a project cannot drop an entry by writing a shorter list:
  // held a, b with merged b, c gives a, b, c.
  std::vector<std::string> out = held;
  for (const std::string& s : merged) {
    if (!Holds(held, s)) out.push_back(s);
  }
  return out;
}

bool StatFollow(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ignored project settings.

std::string_view IgnoredProjectReasonText(std::string_view code) {
  // A code without an entry gives empty text, so a new reason needs a line here to be explained in
  // the warning.
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {kReasonWidensUserSetting,
       "a project file may only narrow this setting; set it in your user config to change it"},
      {kReasonOutsideWorkspace, "the path resolves outside this workspace"},
      {kReasonUserOnly, "only your user config sets this"},
      {kReasonAwaitingApproval, "it runs only after you approve it; run `tarnwick trust` in this workspace"},
      {kReasonApprovalStoreUnavailable, "the approval record could not be read, so it stays off"},
      {kReasonProgramInWritableLocation,
       "it names a file in this workspace or another place sandboxed commands can write; point it at an installed "
       "program"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return "";
}

// Only records the refusal; the caller must put the user's value back itself. All refusals go into
// the list, but those for the three keys tested below add no load warning.
void Config::ignoreProject(std::string_view key, std::string_view value, std::string_view reason) {
  project_scope.ignored.push_back(IgnoredProjectSetting{std::string(key), std::string(value), std::string(reason)});
  if (key == "permissions.allow" || key == "sandbox.allow_write" || key == "sandbox.workspace_root") return;
  addLoadWarning(Sprintf("project config sets %s = %q; ignored: %s", key, value, IgnoredProjectReasonText(reason)));
}

std::vector<IgnoredProjectSetting> Config::IgnoredProjectSettings() const {
  return project_scope.ignored;
}

std::vector<ProjectProgram> Config::PendingProjectPrograms() const {
  return project_scope.pending;
}

// Returns an empty function when no admitted program matches, or when the match has no files to
// verify, so the caller must test the result before calling it. The program is copied into the
// function, which can then outlive this record.
std::function<Error()> Config::ProjectProgramVerifier(std::string_view kind, std::string_view name) const {
  for (const ProjectProgram& p : project_scope.admitted) {
    if (p.kind != kind || p.name != name) continue;
    if (p.files.empty()) return {};
    return [copy = p]() { return copy.Verify(); };
  }
  return {};
}

// A blank reference counts as resolving, so a model that is simply not set is not reported as
// unknown.
bool Config::resolves(std::string_view ref) const {
  return TrimSpace(ref).empty() || ResolveModel(ref).has_value();
}

// Reading is lenient where the setter is strict: a value other than "deep", such as a typing error
// in the file, is taken as "standard".
std::string Config::DesktopSessionExperience() const {
  return ToLowerASCII(TrimSpace(desktop.session_experience)) == "deep" ? "deep" : "standard";
}

Error Config::SetDesktopSessionExperience(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  if (v != "standard" && v != "deep") return Errorf("session experience %q: must be standard|deep", value);
  desktop.session_experience = v;
  return {};
}

// ---------------------------------------------------------------------------
// The held scope.

HeldScope holdUserScope(const Config& cfg) {
  // Must be taken before the project file is merged, as copies, or the project's values would be
  // held as the user's. A setting that narrow() is to restore has to be copied here as well.
  HeldScope h;
  h.sandbox = cfg.sandbox;
  h.permissions = cfg.permissions;
  h.default_tool_approval_mode = cfg.desktop.default_tool_approval_mode;
  h.shell = cfg.tools.shell;
  h.rg_path = cfg.tools.search.rg_path;
  h.max_server_message_bytes = cfg.tools.max_server_message_bytes;
  h.lsp_servers = cfg.lsp.servers;
  h.environment_tools = cfg.environment.tools;
  h.browser = cfg.browser;
  h.network = cfg.network;
  h.desktop_language = cfg.desktop.language;
  h.display_currency = cfg.billing.display_currency;
  h.providers = cfg.providers;
  h.default_model = cfg.default_model;
  h.agent = cfg.agent;
  return h;
}

// ---------------------------------------------------------------------------
// Configured sandbox paths.

std::string Config::expandSandboxPath(std::string_view value) const {
  return ExpandVars(value);
}

// Gives an absolute path with its links resolved, or nothing when the value is blank, still holds
// an unexpanded "${", or cannot be resolved. With base /w, "out" becomes /w/out. An empty base
// refuses even absolute values, so without a workspace no path check succeeds.
std::optional<std::string> Config::configPath(std::string_view base, std::string_view value) const {
  const std::string expanded(TrimSpace(expandSandboxPath(value)));
  if (expanded.empty() || base.empty() || Contains(expanded, "${")) return std::nullopt;
  const std::string joined = IsAbs(expanded) ? CleanPath(expanded) : JoinPath(base, expanded);
  // Links are followed before any comparison, so a link inside the workspace is judged by where it
  // points. Missing parts are accepted, because a configured directory may not exist yet.
  Result<std::string> resolved = evalSymlinksAllowMissing(joined);
  if (!resolved.ok()) return std::nullopt;
  return *resolved;
}

// Two paths that cannot be resolved are not equivalent, even if their text is the same, so
// narrowSandbox compares the text first.
bool Config::equivalentConfigPath(std::string_view base, std::string_view a, std::string_view b) const {
  std::optional<std::string> pa = configPath(base, a);
  std::optional<std::string> pb = configPath(base, b);
  if (!pa || !pb) return false;
  if (*pa == *pb) return true;
  struct stat sa, sb;
  // One directory can be reached under two names that link resolution leaves different; device and
  // inode numbers settle it.
  return StatFollow(*pa, sa) && StatFollow(*pb, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool configDirectoryCovers(std::string_view dir, std::string_view path) {
  struct stat st;
  // An existing directory is matched by file identity, and an existing non-directory covers
  // nothing. The walk over names below is only for a directory that cannot be read with stat.
  if (StatFollow(std::string(dir), st)) return S_ISDIR(st.st_mode) && sameFileAncestor(dir, path);
  const std::string want = CleanPath(dir);
  std::string cur = CleanPath(path);
  // Climbs one whole component at a time: /w/a/b reaches /w/a and matches it, while /w/ab goes on
  // to /w and never does. The root is its own parent, which ends the loop.
  for (;;) {
    if (cur == want) return true;
    std::string parent = Dir(cur);
    if (parent == cur) return false;
    cur = std::move(parent);
  }
}

// A directory in the list that does not resolve is skipped, and a value that does not resolve is
// not authorized.
bool Config::authorizedPath(std::string_view base, const std::vector<std::string>& dirs, std::string_view value) const {
  std::optional<std::string> p = configPath(base, value);
  if (!p) return false;
  for (const std::string& d : dirs) {
    std::optional<std::string> dp = configPath(base, d);
    if (dp && configDirectoryCovers(*dp, *p)) return true;
  }
  return false;
}

// The path is returned even when it lies outside the workspace, so the flag must be checked before
// using it.
std::pair<std::string, bool> Config::workspacePath(std::string_view workspace_dir, std::string_view value) const {
  std::optional<std::string> p = configPath(workspace_dir, value);
  if (!p) return {"", false};
  return {*p, configDirectoryCovers(workspace_dir, *p)};
}

// An empty result stands for no usable workspace: a blank root, one that does not exist or one
// that is not a directory. narrow() then reads no grants, and paths fail to resolve against it.
std::string workspaceDir(std::string_view root) {
  std::string abs(TrimSpace(root));
  if (abs.empty()) return "";
  char buf[PATH_MAX];
  if (!::realpath(abs.c_str(), buf)) return "";
  struct stat st;
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return CleanPath(buf);
}

std::string normalizedMode(std::string_view mode) {
  return ToLowerASCII(TrimSpace(mode));
}

// ---------------------------------------------------------------------------
// Narrowing.

void narrowSandbox(const HeldScope& held, Config& cfg, std::string_view ws) {
  SandboxConfig& s = cfg.sandbox;
  const SandboxConfig& h = held.sandbox;
  // Only turning the sandbox off where the user has it on is refused. A project may turn it on for
  // a user who has it off.
  if (TrimSpace(h.bash) != "off" && TrimSpace(s.bash) == "off") {
    cfg.ignoreProject("sandbox.bash", s.bash, kReasonWidensUserSetting);
    s.bash = h.bash;
  }
  // A project may switch network access off but not on; host_loopback below follows the same rule.
  if (s.network && !h.network) {
    cfg.ignoreProject("sandbox.network", "true", kReasonWidensUserSetting);
    s.network = false;
  }
  if (s.host_loopback && !h.host_loopback) {
    cfg.ignoreProject("sandbox.host_loopback", "true", kReasonWidensUserSetting);
    s.host_loopback = false;
  }
  // Each extra entry forbids more, so the project's additions are kept without a report.
  s.forbid_read = HeldPlusNew(h.forbid_read, s.forbid_read);

  // An equivalent path keeps the user's spelling, a path inside the workspace is stored resolved,
  // and anything else is refused. With no workspace both path checks fail, so a root whose text
  // differs from the user's is refused.
  if (s.workspace_root == h.workspace_root || cfg.equivalentConfigPath(ws, s.workspace_root, h.workspace_root)) {
    s.workspace_root = h.workspace_root;
  } else if (auto [resolved, inside] = cfg.workspacePath(ws, s.workspace_root); inside) {
    s.workspace_root = resolved;
  } else {
    cfg.ignoreProject("sandbox.workspace_root", s.workspace_root, kReasonOutsideWorkspace);
    s.workspace_root = h.workspace_root;
  }

  std::vector<std::string> result = h.allow_write;
  // Uses the workspace root settled just above, so this has to come after it. With a root of
  // /w/sub in workspace /w, the entry /w/sub/out is already covered and is skipped, /w/other is
  // added, and /etc is refused.
  std::vector<std::string> authorizing = h.allow_write;
  authorizing.push_back(s.workspace_root);
  for (const std::string& entry : s.allow_write) {
    if (Holds(h.allow_write, entry)) continue;
    if (cfg.authorizedPath(ws, authorizing, entry)) continue;
    if (auto [resolved, inside] = cfg.workspacePath(ws, entry); inside) {
      // Kept in resolved form, so two spellings of one directory are added once.
      if (!Holds(result, resolved)) result.push_back(resolved);
      continue;
    }
    cfg.ignoreProject("sandbox.allow_write", entry, kReasonOutsideWorkspace);
  }
  s.allow_write = std::move(result);
}

void narrowPermissions(const HeldScope& held, Config& cfg) {
  PermissionsConfig& p = cfg.permissions;
  const PermissionsConfig& h = held.permissions;
  // Compared without case or surrounding blanks, so a mere difference in spelling is not reported.
  // The user's value is used either way.
  if (normalizedMode(p.mode) != normalizedMode(h.mode)) cfg.ignoreProject("permissions.mode", p.mode, kReasonUserOnly);
  p.mode = h.mode;
  for (const std::string& rule : p.allow) {
    if (Holds(h.allow, rule)) continue;
    // A project rule that a wider user rule already covers loses nothing, so it is not reported as
    // ignored.
    const bool covered = std::any_of(h.allow.begin(), h.allow.end(),
                                     [&](const std::string& u) { return permission::RuleCoversString(u, rule); });
    if (!covered) cfg.ignoreProject("permissions.allow", rule, kReasonUserOnly);
  }
  p.allow = h.allow;
  // More ask and deny rules only restrict further, so the project's entries are added, unlike its
  // allow rules, which are all dropped in favour of the held list.
  p.ask = HeldPlusNew(h.ask, p.ask);
  p.deny = HeldPlusNew(h.deny, p.deny);
}

void narrow(const HeldScope& held_in, Config& cfg, std::string_view root) {
  // A private copy, because the workspace's grants are added to it below and must not reach the
  // caller's held values.
  HeldScope held = held_in;
  const std::string ws = workspaceDir(root);
  const std::string home = tarnwickHomeDir();

  if (!ws.empty()) {
    const ProjectGrantStore grants(home);
    // Comes before the narrowing, so granted rules and directories count as the user's own and are
    // not refused. If the grants cannot be read, loading goes on without them, which is the
    // stricter outcome.
    if (Result<ProjectGrant> g = grants.Grant(ws); g.ok()) {
      AppendMissing(held.permissions.allow, g->allow);
      AppendMissing(held.sandbox.allow_write, g->allow_write);
    } else {
      cfg.addLoadWarning(
          Sprintf("project grants %s could not be read (%v); access may require approval", grants.path(), g.error()));
    }
  }

  // These two take the user's value without recording a refusal.
  cfg.desktop.language = held.desktop_language;
  cfg.billing.display_currency = held.display_currency;
  narrowSandbox(held, cfg, ws);
  narrowPermissions(held, cfg);

  // Only the comparison is normalized; the value put back is the user's as it was written.
  if (permissionpreset::NormalizeDefault(cfg.desktop.default_tool_approval_mode) !=
      permissionpreset::NormalizeDefault(held.default_tool_approval_mode)) {
    cfg.ignoreProject("desktop.default_tool_approval_mode", cfg.desktop.default_tool_approval_mode, kReasonUserOnly);
  }
  cfg.desktop.default_tool_approval_mode = held.default_tool_approval_mode;

  // A project may lower the limit on what a server sends, never lift it:
  // a repository cannot hand its servers the memory the limit keeps.
  if (const std::optional<int64_t>& user = held.max_server_message_bytes;
      cfg.MaxServerMessageBytes() > (user && *user > 0 ? *user : kDefaultMaxServerMessageBytes)) {
    cfg.ignoreProject("tools.max_server_message_bytes", std::to_string(cfg.MaxServerMessageBytes()),
                      kReasonWidensUserSetting);
    // Restores the user's setting as it was, including unset. An unset, zero or negative user
    // value is compared as the default limit, so a project can go below that default but not above
    // it.
    cfg.tools.max_server_message_bytes = user;
  }

  auto network_fields = [](const NetworkConfig& n) {
    // Ties references to the proxy fields, so the two records are compared field by field without
    // copying.
    return std::tie(n.proxy_mode, n.proxy_url, n.no_proxy, n.proxy.type, n.proxy.server, n.proxy.port, n.proxy.username,
                    n.proxy.password);
  };
  if (network_fields(cfg.network) != network_fields(held.network)) {
    // One entry stands for the whole table and shows only the mode, so the proxy's user name and
    // password do not get into the warning.
    cfg.ignoreProject("network", "proxy_mode=" + cfg.network.proxy_mode, kReasonUserOnly);
  }
  // Replaces the whole record, including fields the comparison above does not look at.
  cfg.network = held.network;

  const ProjectProgramStore store(home);
  // The gates run last, so the record they receive already has its sandbox and permissions
  // settled, and the held values they receive include the workspace's grants.
  gatePrograms(held, cfg, store, ws);
  gateEndpoints(held, cfg, store, ws);
}

}  // namespace tw::config
