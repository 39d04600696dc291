/*
 * Runs an extension as a child process and exchanges requests and notifications with it over the
 * child's stdin and stdout. LaunchClient starts the process, fills a shared Core, installs the
 * handlers and starts a supervisor thread on the read loop; ShakeHands then performs the
 * initialize exchange that opens the gate in both directions. Outgoing calls pass readyErr before
 * they reach the connection, while incoming ones pass admit before a handler sees them. Both read
 * one state guarded by Core::mu. Shutdown marks that state closed before it closes the process,
 * which is how the supervisor tells an intended end from a crash.
 */
#include "sidecar/client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/humanize.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "extension/protocol/errors.h"
#include "extension/protocol/methods.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "secrets/structured.h"
#include "sidecar/launch.h"

namespace tw::sidecar {

namespace {

// A client starts pending and becomes ready when the initialize result has been accepted. A
// message from the extension while pending poisons it, and poison is final: neither the handshake
// nor shutdown overwrites it.
enum class handshakeState { kPending, kReady, kPoisoned, kClosed };

Error protocolError(std::string_view reason, std::string message) {
  return protocol::ProtocolError{std::string(reason), std::move(message)}.ToError();
}

// Installed by LaunchClient when the host supplies no UI handler, so the request handlers can call
// through the ui pointer without a null check and the extension still gets a proper error reply.
class unavailableUIHandler : public UIHandler {
 public:
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams&) override {
    return protocolError(protocol::kReasonUnknownMethod, "extension UI is not available on this host");
  }
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
    return protocolError(protocol::kReasonUnknownMethod, "extension UI is not available on this host");
  }
};

// Takes the place of a null router both at launch and in SetStreamRouter. That keeps
// streamRouter() non-null, which handleStreamChunk and handleStreamEnd depend on when they call
// through it directly.
class dropStreamRouter : public StreamRouter {
 public:
  explicit dropStreamRouter(std::string plugin_id) : plugin_id_(std::move(plugin_id)) {}
  void RouteStreamChunk(const protocol::StreamChunkParams& p) override {
    log::Debug("sidecar: dropping provider stream chunk (no stream router)",
               {{"plugin", plugin_id_}, {"stream", p.stream_id}, {"seq", static_cast<long long>(p.seq)}});
  }
  void RouteStreamEnd(const protocol::StreamEndParams& p) override {
    log::Debug("sidecar: dropping provider stream end (no stream router)",
               {{"plugin", plugin_id_}, {"stream", p.stream_id}});
  }

 private:
  std::string plugin_id_;
};

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

std::vector<protocol::CapabilityWire> capabilityWires(const std::vector<pluginpkg::CapabilityRef>& refs) {
  std::vector<protocol::CapabilityWire> out;
  out.reserve(refs.size());
  for (const pluginpkg::CapabilityRef& r : refs) {
    // The values are positional, so their order has to follow the wire type's fields. All five are
    // strings, and a swapped pair would still compile.
    out.push_back({trimmed(r.namespace_), trimmed(r.kind), trimmed(r.id), trimmed(r.version), trimmed(r.schema_hash)});
  }
  return out;
}

std::vector<protocol::RequirementWire> requirementWires(const std::vector<pluginpkg::CapabilityRef>& refs) {
  std::vector<protocol::RequirementWire> out;
  out.reserve(refs.size());
  for (const pluginpkg::CapabilityRef& r : refs) {
    // Requirements carry two values more than provided capabilities: the accepted version range
    // and whether the requirement is optional.
    out.push_back({trimmed(r.namespace_), trimmed(r.kind), trimmed(r.id), trimmed(r.version), trimmed(r.schema_hash),
                   trimmed(r.version_range), r.optional});
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// T must be exactly the type that the decoder stores for this method. The value comes back in a
// std::any, and a mismatch makes any_cast throw instead of returning an error. The prefix tells
// the reader of the error which call had the bad result.
template <class T>
Result<T> decodeResult(std::string_view method, const json::RawMessage& raw, std::string_view prefix) {
  Result<std::any> decoded = protocol::DecodeHostRequestResult(method, raw.str());
  if (!decoded.ok()) {
    return protocolError(protocol::kReasonProtocolError, std::string(prefix) + decoded.error().Message());
  }
  return std::any_cast<T&&>(std::move(*decoded));
}

}  // namespace

// Joins namespace and ID with one slash, dropping at most one slash from each side of the joint.
// Both "acme/" with "/fast" and "acme" with "fast" give "acme/fast", but "acme//" keeps one of its
// slashes and gives "acme//fast".
std::string capabilityAddress(const pluginpkg::CapabilityRef& ref) {
  std::string_view ns = TrimSpace(ref.namespace_);
  if (!ns.empty() && ns.back() == '/') ns.remove_suffix(1);
  std::string_view id = TrimSpace(ref.id);
  if (!id.empty() && id.front() == '/') id.remove_prefix(1);
  return std::string(ns) + "/" + std::string(id);
}

// Checks that what the handshake provides is a subset of what the manifest provides, comparing
// namespace, kind and ID after trimming and with case kept. Versions and schema hashes take no
// part. An empty list on either side passes, so a manifest without entries sets no ceiling.
Error validateProvidesCeiling(const std::vector<pluginpkg::CapabilityRef>& manifest,
                              const std::vector<protocol::CapabilityWire>& handshake) {
  if (manifest.empty() || handshake.empty()) return Error();
  std::vector<std::string> keys;
  keys.reserve(manifest.size());
  for (const pluginpkg::CapabilityRef& r : manifest) {
    keys.push_back(trimmed(r.namespace_) + "/" + trimmed(r.kind) + "/" + trimmed(r.id));
  }
  for (const protocol::CapabilityWire& w : handshake) {
    const std::string key = trimmed(w.namespace_) + "/" + trimmed(w.kind) + "/" + trimmed(w.id);
    if (!contains(keys, key)) return Errorf("handshake provides %q is outside the manifest provides ceiling", key);
  }
  return Error();
}

// Turns an error reply from the extension into one for the host's callers. Errors that are not
// replies, such as those from a lost connection or an ended context, pass through unchanged. The
// message of a reply has credentials redacted on either of the paths below.
Error mapRequestError(const Error& err) {
  const rpcwire::ResponseError* re = As<rpcwire::ResponseError>(err);
  if (re == nullptr) return err;
  std::string message = secrets::RedactCredentials(re->message);
  const std::string_view data = TrimSpace(re->data.str());
  if (!data.empty() && data != "null") {
    Result<protocol::ProtocolErrorData> d = protocol::DecodeAndValidate<protocol::ProtocolErrorData>(data);
    // Validate returns an Error, which is true on failure, so the negation means valid. Data that
    // decodes and validates yields a protocol error with the extension's own reason; anything else
    // falls through and keeps the original code and data.
    if (d.ok() && !d->Validate()) return protocolError(d->reason, std::move(message));
  }
  return rpcwire::NewResponseError(re->code, std::move(message), re->data);
}

// The opposite direction to mapRequestError: prepares a UI handler's error for the extension.
// Protocol and RPC errors keep their content, and any other error is reduced to the internal
// reason, so its text is not sent across.
Error mapHandlerError(const Error& err) {
  if (const protocol::ProtocolError* pe = protocol::AsProtocolError(err)) return pe->ToError();
  if (const rpcwire::RPCError* rpc = As<rpcwire::RPCError>(err))
    return rpcwire::NewRPCError(rpc->code, rpc->message, rpc->data);
  return protocol::MustProtocolError(protocol::kReasonInternal).ToError();
}

// LaunchClient calls this before it starts a process, and later dereferences the manifest's
// runtime without another check, so the first test here is what makes that dereference valid.
Error ClientOptions::validate() const {
  if (!package.manifest.runtime) return Errorf("sidecar: plugin %q declares no runtime", installed.name);
  if (TrimSpace(installed.name).empty()) return Error::New("sidecar: installed plugin name is required");
  if (TrimSpace(session.session_id).empty() || TrimSpace(session.workspace_root).empty()) {
    return Error::New("sidecar: session context requires a session ID and workspace root");
  }
  return Error();
}

// ---------------------------------------------------------------------------
// The shared state of a client: what the supervisor, the connection's
// handlers and the host calls use. The supervisor keeps it alive until the
// read loop has ended, whenever the Client itself goes.

struct Client::Core {
  std::string plugin_id;
  std::string version;
  pluginpkg::RuntimeSpec rt;
  // The trailing underscore is needed because requires is a keyword since C++20.
  std::vector<pluginpkg::CapabilityRef> requires_;
  std::vector<pluginpkg::CapabilityRef> provides;
  protocol::SessionContext session;
  std::string ui_host;
  Duration handshake_timeout{};
  Duration write_stall_bound{};

  // Shared because the detached work in killInBackground and ShakeHands takes its own reference
  // and may still be using the process after Core is gone.
  std::shared_ptr<process> proc;
  std::unique_ptr<rpcwire::Conn> conn;
  sidecar::Store store;
  std::shared_ptr<UIHandler> ui;
  // Runs on the supervisor thread, at most once, and only if the client was ready when the read
  // loop ended. Startup failures are reported through the result of ShakeHands instead.
  std::function<void(const Error&)> on_crash;

  mutable RWMutex streams_mu{"sidecar stream router", LockRank::kSidecarStreams};
  std::shared_ptr<sidecar::StreamRouter> streams;  // guarded by streams_mu

  mutable Mutex mu{"sidecar client", LockRank::kSidecarClient};
  handshakeState state = handshakeState::kPending;  // guarded by mu
  Error poisoned;                                   // guarded by mu
  protocol::InitializeResult init_result;           // guarded by mu
  std::string bound_session_id;                     // guarded by mu
  uint64_t bound_generation = 0;                    // guarded by mu

  // Atomic so that readyErr can test it without mu. The state is not changed by a crash and may
  // still say ready, so this flag has to be checked as well.
  std::atomic<bool> crashed{false};
  std::once_flag crash_once;
  std::once_flag shutdown_once;
  // Notified as the supervisor's last step, so whoever waits for it then sees the final value of
  // crashed.
  std::shared_ptr<Notification> serve_exited = std::make_shared<Notification>();
  std::atomic<uint64_t> seq{0};

  // -- lifecycle ------------------------------------------------------------

  void newClient() {
    // Needs proc, plugin_id and write_stall_bound to be set already. The lambdas below capture a
    // bare this, which holds because the supervisor thread owns a reference to Core while the
    // connection is being served.
    rpcwire::Options o = rpcwire::ExtensionOptions(plugin_id, write_stall_bound);
    o.before_request = [this](std::string_view method, const json::RawMessage&) { return admit(method, true); };
    o.before_notification = [this](std::string_view method, const json::RawMessage&) { return admit(method, false); };
    // The masker is fetched each time this hook runs and not once at launch. Without one the frame
    // goes out unchanged; otherwise the mask is applied to the strings inside the JSON, which
    // leaves the frame's structure intact.
    o.project_outbound = [](std::string frame) {
      const secrets::Mask mask = secrets::Masker();
      if (!mask) return frame;
      return secrets::JSONStrings(mask, frame);
    };
    conn = rpcwire::NewConn(proc->TakeStdout(), proc->TakeStdin(), std::move(o));
    conn->Handle(std::string(protocol::kMethodContentRead),
                 [this](const Context& ctx, const json::RawMessage& params) { return store.ReadHandler(ctx, params); });
    conn->Handle(std::string(protocol::kMethodUIPublish),
                 [this](const Context& ctx, const json::RawMessage& params) { return handleUIPublish(ctx, params); });
    conn->Handle(std::string(protocol::kMethodUIRequest),
                 [this](const Context& ctx, const json::RawMessage& params) { return handleUIRequest(ctx, params); });
    conn->HandleNotify(std::string(protocol::kMethodStreamChunk),
                       [this](const Context&, const json::RawMessage& params) { handleStreamChunk(params); });
    conn->HandleNotify(std::string(protocol::kMethodStreamEnd),
                       [this](const Context&, const json::RawMessage& params) { handleStreamEnd(params); });
  }

  // Kills on a separate thread because poisonLocked calls this with mu held, and a slow kill would
  // block everyone who needs that lock. If no thread can be started, std::system_error is caught
  // and the kill happens inline, so the process does not survive for want of a thread.
  void killInBackground() {
    try {
      GoProcessThread([p = proc] { p->kill(); });
    } catch (const std::system_error&) {
      proc->kill();
    }
  }

  void supervise() {
    // Blocks this thread for the life of the connection. The state is read only afterwards, under
    // mu, and the lock is released before on_crash runs so that the callback can use methods that
    // take it.
    const Error end = conn->Serve(Background());
    bool closed = false;
    bool was_ready = false;
    {
      std::lock_guard lock(mu);
      closed = state == handshakeState::kClosed;
      was_ready = state == handshakeState::kReady;
    }
    if (!closed) {
      const Error cause = end ? end : Error::New("extension sidecar exited");
      killInBackground();
      crashed.store(true);
      // The callback runs before serve_exited is notified. A callback that shuts the client down
      // would therefore wait for a notification that cannot come until it returns, and would be
      // held until that wait runs out.
      if (was_ready && on_crash) std::call_once(crash_once, [&] { on_crash(cause); });
    }
    serve_exited->Notify();
  }

  // -- the inbound gate -----------------------------------------------------

  Error admit(std::string_view method, bool request) {
    std::lock_guard lock(mu);
    // Ready is the one state that lets a message through. While pending, the first message poisons
    // the client; once closed, poisonLocked does nothing, but the message is still refused.
    if (state == handshakeState::kReady) return Error();
    poisonLocked(Errorf(request ? "extension %s sent request %q before extension/initialized"
                                : "extension %s sent notification %q before extension/initialized",
                        plugin_id, method));
    // The extension receives just the generic protocol reason. The detailed text stays on the host
    // side in poisoned, from where poisonError reports it.
    return protocol::MustProtocolError(protocol::kReasonProtocolError).ToError();
  }

  // The caller must hold mu. The first error wins, so later messages do not replace the original
  // cause, and a closed client is left alone because its process is already being taken down.
  void poisonLocked(const Error& err) {
    if (state == handshakeState::kPoisoned || state == handshakeState::kClosed) return;
    state = handshakeState::kPoisoned;
    poisoned = err;
    killInBackground();
  }

  Error poisonError() const {
    std::lock_guard lock(mu);
    if (state != handshakeState::kPoisoned) return Error();
    return protocolError(protocol::kReasonProtocolError, poisoned.Message());
  }

  // A snapshot taken before a host call: the connection can still fail right after it returns no
  // error. The crash flag comes first because a crashed client may still be in the ready state and
  // would otherwise pass.
  Error readyErr() const {
    if (crashed.load()) {
      return protocolError(protocol::kReasonProviderInterrupted, "extension sidecar " + plugin_id + " crashed");
    }
    std::lock_guard lock(mu);
    switch (state) {
      case handshakeState::kReady:
        return Error();
      case handshakeState::kClosed:
        return protocolError(protocol::kReasonProviderInterrupted, "extension sidecar " + plugin_id + " is shut down");
      // Covers pending and poisoned.
      default:
        return protocolError(protocol::kReasonProtocolError, "extension sidecar " + plugin_id + " is not initialized");
    }
  }

  // -- the handshake --------------------------------------------------------

  protocol::ManifestExpectation manifestExpectation() const {
    protocol::ManifestExpectation m;
    m.intercepts = rt.intercepts;
    m.replaces = rt.replaces;
    for (const pluginpkg::CapabilityRef& p : provides) {
      const std::string kind = ToLowerASCII(TrimSpace(p.kind));
      // Kinds are compared in lower case, so "Provider" matches too. Providers are listed by full
      // address, as in "acme/fast", but UI actions by their bare ID, as in "fast".
      if (kind == "provider") m.providers.push_back(capabilityAddress(p));
      if (kind == "uiaction") m.ui_actions.push_back(trimmed(p.id));
    }
    m.capabilities = rt.capabilities;
    m.requires_ = requirementWires(requires_);
    m.provides = capabilityWires(provides);
    return m;
  }

  protocol::InitializeParams initializeParams() const {
    protocol::InitializeParams p;
    p.protocol_version = std::string(protocol::kProtocolVersionText);
    p.protocol_id = std::string(protocol::kProtocolID);
    p.manifest = manifestExpectation();
    // This is the session as given at launch. BindGeneration changes the bound ID and generation
    // but not this copy.
    p.session = session;
    p.capabilities.content_refs = true;
    p.capabilities.ui_host = ui_host;
    p.capabilities.protocol_version = std::string(protocol::kProtocolVersionText);
    p.capabilities.dependency_schema_version = 1;
    p.dependency_schema_version = 1;
    return p;
  }

  // Holds the extension to its manifest: what it claims in the handshake may be less than was
  // declared but not more. The protocol version is compared first, and the first violation found
  // ends the check.
  Error validateHandshakeResult(const protocol::InitializeResult& r) const {
    TW_TRY(protocol::CompareProtocolVersion(protocol::kProtocolID, r.protocol_version));
    auto undeclared = [](Error e) { return protocolError(protocol::kReasonCapabilityNotDeclared, e.Message()); };
    for (const std::string& s : r.subscriptions) {
      if (!contains(rt.intercepts, s)) {
        return undeclared(Errorf("extension %s subscribed to %q which its manifest does not intercept", plugin_id, s));
      }
    }
    for (const std::string& s : r.replaces) {
      if (!contains(rt.replaces, s)) {
        return undeclared(Errorf("extension %s replaced %q which its manifest does not declare", plugin_id, s));
      }
    }
    if (!r.providers.empty()) {
      if (!contains(rt.capabilities, "providers")) {
        return undeclared(Errorf("extension %s declared providers without the providers capability", plugin_id));
      }
      // The closing slash matters. For plugin "foo" the prefix is "plugin/foo/", which refuses
      // "plugin/foobar/x"; without the slash that reference would pass as foo's own.
      const std::string prefix = "plugin/" + plugin_id + "/";
      for (const protocol::ProviderDescriptor& d : r.providers) {
        if (!HasPrefix(d.ref, prefix)) {
          return undeclared(
              Errorf("extension %s declared provider ref %q outside its %q namespace", plugin_id, d.ref, prefix));
        }
      }
    }
    if (!r.ui_actions.empty() && !contains(rt.capabilities, "ui")) {
      return undeclared(Errorf("extension %s declared UI actions without the ui capability", plugin_id));
    }
    if (Error e = validateProvidesCeiling(provides, r.provides)) return undeclared(e);
    return Error();
  }

  // The order is fixed: send initialize, decode and validate the result, become ready, then send
  // initialized. A failure before the ready step leaves the state as it was, and ShakeHands then
  // takes the process down.
  Error handshakeWithTimeout(const Context& parent, Duration timeout) {
    auto [ctx, cancel] = WithTimeout(parent, timeout);
    Result<json::RawMessage> raw = conn->Request(ctx, protocol::kMethodInitialize, initializeParams());
    cancel();
    if (!raw.ok()) {
      // Poisoning kills the process, which makes the pending request fail too. The poison is the
      // real cause, so it is reported in preference to the connection error that followed from it.
      if (Error p = poisonError()) return p;
      return mapRequestError(raw.error());
    }
    Result<protocol::InitializeResult> r =
        decodeResult<protocol::InitializeResult>(protocol::kMethodInitialize, *raw, "invalid initialize result: ");
    if (!r.ok()) return r.error();
    TW_TRY(validateHandshakeResult(*r));
    {
      std::lock_guard lock(mu);
      // The extension may have sent a message too early even though its initialize result was
      // good. Testing for poison and becoming ready under one lock leaves no gap in which that
      // could go unnoticed.
      if (state == handshakeState::kPoisoned) return protocolError(protocol::kReasonProtocolError, poisoned.Message());
      state = handshakeState::kReady;
      init_result = std::move(*r);
    }
    // Must come after the state is ready. The extension may start sending as soon as it reads this
    // notification, and admit would poison the client if the state were still pending.
    return conn->Notify(protocol::kMethodInitialized, protocol::InitializedParams{});
  }

  // -- host calls -----------------------------------------------------------

  Duration timeoutFor(std::string_view point) const {
    // A positive manifest value wins but is capped at kMaxInterceptTimeout. Zero or less falls
    // through to the defaults: 5 seconds for the four points named below and 30 seconds for the
    // rest.
    if (rt.timeout_millis > 0)
      return std::min<Duration>(std::chrono::milliseconds(rt.timeout_millis), kMaxInterceptTimeout);
    if (point == "input.receive" || point == "tool.before" || point == "tool.after" || point == "permission.decision") {
      return std::chrono::seconds(5);
    }
    return std::chrono::seconds(30);
  }

  Result<protocol::InterceptResult> intercept(const Context& caller, std::string_view point,
                                              const json::RawMessage& payload, Duration timeout) {
    TW_TRY(readyErr());
    // Zero or a negative value asks for the default of this point.
    if (timeout <= Duration::zero()) timeout = timeoutFor(point);
    auto [ctx, cancel] = WithTimeout(caller, timeout);
    protocol::InterceptParams params;
    params.event = std::string(point);
    // fetch_add returns the old value, so the first intercept is numbered 1. The number is taken
    // before the request is sent, so an intercept that fails later still uses one up.
    params.seq = seq.fetch_add(1) + 1;
    params.payload = payload;
    params.timeout_millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // Works with the same store that answers the extension's content read requests, so content
    // placed there can be fetched by the extension while it handles this intercept.
    TW_TRY(externalizeInterceptParams(&store, params));
    Result<json::RawMessage> raw = conn->Request(ctx, protocol::kMethodIntercept, std::move(params));
    // Must be worked out before cancel(), which ends ctx itself. The caller's context is checked
    // to tell whose limit ran out: with a timeout of 5 seconds and a caller deadline of 2, ctx
    // expires after 2 seconds, but the caller is done as well, so this is not reported as an
    // intercept timeout.
    const bool timed_out = ctx.Done() && Is(ctx.Err(), kErrDeadlineExceeded) && !caller.Done();
    cancel();
    if (!raw.ok()) {
      if (timed_out) {
        return protocolError(
            protocol::kReasonInterceptTimeout,
            Errorf("extension %s did not answer %s within %s", plugin_id, point, FormatDuration(timeout)).Message());
      }
      return mapRequestError(raw.error());
    }
    TW_ASSIGN_OR_RETURN(
        protocol::InterceptResult r,
        decodeResult<protocol::InterceptResult>(protocol::kMethodIntercept, *raw, "invalid intercept result: "));
    TW_TRY(resolveExternalizedReplacement(store, r));
    return r;
  }

  // Sends an event without a reply, a sequence number or a context. Success means the connection
  // took the notification, not that the extension handled it.
  Error tryNotifyEvent(std::string_view point, const json::RawMessage& payload) {
    TW_TRY(readyErr());
    protocol::EventParams params;
    params.event = std::string(point);
    params.payload = payload;
    TW_TRY(externalizeEventParams(&store, params));
    return conn->TryNotify(protocol::kMethodEvent, std::move(params));
  }

  // Shared path of the typed host calls. It adds no timeout of its own, so the caller's context is
  // the limit set on the wait. T and method must belong together, as decodeResult requires.
  template <class T, class P>
  Result<T> call(const Context& ctx, std::string_view method, P params, std::string_view prefix) {
    TW_TRY(readyErr());
    Result<json::RawMessage> raw = conn->Request(ctx, method, std::move(params));
    if (!raw.ok()) return mapRequestError(raw.error());
    return decodeResult<T>(method, *raw, prefix);
  }

  // The first call does the work and its timeout is the one that counts. Calls made meanwhile
  // block until it has finished, and later ones return at once.
  void shutdown(Duration timeout) {
    std::call_once(shutdown_once, [&] {
      handshakeState noted;
      {
        std::lock_guard lock(mu);
        noted = state;
        // Closing the state first keeps the supervisor from treating the coming end as a crash,
        // and makes admit refuse further messages from the extension. Poison is kept so that its
        // cause can still be reported.
        if (state != handshakeState::kPoisoned) state = handshakeState::kClosed;
      }
      if (timeout <= Duration::zero()) timeout = kDefaultShutdownTimeout;
      // Decided on the state from before the change above. An extension that never became ready,
      // or has crashed, is not asked to shut down, which avoids waiting for an answer that would
      // not come.
      if (noted == handshakeState::kReady && !crashed.load() && conn) {
        auto [ctx, cancel] = WithTimeout(Background(), timeout);
        protocol::ShutdownParams p;
        p.timeout_millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
        (void)conn->Request(ctx, protocol::kMethodShutdown, p);
        cancel();
      }
      // Runs whether or not the extension answered the request. The wait after it gives the read
      // loop time to end, but no longer than kKillBudget.
      proc->close();
      (void)serve_exited->WaitFor(kKillBudget);
    });
  }

  // -- the extension's calls ------------------------------------------------

  // Puts the host's binding of the client over what the extension claims.
  template <typename Params>
  Params stamped(Params p) const {
    // Both values are read under one lock, so they come from the same binding. The lock is
    // released on return, and the UI handler then runs without it and may call back into the
    // client.
    std::lock_guard lock(mu);
    p.session_id = bound_session_id;
    p.generation = bound_generation;
    return p;
  }

  Result<rpcwire::HandlerResponse> handleUIPublish(const Context& ctx, const json::RawMessage& params) {
    Result<std::any> decoded = protocol::DecodeExtensionRequestParams(protocol::kMethodUIPublish, params.str());
    // The decoder's message is dropped here; the extension learns only that its parameters were
    // invalid.
    if (!decoded.ok()) return protocol::MustProtocolError(protocol::kReasonInvalidParams).ToError();
    Result<protocol::UIPublishResult> r =
        ui->Publish(ctx, stamped(std::any_cast<const protocol::UIPublishParams&>(*decoded)));
    if (!r.ok()) return mapHandlerError(r.error());
    return rpcwire::HandlerResponse(std::move(*r));
  }

  Result<rpcwire::HandlerResponse> handleUIRequest(const Context& ctx, const json::RawMessage& params) {
    Result<std::any> decoded = protocol::DecodeExtensionRequestParams(protocol::kMethodUIRequest, params.str());
    if (!decoded.ok()) return protocol::MustProtocolError(protocol::kReasonInvalidParams).ToError();
    Result<protocol::UIRequestResult> r =
        ui->Request(ctx, stamped(std::any_cast<const protocol::UIRequestParams&>(*decoded)));
    if (!r.ok()) return mapHandlerError(r.error());
    return rpcwire::HandlerResponse(std::move(*r));
  }

  // Returns a reference-counted copy, so a router replaced by SetStreamRouter stays alive until
  // the call in progress is done, and streams_mu is not held while a chunk is being routed.
  std::shared_ptr<sidecar::StreamRouter> streamRouter() const {
    std::shared_lock lock(streams_mu);
    return streams;
  }

  void handleStreamChunk(const json::RawMessage& params) {
    Result<std::any> decoded = protocol::DecodeExtensionNotificationParams(protocol::kMethodStreamChunk, params.str());
    // A notification has no reply through which to report an error, so a malformed one is logged
    // and dropped, and the connection carries on.
    if (!decoded.ok()) {
      log::Debug("sidecar: dropping malformed stream chunk", {{"plugin", plugin_id}, {"err", decoded.error()}});
      return;
    }
    streamRouter()->RouteStreamChunk(std::any_cast<const protocol::StreamChunkParams&>(*decoded));
  }

  void handleStreamEnd(const json::RawMessage& params) {
    Result<std::any> decoded = protocol::DecodeExtensionNotificationParams(protocol::kMethodStreamEnd, params.str());
    if (!decoded.ok()) {
      log::Debug("sidecar: dropping malformed stream end", {{"plugin", plugin_id}, {"err", decoded.error()}});
      return;
    }
    streamRouter()->RouteStreamEnd(std::any_cast<const protocol::StreamEndParams&>(*decoded));
  }
};

// ---------------------------------------------------------------------------

Result<LaunchedClient> LaunchClient(ClientOptions options) {
  // Taken before validation and process start, so the time handed to a startup failure covers the
  // whole launch.
  const MonoTime start = std::chrono::steady_clock::now();
  TW_TRY(options.validate());
  TW_ASSIGN_OR_RETURN(std::unique_ptr<process> proc, startProcess(options.package, options.installed));

  auto core = std::make_shared<Client::Core>();
  core->plugin_id = options.installed.name;
  core->version = trimmed(options.installed.version);
  // The installed version wins; the manifest's is used when the installed one is empty or just
  // whitespace.
  if (core->version.empty()) core->version = trimmed(options.package.manifest.version);
  core->rt = *options.package.manifest.runtime;
  core->requires_ = options.package.manifest.requires_;
  core->provides = options.package.manifest.provides;
  core->session = options.session;
  core->bound_session_id = options.session.session_id;
  core->bound_generation = options.session.generation;
  core->ui_host = options.ui_host_kind.empty() ? "headless" : options.ui_host_kind;
  core->handshake_timeout =
      options.handshake_timeout > Duration::zero() ? options.handshake_timeout : kDefaultHandshakeTimeout;
  core->write_stall_bound = options.write_stall_bound;
  core->proc = std::move(proc);
  core->ui = options.ui ? options.ui : std::make_shared<unavailableUIHandler>();
  core->streams = options.streams ? options.streams : std::make_shared<dropStreamRouter>(core->plugin_id);
  core->on_crash = std::move(options.on_crash);
  // Has to follow the assignments above, since it takes the process's pipes and copies settings
  // into the connection, and has to precede the supervisor, so that the handlers are in place
  // before the first frame is read.
  core->newClient();
  // The lambda's copy of core keeps it alive until supervise returns, even if the Client is
  // destroyed earlier.
  GoProcessThread([core] { core->supervise(); });
  return LaunchedClient{std::shared_ptr<Client>(new Client(core)), start};
}

Result<std::shared_ptr<Client>> ShakeHands(const Context& ctx, LaunchedClient launched) {
  if (!launched.client) return Error::New("sidecar: nil Client");
  const std::shared_ptr<Client::Core>& core = launched.client->core_;
  Error err = core->handshakeWithTimeout(ctx, core->handshake_timeout);
  if (!err) return std::move(launched.client);

  // Kill first, then wait for the process and for the read loop, each within kKillBudget, so that
  // stderr is collected as late as is practical for the error. The Client is still owned by
  // launched here, and its destructor closes it on return.
  core->proc->kill();
  (void)waitFinishedWithinBudget([p = core->proc] { p->wait(); }, kKillBudget);
  (void)core->serve_exited->WaitFor(kKillBudget);
  return newStartupFailure("handshake", launched.started, core->proc->Stderr(), err);
}

Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientOptions options) {
  TW_ASSIGN_OR_RETURN(LaunchedClient launched, LaunchClient(std::move(options)));
  return ShakeHands(ctx, std::move(launched));
}

// Can block, as it runs the full shutdown unless that has been done already.
Client::~Client() {
  (void)Close();
}

// The ID, version and runtime are set before the supervisor starts and not changed afterwards, so
// these getters need no lock. The references they return point into Core and must not outlive it.
const std::string& Client::PluginID() const {
  return core_->plugin_id;
}

const std::string& Client::Version() const {
  return core_->version;
}

const pluginpkg::RuntimeSpec& Client::Runtime() const {
  return core_->rt;
}

bool Client::Required() const {
  return core_->rt.required;
}

// Returns a copy, because BindGeneration may replace the string as soon as the lock is released.
std::string Client::SessionID() const {
  std::lock_guard lock(core_->mu);
  return core_->bound_session_id;
}

uint64_t Client::Generation() const {
  std::lock_guard lock(core_->mu);
  return core_->bound_generation;
}

// Changes what is stamped on later UI calls from the extension. The extension is not told, and
// calls already stamped keep the earlier pair.
void Client::BindGeneration(std::string_view session_id, uint64_t generation) {
  std::lock_guard lock(core_->mu);
  core_->bound_session_id = std::string(session_id);
  core_->bound_generation = generation;
}

// Holds a default result until the handshake has succeeded.
protocol::InitializeResult Client::Handshake() const {
  std::lock_guard lock(core_->mu);
  return core_->init_result;
}

sidecar::Store& Client::Store() const {
  return core_->store;
}

bool Client::Crashed() const {
  return core_->crashed.load();
}

// Fires when the read loop ends, after a crash as well as after a normal shutdown; Crashed() tells
// the two apart.
const Notification& Client::Disconnected() const {
  return *core_->serve_exited;
}

bool Client::Exited() const {
  return core_->proc->Exited();
}

pid_t Client::Pid() const {
  return core_->proc->Pid();
}

Duration Client::TimeoutFor(std::string_view point) const {
  return core_->timeoutFor(point);
}

Result<protocol::InterceptResult> Client::Intercept(const Context& ctx, std::string_view point,
                                                    const json::RawMessage& payload, Duration timeout) {
  return core_->intercept(ctx, point, payload, timeout);
}

Error Client::TryNotifyEvent(std::string_view point, const json::RawMessage& payload) {
  return core_->tryNotifyEvent(point, payload);
}

Error Client::NotifyResourcesChanged(const std::vector<std::string>& paths) {
  TW_TRY(core_->readyErr());
  return core_->conn->Notify(protocol::kMethodResourcesChanged, protocol::ResourcesChangedParams{paths});
}

Result<protocol::UIActionResult> Client::UIAction(const Context& ctx, const protocol::UIActionParams& params) {
  return core_->call<protocol::UIActionResult>(ctx, protocol::kMethodUIAction, params, "invalid UI action result: ");
}

Result<protocol::UISubmitResult> Client::UISubmit(const Context& ctx, const protocol::UISubmitParams& params) {
  return core_->call<protocol::UISubmitResult>(ctx, protocol::kMethodUISubmit, params, "invalid UI submit result: ");
}

Result<std::vector<protocol::ProviderDescriptor>> Client::ProviderCatalog(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(protocol::ProviderCatalogResult r,
                      core_->call<protocol::ProviderCatalogResult>(ctx, protocol::kMethodProviderCatalog,
                                                                   protocol::ProviderCatalogParams{},
                                                                   "invalid provider catalog result: "));
  return std::move(r.providers);
}

Result<protocol::StreamOpenResult> Client::ProviderStreamOpen(const Context& ctx,
                                                              const protocol::StreamOpenParams& params) {
  return core_->call<protocol::StreamOpenResult>(ctx, protocol::kMethodStreamOpen, params,
                                                 "invalid stream open result: ");
}

// Uses a background context so that a stream can be cancelled after its caller's own context has
// ended. The outcome is ignored, but the call can block for up to kStreamCancelTimeout.
void Client::ProviderStreamCancel(std::string_view stream_id) {
  auto [ctx, cancel] = WithTimeout(Background(), kStreamCancelTimeout);
  (void)core_->conn->Request(ctx, protocol::kMethodStreamCancel, protocol::StreamCancelParams{std::string(stream_id)});
  cancel();
}

// The context is not consulted, so cancelling it does not shorten the shutdown; the timeout limits
// the request to the extension, and the result reports no failure.
Error Client::Shutdown(const Context&, Duration timeout) {
  core_->shutdown(timeout);
  return Error();
}

Error Client::Close() {
  return Shutdown(Background(), kDefaultShutdownTimeout);
}

// Passing null goes back to dropping stream messages. A chunk already being routed finishes on the
// old router.
void Client::SetStreamRouter(std::shared_ptr<sidecar::StreamRouter> router) {
  if (!router) router = std::make_shared<dropStreamRouter>(core_->plugin_id);
  std::unique_lock lock(core_->streams_mu);
  core_->streams = std::move(router);
}

std::shared_ptr<sidecar::StreamRouter> Client::StreamRouter() const {
  return core_->streamRouter();
}

}  // namespace tw::sidecar
