#pragma once

// The vocabulary every part of the MCP client shares: the Spec of one
// configured server connection, its runtime identity (whether a connected
// server is still the configured one), the model-visible tool ids
// "mcp__<server>__<tool>", file-safe server names and the host profiles that
// decide which optional MCP features a host offers.
//
// Everything here is pure: nothing starts a process or takes a lock, and
// every function may be called from any thread. A Spec is a value; whoever
// adjusts one works on a copy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "sandbox/confinement.h"

namespace tw::mcplaunch {
class Manager;
}  // namespace tw::mcplaunch
namespace tw::tool {
class Tool;
}  // namespace tw::tool

namespace tw::plugin {

// How a stdio server process runs: "host" (an ordinary child) or "confined"
// (inside the sandbox of Spec::Sandbox).
using MCPProcessMode = std::string;
inline constexpr std::string_view kProcessModeHost = "host";
inline constexpr std::string_view kProcessModeConfined = "confined";

// Receives a stdio server's standard error, already masked for secrets.
// Called from the endpoint's own thread.
using StderrWriter = std::function<void(std::string_view)>;

// One configured MCP server connection.
struct Spec {
  std::string Name;     // key in a host, basis of tool ids and of the private state directory
  std::string Package;  // the plug-in package that declared it; may be empty
  // "stdio", "http", "streamable-http", "streamable_http" or "sse", any case,
  // blanks around allowed; empty means "stdio".
  std::string Type;
  std::string Command;  // program of a stdio server
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // extra environment of a stdio server
  std::string URL;                         // endpoint of an HTTP server
  std::map<std::string, std::string> Headers;
  Duration DefaultStartupTimeout{};              // system-wide start-up budget
  Duration StartupTimeout{};                     // the server's own; 0 when unset
  Duration DefaultCallTimeout{};                 // system-wide budget of one request
  Duration CallTimeout{};                        // the server's own; 0 when unset
  std::map<std::string, Duration> ToolTimeouts;  // by raw tool name, positive only
  std::string Dir;                               // working directory of a stdio server
  std::string WorkspaceRoot;                     // offered as the root; part of launch identities
  StderrWriter Stderr;                           // optional; never part of the identity
  // The launch authorisation store seen from the spec's workspace; none
  // without a data home. Only its path and workspace fingerprint take part
  // in the runtime identity.
  std::shared_ptr<mcplaunch::Manager> LaunchManager;
  std::string ConfigSource;  // "user_config", "plugin_package", "project_config", "project_mcp_json", ...
  bool Authorized = false;   // may run without a further launch approval
  bool RequireLaunchApproval = false;
  // Launcher pinning: the arguments used once a launcher is pinned (a
  // present but empty list means no arguments), those that identify the
  // launcher invocation, the locator digest, the resolved version and the
  // lock's fingerprint (non-empty means pinned).
  std::optional<std::vector<std::string>> LaunchArgs;
  std::vector<std::string> LauncherIdentityArgs;
  std::string LauncherLocator;
  std::string LauncherResolvedVersion;
  std::string LauncherDigest;
  MCPProcessMode ProcessMode;    // builders set "host" when empty
  sandbox::Confinement Sandbox;  // confinement of a confined server
  std::string StateDir;          // the server's private state directory; may be empty
  std::string StripRawPrefix;    // removed from raw tool names before they become visible
  bool LowPriority = false;      // run a stdio server at nice value 10
  // The largest message the server may send (one stdio line, one HTTP
  // answer or event); 0: mcpwire::kDefaultMaxMessageBytes.
  size_t MaxMessageBytes = 0;
};

// "confined" when ProcessMode is exactly "confined", else "host".
std::string ResolvedProcessMode(const Spec& spec);
inline bool ServerAuthorized(const Spec& spec) {
  return spec.Authorized;
}
// StartupTimeout when positive, else DefaultStartupTimeout when positive,
// else 30 seconds.
Duration ResolvedStartupTimeout(const Spec& spec);
inline Duration startupTimeout(const Spec& spec) {
  return ResolvedStartupTimeout(spec);
}

// Trimmed and lower-cased: "" and "stdio" give "stdio"; "http",
// "streamable-http" and "streamable_http" give "streamable-http"; "sse" gives
// "sse"; anything else comes back as trimmed and lowered.
std::string canonicalMCPRuntimeTransport(std::string_view type);

// True when both specs describe the same running server: every field of the
// runtime identity equal (Stderr, Authorized and the launch store object
// itself are not part of it; empty and absent lists and maps are equal).
bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b);

// A tool of the host (a remote tool of a live client or a lazily started
// tool) that knows the spec of its server.
class SpecBoundTool {
 public:
  virtual ~SpecBoundTool() = default;
  // The spec of the tool's server; none once its client is gone.
  virtual std::optional<Spec> BoundSpec() const = 0;
};
// True only for a tool of the host whose server spec has the runtime
// identity of spec (MCPRuntimeSpecMatches); false for a null tool.
bool MCPToolMatchesSpec(const tool::Tool* t, const Spec& spec);

// The name with every run of bytes other than ASCII letters, digits, "_" and
// "-" replaced by one "_", leading and trailing "_" removed ("unnamed" when
// nothing is left); when that changed anything, "_" and the first six hex
// digits of the name's 32-bit FNV-1a hash follow. "My Server" gives
// "My_Server_c077ed".
std::string normalizeName(std::string_view name);
// "mcp__" + normalizeName(server) + "__" + normalizeName(tool).
std::string ModelToolName(std::string_view server, std::string_view tool);
inline std::string toolName(std::string_view server, std::string_view tool) {
  return ModelToolName(server, tool);
}
// "mcp__" + normalizeName(server) + "__".
std::string ToolPrefix(std::string_view server);
// "mcp_connect__" + normalizeName(server).
std::string MCPConnectPermissionName(std::string_view server);

// Whether two URLs have the same scheme, host name (case ignored) and port
// (80 for http and 443 for https when none is written). False when either is
// missing or does not parse.
bool sameHTTPOrigin(std::string_view a, std::string_view b);

// The file-safe form of a server name: lower-cased, runs of bytes other than
// a-z, 0-9, "_" and "-" as one "-", "-" trimmed ("_" when empty); when that
// is not the name itself, or is a reserved device name, "-" and the first 12
// hex digits of the name's SHA-256 follow.
std::string slug(std::string_view name);
// The slug cut for a file name: a slug longer than `max` bytes keeps its
// first max-13 bytes, then "-" and the first 12 hex digits of the name's
// SHA-256, so that long names stay distinct and within NAME_MAX.
std::string cappedSlug(std::string_view name, size_t max);

// The feature level of a host.
class HostProfile {
 public:
  HostProfile() = default;
  HostProfile(std::string name) : name_(std::move(name)) {}  // NOLINT(google-explicit-constructor)
  HostProfile(const char* name) : name_(name) {}             // NOLINT(google-explicit-constructor)

  // The profile itself when exactly "interactive-v1" or
  // "desktop-apps-2026-01-26-v1", else "core-v1".
  HostProfile Normalize() const;
  std::string String() const { return Normalize().name_; }

  struct Capabilities {
    bool ElicitationForms = false;
    bool ElicitationURL = false;
    bool AppsUI = false;
  };
  Capabilities capabilities() const;
  // "Core Host", "Interactive Host", "Apps Host".
  std::string DisplayName() const;
  // The first 12 hex digits of the SHA-256 of the capabilities' compact JSON
  // ("{}" for core-v1).
  std::string ProfileCacheHash() const;

  const std::string& raw() const { return name_; }

 private:
  std::string name_;
};

inline constexpr std::string_view kProfileCore = "core-v1";
inline constexpr std::string_view kProfileInteractive = "interactive-v1";
inline constexpr std::string_view kProfileDesktopApps = "desktop-apps-2026-01-26-v1";

// The capabilities' compact JSON: keys "elicitationForms", "elicitationURL",
// "appsUI" in that order, false ones left out.
std::string ProfileCapabilitiesJSON(const HostProfile::Capabilities& caps);

}  // namespace tw::plugin
