/*
 * Turns descriptions of MCP servers into config entries and install actions. Three builders start
 * from a request (a remote URL, a local executable or a package), fill in an entry and pass it to
 * mcpEntryAction, which settles scope, command line, risk and the programs to be started. JSON
 * text takes another path: parseMCPJSON decodes it, settles each transport, splits pasted command
 * lines and validates, returning entries rather than actions. The builders do not call
 * validateMCPEntry themselves, so checking their entries is up to the caller.
 */
#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "config/plugin_cmdline.h"
#include "config/tables.h"
#include "installsource/internal.h"
#include "textenc/textenc.h"

namespace tw::installsource {
namespace {

struct MCPServerJSON {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  // Optional, so that a missing key stays distinct from an explicit false. The timeouts below have
  // no such distinction: missing and 0 both end up as 0.
  std::optional<bool> auto_start;
  int64_t startup_timeout_seconds = 0;
  int64_t call_timeout_seconds = 0;
  std::map<std::string, int64_t> tool_timeout_seconds;
};
TW_JSON_FIELDS(MCPServerJSON, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(command, "command"),
               TW_JSON_FIELD(args, "args"), TW_JSON_FIELD(env, "env"), TW_JSON_FIELD(url, "url"),
               TW_JSON_FIELD(headers, "headers"), TW_JSON_FIELD(auto_start, "auto_start"),
               TW_JSON_FIELD(startup_timeout_seconds, "startup_timeout_seconds"),
               TW_JSON_FIELD(call_timeout_seconds, "call_timeout_seconds"),
               TW_JSON_FIELD(tool_timeout_seconds, "tool_timeout_seconds"));

struct MCPFileJSON {
  std::map<std::string, MCPServerJSON> mcp_servers;
};
TW_JSON_FIELDS(MCPFileJSON, TW_JSON_FIELD(mcp_servers, "mcpServers"));

// Whatever is not "sse" or "http" counts as stdio, including an empty or unknown type. Callers
// that care about unknown types must check before calling this.
std::string pluginTransport(const config::PluginEntry& e) {
  const std::string t = ToLower(TrimSpace(e.type));
  if (t == "sse") return "sse";
  if (t == "http") return "http";
  return "stdio";
}

}  // namespace

Error validateMCPEntry(const config::PluginEntry& entry) {
  const std::string name(TrimSpace(entry.name));
  if (name.empty()) return newErr(errManifestInvalid, "MCP server name is required");
  if (!config::IsValidSkillName(name)) {
    return newErr(errManifestInvalid,
                  Sprintf("MCP server name %q is invalid; use letters, digits, '.', '_', or '-', starting with a "
                          "letter or digit, up to 64 characters",
                          entry.name));
  }
  const std::string type = ToLower(TrimSpace(entry.type));
  // This has to precede pluginTransport, which would report a misspelt type as stdio and lead to a
  // misleading complaint about the command. "streamable-http" is refused here too, so parseMCPJSON
  // normalizes the transport before validating.
  if (!type.empty() && type != "stdio" && type != "http" && type != "sse") {
    return newErr(errManifestInvalid, Sprintf("MCP server %q has unknown transport %q", entry.name, entry.type));
  }
  const std::string transport = pluginTransport(entry);
  if (transport == "stdio" && TrimSpace(entry.command).empty()) {
    return newErr(errManifestInvalid, Sprintf("MCP server %q is stdio but has no command", entry.name));
  }
  if (transport != "stdio" && TrimSpace(entry.url).empty()) {
    return newErr(errManifestInvalid, Sprintf("MCP server %q is remote but has no url", entry.name));
  }
  return {};
}

// All or nothing: the first bad server fails the whole parse. Warnings gathered from the servers
// before it then replace the contents of warnings_on_error, which may be null. On success they are
// in the result instead, and a decoding error or an empty server list leaves the pointer's target
// alone.
Result<MCPParse> parseMCPJSON(std::string_view data, std::vector<std::string>* warnings_on_error) {
  MCPFileJSON file;
  json::DecodeOptions o;
  o.fold_case = true;
  if (Error err = json::UnmarshalInto(data, file, o)) {
    return newErr(errManifestInvalid, Sprintf("could not parse .mcp.json: %s", err.Message()));
  }
  if (file.mcp_servers.empty()) return newErr(errNoInstallableManifest, ".mcp.json has no mcpServers");
  MCPParse out;
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, s] : file.mcp_servers) {
    const std::string type = ToLower(TrimSpace(s.type));
    // Checked on the file's own spelling, so the error can quote it. A literal "auto" is refused
    // here as well.
    if (!type.empty() && type != "stdio" && type != "http" && type != "sse" && type != "streamable-http") {
      if (warnings_on_error) *warnings_on_error = out.warnings;
      return newErr(errManifestInvalid, Sprintf("MCP server %q has unknown transport %q", name, s.type));
    }
    std::string transport = normalizeTransport(s.type);
    // With no transport settled, the url decides: a server that has one becomes http, even if it
    // also has a command, and one without becomes stdio.
    if (transport == "auto") transport = TrimSpace(s.url).empty() ? "stdio" : "http";
    config::PluginEntry e;
    e.name = name;
    // Stdio is stored as an empty type, which pluginTransport reads back as stdio.
    e.type = transport == "stdio" ? "" : transport;
    e.command = std::string(TrimSpace(s.command));
    e.url = std::string(TrimSpace(s.url));
    e.args = s.args;
    e.env = cleanMap(s.env);
    e.headers = cleanMap(s.headers);
    e.auto_start = s.auto_start;
    e.startup_timeout_seconds = s.startup_timeout_seconds;
    e.call_timeout_seconds = s.call_timeout_seconds;
    e.tool_timeout_seconds = s.tool_timeout_seconds;
    // Splitting comes before validation so that the checks see the entry in the form that is
    // returned.
    config::NormalizedPlugin n = config::NormalizePluginCommandLine(e);
    if (n.split) out.warnings.push_back(Sprintf("%s: split a pasted MCP command line into command and args", name));
    e = std::move(n.entry);
    if (Error err = validateMCPEntry(e)) {
      if (warnings_on_error) *warnings_on_error = out.warnings;
      return err;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

Result<MCPParse> InstallSourceTool::readMCPJSON(const std::string& path,
                                                std::vector<std::string>* warnings_on_error) const {
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
  return parseMCPJSON(text, warnings_on_error);
}

// Starts at medium and rises to high if a header is named "authorization" in any letter case, or
// if its value contains "bearer" or "token". "X-Auth: Bearer abc" gives high, "Accept: text/plain"
// stays medium. Each matching header adds a reason after those passed in.
std::pair<std::string, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                               const config::PluginEntry& entry) {
  std::string level = "medium";
  for (const auto& [k, v] : entry.headers) {
    const std::string value = ToLower(v);
    if (ToLower(k) == "authorization" || Contains(value, "bearer") || Contains(value, "token")) {
      level = "high";
      reasons.push_back("sends auth headers to " + entry.url);
    }
  }
  return {level, std::move(reasons)};
}

Action InstallSourceTool::mcpEntryAction(std::string_view source, const Request& req, config::PluginEntry entry) const {
  Action a;
  // The scope comes first because both the entry's source label and the config path are derived
  // from it.
  a.scope = installScope("mcp", source, req);
  entry.source = std::string(a.scope == "project" ? config::kSourceProjectConfig : config::kSourceUserConfig);
  // The builders below hand over commands as they were given. Splitting before the fields are
  // copied keeps the action's command and args equal to those of the stored entry.
  config::NormalizedPlugin n = config::NormalizePluginCommandLine(entry);
  std::vector<std::string> reasons;
  if (n.split) reasons.push_back("split a pasted MCP command line into command and args");
  entry = std::move(n.entry);
  a.kind = "mcp";
  a.action = "install_mcp_server";
  a.name = entry.name;
  a.source = std::string(source);
  a.config_path = configPath(a.scope);
  a.transport = pluginTransport(entry);
  a.url = entry.url;
  a.command = entry.command;
  a.args = entry.args;
  a.env = entry.env;
  a.headers = entry.headers;
  std::tie(a.risk_level, a.risk_reasons) = mcpActionRisk(std::move(reasons), entry);
  // Only stdio starts a program on this machine, so remote servers list none.
  if (a.transport == "stdio") {
    a.programs.push_back({"MCP server " + entry.name, entry.command, entry.args});
    if (!entry.env.empty()) {
      std::vector<std::string> names;
      // The note gives the variable names only and leaves out their values.
      for (const auto& [k, v] : entry.env) names.push_back(k);
      a.program_notes.push_back("it is started with the environment variables " + Join(names, ", "));
    }
    noteMutablePrograms(a, "");
  }
  // Moved last, since the lines above still read from the entry.
  a.entry = std::move(entry);
  return a;
}

Action InstallSourceTool::remoteMCPAction(const std::string& url, const Request& req) const {
  std::string transport = req.transport;
  // An explicit transport is kept. Otherwise "sse" anywhere in the URL, in any letter case,
  // selects sse, and all other URLs get http.
  if (transport.empty() || transport == "auto") transport = Contains(ToLower(url), "sse") ? "sse" : "http";
  config::PluginEntry e;
  e.name = std::string(TrimSpace(req.name));
  if (e.name.empty()) e.name = mcpNameFromURL(url);
  e.type = transport == "stdio" ? "" : transport;
  e.url = url;
  e.headers = cleanMap(req.headers);
  return mcpEntryAction(url, req, std::move(e));
}

Action InstallSourceTool::localExecutableMCPAction(const std::string& path, const Request& req) const {
  config::PluginEntry e;
  e.name = std::string(TrimSpace(req.name));
  if (e.name.empty()) {
    std::string base = Base(path);
    // For "/opt/my-server.py" the base name has 12 characters and the extension 3, which leaves
    // "my-server" to be sanitized.
    e.name = sanitizeName(base.substr(0, base.size() - Ext(base).size()));
  }
  e.command = std::string(TrimSpace(req.command));
  // A command from the request replaces the path, which is then not added to the arguments. To run
  // a script through an interpreter, req.args has to contain the script's path.
  if (e.command.empty()) e.command = path;
  e.args = req.args;
  e.env = cleanMap(req.env);
  return mcpEntryAction(path, req, std::move(e));
}

Action InstallSourceTool::packageMCPAction(const Request& req) const {
  config::PluginEntry e;
  e.name = std::string(TrimSpace(req.name));
  std::string pkg = req.source;
  // The "@" of a scoped package is dropped first, so "@scope/tool" is sanitized from "scope/tool";
  // a server name must start with a letter or digit.
  if (e.name.empty()) e.name = sanitizeName(HasPrefix(pkg, "@") ? pkg.substr(1) : pkg);
  e.command = std::string(TrimSpace(req.command));
  e.args = req.args;
  if (e.command.empty()) {
    e.command = "npx";
    // The -y flag keeps npx from asking for confirmation, which would stall a server whose
    // standard input carries the protocol.
    e.args = {"-y", pkg};
  }
  e.env = cleanMap(req.env);
  return mcpEntryAction(pkg, req, std::move(e));
}

}  // namespace tw::installsource
