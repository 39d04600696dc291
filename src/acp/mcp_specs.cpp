/*
 * Checks each server entry and converts it in the same pass, returning at the first bad one, so a
 * failure gives no partial list and registers no secrets. Once the whole list has passed, the
 * environment and header values are gathered under labels and handed to the mask in one call,
 * before the caller receives the entries.
 */
#include "acp/mcp_specs.h"

#include "base/strings.h"
#include "secrets/mask.h"

namespace tw::acp {

Result<std::vector<plugin::Spec>> mcpSpecs(const std::vector<MCPServerSpec>& servers, const std::string& cwd) {
  std::vector<plugin::Spec> out;
  out.reserve(servers.size());
  for (const MCPServerSpec& s : servers) {
    // Case and outer blanks don't matter, so " HTTP " is read as http, and a blank type means
    // stdio.
    std::string transport = ToLowerASCII(TrimSpace(s.type));
    if (transport.empty()) transport = "stdio";
    if (TrimSpace(s.name).empty()) return Error::New("MCP server name is required");
    std::string type;
    if (transport == "http" || transport == "streamable-http" || transport == "streamable_http" || transport == "sse") {
      if (TrimSpace(s.url).empty()) return Errorf("MCP server %q url is required", s.name);
      // The three HTTP spellings become one type, while sse stays apart.
      type = transport == "sse" ? "sse" : "http";
    } else if (transport == "stdio") {
      if (TrimSpace(s.command).empty()) return Errorf("MCP server %q command is required", s.name);
      type = "stdio";
    } else {
      return Errorf("MCP server %q uses unsupported transport %q", s.name, s.type);
    }
    plugin::Spec spec;
    spec.Name = std::string(TrimSpace(s.name));
    spec.Type = std::move(type);
    // Command and URL are both copied whatever the transport, though just the one it needs was
    // checked.
    spec.Command = std::string(TrimSpace(s.command));
    spec.Args = s.args;
    spec.Env = s.env.values;
    spec.URL = std::string(TrimSpace(s.url));
    spec.Headers = s.headers.values;
    spec.Dir = cwd;
    spec.WorkspaceRoot = cwd;
    out.push_back(std::move(spec));
  }
  // The editor's server environments and headers carry tokens: they are
  // masked before the runtime that uses them starts.
  std::vector<secrets::Labeled> values;
  for (const plugin::Spec& spec : out) {
    // For a server "files" with a variable KEY the label is mcp.files.env.KEY.
    for (const auto& [name, value] : spec.Env) values.push_back({"mcp." + spec.Name + ".env." + name, value});
    for (const auto& [name, value] : spec.Headers) values.push_back({"mcp." + spec.Name + ".headers." + name, value});
  }
  if (!values.empty()) secrets::RememberValues(values);
  return out;
}

}  // namespace tw::acp
