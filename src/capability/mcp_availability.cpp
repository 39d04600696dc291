/*
 * Builds the messages for servers that are off, decides which servers take one call at a time, and
 * keeps the connected servers with their live tools. A serial call passes through a semaphore
 * found by server name, while other calls go straight to their operation. The gate map and the
 * shared state each have their own mutex, held for map work and not while an operation runs. App
 * results are sanitised before they are turned into the provider's form.
 */
#include "capability/mcp_availability.h"

#include <array>

#include "base/strings.h"
#include "base/sync.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "plugin/schema_cache.h"
#include "provider/message.h"
#include "tool/mcp_app.h"

namespace tw::capability {

TW_JSON_DEFINE(MCPListObservation);

namespace {

// JSON quoting escapes quotes and control characters in a name, so it cannot break up the message
// around it.
std::string quoteName(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

// Matched as substrings of a lower-cased name, so entries must be lower case. "chromium" needs its
// own entry because it does not contain "chrome".
constexpr std::array<std::string_view, 6> kSerialNames = {"browser", "playwright", "puppeteer",
                                                          "chrome",  "chromium",   "selenium"};

}  // namespace

std::string mcpServerDisabledMessage(std::string_view server) {
  return "MCP server " + quoteName(server) + " is disabled in this session";
}

std::string mcpServerOffMessage(std::string_view server, config::MCPDecision decision) {
  if (!config::AwaitsUser(decision)) return mcpServerDisabledMessage(server);
  return "MCP server " + quoteName(server) + " is off [" + std::string(config::Code(decision)) +
         "]: this project declares it, and it starts only after the user reviews and enables it (tarnwick mcp "
         "enable " +
         std::string(server) + ", /mcp connect, or the MCP panel). Tell the user if it is needed.";
}

// An explicit setting beats the name: "My CHROME tools" is serial by name, but " Parallel " makes
// it parallel. Any other setting, such as "other", falls through to the name check.
bool mcpServerIsSerial(const config::PluginEntry& entry) {
  std::string mode = ToLower(TrimSpace(entry.concurrency));
  if (mode == "serial") return true;
  if (mode == "parallel") return false;
  std::string name = ToLower(TrimSpace(entry.name));
  if (name.empty()) return false;
  for (std::string_view n : kSerialNames) {
    if (Contains(name, n)) return true;
  }
  return false;
}

MCPServerGates::MCPServerGates() = default;
MCPServerGates::~MCPServerGates() = default;

Semaphore& MCPServerGates::gate(std::string_view server) {
  std::lock_guard lock(mu_);
  auto it = gates_.find(server);
  if (it == gates_.end()) {
    it = gates_.emplace(std::string(server), std::make_unique<Semaphore>(1, "capability.mcp_server_gate")).first;
  }
  // The reference outlives the lock: the semaphore sits on the heap and its map entry is never
  // erased.
  return *it->second;
}

Error MCPServerGates::withServerGate(const Context& ctx, std::string_view server, bool serial,
                                     const std::function<Error()>& op) {
  if (!serial) return op();
  // The map lock is already released here, so waiting for one server does not hold up calls to
  // another. An op must not enter the gate of its own server again, since the single token is
  // taken.
  Semaphore& g = gate(server);
  if (Error err = g.Acquire(ctx)) {
    return Errorf("waiting for exclusive access to MCP server %q: %w", std::string(server), err);
  }
  // Releasing in a destructor gives the token back even when op throws.
  struct releaseOnReturn {
    Semaphore& g;
    ~releaseOnReturn() { g.Release(); }
  } release{g};
  return op();
}

void MCPProxySharedState::markConnected(std::string_view server) {
  std::lock_guard lock(mu_);
  connected_.insert(std::string(server));
}

// The name is stored as passed while clearServer looks up the trimmed form, so callers should pass
// trimmed names.
void MCPProxySharedState::setLiveTools(std::string_view server, std::vector<plugin::CachedTool> tools) {
  std::lock_guard lock(mu_);
  live_tools_.insert_or_assign(std::string(server), std::move(tools));
  connected_.insert(std::string(server));
}

std::optional<CachedTools> MCPProxySharedState::snapshotLiveTools() const {
  std::lock_guard lock(mu_);
  // A server stored with an empty tool list still counts as stored.
  if (live_tools_.empty()) return std::nullopt;
  return live_tools_;
}

NameSet MCPProxySharedState::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void MCPProxySharedState::clearServer(std::string_view server) {
  std::string_view name = TrimSpace(server);
  std::lock_guard lock(mu_);
  if (auto it = connected_.find(name); it != connected_.end()) connected_.erase(it);
  if (auto it = live_tools_.find(name); it != live_tools_.end()) live_tools_.erase(it);
}

std::optional<provider::MCPAppPresentation> toProviderMCPApp(const tool::MCPAppResult* result) {
  if (!result) return std::nullopt;
  std::optional<tool::MCPAppResult> clean = result->Sanitized();
  if (!clean) return std::nullopt;
  provider::MCPAppPresentation p;
  // The fields are moved out of the sanitised copy, so the caller's result stays intact.
  p.server = std::move(clean->server);
  p.tool = std::move(clean->tool);
  p.generation = clean->generation;
  p.resource_uri = std::move(clean->resource_uri);
  p.csp = std::move(clean->csp);
  p.raw_result = std::move(clean->raw_result);
  p.structured = std::move(clean->structured);
  return p;
}

}  // namespace tw::capability
