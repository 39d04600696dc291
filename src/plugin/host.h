#pragma once

// The MCP server host: every server connected for one or more runtimes, the
// prompts and resources gathered from them, their start-up failures, the
// connects in flight and in the background, the registration scopes and
// server proxies of shared hosts, the tool-list subscribers, and the MCP Apps
// instances of its servers. Servers connect one at a time on request (Add,
// EnsureConnected*, EnsureConnectedInBackground) or many at once (Start).
// Whoever made a host calls Close once, after its last user; Close returns
// only when every background connect, surface fetch and background write has
// ended and every client is closed.
//
// Thread-safe. Lock order: a lazy toolset's spawn lock, a subscriber's
// delivery lock, then the host's mu, a client's catalogue locks, a
// registration scope's lock, a server proxy's lock, the Apps registry's lock.
// spawningMu is taken alone. Callbacks, client closes and waits run outside
// every host lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "plugin/spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::event {
class Sink;
}  // namespace tw::event

namespace tw::plugin {

class Client;
class Host;
class serverProxy;
class appInstanceRegistry;

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct Prompt {
  // "mcp__" + normalizeName(server) + "__" + normalizeName(prompt).
  std::string Name;
  std::string Server;
  std::string Raw;  // the prompt's own name on its server
  std::string Description;
  std::vector<PromptArg> Args;
  std::weak_ptr<Client> client;  // the connection that listed it

  // Fetches the prompt with its arguments; the text of its messages.
  Result<std::string> Get(const Context& ctx, const std::map<std::string, std::string>& args) const;
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

// One recorded start-up failure of a server.
struct Failure {
  std::string Name;
  std::string Transport;
  std::string Error;  // redacted, white space collapsed, at most 500 bytes + "..."
  std::string Stage;
  Duration Elapsed{};
  std::string Stderr;
  bool RequiresLaunchApproval = false;
};

struct ConnectionResult {
  std::vector<tool::ToolPtr> Tools;
  tw::Error Err;
};

// "plugin server already connected" (wrapped as "%w: %q").
extern const Error kErrServerAlreadyConnected;
// "deferred MCP spawn cancelled".
extern const Error kErrDeferredSpawnCancelled;
// "plugin: registration scope aborted".
extern const Error kErrRegistrationScopeAborted;
bool IsServerAlreadyConnected(const Error& err);

struct HostClientRef {
  std::string Name;
  uint64_t ID = 0;
};

// One runtime build's registrations on a shared host, committed or rolled
// back together. Thread-safe.
class RegistrationScope {
 public:
  RegistrationScope(Host* host, uint64_t id) : host_(host), id_(id) {}
  uint64_t ID() const { return id_; }
  bool Committed() const;
  bool Aborted() const;
  std::vector<HostClientRef> Snapshot() const;
  // False when the scope was aborted.
  bool Commit();
  void AbortAndRollback();

 private:
  friend class Host;
  enum class State { kOpen, kCommitted, kAborted };
  enum class Record { kOwned, kClaimed, kRefused };
  Record record(const std::string& name, uint64_t instance);

  Host* host_;
  const uint64_t id_;
  mutable Mutex mu_{"plugin.RegistrationScope.mu", LockRank::kMCPRegistrationScope};
  std::vector<HostClientRef> refs_;  // guarded by mu_
  State state_ = State::kOpen;       // guarded by mu_
};
using RegistrationScopePtr = std::shared_ptr<RegistrationScope>;

Context ContextWithRegistrationScope(const Context& ctx, RegistrationScopePtr scope);
RegistrationScopePtr RegistrationScopeFromContext(const Context& ctx);

// Options of a batch start.
struct StartPolicy {
  Duration PerPluginTimeout{};  // not positive: no per-server limit
  int Concurrency = 0;          // below 1 or above the count: one task per server
  bool AbortOnError = false;
  bool SkipPersistence = false;
};

struct ToolInfo;
// The status of one connected server.
struct ServerStatus {
  std::string Name;
  std::string Transport;
  std::string ConfigSource;
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  bool HasTools = false;
  std::vector<std::string> ToolNames;  // the catalog's tool infos, by name
  std::vector<tool::MCPBinding> ToolBindings;
  std::string ProtocolVersion;
  std::string SessionState;
  bool SessionIDPresent = false;
  int ReconnectAttempts = 0;
  std::string LastErrorKind;
  std::string LastError;
  std::string HostProfile;
  bool ElicitationNegotiated = false;
  bool AppsNegotiated = false;
};

// One row of the capability matrix.
struct CapabilityView {
  std::string ID;  // "protocol", "core", "interactive", "apps"
  std::string Layer;
  std::string State;  // "negotiated", "supported", "unavailable"
  bool Negotiated = false;
  std::string Detail;
};
void SortCapabilityViews(std::vector<CapabilityView>& rows);
// The views as aligned lines: two spaces, the layer, the state and the
// detail, each column two blanks wider than its widest entry (bytes); joined
// with line breaks, no final one; "" for none.
std::string FormatCapabilityViews(const std::vector<CapabilityView>& views);

// The verdict after an install.
struct MCPInstallResult {
  std::string Name;
  std::string State;  // "ready", "action_required", "issue"
  int ToolCount = 0;
  std::string Action;  // "none", "authorize", "authenticate", "retry"
  std::string Message;
};
MCPInstallResult ReadyInstallResult(std::string_view name, int tool_count);
MCPInstallResult InstallResultForError(std::string_view name, const Error& err);
// {"name","state","toolCount","action","message"}.
std::string MCPInstallResultJSON(const MCPInstallResult& r);

// One MCP App view.
struct AppInstance {
  std::string Token;  // 48 lowercase hex digits
  std::string Server;
  std::string Tool;
  uint64_t Generation = 0;
  std::string CallID;
  std::string ResourceURI;
  std::string resourceContent;
  std::string resourceMIME;
  std::string resourceDigest;
  std::map<std::string, std::vector<std::string>> resourceCSP;
  int64_t resourceBytes = 0;
};
struct AppResourceSnapshot {
  std::string Content;
  std::string MIME;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> CSP;
};
struct AppResourceRead {
  std::string Content;
  std::string MIME;
  std::map<std::string, std::vector<std::string>> CSP;
};

using ToolListCallback = std::function<void(const Spec&, const std::vector<tool::ToolPtr>&)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // An open host of the default profile with an empty Apps registry.
  Host();
  explicit Host(const HostProfile& profile, bool apps = true);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- connecting (host.cpp)
  Result<std::vector<tool::ToolPtr>> Add(const Context& ctx, Spec spec);
  Result<std::vector<tool::ToolPtr>> AddWithLifecycle(const Context& life, const Context& request, Spec spec);
  Result<std::vector<tool::ToolPtr>> EnsureConnected(const Context& ctx, Spec spec);
  // Generation 0: not a background connect.
  Result<std::vector<tool::ToolPtr>> EnsureConnectedWithLifecycle(const Context& life, const Context& request,
                                                                  uint64_t generation, Spec spec);
  // Yields exactly one result, also when nobody waits for it. The tools of
  // a connect that succeeded are cached (cacheToolSchemas).
  std::future<ConnectionResult> EnsureConnectedInBackground(const Context& ctx, Spec spec);

  // --- background-connect bookkeeping
  // The server's generation, or 0 on a closed host (cancel has been called).
  uint64_t registerDeferredCancel(const std::string& server, std::function<void()> cancel);
  // Runs fn as a counted background connect; false (fn not run) when closed.
  bool goDeferred(std::function<void()> fn);
  bool deferredGenerationCurrent(const std::string& server, uint64_t generation) const;

  // --- removing and closing
  // The server's tool prefix and true when anything was removed.
  std::pair<std::string, bool> Remove(const std::string& server);
  void Close();

  // --- failures
  void RecordFailure(const Error& err, const Spec& spec);
  void RecordLaunchApprovalRequired(const Spec& spec);
  void ClearFailure(const std::string& server);
  std::vector<Failure> Failures() const;

  // --- queries (copies)
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> ConnectingServers() const;
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::optional<std::vector<tool::ToolPtr>> CachedTools(const std::string& server) const;
  bool HasClient(const std::string& server) const;
  bool HasClientForSpec(const Spec& spec) const;
  Result<std::vector<tool::ToolPtr>> ToolsFor(const Context& ctx, const std::string& server);
  Result<std::vector<tool::ToolPtr>> ToolsForSpec(const Context& ctx, const Spec& spec);
  HostProfile Profile() const { return profile_; }
  bool closed() const;

  // --- surface tasks and background writes
  void StartPhaseB(const Context& ctx, std::shared_ptr<event::Sink> sink);
  bool goSurface(std::function<void()> fn);
  void queueBackgroundWrite(std::function<void()> fn);
  // The tools of a server that started, written to the schema cache of the
  // host's profile as a background write, so that the next run offers them
  // before the server starts.
  void cacheToolSchemas(const Spec& spec, std::vector<tool::ToolPtr> tools);

  // --- prompts and resources (host_surface.cpp)
  // "no MCP server named %q" without such a client.
  Result<std::string> ReadResource(const Context& ctx, const std::string& server, const std::string& uri);
  void fetchPrompts(const Context& ctx, const std::shared_ptr<Client>& c, std::shared_ptr<event::Sink> sink);
  void fetchResources(const Context& ctx, const std::shared_ptr<Client>& c, std::shared_ptr<event::Sink> sink);

  // --- tool-list subscriptions (host_surface.cpp)
  std::function<void()> SubscribeToolListChanges(const Context& ctx, ToolListCallback cb);
  std::function<void()> SubscribeToolListChangesWithReplay(const Context& ctx, ToolListCallback cb);

  // --- registration scopes and proxies (host_scope.cpp)
  RegistrationScopePtr BeginRegistrationScope();
  bool RemoveIfInstance(const std::string& name, uint64_t instance);
  void RollbackRegistration(const std::vector<HostClientRef>& refs);
  Error ReplaceServerBackend(const Context& ctx, const std::string& name, std::shared_ptr<Client> client);
  void CancelInFlightMCP();

  // --- batch start and status (host_batch.cpp)
  // A new host (default profile, no Apps registry) holding the started
  // servers; the caller closes it.
  struct StartResult {
    std::shared_ptr<Host> host;
    std::vector<tool::ToolPtr> tools;
  };
  static Result<StartResult> Start(const Context& life, const std::vector<Spec>& specs, const StartPolicy& policy);
  std::vector<ServerStatus> Servers() const;
  std::vector<CapabilityView> CapabilityViews() const;
  // The connected server's tool catalog (names, descriptions, hints, schema
  // errors); empty when it is not connected.
  std::vector<ToolInfo> ServerToolInfos(const std::string& server) const;
  std::pair<MCPInstallResult, Error> InstallAndConnect(const Context& ctx, Spec spec);
  std::pair<MCPInstallResult, Error> InstallAndConnectWithLifecycle(const Context& life, const Context& request,
                                                                    Spec spec);

  // --- MCP Apps (apps.cpp)
  AppInstance RegisterAppInstance(const std::string& server, const std::string& tool, uint64_t generation,
                                  const std::string& call_id, const std::string& uri);
  std::optional<AppInstance> LookupAppInstance(const std::string& token) const;
  std::optional<Context> AppInstanceContext(const std::string& token) const;
  bool BindAppResource(const std::string& token, std::string content, std::string mime, std::string digest,
                       std::map<std::string, std::vector<std::string>> csp);
  std::optional<AppResourceSnapshot> AppResource(const std::string& token) const;
  void ReleaseAppInstance(const std::string& token);
  std::optional<std::map<std::string, std::vector<std::string>>> AppInstanceResourceDescriptor(
      const std::string& token) const;
  struct toolRef {
    std::string server;
    tool::ToolPtr tool;
  };
  std::optional<toolRef> AppInstanceTool(const std::string& token, const std::string& raw_tool) const;
  Result<AppResourceRead> ReadResourceForApp(const Context& ctx, const std::string& server, const std::string& uri);
  size_t appInstanceCount() const;

  // For tests: the surface of a server without a connection.
  void setSurfaceForTesting(const std::string& server, std::vector<Prompt> prompts, std::vector<Resource> resources);

 private:
  friend class RegistrationScope;
  friend class Client;
  struct spawnAttempt {
    std::string server;
    Notification done;
    std::vector<tool::ToolPtr> tools;
    tw::Error err;
  };
  struct subscriber {
    Context ctx;
    ToolListCallback callback;
    Mutex deliveryMu{"plugin.Host.subscriber.deliveryMu", LockRank::kMCPSubscriberDelivery};
  };

  Result<std::vector<tool::ToolPtr>> addWithLifecycle(const Context& life, const Context& request, uint64_t generation,
                                                      const Spec& spec);
  Result<std::vector<tool::ToolPtr>> addConnectedWithLifecycle(const Context& life, const Context& request,
                                                               uint64_t generation, const Spec& spec);
  // Host-lock helpers ("Locked": mu_ held for writing by the caller).
  Error noteClientLocked(const std::shared_ptr<Client>& c, const RegistrationScopePtr& scope);
  Error claimClientFromContext(const Context& ctx, const std::shared_ptr<Client>& c);
  std::shared_ptr<Client> removeClientAtLocked(size_t index);
  std::shared_ptr<Client> lookupClientLocked(const std::string& name) const;
  std::shared_ptr<Client> lookupClient(const std::string& name) const;
  std::shared_ptr<Client> findClientInstanceLocked(const std::string& name, uint64_t id) const;
  void clearFailureLocked(const std::string& server);
  void commitRegistration(uint64_t scope, const std::vector<HostClientRef>& refs);
  void rollbackRegistration(uint64_t scope, const std::vector<HostClientRef>& refs);
  // Tool-list changes (host_surface.cpp).
  void bindToolListChanges(const std::shared_ptr<Client>& c);
  void publishToolListChange(const std::shared_ptr<Client>& c, const std::vector<tool::ToolPtr>& tools);
  void watchAuxiliaryListChanges(const std::shared_ptr<Client>& c);
  void startPromptRefresh(const Context& ctx, const std::shared_ptr<Client>& c);
  void startResourceRefresh(const Context& ctx, const std::shared_ptr<Client>& c);
  void startSurfaceFetches(const Context& ctx, const std::shared_ptr<Client>& c, std::shared_ptr<event::Sink> sink);
  std::function<void()> subscribeToolListChanges(const Context& ctx, ToolListCallback cb, bool replay);

  mutable RWMutex mu_{"plugin.Host.mu", LockRank::kMCPHost};
  std::vector<std::shared_ptr<Client>> clients_;                               // guarded by mu_
  std::vector<Prompt> prompts_;                                                // guarded by mu_
  std::vector<Resource> resources_;                                            // guarded by mu_
  std::vector<Failure> failures_;                                              // guarded by mu_
  bool closed_ = false;                                                        // guarded by mu_
  std::map<std::string, std::vector<std::function<void()>>> deferredCancels_;  // guarded by mu_
  std::map<std::string, uint64_t> deferredGenerations_;                        // guarded by mu_
  std::map<std::string, std::shared_ptr<serverProxy>> proxies_;                // guarded by mu_
  std::map<uint64_t, std::shared_ptr<subscriber>> subscribers_;                // guarded by mu_
  std::atomic<uint64_t> nextInstanceID_{0};
  std::atomic<uint64_t> nextScopeID_{0};
  std::atomic<uint64_t> nextSubscriberID_{0};

  mutable Mutex spawningMu_{"plugin.Host.spawningMu", LockRank::kMCPHostSpawning};
  std::map<std::string, std::shared_ptr<spawnAttempt>> spawning_;  // guarded by spawningMu_

  HostProfile profile_;
  std::unique_ptr<appInstanceRegistry> apps_;  // none in hosts of the batch start
  WaitGroup deferredWG_;
  WaitGroup surfaceWG_;
  WaitGroup bgWrites_;
};

// Whether the failure list's error is a start-up time-out, for tests.
std::string summarizeFailureError(std::string_view text);

}  // namespace tw::plugin
