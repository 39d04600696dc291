#pragma once

// Client: the host's side of one running extension sidecar. StartClient
// starts the plug-in's runtime program (launch.h), puts a JSON-RPC line
// connection on its standard output and input, runs the connection's read
// loop under a supervisor and shakes hands: "extension/initialize" with
// what the manifest lets the extension do, the answer checked against that
// manifest (an extension may claim nothing beyond it: "capability_not_declared"),
// then "extension/initialized". Only then does the client serve host calls
// and admit the extension's own requests; an extension that speaks earlier
// is poisoned and killed.
//
//   TW_ASSIGN_OR_RETURN(std::shared_ptr<sidecar::Client> c, sidecar::StartClient(ctx, options));
//   TW_ASSIGN_OR_RETURN(protocol::InterceptResult r, c->Intercept(ctx, "tool.before", payload));
//   c->Shutdown(ctx, {});
//
// Every host call fails at once with the readiness refusal ("protocol_error"
// before the handshake or after poisoning, "provider_interrupted" after a
// crash or shutdown) and sends nothing then. Errors the extension answers
// with become ProtocolErrors when their reason and retry flag agree with
// the protocol's table, else ResponseErrors; messages are credential-masked.
//
// The extension's UI calls reach the UI handler stamped with the session
// and generation the host holds the client under (BindGeneration), not the
// ones the extension claims: a client kept across a rebuild serves the new
// generation's UI, one left behind keeps the generation it had.
//
// Threads: every operation may be called from any thread at once. The
// client's own tasks are the supervisor (the read loop), the reaper of the
// child and short-lived killers. The crash handler runs on the supervisor's
// task before Disconnected is notified. Destroying a client shuts it down
// (Close) first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "extension/protocol/messages.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "sidecar/store.h"

namespace tw::sidecar {

namespace protocol = extension::protocol;

// Serves an extension's UI calls ("host/ui/publish", "host/ui/request").
// May block (a user answering); its context ends when the read loop stops.
class UIHandler {
 public:
  virtual ~UIHandler() = default;
  virtual Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& params) = 0;
  virtual Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& params) = 0;
};

// Receives an extension's provider stream notifications, one at a time in
// arrival order.
class StreamRouter {
 public:
  virtual ~StreamRouter() = default;
  virtual void RouteStreamChunk(const protocol::StreamChunkParams& params) = 0;
  virtual void RouteStreamEnd(const protocol::StreamEndParams& params) = 0;
};

// What StartClient needs.
struct ClientOptions {
  pluginpkg::Package package;                  // its root and manifest (version, runtime, requires, provides)
  pluginpkg::InstalledPlugin installed;        // its name is the plug-in id
  protocol::SessionContext session;            // session id and workspace root required
  std::shared_ptr<UIHandler> ui;               // none: UI calls answer "extension UI is not available on this host"
  std::shared_ptr<StreamRouter> streams;       // none: stream notifications are dropped
  std::function<void(const Error&)> on_crash;  // called once when a ready sidecar dies
  std::string ui_host_kind;                    // empty: "headless"
  Duration handshake_timeout{};                // zero or less: 30 s
  Duration write_stall_bound{};                // zero or less: 10 s

  // "sidecar: plugin %q declares no runtime", "sidecar: installed plugin
  // name is required", "sidecar: session context requires a session ID and
  // workspace root".
  Error validate() const;
};

inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultShutdownTimeout = std::chrono::seconds(5);
inline constexpr Duration kMaxInterceptTimeout = std::chrono::seconds(60);
inline constexpr Duration kStreamCancelTimeout = std::chrono::seconds(2);

struct LaunchedClient;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& PluginID() const;
  // The installed version (or the manifest's when that is blank).
  const std::string& Version() const;
  // The manifest's runtime section the client was started with.
  const pluginpkg::RuntimeSpec& Runtime() const;
  // The runtime's "required" flag.
  bool Required() const;
  // The accepted initialize result (empty before the handshake).
  protocol::InitializeResult Handshake() const;
  // The connection's content store.
  sidecar::Store& Store() const;
  // The sidecar's output ended while the client was not shut down.
  bool Crashed() const;
  // Notified once the read loop and the crash handler have finished.
  const Notification& Disconnected() const;
  // The child has been reaped (never waits).
  bool Exited() const;
  // The child's process id (for tests and diagnostics).
  pid_t Pid() const;
  // The session id and generation the host holds the client under: those
  // it was started with until BindGeneration moves it. Its UI calls carry
  // them to the UI handler.
  std::string SessionID() const;
  uint64_t Generation() const;
  // Moves the client to the session and generation of the runtime that now
  // holds it (one that kept it across a rebuild).
  void BindGeneration(std::string_view session_id, uint64_t generation);

  // The time-out of an interception point: the runtime's timeoutMillis when
  // positive (at most 60 s), else 5 s for "input.receive", "tool.before",
  // "tool.after" and "permission.decision" and 30 s for the others.
  Duration TimeoutFor(std::string_view point) const;
  // "extension/intercept" with the next sequence number, the payload
  // externalised when over 64 KiB, under timeout (TimeoutFor the point when
  // not positive). Silence past it: "intercept_timeout" "extension %s did
  // not answer %s within %s"; the caller's own end: its context error. An
  // externalised replacement is read back and checked.
  Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                              const json::RawMessage& payload, Duration timeout = {});
  // "extension/event", never waiting: the outbound-queue-full error when
  // the connection's try-notify slots are taken.
  Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload);
  Error NotifyEvent(std::string_view point, const json::RawMessage& payload) { return TryNotifyEvent(point, payload); }
  // "extension/resources/changed", waiting until it is written.
  Error NotifyResourcesChanged(const std::vector<std::string>& paths);
  // Requests under the caller's context.
  Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& params);
  Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& params);
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx);
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx, const protocol::StreamOpenParams& params);
  // "extension/provider/stream/cancel" under its own 2 s; the outcome is
  // not reported.
  void ProviderStreamCancel(std::string_view stream_id);
  // Once per client (later calls wait for the first): "extension/shutdown"
  // with timeoutMillis (5 s when not positive) when ready, then the
  // process closed and the read loop waited for up to 5 s. Always succeeds.
  Error Shutdown(const Context& ctx, Duration timeout);
  Error Close();
  // Installs a router (none: a dropping one); a notification goes wholly
  // to the old or wholly to the new router.
  void SetStreamRouter(std::shared_ptr<sidecar::StreamRouter> router);
  std::shared_ptr<sidecar::StreamRouter> StreamRouter() const;

  struct Core;

 private:
  friend Result<LaunchedClient> LaunchClient(ClientOptions options);
  friend Result<std::shared_ptr<Client>> ShakeHands(const Context& ctx, LaunchedClient launched);
  explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Starts the sidecar and shakes hands; returns a ready client, the option
// check's error, the launch's error, or a startupFailure of stage
// "handshake" once the failed sidecar has been stopped.
Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientOptions options);

// StartClient in its two steps, for a caller starting several sidecars:
// it launches them all, then shakes hands with each, so that no wait on
// one sidecar's own start-up (its exec and loading) holds back the launch
// of the next. A launched client not yet shaken hands with answers every
// host call with the readiness refusal; dropped so, it stops its sidecar.
struct LaunchedClient {
  std::shared_ptr<Client> client;
  MonoTime started{};  // when the start began, for the failure's elapsed time
};
// Checks the options and starts the sidecar and its read loop: the
// option check's error or the launch's error.
Result<LaunchedClient> LaunchClient(ClientOptions options);
// Shakes hands with a launched sidecar: the ready client, or a
// startupFailure of stage "handshake" once the sidecar has been stopped.
Result<std::shared_ptr<Client>> ShakeHands(const Context& ctx, LaunchedClient launched);

// The translation of an extension's error answer: a ResponseError becomes
// a ProtocolError when its data names a reason of the table with the
// table's retry flag, else a ResponseError with the masked message; any
// other failure comes back unchanged.
Error mapRequestError(const Error& err);
// What an extension is answered when a UI handler fails: a ProtocolError's
// or an RPCError's own wire form, else "internal".
Error mapHandlerError(const Error& err);
// The manifest's provides ceiling: "handshake provides %q is outside the
// manifest provides ceiling".
Error validateProvidesCeiling(const std::vector<pluginpkg::CapabilityRef>& manifest,
                              const std::vector<protocol::CapabilityWire>& handshake);
// "<namespace without one trailing />/<id without one leading />", trimmed.
std::string capabilityAddress(const pluginpkg::CapabilityRef& ref);

}  // namespace tw::sidecar
