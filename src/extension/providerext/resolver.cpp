#include "extension/providerext/resolver.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "extension/contrib/slots.h"
#include "extension/protocol/errors.h"
#include "extension/protocol/model_ref.h"
#include "extension/providerconv/providerconv.h"
#include "extension/providerext/stream.h"
#include "provider/outbound_mask.h"
#include "provider/stream_interrupt.h"
#include "sidecar/manager.h"

namespace tw::extension::providerext {

namespace {

class sidecarClient : public ProviderClient {
 public:
  explicit sidecarClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  bool Crashed() const override { return c_->Crashed(); }
  const Notification& Disconnected() const override { return c_->Disconnected(); }
  protocol::InitializeResult Handshake() const override { return c_->Handshake(); }
  std::string PluginID() const override { return c_->PluginID(); }
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx) override {
    return c_->ProviderCatalog(ctx);
  }
  void ProviderStreamCancel(std::string_view stream_id) override { c_->ProviderStreamCancel(stream_id); }
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx,
                                                        const protocol::StreamOpenParams& params) override {
    return c_->ProviderStreamOpen(ctx, params);
  }
  const void* Identity() const override { return c_.get(); }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

// The notifications of one client, tagged with it.
class clientRouter : public sidecar::StreamRouter {
 public:
  clientRouter(std::weak_ptr<Resolver> resolver, std::shared_ptr<ProviderClient> client)
      : resolver_(std::move(resolver)), identity_(client->Identity()) {}
  void RouteStreamChunk(const protocol::StreamChunkParams& params) override {
    if (std::shared_ptr<Resolver> r = resolver_.lock()) r->RouteStreamChunk(identity_, params);
  }
  void RouteStreamEnd(const protocol::StreamEndParams& params) override {
    if (std::shared_ptr<Resolver> r = resolver_.lock()) r->RouteStreamEnd(identity_, params);
  }

 private:
  std::weak_ptr<Resolver> resolver_;
  const void* identity_;
};

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Whether cause (or what it wraps) is a "provider_interrupted" refusal, and
// its message.
const protocol::ProtocolError* interruptedRefusal(const Error& err) {
  const protocol::ProtocolError* pe = As<protocol::ProtocolError>(err);
  if (pe == nullptr || pe->reason != protocol::kReasonProviderInterrupted) return nullptr;
  return pe;
}

Error mapStreamOpenError(std::string_view plugin_id, const Error& err) {
  if (const protocol::ProtocolError* pe = interruptedRefusal(err)) return interruptedError(pe->message);
  return Errorf("extension %s provider stream open: %w", plugin_id, err);
}

}  // namespace

std::shared_ptr<ProviderClient> SidecarProviderClient(std::shared_ptr<sidecar::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<sidecarClient>(std::move(client));
}

ClientsFunc ManagerClients(std::shared_ptr<sidecar::Manager> manager) {
  if (!manager) return nullptr;
  return [manager] {
    std::vector<std::shared_ptr<ProviderClient>> out;
    for (std::shared_ptr<sidecar::Client>& c : manager->Clients()) out.push_back(SidecarProviderClient(std::move(c)));
    return out;
  };
}

std::string ConflictError::Text() const {
  std::string text = "extension provider conflict: ";
  for (size_t i = 0; i < conflicts.size(); ++i) {
    if (i > 0) text += "; ";
    const ProviderConflict& c = conflicts[i];
    text += Errorf(
                "plugin %q declares provider ref %q that the host provider catalog already serves; declare %q in "
                "the plugin manifest's runtime.replaces to override it",
                c.plugin_id, c.ref, c.slot)
                .Message();
  }
  return text;
}

Error ConflictError::ToError() const {
  return Error::Typed(*this, Text());
}

std::string PluginRefOwner(std::string_view ref) {
  return protocol::PluginRefOwner(ref);
}

provider::ReasoningCapability DescriptorReasoning(const provider::Descriptor& descriptor) {
  provider::ReasoningCapability cap;
  cap.options = provider::ReasoningOptions(descriptor.efforts);
  cap.default_effort = descriptor.default_effort;
  cap.unknown = false;
  return cap;
}

// ---------------------------------------------------------------------------
// Construction.

struct Resolver::catalogCall {
  Notification done;
  std::vector<provider::Descriptor> descriptors;  // set before done
  bool ok = false;                                // set before done
};

Resolver::Resolver(std::shared_ptr<provider::Resolver> base, ClientsFunc clients,
                   std::shared_ptr<const RuntimeOwner> owner, Options options)
    : base_(std::move(base)),
      clients_(std::move(clients)),
      owner_(std::move(owner)),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      idle_timeout_(options.idle_timeout > Duration::zero() ? options.idle_timeout : kDefaultIdleTimeout),
      new_stream_id_(options.new_stream_id ? std::move(options.new_stream_id) : NewStreamID) {}

Resolver::~Resolver() = default;

Result<std::shared_ptr<Resolver>> New(std::shared_ptr<provider::Resolver> base, ClientsFunc clients,
                                      const std::map<contrib::Slot, contrib::ContributionSource>& claims,
                                      std::shared_ptr<const RuntimeOwner> owner, Options options) {
  if (!owner) return Error::New("provider resolver requires a runtime owner");
  if (!base) base = std::make_shared<provider::StaticResolver>();
  if (!clients) clients = [] { return std::vector<std::shared_ptr<ProviderClient>>{}; };
  std::shared_ptr<Resolver> r(new Resolver(std::move(base), std::move(clients), std::move(owner), std::move(options)));

  std::set<std::string, std::less<>> base_refs;
  for (const provider::Descriptor& d : r->base_->Catalog()) base_refs.insert(d.ref);
  ConflictError conflicts;
  for (const std::shared_ptr<ProviderClient>& c : r->clients_()) {
    if (!c) continue;
    const std::string plugin_id = c->PluginID();
    const std::string prefix = "plugin/" + plugin_id + "/";
    for (const protocol::ProviderDescriptor& d : c->Handshake().providers) {
      const std::string ref(TrimSpace(d.ref));
      if (!hasPrefix(ref, prefix) || !base_refs.contains(ref)) continue;
      const contrib::Slot slot = contrib::SlotProviderRef(ref);
      auto claim = claims.find(slot);
      if (claim != claims.end() && claim->second.plugin_id == plugin_id) {
        r->replaced_[ref] = plugin_id;
      } else {
        conflicts.conflicts.push_back(ProviderConflict{ref, plugin_id, slot});
      }
    }
  }
  if (!conflicts.conflicts.empty()) return conflicts.ToError();
  return r;
}

// ---------------------------------------------------------------------------
// Catalog and resolution.

std::vector<provider::Descriptor> Resolver::Catalog() const {
  std::vector<provider::Descriptor> rows = base_->Catalog();
  std::erase_if(rows, [&](const provider::Descriptor& d) { return replaced_.contains(d.ref); });
  for (const std::shared_ptr<ProviderClient>& c : clients_()) {
    if (!c) continue;
    catalogResult got = catalogFor(c);
    if (!got.ok) continue;
    for (provider::Descriptor& d : got.rows) rows.push_back(std::move(d));
  }
  return rows;
}

Resolver::catalogResult Resolver::catalogFor(const std::shared_ptr<ProviderClient>& client) const {
  const std::string plugin_id = client->PluginID();
  if (client->Crashed()) {
    std::lock_guard lock(mu_);
    catalog_cache_.erase(plugin_id);
    return {};
  }
  std::shared_ptr<catalogCall> call;
  {
    std::unique_lock lock(mu_);
    if (auto it = catalog_cache_.find(plugin_id); it != catalog_cache_.end()) return {it->second, true};
    if (auto it = catalog_calls_.find(plugin_id); it != catalog_calls_.end()) {
      std::shared_ptr<catalogCall> running = it->second;
      lock.unlock();
      running->done.Wait();
      return {running->descriptors, running->ok};
    }
    call = std::make_shared<catalogCall>();
    catalog_calls_[plugin_id] = call;
  }
  auto [ctx, cancel] = WithTimeout(Background(), kCatalogTimeout);
  Result<std::vector<protocol::ProviderDescriptor>> got = client->ProviderCatalog(ctx);
  cancel();
  if (!got.ok()) {
    log::Debug("providerext: sidecar catalog fetch failed", {{"plugin", plugin_id}, {"err", got.error()}});
    finishCatalogCall(plugin_id, call, {}, false);
    return {};
  }
  const std::string prefix = "plugin/" + plugin_id + "/";
  std::vector<provider::Descriptor> rows;
  for (const protocol::ProviderDescriptor& d : *got) {
    if (!hasPrefix(d.ref, prefix)) {
      log::Debug("providerext: skipping catalog ref outside the plugin namespace",
                 {{"plugin", plugin_id}, {"ref", d.ref}});
      continue;
    }
    rows.push_back(providerconv::DescriptorFromProtocol(d));
  }
  const bool ok = !client->Crashed();
  finishCatalogCall(plugin_id, call, rows, ok);
  return {std::move(rows), ok};
}

void Resolver::finishCatalogCall(const std::string& plugin_id, const std::shared_ptr<catalogCall>& call,
                                 const std::vector<provider::Descriptor>& rows, bool ok) const {
  std::lock_guard lock(mu_);
  call->descriptors = rows;
  call->ok = ok;
  if (ok) catalog_cache_[plugin_id] = rows;
  if (auto it = catalog_calls_.find(plugin_id); it != catalog_calls_.end() && it->second == call) {
    catalog_calls_.erase(it);
  }
  call->done.Notify();
}

std::shared_ptr<ProviderClient> Resolver::liveClient(std::string_view plugin_id) const {
  for (std::shared_ptr<ProviderClient>& c : clients_()) {
    if (c && c->PluginID() == plugin_id) return std::move(c);
  }
  return nullptr;
}

Result<std::shared_ptr<provider::Provider>> Resolver::Resolve(const provider::Selection& selection) const {
  const std::string ref(TrimSpace(selection.ref));
  if (ref.empty()) return Error::New("provider selection ref is required");
  const std::string plugin_id = PluginRefOwner(ref);
  if (plugin_id.empty()) return base_->Resolve(selection);
  std::shared_ptr<ProviderClient> client = liveClient(plugin_id);
  if (!client) return Errorf("unknown provider ref %q: extension plugin %q is not running", ref, plugin_id);
  const protocol::InitializeResult handshake = client->Handshake();
  const protocol::ProviderDescriptor* declared = nullptr;
  const std::string ref_dir = ref + "/";
  for (const protocol::ProviderDescriptor& d : handshake.providers) {
    if (d.ref == ref || hasPrefix(d.ref, ref_dir)) {
      declared = &d;
      break;
    }
  }
  if (declared == nullptr) {
    return Errorf("unknown provider ref %q: extension plugin %q does not declare it", ref, plugin_id);
  }
  provider::Descriptor descriptor = providerconv::DescriptorFromProtocol(*declared);
  const std::string effort = selection.effort ? *selection.effort : descriptor.default_effort;
  TW_TRY(DescriptorReasoning(descriptor).Validate(descriptor.model, effort));
  std::shared_ptr<Resolver> self = std::const_pointer_cast<Resolver>(shared_from_this());
  return std::shared_ptr<provider::Provider>(std::make_shared<Provider>(std::move(self), std::move(client), plugin_id,
                                                                        declared->ref, effort, std::move(descriptor)));
}

std::shared_ptr<sidecar::StreamRouter> Resolver::RouterFor(const std::shared_ptr<ProviderClient>& client) {
  if (!client) return nullptr;
  return std::make_shared<clientRouter>(weak_from_this(), client);
}

void Resolver::InstallOn(const std::shared_ptr<sidecar::Client>& client) {
  if (!client) return;
  client->SetStreamRouter(RouterFor(SidecarProviderClient(client)));
}

size_t Resolver::OpenStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

size_t Resolver::DeliveryBacklog(std::string_view stream_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second->delivery.size();
}

// ---------------------------------------------------------------------------
// Streams.

Result<provider::ChunkStream> Resolver::open(const Context& ctx, const Provider& p,
                                             const std::shared_ptr<ProviderClient>& client,
                                             const provider::Request& masked) {
  const std::string& plugin_id = p.Owner();
  if (client->Crashed()) return interruptedError(Errorf("extension sidecar %s crashed", plugin_id).Message());
  TW_ASSIGN_OR_RETURN(std::string id, new_stream_id_());

  auto st = std::make_shared<extensionStream>();
  st->id = id;
  st->client = client;
  st->identity = client->Identity();
  st->plugin_id = plugin_id;
  auto [delivery_ctx, cancel_delivery] = WithCancel(ctx);
  st->cancel_delivery = cancel_delivery;
  std::shared_ptr<Resolver> self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    st->last_activity = clock_->Monotonic();
    streams_[id] = st;
  }
  // The consumer's queue; its producer is the delivery task. A consumer
  // that closes it ends the delivery whether the stream has finished or
  // not; one it left unfinished is taken away and cancelled on the sidecar.
  std::weak_ptr<Resolver> weak = self;
  provider::ChunkStream out = provider::ChunkStream::Start(
      delivery_ctx, kOutCapacity,
      [self, st](const Context& dctx, provider::ChunkWriter& w) { streamOps::deliverStream(self, st, dctx, w); },
      [weak, st] {
        std::shared_ptr<Resolver> r = weak.lock();
        if (!r) return;
        bool was_open = false;
        {
          std::lock_guard lock(r->mu_);
          was_open = streamOps::registeredLocked(*r, st->id, st.get());
          streamOps::abortDeliveryLocked(*st);
          if (was_open) streamOps::finishLocked(*r, st->id, st, std::nullopt);
        }
        if (was_open) streamOps::cancelInBackground(st->client, st->id);
      });

  const uint64_t generation = owner_->gate->Published();
  std::function<void()> unregister = owner_->gate->RegisterDrainCancel(generation, [weak, st, generation] {
    if (std::shared_ptr<Resolver> r = weak.lock()) {
      std::lock_guard lock(r->mu_);
      if (streamOps::registeredLocked(*r, st->id, st.get())) {
        streamOps::abortDeliveryLocked(*st);
        streamOps::finishLocked(
            *r, st->id, st,
            provider::ErrorChunk(interruptedError(
                Errorf("extension stream %s: generation %d drain timed out", st->id, generation).Message())));
      }
    }
    streamOps::cancelInBackground(st->client, st->id);
  });
  if (unregister) {
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      if (streamOps::registeredLocked(*this, id, st.get())) {
        st->unregister_drain_cancel = unregister;
        kept = true;
      }
    }
    if (!kept) unregister();
  }

  std::string effort = masked.effort_override;
  if (effort.empty()) effort = p.Effort();
  if (effort.empty()) effort = p.Descriptor().default_effort;
  protocol::StreamOpenParams params;
  params.stream_id = id;
  params.provider_ref = p.Ref();
  params.model = p.Descriptor().model;
  params.effort = effort;
  params.request = providerconv::RequestToProtocol(masked);
  params.seq_base = 1;
  Result<protocol::StreamOpenResult> opened = [&] {
    auto [octx, ocancel] = WithTimeout(ctx, idle_timeout_, *clock_);
    Result<protocol::StreamOpenResult> r = client->ProviderStreamOpen(octx, params);
    ocancel();
    return r;
  }();
  if (!opened.ok()) {
    streamOps::removeStream(*this, id, st);
    streamOps::cancelInBackground(client, id);
    return mapStreamOpenError(plugin_id, opened.error());
  }
  if (!opened->accepted) {
    streamOps::removeStream(*this, id, st);
    streamOps::cancelInBackground(client, id);
    return Errorf("extension %s declined provider stream %q", plugin_id, p.Ref());
  }
  owner_->RecordProviderSubmit(generation, id, plugin_id);

  // The watch: the idle timer on the clock, and one task that waits for
  // the sidecar's disconnection or the caller's end (or the stream's
  // finish, which ends its wait).
  auto [watch_ctx, stop_watch] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (!streamOps::registeredLocked(*this, id, st.get())) {
      stop_watch();
      return out;
    }
    st->stop_watch = stop_watch;
    st->last_activity = clock_->Monotonic();  // the idle time-out runs from the acceptance
    streamOps::armIdleLocked(*this, id, st, idle_timeout_);
  }
  GoProcessThread([weak, st, watch_ctx = watch_ctx, ctx] {
    const bool disconnected = !st->client->Disconnected().Wait(watch_ctx);
    std::shared_ptr<Resolver> r = weak.lock();
    if (!r) return;
    if (disconnected) {
      std::lock_guard lock(r->mu_);
      if (streamOps::registeredLocked(*r, st->id, st.get())) {
        streamOps::finishLocked(*r, st->id, st,
                                provider::ErrorChunk(interruptedError(
                                    Errorf("extension sidecar %s disconnected", st->plugin_id).Message())));
      }
      return;
    }
    if (!ctx.Done()) return;  // the stream finished
    bool was_open = false;
    {
      std::lock_guard lock(r->mu_);
      was_open = streamOps::registeredLocked(*r, st->id, st.get());
      if (was_open) {
        streamOps::abortDeliveryLocked(*st);
        streamOps::finishLocked(*r, st->id, st, provider::ErrorChunk(provider::StreamInterrupt(ctx.Err(), "")));
      }
    }
    if (was_open) streamOps::cancelInBackground(st->client, st->id);
  });
  return out;
}

// ---------------------------------------------------------------------------
// The extension provider.

Provider::Provider(std::shared_ptr<Resolver> resolver, std::shared_ptr<ProviderClient> client, std::string owner,
                   std::string ref, std::string effort, provider::Descriptor descriptor)
    : resolver_(std::move(resolver)),
      client_(std::move(client)),
      owner_(std::move(owner)),
      ref_(std::move(ref)),
      effort_(std::move(effort)),
      descriptor_(std::move(descriptor)) {}

std::string Provider::Name() const {
  const size_t slash = ref_.find('/');
  if (slash == std::string::npos || slash == 0) return ref_;
  return ref_.substr(0, slash);
}

provider::ModelInfo Provider::ModelInfo() const {
  provider::ModelInfo info;
  info.id = descriptor_.model;
  info.input_modalities = descriptor_.input_modalities;
  return info;
}

std::string Provider::MissingToolCallReasoningWarningIdentity() const {
  const std::string plugin = client_ ? client_->PluginID() : std::string();
  std::string out = "extension-sidecar";
  for (std::string_view part : {std::string_view(plugin), std::string_view(ref_), std::string_view(descriptor_.model),
                                std::string_view(effort_)}) {
    out.push_back('\0');
    out += TrimSpace(part);
  }
  return out;
}

provider::ReasoningCapability Provider::ReasoningCapability() const {
  return DescriptorReasoning(descriptor_);
}

Result<provider::ChunkStream> Provider::Stream(const Context& ctx, const provider::Request& request) {
  provider::Request masked = provider::MaskOutbound({}, request);
  TW_TRY(provider::CheckSecretSignedReplay(masked));
  TW_TRY(ReasoningCapability().Validate(descriptor_.model, masked.effort_override));
  std::shared_ptr<ProviderClient> client = resolver_ ? resolver_->liveClient(owner_) : nullptr;
  if (!client) client = client_;
  if (!resolver_ || !client) return Error::New("extension provider is unavailable");
  return resolver_->open(ctx, *this, client, masked);
}

}  // namespace tw::extension::providerext
