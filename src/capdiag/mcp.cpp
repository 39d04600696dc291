// The MCP section: the configured servers as declared, the merge of a
// running session's host, the live probe in a private host, and the skills'
// tool references and MCP requirements checked against what is known.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/context.h"
#include "base/humanize.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/url.h"
#include "boot/plugin_specs.h"
#include "capdiag/capdiag.h"
#include "capdiag/internal.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "mcplaunch/store.h"
#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "skill/diagnostics.h"
#include "skill/store.h"
#include "tool/builtin/builtin.h"

namespace tw::capdiag {

using internal::MakeIssue;

namespace {

// Follows symbolic links and looks at the file type alone, not the execute bit. A failed stat
// counts as absent, whatever the reason, so a path behind an unreadable directory gives false too.
bool existsNotDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The standard search of the directories of this process's PATH.
Result<std::string> lookPath(std::string_view name) {
  // A name with a slash is a path, relative to the working directory unless it starts with a
  // slash, and PATH is not searched for it.
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? Result<std::string>(std::string(name))
                                                          : Result<std::string>(Error::New("not found"));
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : SplitList(path ? path : "")) {
    // An empty element of PATH stands for the current directory, by the usual Unix convention. The
    // first match wins, so the order of PATH decides.
    const std::string candidate = JoinPath(dir.empty() ? std::string(".") : dir, name);
    struct stat st{};
    // access alone is not enough: on a directory X_OK means search permission, so a directory with
    // the command's name would match without the regular file test.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Error::New("executable file not found in $PATH");
}

std::vector<MCPToolInfo> toolInfosOf(const plugin::Host& host, const std::string& server) {
  std::vector<MCPToolInfo> out;
  for (const plugin::ToolInfo& t : host.ServerToolInfos(server)) {
    out.push_back(MCPToolInfo{t.Name, t.ReadOnlyHint, t.DestructiveHint});
  }
  return out;
}

// Maps names to positions, not pointers, because the callers append to the servers while they hold
// the map, and a growing vector moves its elements. If two rows share a name, the later one wins.
// A caller that appends a row must enter it here itself.
std::map<std::string, size_t> indexByName(const MCPReport& section) {
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < section.servers.size(); ++i) out[section.servers[i].name] = i;
  return out;
}

// Expects `err` already sanitized by the caller, which uses the same text for its issue; the
// captured stderr is sanitized here. The status is always "failed", so a caller that wants another
// one must set it afterwards.
void applyFailure(MCPServerInfo& rec, const plugin::Failure& f, const std::string& err, std::string_view root,
                  std::string_view home, std::string_view data_home) {
  rec.runtime_status = "failed";
  rec.error = err;
  rec.startup_stage = f.Stage;
  // The cast drops fractions of a millisecond: 1999.6 ms is stored as 1999.
  rec.startup_elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.Elapsed).count();
  rec.stderr_text = sanitizeErrTextWithPaths(f.Stderr, root, home, data_home);
}

// Compares exactly, so callers trim the source first.
bool projectSource(std::string_view source) {
  return source == config::kSourceProjectConfig || source == config::kSourceProjectMCPJSON;
}

}  // namespace

// Folds the spellings of a type into one name: " Streamable-HTTP " gives "http", and a blank type
// gives "stdio". An unknown type comes back trimmed and in lower case, not as an error, so that
// isValidTransport can refuse it.
std::string transportOf(std::string_view type) {
  const std::string t = ToLowerASCII(TrimSpace(type));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "http";
  return t;
}

// Takes the result of transportOf, not the type as declared: "streamable-http" is refused here
// although transportOf accepts it as "http".
bool isValidTransport(std::string_view t) {
  return t == "stdio" || t == "http" || t == "sse";
}

// A blank URL gives an empty string. One that does not parse or has no host gives the placeholder
// "<url>", so the raw text, which may hold credentials, is not shown.
std::string urlHostOnly(std::string_view raw) {
  if (TrimSpace(raw).empty()) return "";
  Result<url::URL> u = url::Parse(TrimSpace(raw));
  if (!u.ok() || u->host.empty()) return "<url>";
  // host holds "host:port" as written; user information never reaches it.
  return u->host;
}

// Returns the keys without their values, since environment variables and headers often carry
// secrets. Blank keys are dropped; the others keep their spelling, spaces included.
std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    if (!TrimSpace(k).empty()) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Used for entries that declare no source. The file is searched as text, not parsed: the quoted
// name counts wherever it stands. A file that is missing or cannot be read gives "toml".
std::string guessMCPSource(std::string_view root, std::string_view name) {
  Result<std::string> text = ReadWholeFile(JoinPath(root, ".mcp.json"));
  if (text.ok() && Contains(*text, "\"" + std::string(name) + "\"")) return "mcp_json";
  return "toml";
}

// An absolute path only has to exist and not be a directory. Other commands are looked up in PATH
// first, then accepted if such a file exists relative to the working directory, even without its
// execute bit.
bool commandExists(std::string_view command) {
  const std::string c(TrimSpace(command));
  if (c.empty()) return false;
  if (c[0] == '/') return existsNotDir(c);
  if (lookPath(c).ok()) return true;
  return existsNotDir(c);
}

// Zero or less means no choice was made and gives 5 seconds; other values are held between 1 and
// 60 seconds. So 200 ms becomes 1 s and 5 minutes become 60 s. The zero test must come first, or
// an unset timeout would become 1 s.
Duration probeTimeout(Duration t) {
  if (t <= Duration::zero()) return std::chrono::seconds(5);
  if (t < std::chrono::seconds(1)) return std::chrono::seconds(1);
  if (t > std::chrono::seconds(60)) return std::chrono::seconds(60);
  return t;
}

// The activation state comes from the store under `data_home`, or from the default store when that
// is blank. Callers compare by name alone, so entries that share a name share the answer.
std::set<std::string> enabledMCPNames(const config::Config* cfg, std::string_view root, std::string_view data_home) {
  std::unique_ptr<config::MCPActivationStore> store =
      TrimSpace(data_home).empty() ? config::DefaultMCPActivationStore()
                                   : config::NewMCPActivationStore(config::MCPActivationPath(TrimSpace(data_home)));
  std::set<std::string> out;
  for (const config::PluginEntry& e : config::EnabledPlugins(cfg, root, store.get())) out.insert(e.name);
  return out;
}

// Reads the configuration without starting a server. It leaves runtime_status unset, and the later
// steps rely on that: an empty status tells them that nothing has been learned about the row yet.
// A null config gives an empty result.
MCPResult collectMCP(const config::Config* cfg, std::string_view root, std::string_view home,
                     std::string_view data_home, const PathFormatter& fmt) {
  MCPResult out;
  if (!cfg) return out;
  std::vector<config::PluginEntry> entries = cfg->plugins;
  // Sorts a copy, as the config is const. The stable sort keeps entries of equal name in their
  // declared order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::set<std::string> enabled = enabledMCPNames(cfg, root, data_home);
  for (const config::PluginEntry& e : entries) {
    MCPServerInfo rec;
    rec.name = e.name;
    rec.effective = true;
    rec.transport = transportOf(e.type);
    rec.start_intent = enabled.count(e.name) ? "automatic" : "off";
    rec.env_keys = sortedKeys(e.env);
    rec.header_keys = sortedKeys(e.headers);
    // A server owned by a plugin package is attributed to that package and gets no source path.
    // For the others the declared source wins, and the guess is used only when it is blank.
    if (std::optional<std::string> owner = cfg->PluginPackageOwner(e.name)) {
      rec.package_owner = *owner;
      rec.source = std::string(config::kSourcePluginPackage);
    } else {
      rec.source = std::string(TrimSpace(e.source));
      if (rec.source.empty()) rec.source = guessMCPSource(root, e.name);
      if (std::string p = config::MCPConfigPathForEntry(root, e); !TrimSpace(p).empty()) rec.source_path = fmt(p);
    }
    // Every transport but stdio is treated as remote, unknown ones included. A type such as
    // "websocket" without a URL therefore yields two issues below: the invalid transport and the
    // missing URL.
    if (rec.transport == "stdio") {
      rec.command = redactCommandDisplay(e.command, root, home, data_home);
    } else {
      rec.url_host = urlHostOnly(e.url);
    }
    if (!isValidTransport(rec.transport) && !TrimSpace(e.type).empty()) {
      out.issues.push_back(MakeIssue("mcp.invalid_transport", e.name, rec.source, sanitizeErrText(e.type)));
    }
    if (rec.transport == "stdio") {
      // Blank is tested first because commandExists also returns false for it, which would report
      // a missing command as one not found. The test uses the declared command, since the one in
      // the record is redacted for display.
      if (TrimSpace(e.command).empty()) {
        out.issues.push_back(MakeIssue("mcp.missing_command", e.name, rec.source));
      } else if (!commandExists(e.command)) {
        out.issues.push_back(MakeIssue("mcp.command_not_found", e.name, rec.source));
      }
    } else if (TrimSpace(e.url).empty()) {
      out.issues.push_back(MakeIssue("mcp.missing_url", e.name, rec.source));
    }
    out.report.servers.push_back(std::move(rec));
  }
  return out;
}

// The order of the passes matters. Connected servers and failures write their status outright, a
// failure last; connecting and disabled servers only fill a status that is still empty.
std::vector<Issue> mergeRuntimeHost(MCPReport& section, const plugin::Host& host, std::string_view root,
                                    std::string_view home, std::string_view data_home) {
  std::vector<Issue> issues;
  std::map<std::string, size_t> by_name = indexByName(section);
  for (const plugin::ServerStatus& s : host.Servers()) {
    section.bindings.insert(section.bindings.end(), s.ToolBindings.begin(), s.ToolBindings.end());
    std::vector<MCPToolInfo> tools = toolInfosOf(host, s.Name);
    if (auto it = by_name.find(s.Name); it != by_name.end()) {
      MCPServerInfo& rec = section.servers[it->second];
      rec.runtime_status = "connected";
      rec.tool_count = s.Tools;
      rec.tools = std::move(tools);
      if (s.HasTools && s.Tools == 0) issues.push_back(MakeIssue("mcp.no_tools#session", s.Name, ""));
    } else {
      MCPServerInfo rec;
      rec.name = s.Name;
      rec.transport = s.Transport;
      rec.start_intent = "automatic";
      rec.runtime_status = "connected";
      rec.tool_count = s.Tools;
      rec.tools = std::move(tools);
      // The size is read before the append, so it is the new row's position: with three rows
      // present the new one gets 3. Entering it lets the passes below find the row.
      by_name[s.Name] = section.servers.size();
      section.servers.push_back(std::move(rec));
    }
  }
  for (const plugin::Failure& f : host.Failures()) {
    const std::string err = sanitizeErrTextWithPaths(f.Error, root, home, data_home);
    // A failure of a server without a row adds no row, but its issue is still reported.
    if (auto it = by_name.find(f.Name); it != by_name.end()) {
      applyFailure(section.servers[it->second], f, err, root, home, data_home);
    }
    issues.push_back(MakeIssue("mcp.start_failed#session", f.Name, "", err));
  }
  for (const std::string& name : host.ConnectingServers()) {
    if (auto it = by_name.find(name); it != by_name.end()) {
      MCPServerInfo& rec = section.servers[it->second];
      if (rec.runtime_status.empty()) rec.runtime_status = "deferred";
    }
  }
  for (MCPServerInfo& rec : section.servers) {
    // Runs last, so that a server that is off by configuration but known to the host keeps what
    // the host said. An automatic server the host did not mention stays without a status.
    if (rec.runtime_status.empty() && rec.start_intent == "off") rec.runtime_status = "disabled";
  }
  return issues;
}

// Starts the enabled servers in a host of its own, copies what they report into the section, and
// closes the host before returning. Rows are matched by name, and a connected server without one
// gets a new row.
std::vector<Issue> probeLiveMCP(MCPReport& section, const config::Config* cfg, std::string_view root,
                                std::string_view home, std::string_view data_home, Duration timeout) {
  std::vector<Issue> issues;
  if (!cfg) return issues;
  const Duration t = probeTimeout(timeout);
  const std::set<std::string> enabled = enabledMCPNames(cfg, root, data_home);
  // Writes to each row of that name, unlike the index used further down, which knows one row per
  // name.
  auto setStatus = [&](const std::string& name, std::string_view status) {
    for (MCPServerInfo& rec : section.servers) {
      if (rec.name == name) rec.runtime_status = std::string(status);
    }
  };
  std::vector<config::PluginEntry> probe;
  for (const config::PluginEntry& e : cfg->plugins) {
    // A project's server starts only as the user approved it: the probe
    // never starts one that waits for that approval, enabled or not.
    if (projectSource(TrimSpace(e.source)) && boot::MCPServerLaunchAwaitsApproval(Background(), root, e)) {
      setStatus(e.name, "needs_approval");
      issues.push_back(MakeIssue("mcp.launch_approval_required", e.name, std::string(TrimSpace(e.source))));
      continue;
    }
    if (enabled.count(e.name)) {
      probe.push_back(e);
    } else {
      setStatus(e.name, "skipped");
    }
  }
  if (probe.empty()) return issues;

  // The launch manager of the data home lets an approved project server
  // start; every start still checks its grant.
  boot::PluginSpecOptions spec_opts;
  if (!TrimSpace(data_home).empty()) spec_opts.LaunchManager = mcplaunch::ForWorkspace(TrimSpace(data_home), root);
  const std::vector<plugin::Spec> specs = boot::PluginSpecsForRootWithOptions(probe, root, spec_opts);
  // The whole run gets one timeout per server and one to spare: three servers at 5 s give 20 s.
  // Even servers started one after another would each have their full time.
  auto [ctx, cancel] = WithTimeout(Background(), t * static_cast<int>(specs.size() + 1));
  plugin::StartPolicy policy;
  policy.PerPluginTimeout = t;
  policy.Concurrency = 4;
  policy.AbortOnError = false;
  policy.SkipPersistence = true;
  Result<plugin::Host::StartResult> started = plugin::Host::Start(ctx, specs, policy);
  if (!started.ok() || !started->host) {
    cancel();
    return issues;
  }
  std::shared_ptr<plugin::Host> host = started->host;
  std::map<std::string, size_t> by_name = indexByName(section);
  // Holds the connected servers only. Failed ones are kept out of the last loop by the status that
  // applyFailure gave their row.
  std::set<std::string> reported;
  for (const plugin::ServerStatus& s : host->Servers()) {
    reported.insert(s.Name);
    section.bindings.insert(section.bindings.end(), s.ToolBindings.begin(), s.ToolBindings.end());
    std::vector<MCPToolInfo> tools = toolInfosOf(*host, s.Name);
    if (auto it = by_name.find(s.Name); it != by_name.end()) {
      MCPServerInfo& rec = section.servers[it->second];
      rec.runtime_status = "probed";
      rec.tool_count = s.Tools;
      rec.tools = std::move(tools);
    } else {
      MCPServerInfo rec;
      rec.name = s.Name;
      rec.transport = s.Transport;
      rec.start_intent = "automatic";
      rec.runtime_status = "probed";
      rec.tool_count = s.Tools;
      rec.tools = std::move(tools);
      by_name[s.Name] = section.servers.size();
      section.servers.push_back(std::move(rec));
    }
    if (s.HasTools && s.Tools == 0) issues.push_back(MakeIssue("mcp.no_tools#probe", s.Name, ""));
  }
  for (const plugin::Failure& f : host->Failures()) {
    const std::string err = sanitizeErrTextWithPaths(f.Error, root, home, data_home);
    if (auto it = by_name.find(f.Name); it != by_name.end()) {
      applyFailure(section.servers[it->second], f, err, root, home, data_home);
    }
    // Must follow applyFailure, which has just set "failed". The error, stage and stderr stay in
    // the row, but with this status skillToolIssues does not count the server as failed.
    if (f.RequiresLaunchApproval) {
      if (auto it = by_name.find(f.Name); it != by_name.end())
        section.servers[it->second].runtime_status = "needs_approval";
      issues.push_back(MakeIssue("mcp.launch_approval_required", f.Name, ""));
    } else {
      issues.push_back(MakeIssue("mcp.start_failed#probe", f.Name, "", err));
    }
  }
  // Catches servers that were to be probed but appear neither as connected nor as failed. A row
  // that already has a status, for instance from a session's host, keeps it.
  for (const config::PluginEntry& e : probe) {
    if (reported.count(e.name)) continue;
    auto it = by_name.find(e.name);
    if (it == by_name.end() || !section.servers[it->second].runtime_status.empty()) continue;
    MCPServerInfo& rec = section.servers[it->second];
    rec.runtime_status = "failed";
    rec.error = "no connection result within timeout";
    // The text is passed as the message, not the suffix, so it replaces the row's own. It names
    // the clamped timeout: a request for 200 ms is reported as one second.
    issues.push_back(
        MakeIssue("mcp.start_failed#timeout", e.name, "", "", "live probe: no result within " + FormatDuration(t)));
  }
  // By now the results have been copied into the section, so the host can go. It is closed before
  // its context is cancelled.
  host->Close();
  cancel();
  return issues;
}

// Should run after the session merge or the probe, because both the failed servers and the tool
// bindings are read from the section. A null store gives no issues.
std::vector<Issue> skillToolIssues(skill::Store* store, const config::Config* cfg, const MCPReport& section,
                                   const std::function<std::string(std::string_view)>& sanitize) {
  std::vector<Issue> out;
  if (!store) return out;
  std::map<std::string, std::string> failed;
  for (const MCPServerInfo& rec : section.servers) {
    if (rec.runtime_status == "failed") failed[rec.name] = rec.error;
  }
  // The built-in names are known once the built-in tools are registered.
  tool::builtin::RegisterBuiltins();
  const std::vector<skill::Skill> skills = store->List();
  std::vector<skill::ToolReferenceDiagnostic> diags =
      skill::CheckToolReferences(skills, tool::KnownToolNames(), {}, section.bindings);
  const std::vector<config::PluginEntry> none;
  // A null config counts as one that declares no servers. The failed map passes each server's
  // error text along, so a requirement can be checked against servers that are declared but did
  // not start.
  std::vector<skill::ToolReferenceDiagnostic> reqs =
      skill::CheckMCPRequirements(skills, cfg ? cfg->plugins : none, failed);
  diags.insert(diags.end(), reqs.begin(), reqs.end());
  for (const skill::ToolReferenceDiagnostic& d : diags) {
    // The "skill.tool" row supplies only what all these issues share, such as the subsystem and
    // remediation. Code and severity come from the diagnostic and overwrite the row's, and the
    // sanitized message replaces its text.
    Issue i = MakeIssue("skill.tool", d.skill, "", "", sanitize(d.message));
    i.code = d.code;
    i.severity = d.severity;
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tw::capdiag
