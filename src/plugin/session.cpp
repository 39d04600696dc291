/*
 * Keeps one live MCP session per configured server and replaces it when it ends. A caller asks
 * acquire, which returns the current session or starts one build on its own thread. build opens a
 * stdio child or an HTTP endpoint and runs the handshake; runBuild publishes the result under mu_,
 * wakes the waiters and starts a watcher. When the watcher sees the session end, it releases the
 * endpoint and starts the reconnection loop, which goes through acquire like any other caller.
 * Generation numbers tie notices and state changes to the build they came from, and closed_ keeps
 * late results from being published.
 */
#include "plugin/session.h"

#include "base/strings.h"
#include "mcpdiag/clear_auth.h"
#include "mcpwire/conn.h"
#include "mcpwire/http.h"
#include "mcpwire/oauth.h"
#include "mcpwire/oauth_state.h"
#include "mcpwire/session.h"
#include "plugin/client_version.h"
#include "plugin/elicitation.h"
#include "plugin/http.h"
#include "plugin/stdio.h"

namespace tw::plugin {

namespace {

// The length of this list is also the number of attempts: reconnectLoop sleeps one entry before
// each, so a full run sleeps 1+2+5+10+30 = 48 seconds, plus the time its builds take.
const std::vector<Duration>& defaultReconnectDelays() {
  static const std::vector<Duration> delays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(5), std::chrono::seconds(10),
                                               std::chrono::seconds(30)};
  return delays;
}

// Compared by exact name in build's notification handler; apart from progress reports, a notice
// not listed here is dropped there.
constexpr std::string_view kListChanged[] = {"notifications/tools/list_changed", "notifications/prompts/list_changed",
                                             "notifications/resources/list_changed"};

// Builds the object sent in the handshake: with roots alone it is {"roots":{}}, with nothing to
// offer {}. Either elicitation flag announces both modes, which matches build, where either flag
// installs the one handler.
std::string capabilitiesJSON(const HostProfile& profile, bool roots) {
  const HostProfile::Capabilities caps = profile.capabilities();
  std::vector<std::string> members;
  if (roots) members.emplace_back("\"roots\":{}");
  if (caps.ElicitationForms || caps.ElicitationURL) members.emplace_back("\"elicitation\":{\"form\":{},\"url\":{}}");
  if (caps.AppsUI) {
    members.emplace_back(
        "\"extensions\":{\"io.modelcontextprotocol/ui\":{\"mimeTypes\":[\"text/html;profile=mcp-app\"]}}");
  }
  return "{" + Join(members, ",") + "}";
}

// A failure of the stored sign-in that only a new one mends says how to
// make it; others pass unchanged.
Error expiredSignInError(const std::string& name, const Error& err) {
  // An empty error also leaves here, so callers can pass a result straight through without testing
  // it first.
  if (!err || !Is(err, mcpwire::kErrOAuthSignInExpired)) return err;
  return Error::WithCauses(Sprintf("MCP server %q needs authentication: its sign-in has expired; run `tarnwick mcp "
                                   "auth %s` to sign in again (%s)",
                                   {name, name, err.Message()}),
                           {err});
}

// A request refused for a scope the sign-in lacks names the scope and the
// sign-in that asks for it.
Error insufficientScopeError(const std::string& name, const std::string& missing) {
  // IsInsufficientScopeText recognises both of these wordings by their opening words, so a change
  // to either must be made there too.
  const std::string text =
      missing.empty()
          ? Sprintf(
                "MCP server %q needs a wider OAuth scope than its sign-in holds; run `tarnwick mcp auth %s` to "
                "sign in again",
                {name, name})
          : Sprintf(
                "MCP server %q needs the OAuth scope %q, which its sign-in does not hold; run `tarnwick mcp "
                "auth %s` to sign in again with it",
                {name, missing, name});
  return Error::WithCauses(text, {mcpwire::kErrOAuthInsufficientScope});
}

}  // namespace

// Works on text because the error may arrive as a plain string inside a longer message. For the
// name docs it looks for: MCP server "docs" needs the OAuth scope, or the same opening with "a
// wider OAuth scope". The quoted name keeps a refusal by another server from matching, and a blank
// name matches nothing.
bool IsInsufficientScopeText(std::string_view text, std::string_view name) {
  if (TrimSpace(name).empty()) return false;
  const std::string quoted = Sprintf("MCP server %q needs ", {std::string(name)});
  return Contains(text, quoted + "the OAuth scope ") || Contains(text, quoted + "a wider OAuth scope ");
}

// Marks the refusal of a revision, so the failed build records "protocol".
const Error kErrUnsupportedProtocol = Error::Sentinel("unsupported MCP protocol");

bool supportedProtocolVersion(std::string_view version) {
  // Revisions are ISO dates, so plain string order is date order. An older one must be listed
  // exactly: "2025-06-18" passes, while "2025-06-19" and an empty version do not.
  if (version >= mcpwire::kLatestProtocolVersion) return true;
  for (std::string_view older : kOlderProtocolVersions) {
    if (version == older) return true;
  }
  return false;
}

Result<std::shared_ptr<sdkSessionTransport>> newSDKSessionTransport(const Context& ctx, const HostProfile& profile,
                                                                    const Spec& spec) {
  const std::string type = canonicalMCPRuntimeTransport(spec.Type);
  if (type == "stdio") {
    if (TrimSpace(spec.Command).empty()) return Errorf("stdio plugin %q: command is required", {spec.Name});
  } else if (type == "streamable-http") {
    TW_TRY(validateMCPURL(spec.Name, "streamable-http", spec.URL));
  } else {
    return Errorf("unknown transport type %q (want stdio|http)", {spec.Type});
  }
  std::shared_ptr<mcpwire::MCPOAuthClient> oauth;
  // A stored sign-in is considered only if the spec brings no authentication of its own and names
  // a state directory; otherwise oauth stays null and requests go out without a stored token.
  if (type == "streamable-http" && !mcpdiag::HasAuthConfig(spec.Headers, spec.Env, spec.URL) &&
      !TrimSpace(spec.StateDir).empty()) {
    Result<std::shared_ptr<mcpwire::MCPOAuthClient>> loaded = mcpwire::MCPOAuthClient::New(spec.StateDir, nullptr);
    if (!loaded.ok()) return Errorf("http plugin %q: load OAuth state: %w", {spec.Name, loaded.error()});
    oauth = *loaded;
    // Refuses at construction a token issued for another resource, so that it is not sent to this
    // URL.
    if (oauth && !mcpwire::resourceCoversEndpoint(oauth->state().resource, spec.URL)) {
      return Errorf(
          "http plugin %q: stored OAuth token belongs to a different MCP resource; clear authentication and authorize "
          "this endpoint",
          {spec.Name});
    }
  }
  // The constructor is private and this function is a friend, so std::make_shared could not reach
  // it.
  std::shared_ptr<sdkSessionTransport> t(new sdkSessionTransport());
  t->oauth_ = std::move(oauth);
  t->name_ = spec.Name;
  t->spec_ = spec;
  t->profile_ = profile.Normalize();
  // The life context descends from the caller's: cancelling ctx ends the builds, waits and
  // reconnection of this transport, so ctx has to live as long as the transport is wanted.
  auto [life, cancel] = WithCancel(ctx);
  t->life_ = life;
  t->cancel_ = cancel;
  t->reconnect_delays_ = defaultReconnectDelays();
  return t;
}

sdkSessionTransport::~sdkSessionTransport() {
  close();
  // Every task ends once the life context is cancelled; threads_ joins them.
}

void sdkSessionTransport::spawn(std::function<void()> fn) {
  {
    // Counted before the thread starts, so close cannot see zero while a task is about to run. The
    // count exists beside threads_ because close waits with a time limit, whereas the join in the
    // destructor has none. Callers release mu_ first, so the two mutexes are not held together.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  threads_.Go([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  });
}

void sdkSessionTransport::setEndpointFactoryForTesting(endpointFactory factory) {
  std::lock_guard lock(mu_);
  endpoint_factory_ = std::move(factory);
}

void sdkSessionTransport::setReconnectDelaysForTesting(std::vector<Duration> delays) {
  std::lock_guard lock(mu_);
  reconnect_delays_ = std::move(delays);
}

std::function<void()> sdkSessionTransport::registerNotification(std::string_view method,
                                                                notificationRouter::callback cb) {
  return notifications_.registerNotification(method, std::move(cb));
}

std::function<void()> sdkSessionTransport::registerProgress(std::string key, progressFunc cb) {
  std::function<void()> unregister = progress_.registerProgress(std::move(key), std::move(cb));
  // Copies of the returned function share this flag, so calling several of them still schedules a
  // single removal.
  auto once = std::make_shared<std::once_flag>();
  return [unregister, once] {
    std::call_once(*once, [&] {
      // The router's unregister function outlives the router harmlessly.
      (void)RealClock().AfterFunc(std::chrono::seconds(1), unregister);
    });
  };
}

Result<sdkEndpoint> sdkSessionTransport::newEndpoint(const Context& ctx) {
  // Copied under the lock and run outside it, since making an endpoint may take long and must not
  // block other users of mu_.
  endpointFactory factory;
  {
    std::lock_guard lock(mu_);
    factory = endpoint_factory_;
  }
  if (factory) return factory(ctx);
  const std::string type = canonicalMCPRuntimeTransport(spec_.Type);
  if (type == "streamable-http") return newHTTPEndpoint(ctx);
  if (type != "stdio") return Errorf("unknown MCP transport %q", {spec_.Type});
  TW_ASSIGN_OR_RETURN(std::shared_ptr<stdioTransport> child, newStdioTransport(ctx, spec_));
  sdkEndpoint e;
  // Each function below holds the child by shared pointer, so the child object lives as long as
  // the endpoint or the managed session that copies them. That is why its error tail can still be
  // read after close has run.
  e.conn = child->conn();
  e.close = [child] { child->close(); };
  e.startupStderr = [child] { return child->startupStderr(); };
  e.kill = [child] { child->kill(); };
  return e;
}

Result<sdkEndpoint> sdkSessionTransport::newHTTPEndpoint(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<sameOriginMCPRoundTripper> client, newMCPHTTPClient(ctx, spec_));
  mcpwire::HTTPConnOptions o;
  o.url = spec_.URL;
  // Zero or less means no limit was configured, and the connection's default stays in place.
  if (spec_.MaxMessageBytes > 0) o.max_message = spec_.MaxMessageBytes;
  o.send = [client](const Context& c, netclient::Request req) { return client->RoundTrip(c, std::move(req)); };
  std::shared_ptr<mcpwire::MCPOAuthClient> oauth = oauth_;
  if (oauth) {
    o.token = [oauth, name = spec_.Name](const Context& c) -> Result<std::string> {
      Result<std::optional<mcpwire::OAuthToken>> token = oauth->Token(c);
      if (!token.ok()) return expiredSignInError(name, token.error());
      // No stored token gives an empty string rather than an error, so the request is still tried
      // and the server decides whether it needs a sign-in.
      return *token ? (*token)->access_token : std::string();
    };
  }
  // Decides what follows a refused request: an empty error lets it be sent again, any other ends
  // it. A 403 whose challenge says insufficient_scope is handled apart; other refusals, including
  // a 403 without such a challenge, go to Authorize.
  o.rejected = [oauth, name = spec_.Name](const Context& c, const mcpwire::HTTPRejection& rejected) -> Error {
    if (!oauth) return Error::New("MCP OAuth authorization is required");
    if (rejected.status == 403) {
      for (const std::string& h : rejected.www_authenticate) {
        const mcpwire::BearerChallenge challenge = mcpwire::parseBearerChallenge(h);
        if (!challenge.found || challenge.error != "insufficient_scope") continue;
        // A refresh cannot widen a grant: only a new sign-in asking for the
        // demanded scope helps.
        Result<std::optional<std::string>> missing = oauth->RequireScope(c, challenge.scope, rejected.authorization);
        if (!missing.ok()) return missing.error();
        // A sign-in stored since the request was sent: sent again with it.
        if (!*missing) return Error();
        // The scope may be an empty string here when the server did not name it, which selects the
        // "wider OAuth scope" wording.
        return insufficientScopeError(name, **missing);
      }
    }
    return expiredSignInError(name, oauth->Authorize(c, rejected.authorization));
  };
  // startupStderr and kill stay empty, as there is no child process behind an HTTP endpoint; users
  // of these fields must test them.
  sdkEndpoint e;
  e.conn = mcpwire::NewStreamableHTTPConn(std::move(o));
  e.close = [client] { client->CloseIdleConnections(); };
  return e;
}

// The first caller without a session starts the build and later ones join it through building_.
// The build runs on its own thread under life_, so a caller that gives up ends just its own wait
// and the others still get the result.
Result<sessionPtr> sdkSessionTransport::acquire(const Context& ctx) {
  for (;;) {
    std::shared_ptr<sessionBuild> b;
    {
      std::unique_lock lock(mu_);
      if (closed_) return mcpwire::kErrConnectionClosed;
      if (current_) return current_;
      if (!building_) {
        b = std::make_shared<sessionBuild>();
        building_ = b;
        // The build receives g + 1, which equals next_generation_ after this increment. The first
        // build has g = 0, state "connecting" and generation 1; the second has g = 1, state
        // "reconnecting" and generation 2.
        const uint64_t g = next_generation_++;
        state_ = g == 0 ? "connecting" : "reconnecting";
        lock.unlock();
        spawn([this, b, g] { runBuild(b, g + 1); });
      } else {
        b = building_;
      }
    }
    // Wait for the build, the caller's context or the transport's end.
    auto [either, stop] = WithCancel(ctx);
    // Lets the end of the transport wake this wait as well. The hook is removed afterwards, so
    // finished calls do not pile up on life_.
    std::function<bool()> unhook = life_.AfterFunc(stop);
    const Error waited = b->done.Wait(either);
    unhook();
    stop();
    if (!waited) {
      if (b->err) return b->err;
      return b->session;
    }
    // The caller's own context is asked first; if it is still live, the wait was ended by life_,
    // which means the transport is gone.
    if (ctx.Done()) return ctx.Err();
    return mcpwire::kErrConnectionClosed;
  }
}

// Runs one build within the start-up budget and publishes its outcome. Session or error, the state
// and the clearing of building_ change in one locked step, so acquire finds either the finished
// session or room for a new build. A failure is not kept for later callers: the next acquire tries
// again.
void sdkSessionTransport::runBuild(std::shared_ptr<sessionBuild> b, uint64_t generation) {
  auto [ctx, cancel] = WithTimeout(life_, startupTimeout(spec_));
  Result<sessionPtr> built = build(ctx, generation);
  cancel();
  sessionPtr session = built.ok() ? *built : nullptr;
  Error err = built.ok() ? Error() : built.error();
  bool closed_meanwhile;
  {
    std::lock_guard lock(mu_);
    closed_meanwhile = closed_;
  }
  // Closing can take seconds, so it happens outside mu_. The session is then set to null so that
  // the later cleanup does not close it a second time.
  if (closed_meanwhile && session) {
    closeManagedSession(session);
    session = nullptr;
    err = mcpwire::kErrConnectionClosed;
  }
  {
    std::lock_guard lock(mu_);
    // Tested again because close may have run since the check above. In that case err is set while
    // session is still held, and the cleanup after this block closes it.
    if (!closed_) {
      if (err && isStreamableHTTPNotFound(spec_, err) && !isExplicitMCPSessionMissing(err)) {
        // The endpoint itself is not there: no session was ever made.
        err = Errorf("MCP endpoint returned HTTP 404 without an established session: %w", {err});
        state_ = "failed";
        last_error_kind_ = "protocol";
        last_error_ = safeErrorText(spec_, err, "");
      } else if (err) {
        state_ = "failed";
        last_error_kind_ = Is(err, kErrUnsupportedProtocol) ? "protocol" : classifySessionError(err);
        last_error_ = safeErrorText(spec_, err, "");
      } else {
        current_ = session;
        state_ = "ready";
        reconnect_attempts_ = 0;
        last_error_kind_.clear();
        last_error_.clear();
      }
    } else {
      // Closed meanwhile: whatever the build gave, its waiters learn that
      // the transport is gone (and a session it made is not kept).
      err = mcpwire::kErrConnectionClosed;
    }
    b->session = err ? nullptr : session;
    b->err = err;
    if (building_ == b) building_.reset();
  }
  if (err && session) closeManagedSession(session);
  // Waiters read b->session and b->err without a lock, so both must be written before this call.
  b->done.Notify();
  if (!err) {
    // The watcher blocks in Wait for the life of the session, which is why it needs a thread of
    // its own.
    spawn([this, session] { handleSessionEnd(session, session->session->Wait()); });
  }
}

Result<sessionPtr> sdkSessionTransport::build(const Context& ctx, uint64_t generation) {
  // The endpoint hangs on life_, not on ctx, because it must outlive the start-up budget that
  // runBuild cancels once build returns. Until the handshake is over, the hook on the next line
  // passes a timeout of ctx on to it; without stop_arrangement that cancel would end a healthy
  // session.
  auto [endpoint_ctx, cancel_endpoint] = WithCancel(life_);
  std::function<bool()> stop_arrangement = ctx.AfterFunc(cancel_endpoint);
  Result<sdkEndpoint> made = newEndpoint(endpoint_ctx);
  if (!made.ok()) {
    stop_arrangement();
    cancel_endpoint();
    return made.error();
  }
  sdkEndpoint endpoint = std::move(*made);
  // The watcher, closeManagedSession and the failure paths may each call release, some of them
  // more than once; the shared flag makes the endpoint close a single time.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> release = [once, close = endpoint.close, cancel = cancel_endpoint] {
    std::call_once(*once, [&] {
      if (close) close();
      cancel();
    });
  };

  mcpwire::ClientOptions opts;
  opts.version = mcpClientVersion();
  const std::vector<mcpRoot> roots = mcpRoots(spec_.WorkspaceRoot);
  for (const mcpRoot& r : roots) opts.roots.emplace_back(r.URI, r.Name);
  opts.capabilities = capabilitiesJSON(profile_, !roots.empty());
  const HostProfile::Capabilities caps = profile_.capabilities();
  if (caps.ElicitationForms || caps.ElicitationURL) {
    opts.elicitation = [name = name_](const Context& call_ctx, std::string_view params) -> Result<std::string> {
      TW_ASSIGN_OR_RETURN(ElicitationResult r, handleElicitation(call_ctx, name, params));
      return MarshalElicitationResult(r);
    };
  }
  // Tagged with this build's generation, so that notices from a replaced session can be told from
  // those of the current one.
  opts.notification = [this, generation](std::string_view method, std::string_view params) {
    if (method == "notifications/progress") {
      dispatchSDKProgress(generation, params);
      return;
    }
    for (std::string_view m : kListChanged) {
      if (method == m) dispatchSDKNotification(generation, method, params);
    }
  };

  setStateIfBuilding(generation, "listening");
  Result<std::shared_ptr<mcpwire::Session>> connected =
      mcpwire::Session::Connect(endpoint_ctx, endpoint.conn, std::move(opts));
  if (!connected.ok()) {
    stop_arrangement();
    release();
    if (endpoint.startupStderr) {
      std::string tail = endpoint.startupStderr();
      if (!tail.empty()) {
        std::lock_guard lock(mu_);
        last_startup_stderr_ = std::move(tail);
      }
    }
    // A handshake cut short by the start-up budget reports the budget.
    if (ctx.Done() && !Is(connected.error(), ctx.Err())) return ctx.Err();
    return connected.error();
  }
  std::shared_ptr<mcpwire::Session> session = *connected;
  // A hook that could not be stopped has already run and cancelled the endpoint, so the session is
  // useless even though the handshake succeeded.
  const bool fired = !stop_arrangement();
  if (fired || ctx.Done()) {
    session->Close();
    release();
    return ctx.Err() ? ctx.Err() : mcpwire::kErrConnectionClosed;
  }
  const std::string protocol = session->ProtocolVersion();
  if (!supportedProtocolVersion(protocol)) {
    session->Close();
    release();
    return Error::WithCauses(Sprintf("MCP protocol %q is unsupported; require 2024-10-07 or newer", {protocol}),
                             {kErrUnsupportedProtocol});
  }
  auto managed = std::make_shared<managedMCPSession>();
  managed->generation = generation;
  managed->session = std::move(session);
  managed->release = std::move(release);
  managed->startupStderr = endpoint.startupStderr;
  managed->kill = endpoint.kill;
  managed->protocol = protocol;
  return managed;
}

// With a current session, just its generation counts. Without one, the newest build counts, so
// notices sent during the handshake get through. Session 1 therefore stays active after it ended,
// until build 2 raises next_generation_ to 2.
bool sdkSessionTransport::generationActive(uint64_t g) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return current_ ? current_->generation == g : g == next_generation_;
}

void sdkSessionTransport::setStateIfBuilding(uint64_t g, const SessionState& state) {
  std::lock_guard lock(mu_);
  // Guards against a late build overwriting the state of a newer build, a ready session or a
  // closed transport.
  if (!closed_ && !current_ && g == next_generation_) state_ = state;
}

void sdkSessionTransport::dispatchSDKNotification(uint64_t g, std::string_view method, std::string_view params) {
  // Callbacks receive a JSON object even when the notice came without parameters.
  if (generationActive(g)) notifications_.dispatchNotification(method, params.empty() ? "{}" : params);
}

void sdkSessionTransport::dispatchSDKProgress(uint64_t g, std::string_view params) {
  if (generationActive(g)) (void)progress_.dispatchProgress(params);
}

std::string sdkSessionTransport::sessionID(const sessionPtr& session) const {
  return session && session->session ? session->session->ID() : std::string();
}

void sdkSessionTransport::handleSessionEnd(const sessionPtr& session, const Error& err) {
  bool reconnect = true;
  {
    std::lock_guard lock(mu_);
    // A session that is no longer current was taken by invalidate or close, which also release it;
    // stopping here keeps an intended close from starting a reconnection.
    if (closed_ || current_ != session) return;
    current_.reset();
    const std::string sid = sessionID(session);
    // A 404 without a session ID says that the endpoint itself is missing, so trying again on a
    // timer is pointless. With an ID it may mean just that the session expired, and a new one is
    // worth building.
    if (sid.empty() && (Is(err, mcpwire::kErrSessionNotFound) || isStreamableHTTPNotFound(spec_, err))) {
      state_ = "failed";
      last_error_kind_ = "protocol";
      last_error_ =
          safeErrorText(spec_, Errorf("MCP endpoint returned HTTP 404 without an established session: %w", {err}), "");
      reconnect = false;
    } else {
      state_ = "reconnecting";
      last_error_kind_ = "stream_closed";
      last_error_ = safeErrorText(spec_, err, sid);
    }
  }
  session->release();
  if (reconnect) startAutoReconnect();
}

// Drops a session a caller found unusable. The comparison protects a newer session from a caller
// still holding the old one. Closing wakes the watcher, which finds the session no longer current
// and does nothing, so the rebuild is left to the next acquire or to startAutoReconnect.
void sdkSessionTransport::invalidate(const sessionPtr& session) {
  if (!session) return;
  {
    std::lock_guard lock(mu_);
    if (current_ != session) return;
    current_.reset();
    state_ = "reconnecting";
  }
  closeManagedSession(session);
}

void sdkSessionTransport::startAutoReconnect() {
  std::vector<Duration> delays;
  {
    std::lock_guard lock(mu_);
    // The flag allows one loop at a time; reconnectLoop clears it on its way out, whatever the
    // result.
    if (closed_ || auto_reconnecting_ || current_) return;
    auto_reconnecting_ = true;
    delays = reconnect_delays_;
  }
  spawn([this, delays] { reconnectLoop(delays); });
}

void sdkSessionTransport::reconnectLoop(std::vector<Duration> delays) {
  bool rebuilt = false;
  int attempt = 0;
  for (const Duration d : delays) {
    ++attempt;
    if (SleepFor(life_, d)) break;
    {
      std::lock_guard lock(mu_);
      if (closed_ || current_) {
        // Here rebuilt means that nothing is left to do: a caller's build succeeded first, or the
        // transport was closed.
        rebuilt = true;
        break;
      }
      reconnect_attempts_ = attempt;
      state_ = "reconnecting";
    }
    auto [ctx, cancel] = WithTimeout(life_, startupTimeout(spec_));
    // May join a build that a caller has already started. Success resets reconnect_attempts_ in
    // runBuild, and a failed build sets "failed" until the next attempt puts "reconnecting" back.
    Result<sessionPtr> s = acquire(ctx);
    cancel();
    if (s.ok()) {
      rebuilt = true;
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (!rebuilt && !closed_ && !current_ && !life_.Done()) state_ = "failed";
  auto_reconnecting_ = false;
}

void sdkSessionTransport::noteRuntimeError(const sessionPtr& session, const SessionErrorKind& kind, const Error& err) {
  const std::string sid = sessionID(session);
  std::lock_guard lock(mu_);
  // A null session is accepted, for errors met before there was one; an error from a replaced
  // session is ignored so that it does not mask the current state.
  if (closed_ || (session && current_ != session)) return;
  last_error_kind_ = kind;
  last_error_ = safeErrorText(spec_, err, sid);
}

void sdkSessionTransport::clearRuntimeError(const sessionPtr& session) {
  std::lock_guard lock(mu_);
  if (closed_ || !session || current_ != session) return;
  last_error_kind_.clear();
  last_error_.clear();
  state_ = "ready";
}

sessionDiagnostics sdkSessionTransport::diagnostics() const {
  sessionPtr current;
  sessionDiagnostics d;
  {
    std::lock_guard lock(mu_);
    d.State = state_;
    d.ReconnectAttempts = reconnect_attempts_;
    d.LastErrorKind = last_error_kind_;
    d.LastError = last_error_;
    // Holding a reference keeps the session alive while its ID is read outside mu_, even if it is
    // dropped meanwhile.
    current = current_;
  }
  if (current) {
    d.ProtocolVersion = current->protocol;
    d.SessionIDPresent = !sessionID(current).empty();
  }
  return d;
}

std::string sdkSessionTransport::startupStderr() const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->startupStderr) {
      std::function<std::string()> read = current_->startupStderr;
      text = read();
    } else {
      text = last_startup_stderr_;
    }
  }
  // The tail is stored unredacted in last_startup_stderr_, so any new way of showing it must pass
  // through this step too.
  return redactMCPConfigValues(text, spec_);
}

void sdkSessionTransport::closeManagedSession(const sessionPtr& session) {
  if (!session) return;
  std::shared_ptr<mcpwire::Session> s = session->session;
  // The closure owns its own reference to the session, since Close may still be running when the
  // budget of 2 seconds is over.
  if (!waitFinishedWithinBudget([s] { s->Close(); }, std::chrono::seconds(2))) {
    // Releasing the endpoint ends the stream under a close that hangs.
    (void)waitFinishedWithinBudget(session->release, std::chrono::milliseconds(750));
  }
  session->release();
}

void sdkSessionTransport::close() {
  sessionPtr taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before anything is torn down: from here acquire refuses new builds and a build in
    // progress discards its session. Writers of state_ test this flag, which makes "closed" final.
    closed_ = true;
    state_ = "closed";
    taken = std::move(current_);
    current_.reset();
  }
  progress_.clear();
  // Comes before cancel_, because the endpoint's context descends from life_ and cancelling it
  // first would cut off an orderly close. Without a session this does nothing.
  closeManagedSession(taken);
  cancel_();
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return tasks_ == 0; });
}

}  // namespace tw::plugin
