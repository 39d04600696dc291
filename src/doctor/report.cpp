/*
 * Gathers a diagnostic snapshot of one installation and prints it as aligned text. Collect settles
 * on a configuration first, then reads the environment, the session store, the sandbox and the
 * skills into a Report, which RenderText later formats without looking anything up again. Helpers
 * shorten what is stored on the way: redactHome for paths, hostOnly for URLs, pluginTarget for
 * plugin entries. Problems met along the way become warning strings or a section's Error text, so
 * one bad source does not stop the rest.
 */
#include "doctor/report.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "doctor/skill_health.h"
#include "netclient/proxy.h"
#include "sandbox/shell.h"
#include "sandbox/wrap.h"
#include "secrets/redact.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "skill/inspect.h"
#include "skill/store.h"
#include "textenc/textenc.h"
#include "tool/builtin/builtin.h"

namespace tw::doctor {

// Each type given a TW_JSON_RECORD in the header has its TW_JSON_DEFINE here, with the section
// types ahead of the Report that contains them.
TW_JSON_DEFINE(ConfigReport);
TW_JSON_DEFINE(ProviderReport);
TW_JSON_DEFINE(PluginReport);
TW_JSON_DEFINE(LSPReport);
TW_JSON_DEFINE(SessionsReport);
TW_JSON_DEFINE(SandboxReport);
TW_JSON_DEFINE(NetworkReport);
TW_JSON_DEFINE(PermissionReport);
TW_JSON_DEFINE(Report);

namespace {

// Platform names are fixed at compile time, not queried from the running system.
constexpr const char* kOS = "linux";
#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

// Whitespace-only text counts as blank, so a setting of just spaces is treated like an unset one.
bool blank(std::string_view s) {
  return TrimSpace(s).empty();
}

// An empty HOME is treated as unset. A non-empty HOME wins even when it differs from the account's
// home directory, because this is the directory that redactHome has to recognise.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  return config::userHomeDir();
}

// Home directory from the password database, independent of HOME, so homeIsolationWarning can
// compare the two. Gives "" when the lookup fails or has no entry.
std::string accountHome() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[16384];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both need checking. The
  // strings in pw point into buf, which is why the result is copied into a std::string before
  // returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr || found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

// The error_code overload keeps a removed or unreadable working directory from throwing; callers
// get "" and must handle it.
std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string resolvedShellSummary(const config::Config& cfg) {
  const sandbox::Shell sh = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, nullptr);
  const std::string kind(sandbox::String(sh.kind));
  if (sh.path.empty()) return kind + " (not found)";
  return kind + " (" + redactHome(sh.path) + ")";
}

// Pads by byte count and never cuts: a 6-byte kind padded to 8 gains two spaces, while a 20-byte
// name in a 16-wide column stays whole and pushes the rest of its row right.
std::string pad(std::string_view s, size_t n) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

}  // namespace

// Replaces the home directory only at the very start of the text; a home path in the middle of a
// sentence is left as it is, so callers redact a path before building it into a message.
std::string redactHome(std::string_view path) {
  if (path.empty()) return std::string(path);
  const std::string home = homeDir();
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The slash test keeps sibling directories apart: with home /home/ann, /home/ann/x becomes ~/x
  // but /home/annex/x is unchanged. The size test comes first so that indexing at home.size()
  // stays in range.
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~/" + std::string(path.substr(home.size() + 1));
  }
  return std::string(path);
}

std::vector<std::string> redactHomeAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(redactHome(p));
  return out;
}

// Rebuilds the result from host and port alone, so user info, path and query cannot slip through.
// A URL with host h, port 8443 and path /v1 gives "h:8443"; one that does not parse or has no host
// gives "".
std::string hostOnly(std::string_view raw_url) {
  auto u = url::Parse(raw_url);
  if (!u.ok()) return "";
  const std::string host = u->Hostname();
  if (host.empty()) return "";
  const std::string port = u->Port();
  return port.empty() ? host : host + ":" + port;
}

// The URL takes precedence over the command. Only the last path component of the command is
// reported, and "" means there was nothing to show.
std::string pluginTarget(const config::PluginEntry& entry) {
  if (!entry.url.empty()) return hostOnly(entry.url);
  if (!entry.command.empty()) return Base(entry.command);
  return "";
}

// Looks at top-level keys only; a header such as [sandbox.x] also counts, since it creates the
// parent table. Text that does not parse answers false, so a malformed file adds no sandbox
// warning here.
bool tomlHasSandboxTable(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return t.contains("sandbox");
  } catch (const toml::parse_error&) {
    return false;
  }
}

// Starts from the warnings recorded on the configuration, then adds those about project-level
// settings. An empty source_path skips the file check but not the ignored-settings check.
std::vector<std::string> configWarnings(const config::Config& cfg, std::string_view source_path) {
  std::vector<std::string> out = cfg.LoadWarnings();
  // Matched by file name, so a source with another name gets no project sandbox notice. The file
  // is read again here because the question is whether this file sets the table, not what the
  // merged values are.
  if (!source_path.empty() && Base(source_path) == "tarnwick.toml") {
    auto text = textenc::ReadFileUTF8(source_path);
    if (text.ok() && tomlHasSandboxTable(*text)) {
      out.push_back("project " + redactHome(source_path) +
                    " sets [sandbox]; project values may narrow user-level Settings -> Sandbox for this workspace — "
                    "edit the project file to change those constraints");
    }
  }
  for (const auto& s : cfg.IgnoredProjectSettings()) {
    // Only these three keys are announced; other ignored project settings pass without a message.
    if (s.key == "permissions.allow" || s.key == "sandbox.allow_write" || s.key == "sandbox.workspace_root") {
      out.push_back("project config sets " + s.key + " = " + Quote(s.value) +
                    "; not granted by this declaration; approval is required when needed");
    }
  }
  // Runs last so that it covers the inherited warnings as well as the ones added above, including
  // the quoted setting values.
  for (std::string& w : out) w = secrets::RedactCredentials(redactHome(w));
  return out;
}

// Prefers the store root derived from the project's session directory and falls back to the
// general store directory when none can be derived.
std::string workspaceSessionStoreDir(std::string_view cwd) {
  std::string root = session::RootForSessionDir(config::ProjectSessionDir(cwd));
  if (root.empty()) root = config::SessionStoreDir();
  return root;
}

// Counts sessions and sums their file sizes. An empty root gives an empty report with no Error.
// Dir is returned unredacted, and Collect shortens it afterwards.
SessionsReport collectSessions(std::string_view root_in) {
  SessionsReport rep;
  if (root_in.empty()) return rep;
  const std::string root = CleanPath(root_in);
  rep.Dir = root;
  session::FilesystemPersistence store(root);
  Context ctx;
  std::string cursor;
  // Pages through the store 100 sessions at a time. The empty cursor asks for the first page and
  // an empty next_cursor ends the loop, hence the test at the bottom: 250 sessions in full pages
  // take three calls.
  do {
    auto page = store.List(ctx, cursor, 100);
    if (!page.ok()) {
      // A failed page ends the scan, but the totals from earlier pages are kept next to the Error.
      rep.Error = "unable to list current session storage";
      return rep;
    }
    for (const session::SessionInfo& info : page->sessions) {
      if (!info.error.empty()) {
        rep.Error = "some current session storage could not be inspected";
        continue;
      }
      // Counted before its files are walked, so a session whose directory cannot be opened still
      // adds to Count but not to Bytes. Entries that the store itself flagged with an error are
      // not counted.
      ++rep.Count;
      std::error_code ec;
      std::filesystem::recursive_directory_iterator it(info.path, ec), end;
      if (ec) {
        rep.Error = "some current session storage could not be inspected";
        continue;
      }
      // A failed increment also turns the iterator into the end iterator, so the loop can finish
      // with ec still set; the check after the loop catches that case.
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st{};
        // lstat does not follow symbolic links, so a link's target adds nothing to the total. A
        // failure stops the walk of this session only, and bytes already added stay.
        if (::lstat(it->path().c_str(), &st) != 0) {
          ec = std::make_error_code(std::errc::io_error);
          break;
        }
        if (S_ISREG(st.st_mode)) rep.Bytes += st.st_size;
      }
      if (ec) rep.Error = "some current session storage could not be inspected";
    }
    cursor = page->next_cursor;
  } while (!cursor.empty());
  return rep;
}

// Returns "" when there is nothing to warn about: TARNWICK_HOME is set, no home variable has a
// value, the account home is unknown, or both homes are the same after CleanPath.
std::string homeIsolationWarning() {
  const char* th = std::getenv("TARNWICK_HOME");
  if (th && !blank(th)) return "";
  std::string home;
  if (const char* h = std::getenv("HOME")) home = std::string(TrimSpace(h));
  if (home.empty()) {
    if (const char* u = std::getenv("USERPROFILE")) home = std::string(TrimSpace(u));
  }
  if (home.empty()) return "";
  const std::string account = accountHome();
  if (blank(account)) return "";
  if (CleanPath(home) == CleanPath(TrimSpace(account))) return "";
  return "process HOME differs from the OS account home; keep the real account HOME for services and isolate Tarnwick "
         "with TARNWICK_HOME";
}

// Warnings are appended in a fixed order: configuration load failure, configuration, Bash sandbox,
// home isolation, then skills.
Report Collect(const std::string& version, const config::Config* cfg_in) {
  Report r;
  r.Version = version;
  r.OS = kOS;
  r.Arch = kArch;
  // Holds a configuration loaded here until the function returns; cfg is only a borrowed pointer,
  // either to this object or to the caller's.
  std::unique_ptr<config::Config> owned;
  const config::Config* cfg = cfg_in;
  if (cfg == nullptr) {
    auto loaded = config::Load();
    if (loaded.ok()) {
      owned = std::move(*loaded);
    } else {
      r.Warnings.push_back(loaded.error().Message());
      owned = std::make_unique<config::Config>(config::Default());
    }
    cfg = owned.get();
  }
  const std::string cwd = currentDir();
  const std::string source = config::SourcePathForRoot(".");
  for (std::string& w : configWarnings(*cfg, source)) r.Warnings.push_back(std::move(w));
  const std::string bash_mode = config::BashModeForGOOS(*cfg, sandbox::SystemName());
  // The request and the effective mode are compared, so the flag is set only when "enforce" was
  // asked for and the platform lookup turned it into "off".
  if (TrimSpace(cfg->sandbox.bash) == "enforce" && bash_mode == "off") {
    r.Sandbox.BashConfigIgnored = true;
    r.Warnings.push_back(
        "config requests [sandbox] bash = \"enforce\", but Windows does not provide an OS-level Bash sandbox; the "
        "setting is fixed to \"off\" and bash runs unconfined");
  }
  if (std::string w = homeIsolationWarning(); !w.empty()) r.Warnings.push_back(std::move(w));
  r.CWD = redactHome(cwd);
  r.Config.SourcePath = redactHome(source);
  r.Config.UserPath = redactHome(config::UserConfigPath());
  r.Config.DefaultModel = cfg->default_model;
  r.LSP.Enabled = cfg->lsp.enabled;
  r.LSP.Servers = static_cast<int64_t>(cfg->lsp.servers.size());
  // With no working directory the empty root reaches collectSessions, which leaves the section
  // empty instead of scanning some other store.
  r.Sessions = collectSessions(cwd.empty() ? "" : workspaceSessionStoreDir(cwd));
  r.Sandbox.Bash = bash_mode;
  r.Sandbox.Network = cfg->sandbox.network;
  r.Sandbox.WriteRoots = redactHomeAll(cfg->WriteRootsForRoot("."));
  r.Sandbox.Available = sandbox::Available();
  r.Sandbox.Shell = resolvedShellSummary(*cfg);
  r.Network.ProxyMode = netclient::NormalizeMode(cfg->network.proxy_mode);
  r.Network.Proxy = netclient::Summary(config::NetworkProxySpec(*cfg));
  r.Network.NoProxy = !blank(cfg->network.no_proxy);
  r.Permission.Mode = cfg->permissions.mode;
  r.Permission.AllowRules = static_cast<int64_t>(cfg->permissions.allow.size());
  r.Permission.AskRules = static_cast<int64_t>(cfg->permissions.ask.size());
  r.Permission.DenyRules = static_cast<int64_t>(cfg->permissions.deny.size());
  if (auto store = skill::DiagnosticStore(cwd.empty() ? "." : cwd, homeDir(), config::TarnwickHomeDir(), cfg)) {
    // Must run before CollectSkillHealthWarnings, which reads the known tool names; otherwise
    // skills that refer to built-in tools would be checked against a list lacking them.
    tool::builtin::RegisterBuiltins();  // the built-in names count as known tools
    SkillHealthInput in;
    in.skills = store->List();
    in.mcp_servers = cfg->plugins;
    for (std::string& w : CollectSkillHealthWarnings(in)) r.Warnings.push_back(std::move(w));
  }
  // Done only now because collectSessions needed the real path for its scan.
  r.Sessions.Dir = redactHome(r.Sessions.Dir);
  for (const config::ProviderEntry& p : cfg->providers) {
    ProviderReport pr;
    pr.Name = p.name;
    pr.Kind = p.kind;
    pr.BaseURLHost = hostOnly(p.base_url);
    pr.Model = p.model;
    pr.Models = p.models;
    // Lets readers rely on Models alone: a provider with only a single model set gets a
    // one-element list.
    if (pr.Models.empty() && !p.model.empty()) pr.Models = {p.model};
    pr.APIKeyEnv = p.api_key_env;
    // Also true for a provider that needs no key, so "present" in the text can mean "not
    // required". The key is only tested for emptiness, not stored.
    pr.KeyPresent = !p.RequiresAPIKey() || !p.APIKey().empty();
    pr.IsDefault = p.name == cfg->default_model;
    pr.ContextWindow = p.context_window;
    r.Providers.push_back(std::move(pr));
  }
  for (const config::PluginEntry& e : cfg->plugins) {
    PluginReport pr;
    pr.Name = e.name;
    pr.Transport = e.type.empty() ? "stdio" : e.type;
    pr.AutoStart = e.auto_start.value_or(true);
    pr.Target = pluginTarget(e);
    r.Plugins.push_back(std::move(pr));
  }
  return r;
}

// Empty fields are replaced by a readable placeholder here rather than in Collect, so the Report
// and its JSON form keep the plain empty value.
std::string RenderText(const Report& r) {
  std::string o;
  auto line = [&](std::string s) {
    o += s;
    o += '\n';
  };
  line("tarnwick " + r.Version + " doctor");
  line("  system       " + r.OS + "/" + r.Arch);
  if (!r.CWD.empty()) line("  cwd          " + r.CWD);
  line("  config       " +
       (blank(r.Config.SourcePath) ? std::string("not found - using defaults") : r.Config.SourcePath));
  line("  user config  " + (blank(r.Config.UserPath) ? std::string("unavailable") : r.Config.UserPath));
  line("  model        " + (blank(r.Config.DefaultModel) ? std::string("(none)") : r.Config.DefaultModel));
  for (const std::string& w : r.Warnings) line("  warning: " + w);
  line("");
  line("providers");
  for (const ProviderReport& p : r.Providers) {
    line("  " + pad(p.Name, 16) + " " + pad(p.Kind, 8) + " " +
         pad(p.BaseURLHost.empty() ? "(no host)" : p.BaseURLHost, 24) +
         " key:" + (p.KeyPresent ? "present" : "missing") + (p.IsDefault ? " default" : ""));
  }
  line("");
  line("plugins");
  if (r.Plugins.empty()) line("  none configured");
  for (const PluginReport& p : r.Plugins) {
    // An empty Target prints as "(redacted)", whether the URL gave no host or the entry named
    // neither URL nor command.
    line("  " + pad(p.Name, 16) + " " + pad(p.Transport, 8) + " " +
         (blank(p.Target) ? std::string("(redacted)") : p.Target));
  }
  line("");
  line("lsp");
  line(std::string("  enabled      ") + (r.LSP.Enabled ? "true" : "false"));
  line("  servers      " + std::to_string(r.LSP.Servers) + " configured overrides");
  line("");
  line("sessions");
  line("  dir          " + (blank(r.Sessions.Dir) ? std::string("unavailable") : r.Sessions.Dir));
  line("  saved        " + std::to_string(r.Sessions.Count));
  line("  bytes        " + std::to_string(r.Sessions.Bytes));
  if (!r.Sessions.Error.empty()) line("  warning      " + r.Sessions.Error);
  line("");
  line("sandbox");
  std::string bash = "  bash         " + r.Sandbox.Bash;
  // In a report from Collect at most one of the two suffixes applies: this one needs mode
  // "enforce", while BashConfigIgnored is set only when the mode is "off".
  if (r.Sandbox.Bash == "enforce" && !r.Sandbox.Available) {
    bash +=
        " (unavailable: no OS sandbox on this host; bash execution is refused. Ensure `bwrap` (bubblewrap) is installed "
        "and usable (the host must allow unprivileged user namespaces), or explicitly select Full access for an "
        "unconfined session.)";
  }
  if (r.Sandbox.BashConfigIgnored) {
    bash +=
        " (config requests \"enforce\", ignored: Windows has no OS-level Bash sandbox and fixes this setting to "
        "\"off\")";
  }
  line(bash);
  if (!r.Sandbox.Shell.empty()) line("  shell        " + r.Sandbox.Shell);
  line(std::string("  network      ") + (r.Sandbox.Network ? "true" : "false"));
  line("  write_roots  " + Join(r.Sandbox.WriteRoots, ", "));
  line("");
  line("network");
  line("  proxy_mode   " + r.Network.ProxyMode);
  line("  proxy        " + r.Network.Proxy);
  line(std::string("  no_proxy     ") + (r.Network.NoProxy ? "true" : "false"));
  line("");
  line("permissions");
  line("  mode         " + (blank(r.Permission.Mode) ? std::string("ask") : r.Permission.Mode));
  line("  rules        allow:" + std::to_string(r.Permission.AllowRules) +
       " ask:" + std::to_string(r.Permission.AskRules) + " deny:" + std::to_string(r.Permission.DenyRules));
  return o;
}

}  // namespace tw::doctor
