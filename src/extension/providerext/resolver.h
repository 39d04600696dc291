#pragma once

// Models that extension sidecars serve, selectable and streamed like any
// other model. The Resolver wraps the host's own model resolver (the base)
// and adds the models of the running sidecars under "plugin/<id>/<model>";
// Resolve gives, for such a ref, a Provider whose Stream opens a response
// on the plug-in's sidecar ("extension/provider/stream/open") and turns the
// numbered chunk and end notifications that come back into one ordered
// stream: each chunk once, in sequence, then at most one error chunk.
//
//   TW_ASSIGN_OR_RETURN(std::shared_ptr<providerext::Resolver> r,
//                       providerext::New(base, providerext::ManagerClients(manager), claims, owner));
//   for (const auto& c : manager->Clients()) r->InstallOn(c);  // the stream router of each client
//   TW_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> p, r->Resolve({"plugin/acme/llm/chat"}));
//   TW_ASSIGN_OR_RETURN(provider::ChunkStream s, p->Stream(ctx, request));
//
// Notifications are routed per client: a chunk or end is taken only from
// the sidecar client the stream was opened on (InstallOn and RouterFor tag
// each client's notifications with it), so one plug-in cannot feed or end
// another's stream by guessing its id.
//
// A stream is finished exactly once: by its end, an error (an out-of-order
// chunk beyond the window, a gap left 1 s after the end, a backlog the
// consumer does not read), the stall watch (no chunk or end for the idle
// time-out, 300 s), the caller's cancellation, the sidecar's disconnection
// or the drain time-out of its generation. Memory per stream is bounded: 256
// chunks waiting for an earlier one, 255 in the delivery backlog plus the
// final chunk, 64 in the consumer's queue. A consumer that closes its
// ChunkStream ends the delivery at once, finished or not, and a stream it
// left unfinished is cancelled on the sidecar.
//
// Threads: every operation may be called from any thread at once; the
// routers run on the sidecar clients' connection readers. One mutex guards
// every stream record and the catalog cache. No sidecar call, no wait for a
// consumer and no wait for another catalog call happens under it. Lock
// order: the resolver's lock, then the publish gate's (a stream's drain
// cancel is unregistered under it); the gate runs drain cancels after
// releasing its own lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "extension/contrib/contrib.h"
#include "extension/protocol/messages.h"
#include "extension/runtime.h"
#include "provider/provider.h"
#include "sidecar/client.h"

namespace tw::sidecar {
class Manager;
}  // namespace tw::sidecar

namespace tw::extension::providerext {

// What the resolver needs of one sidecar client.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  virtual bool Crashed() const = 0;
  // Notified when the client's connection has stopped serving.
  virtual const Notification& Disconnected() const = 0;
  virtual protocol::InitializeResult Handshake() const = 0;
  virtual std::string PluginID() const = 0;
  virtual Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx) = 0;
  // Fire and forget; bounded by the client itself. May block briefly: the
  // resolver calls it on a task of its own.
  virtual void ProviderStreamCancel(std::string_view stream_id) = 0;
  virtual Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx,
                                                                const protocol::StreamOpenParams& params) = 0;
  // Which connection this is: two ProviderClients of one sidecar client
  // answer the same. The notifications of a stream are taken only from
  // the connection it was opened on.
  virtual const void* Identity() const { return this; }
};

// The ProviderClient of a running sidecar client (its Identity is the
// sidecar client).
std::shared_ptr<ProviderClient> SidecarProviderClient(std::shared_ptr<sidecar::Client> client);

// The current clients, asked afresh whenever the resolver needs them.
using ClientsFunc = std::function<std::vector<std::shared_ptr<ProviderClient>>()>;

// The running clients of a sidecar manager, in its order.
ClientsFunc ManagerClients(std::shared_ptr<sidecar::Manager> manager);

// One plug-in that declares a ref the base catalog serves without having
// claimed its replacement slot.
struct ProviderConflict {
  std::string ref;
  std::string plugin_id;
  contrib::Slot slot;  // "provider:<ref>"
};

// "extension provider conflict: " and one sentence per conflict, joined by
// "; ": "plugin %q declares provider ref %q that the host provider catalog
// already serves; declare %q in the plugin manifest's runtime.replaces to
// override it". Find it with As<ConflictError>.
struct ConflictError {
  std::vector<ProviderConflict> conflicts;

  std::string Text() const;
  Error ToError() const;
};

// The plug-in id of "plugin/<id>/<rest>" with both parts non-empty, else "".
std::string PluginRefOwner(std::string_view ref);

// "es_" and 24 lower-case hexadecimal digits from the system's random source.
// The open of a stream fails with this error when the source fails.
Result<std::string> NewStreamID();

inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(300);
inline constexpr Duration kGapTimeout = std::chrono::seconds(1);
inline constexpr Duration kCatalogTimeout = std::chrono::seconds(10);
inline constexpr size_t kPendingWindow = 256;  // chunks ahead of the next one
inline constexpr size_t kBacklogLimit = 255;   // chunks waiting for delivery
inline constexpr size_t kOutCapacity = 64;     // the consumer's queue

// Settings for tests; the defaults serve every program.
struct Options {
  Clock* clock = nullptr;   // null: the real clock (idle and gap timers)
  Duration idle_timeout{};  // zero or less: 300 s
  // The source of stream ids; null: NewStreamID.
  std::function<Result<std::string>()> new_stream_id;
};

class Resolver;
class Provider;
struct extensionStream;

// Builds the resolver. base: the host's resolver (null: one that lists and
// serves nothing); clients: null lists none; claims: the replacement slots
// of the runtime's contributions with their claimants; owner: required.
// Fails with "provider resolver requires a runtime owner" or a
// ConflictError for refs the base serves that a plug-in declares without
// claiming "provider:<ref>".
Result<std::shared_ptr<Resolver>> New(std::shared_ptr<provider::Resolver> base, ClientsFunc clients,
                                      const std::map<contrib::Slot, contrib::ContributionSource>& claims,
                                      std::shared_ptr<const RuntimeOwner> owner, Options options = {});

class Resolver : public provider::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  ~Resolver() override;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The base's rows (without those a plug-in replaces), then each running
  // sidecar's rows inside its own namespace. A sidecar's good catalog is
  // asked for once and cached; concurrent callers share one request; a
  // failed or crashed one is left out and asked again next time.
  std::vector<provider::Descriptor> Catalog() const override;
  // A ref that no plug-in owns goes to the base. Otherwise the plug-in's
  // live client and its handshake's declaration: "provider selection ref
  // is required", "unknown provider ref %q: extension plugin %q is not
  // running", "unknown provider ref %q: extension plugin %q does not
  // declare it", or the effort's validation error.
  Result<std::shared_ptr<provider::Provider>> Resolve(const provider::Selection& selection) const override;

  // The stream notifications of one client, from its connection reader:
  // dropped unless the sender is the stream's client.
  void RouteStreamChunk(const ProviderClient& sender, const protocol::StreamChunkParams& params);
  void RouteStreamEnd(const ProviderClient& sender, const protocol::StreamEndParams& params);
  // As above, the sender named by its Identity.
  void RouteStreamChunk(const void* sender, const protocol::StreamChunkParams& params);
  void RouteStreamEnd(const void* sender, const protocol::StreamEndParams& params);

  // A stream router that routes the client's notifications here tagged
  // with it; it holds the resolver weakly.
  std::shared_ptr<sidecar::StreamRouter> RouterFor(const std::shared_ptr<ProviderClient>& client);
  // Installs RouterFor(the client) as the client's stream router.
  void InstallOn(const std::shared_ptr<sidecar::Client>& client);

  // The streams registered now, and the chunks waiting in one's delivery
  // backlog (for tests and diagnostics).
  size_t OpenStreams() const;
  size_t DeliveryBacklog(std::string_view stream_id) const;

  // -- internals shared by the provider and the stream code ---------------
  struct catalogCall;
  Resolver(std::shared_ptr<provider::Resolver> base, ClientsFunc clients, std::shared_ptr<const RuntimeOwner> owner,
           Options options);
  std::shared_ptr<ProviderClient> liveClient(std::string_view plugin_id) const;
  Result<provider::ChunkStream> open(const Context& ctx, const Provider& p,
                                     const std::shared_ptr<ProviderClient>& client, const provider::Request& masked);

 private:
  friend Result<std::shared_ptr<Resolver>> New(std::shared_ptr<provider::Resolver>, ClientsFunc,
                                               const std::map<contrib::Slot, contrib::ContributionSource>&,
                                               std::shared_ptr<const RuntimeOwner>, Options);
  friend struct streamOps;

  struct catalogResult {
    std::vector<provider::Descriptor> rows;
    bool ok = false;
  };
  catalogResult catalogFor(const std::shared_ptr<ProviderClient>& client) const;
  void finishCatalogCall(const std::string& plugin_id, const std::shared_ptr<catalogCall>& call,
                         const std::vector<provider::Descriptor>& rows, bool ok) const;

  const std::shared_ptr<provider::Resolver> base_;
  const ClientsFunc clients_;
  const std::shared_ptr<const RuntimeOwner> owner_;
  Clock* const clock_;
  const Duration idle_timeout_;
  const std::function<Result<std::string>()> new_stream_id_;
  std::map<std::string, std::string> replaced_;  // ref -> plug-in id; fixed by New

  // The resolver's lock: taken before the publish gate's.
  mutable Mutex mu_{"providerext.Resolver.mu", LockRank::kExtensionProviderResolver};
  std::map<std::string, std::shared_ptr<extensionStream>, std::less<>> streams_;    // guarded by mu_
  mutable std::map<std::string, std::vector<provider::Descriptor>> catalog_cache_;  // guarded by mu_
  mutable std::map<std::string, std::shared_ptr<catalogCall>> catalog_calls_;       // guarded by mu_
};

// What Resolve gives for an extension ref.
class Provider : public provider::Provider,
                 public provider::ModelInfoProvider,
                 public provider::ToolSupportProvider,
                 public provider::ToolCallReasoningPolicy,
                 public provider::ReasoningRoundTripPolicy,
                 public provider::MissingToolCallReasoningWarningPolicy,
                 public provider::MissingToolCallReasoningWarningIdentityPolicy,
                 public provider::ReasoningProvider {
 public:
  Provider(std::shared_ptr<Resolver> resolver, std::shared_ptr<ProviderClient> client, std::string owner,
           std::string ref, std::string effort, provider::Descriptor descriptor);

  // "plugin" for every extension ref.
  std::string Name() const override;
  // Masks the request, checks signed replay and the effort override, and
  // opens the stream on the plug-in's live client (else the one found at
  // resolve time). Fails with "extension provider is unavailable", a
  // stream-interrupted "extension sidecar %s crashed", "extension %s
  // provider stream open: %w" (a "provider_interrupted" refusal as a
  // stream-interrupted error), "extension %s declined provider stream %q".
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override;

  provider::ModelInfo ModelInfo() const override;
  bool SupportsTools() const override { return descriptor_.tools; }
  bool RequiresToolCallReasoning() const override { return descriptor_.tool_call_reasoning; }
  bool RequiresReasoningRoundTrip() const override { return descriptor_.reasoning_round_trip; }
  bool WarnOnMissingToolCallReasoning() const override { return descriptor_.warn_on_missing_tool_call_reasoning; }
  std::string MissingToolCallReasoningWarningIdentity() const override;
  provider::ReasoningCapability ReasoningCapability() const override;

  const std::string& Ref() const { return ref_; }
  const std::string& Owner() const { return owner_; }
  const std::string& Effort() const { return effort_; }
  const provider::Descriptor& Descriptor() const { return descriptor_; }

 private:
  const std::shared_ptr<Resolver> resolver_;
  const std::shared_ptr<ProviderClient> client_;
  const std::string owner_;
  const std::string ref_;
  const std::string effort_;
  const provider::Descriptor descriptor_;
};

// The reasoning capability of a declared model: its efforts as options,
// its default, not unknown.
provider::ReasoningCapability DescriptorReasoning(const provider::Descriptor& descriptor);

}  // namespace tw::extension::providerext
