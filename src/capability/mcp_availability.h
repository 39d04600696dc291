#pragma once

// What the MCP proxy and the MCP capability runtime share: the texts that
// say why a configured server cannot be used now, the rule that marks a
// server serial with the per-server gate that lets one call at a time reach
// it, the record of one tool-list fetch, and the live tool lists of the
// connected servers that every front end of a runtime sees.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "capability/catalog.h"

namespace tw {
class Semaphore;
}
namespace tw::config {
enum class MCPDecision : int;
}
namespace tw::provider {
struct MCPAppPresentation;
}
namespace tw::tool {
struct MCPAppResult;
}

namespace tw::capability {

// Why a server that is not enabled is off: for a server that waits for the
// user's review (decisions 2 and 3) how to enable it, else "disabled".
std::string mcpServerOffMessage(std::string_view server, config::MCPDecision decision);
// "MCP server %q is disabled in this session".
std::string mcpServerDisabledMessage(std::string_view server);

// The entry's "concurrency" setting ("serial" or "parallel", any case), else
// its name: one naming a browser driver is serial.
bool mcpServerIsSerial(const config::PluginEntry& entry);

// One one-token gate per server name (exactly as passed); never removed.
class MCPServerGates {
 public:
  MCPServerGates();
  ~MCPServerGates();
  MCPServerGates(const MCPServerGates&) = delete;
  MCPServerGates& operator=(const MCPServerGates&) = delete;

  Semaphore& gate(std::string_view server);
  // Runs op at once for a server that is not serial; otherwise after taking
  // the server's gate, given back when op returns. When ctx ends first op
  // does not run: "waiting for exclusive access to MCP server %q: %w".
  Error withServerGate(const Context& ctx, std::string_view server, bool serial, const std::function<Error()>& op);

 private:
  Mutex mu_{"capability.MCPServerGates.mu", LockRank::kCapabilityMCPGates};
  std::map<std::string, std::unique_ptr<Semaphore>, std::less<>> gates_;  // guarded by mu_
};

// One fetch of a server's tool list.
struct MCPListObservation {
  std::string server;
  std::string source;
  std::string trigger;
  int64_t duration_ms = 0;
  int64_t tool_count = 0;
  int64_t schema_bytes = 0;
  bool network_call = false;
};
TW_JSON_RECORD(MCPListObservation, TW_JSON_FIELD(server, "server"), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(trigger, "trigger"), TW_JSON_FIELD(duration_ms, "duration_ms"),
               TW_JSON_FIELD(tool_count, "tool_count"), TW_JSON_FIELD(schema_bytes, "schema_bytes"),
               TW_JSON_FIELD(network_call, "network_call"));

// The connected servers and their live tool lists, shared by the front ends
// of one runtime. Every operation holds the state's lock for the map work
// only; snapshots are deep copies.
class MCPProxySharedState {
 public:
  void markConnected(std::string_view server);
  // Stores the list and marks the server connected.
  void setLiveTools(std::string_view server, std::vector<plugin::CachedTool> tools);
  // Copies of every stored list; none when nothing was stored.
  std::optional<CachedTools> snapshotLiveTools() const;
  NameSet connected() const;
  // Forgets the (trimmed) server in both maps.
  void clearServer(std::string_view server);

 private:
  mutable Mutex mu_{"capability.MCPProxySharedState.mu", LockRank::kCapabilityMCPSharedState};
  NameSet connected_;       // guarded by mu_
  CachedTools live_tools_;  // guarded by mu_
};

// The presentation of a tool's MCP app result: none for no result or one
// whose sanitised form is none (a blank server or tool).
std::optional<provider::MCPAppPresentation> toProviderMCPApp(const tool::MCPAppResult* result);

}  // namespace tw::capability
