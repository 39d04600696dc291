#pragma once

// install_source: the agent tool that plans, and after approval applies,
// installs of skills, MCP servers and plug-in packages from a source the
// model names (a URL, a GitHub repository, a local file or folder, a
// .mcp.json, a local executable, a package name), and uninstalls by name.
// A first call (apply=false) returns the ordered actions with their risk and
// a plan identifier; a call with apply=true plans again, checks an echoed
// identifier, lets the host approve the public plan and carries it out.
// An install that adds a program running on this machine outside the
// sandbox (a stdio MCP server, a package's hooks, servers or runtime) is
// first put to the user through the call's tool::InstallApprover (reached
// from the bound config-write approver); without one it is refused.
// Every download goes through an address guard that never reaches an
// internal network address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::config {
struct PluginEntry;
}  // namespace tw::config
namespace tw::netclient {
class Client;
}  // namespace tw::netclient

namespace tw::installsource {

struct Action;

// A live MCP connection made by a connector. ToolCount below zero means no
// connection was made; Disconnect (may be empty) undoes exactly this one.
struct MCPConnectResult {
  int64_t ToolCount = -1;
  std::function<void()> Disconnect;
};
// Starts one MCP server entry and registers its tools.
using MCPConnector = std::function<Result<MCPConnectResult>(const config::PluginEntry& entry)>;
// Disconnects a running server by name; true when one was found.
using OnDisconnectFunc = std::function<bool(std::string_view name)>;
// Told after a skill was installed or removed, or a skill root registered or
// removed, so that the running session finds the skills as they are now.
using OnSkillsChangedFunc = std::function<void()>;
// The host's approval of the public actions of a plan: an error denies.
using ApprovalFunc = std::function<Error(const std::vector<Action>& actions)>;
using Resolver = std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)>;

// Where GitHub is reached. The defaults are the public hosts; tests point
// them at 127.0.0.1 and at local bare repositories ("file://...").
struct GitHubHosts {
  std::string web = "github.com";                         // recognised in sources
  std::string raw = "https://raw.githubusercontent.com";  // file contents
  std::string api = "https://api.github.com";             // the contents listings
  std::string clone = "https://github.com";               // + "/<owner>/<repo>.git"
};
// The defaults, each replaced by TARNWICK_GITHUB_RAW_URL,
// TARNWICK_GITHUB_API_URL and TARNWICK_GITHUB_CLONE_URL when set.
GitHubHosts GitHubHostsFromEnvironment();

struct Options {
  std::string root;                           // workspace root; empty: the working directory
  std::string home;                           // user's home; empty: looked up
  const netclient::Client* client = nullptr;  // copied and guarded; none: a direct client
  MCPConnector connect_mcp;
  OnDisconnectFunc on_disconnect;
  OnSkillsChangedFunc on_skills_changed;
  ApprovalFunc approval;
  Resolver resolver;                  // the guard's name lookup; empty: the system resolver
  std::optional<GitHubHosts> github;  // empty: GitHubHostsFromEnvironment()
};

tool::ToolPtr NewTool(Options options);

}  // namespace tw::installsource
