#pragma once

// The session transport of one MCP server: it owns the client session with
// the server, built lazily on the first call over a fresh endpoint (a stdio
// child), shared by concurrent callers, watched while it lives and rebuilt
// after it ended, by the next call or by the reconnection loop (five
// attempts after 1, 2, 5, 10 and 30 seconds). It keeps the state and the
// last error for diagnostics and hands the server's list-changed notices,
// progress reports and elicitations to their routers and handler.
//
// call (session_call.cpp) sends one request with its recovery rules: read
// requests are sent once more on a rebuilt session, a tool call never.
//
// Thread-safe. One mutex guards the session fields; it is never held while
// a request, a handshake or a close runs, or while a caller waits.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "plugin/notifications.h"
#include "plugin/session_errors.h"
#include "plugin/spec.h"

namespace tw::mcpwire {
class Conn;
class MCPOAuthClient;
class Session;
}  // namespace tw::mcpwire

namespace tw::plugin {

// "connecting", "listening", "ready", "reconnecting", "failed" or "closed".
using SessionState = std::string;

// What a Client sends its requests through.
class transport {
 public:
  virtual ~transport() = default;
  // One request; the result as JSON. Errors are cleaned (sanitizeError).
  virtual Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params) = 0;
  virtual void close() = 0;
};

struct sessionDiagnostics;

// What a transport may offer besides calls; the Client tests for each.
class notificationTransport {
 public:
  virtual ~notificationTransport() = default;
  virtual std::function<void()> registerNotification(std::string_view method, notificationRouter::callback cb) = 0;
};
class progressTransport {
 public:
  virtual ~progressTransport() = default;
  virtual std::function<void()> registerProgress(std::string key, progressFunc cb) = 0;
};
class sessionDiagnosticsProvider {
 public:
  virtual ~sessionDiagnosticsProvider() = default;
  virtual sessionDiagnostics diagnostics() const = 0;
};
class startupDiagnosticTransport {
 public:
  virtual ~startupDiagnosticTransport() = default;
  virtual std::string startupStderr() const = 0;
};

struct sessionDiagnostics {
  std::string ProtocolVersion;  // of the current session; empty without one
  SessionState State;
  bool SessionIDPresent = false;
  int ReconnectAttempts = 0;
  SessionErrorKind LastErrorKind;
  std::string LastError;
};

// What an endpoint factory gives for one build.
struct sdkEndpoint {
  std::shared_ptr<mcpwire::Conn> conn;
  std::function<void()> close;                 // releases the endpoint; may be empty
  std::function<std::string()> startupStderr;  // a child's standard-error tail; may be empty
  std::function<void()> kill;                  // ends a child's process group at once; may be empty
};

// One built session.
struct managedMCPSession {
  uint64_t generation = 0;
  std::shared_ptr<mcpwire::Session> session;
  std::function<void()> release;  // the endpoint's once-only release
  std::function<std::string()> startupStderr;
  std::function<void()> kill;  // the endpoint's; empty for a server that is no child
  std::string protocol;
};
using sessionPtr = std::shared_ptr<managedMCPSession>;

// The earlier revisions that servers still answer with and that are
// spoken too, newest first; the client offers the newest revision, and a
// server that speaks only an older one answers with that.
inline constexpr std::string_view kOlderProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                              "2024-10-07"};
// Whether text (a failed call's error, perhaps wrapped) is the refusal of
// a call to the server named for a scope its sign-in lacks, which only a
// sign-in asking for the wider scope mends.
bool IsInsufficientScopeText(std::string_view text, std::string_view name);

// Whether a negotiated revision is spoken: "2026-07-28" or newer, and the
// older revisions above.
bool supportedProtocolVersion(std::string_view version);

class sdkSessionTransport : public transport,
                            public notificationTransport,
                            public progressTransport,
                            public sessionDiagnosticsProvider,
                            public startupDiagnosticTransport {
 public:
  ~sdkSessionTransport() override;
  sdkSessionTransport(const sdkSessionTransport&) = delete;
  sdkSessionTransport& operator=(const sdkSessionTransport&) = delete;

  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view params) override;
  // Closes the session and ends every build, watcher and the reconnection
  // loop (waiting up to 5 s for them); the state is "closed" for good.
  void close() override;

  std::function<void()> registerNotification(std::string_view method, notificationRouter::callback cb) override;
  // The returned function removes the registration one second after its
  // first call, so a report that arrives just after the call still counts.
  std::function<void()> registerProgress(std::string key, progressFunc cb) override;
  sessionDiagnostics diagnostics() const override;
  // The current endpoint's standard-error tail, else the one kept from the
  // last failed handshake, with the spec's values redacted.
  std::string startupStderr() const override;
  const std::string& name() const { return name_; }
  const Spec& spec() const { return spec_; }

  // The current session, or one built now (one build shared by all).
  Result<sessionPtr> acquire(const Context& ctx);
  void invalidate(const sessionPtr& session);
  void startAutoReconnect();
  void noteRuntimeError(const sessionPtr& session, const SessionErrorKind& kind, const Error& err);
  void clearRuntimeError(const sessionPtr& session);

  // For tests.
  using endpointFactory = std::function<Result<sdkEndpoint>(const Context&)>;
  void setEndpointFactoryForTesting(endpointFactory factory);
  void setReconnectDelaysForTesting(std::vector<Duration> delays);

 private:
  friend Result<std::shared_ptr<sdkSessionTransport>> newSDKSessionTransport(const Context& ctx,
                                                                             const HostProfile& profile,
                                                                             const Spec& spec);
  struct sessionBuild {
    Notification done;
    sessionPtr session;  // written before done
    Error err;
  };
  sdkSessionTransport() = default;

  Result<sdkEndpoint> newEndpoint(const Context& ctx);
  Result<sdkEndpoint> newHTTPEndpoint(const Context& ctx);
  void runBuild(std::shared_ptr<sessionBuild> b, uint64_t generation);
  Result<sessionPtr> build(const Context& ctx, uint64_t generation);
  void handleSessionEnd(const sessionPtr& session, const Error& err);
  void reconnectLoop(std::vector<Duration> delays);
  bool generationActive(uint64_t g);
  void setStateIfBuilding(uint64_t g, const SessionState& state);
  void dispatchSDKNotification(uint64_t g, std::string_view method, std::string_view params);
  void dispatchSDKProgress(uint64_t g, std::string_view params);
  void closeManagedSession(const sessionPtr& session);
  std::string sessionID(const sessionPtr& session) const;
  // Runs fn on a thread counted until it returns.
  void spawn(std::function<void()> fn);

  std::string name_;
  Spec spec_;
  // The stored OAuth sign-in of a streamable HTTP server; none without one.
  std::shared_ptr<mcpwire::MCPOAuthClient> oauth_;
  HostProfile profile_;
  Context life_;
  std::function<void()> cancel_;
  progressRouter progress_;
  notificationRouter notifications_;

  mutable std::mutex mu_;
  sessionPtr current_;                      // guarded by mu_
  std::shared_ptr<sessionBuild> building_;  // guarded by mu_
  uint64_t next_generation_ = 0;            // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  SessionState state_ = "connecting";       // guarded by mu_
  int reconnect_attempts_ = 0;              // guarded by mu_
  SessionErrorKind last_error_kind_;        // guarded by mu_
  std::string last_error_;                  // guarded by mu_
  bool auto_reconnecting_ = false;          // guarded by mu_
  std::vector<Duration> reconnect_delays_;  // guarded by mu_
  std::string last_startup_stderr_;         // guarded by mu_
  endpointFactory endpoint_factory_;        // guarded by mu_

  // The background tasks (builds, watchers, the reconnection loop).
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
  // Owns the tasks' threads; declared last, so they are joined before any
  // other member goes.
  WaitGroup threads_;
};

// Checks the spec and makes the transport; nothing starts until the first
// call. Errors: "stdio plugin %q: command is required" and "unknown
// transport type %q (want stdio|http)" (also for "sse").
Result<std::shared_ptr<sdkSessionTransport>> newSDKSessionTransport(const Context& ctx, const HostProfile& profile,
                                                                    const Spec& spec);

// One request on one session, without recovery: "ping" answers {},
// "initialize" the stored handshake result; the three list methods fetch
// every page into one list; "tools/call", "prompts/get" and
// "resources/read" take their parameters. Any other method: "unsupported
// MCP method %q".
Result<std::string> invokeSDKMethod(const Context& ctx, mcpwire::Session& session, std::string_view method,
                                    std::string_view params);

}  // namespace tw::plugin
