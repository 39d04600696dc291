/*
 * Signs a user in to an MCP server over HTTP and drops such a sign-in again. AuthorizeHTTPMCP
 * notes the state directory's generation, discovers the server, opens a loopback listener,
 * registers a client with its address and sends the browser off. The listener's threads and the
 * context hook report into one shared signInWait, on which the calling thread sleeps; the code it
 * yields is traded for tokens, saved against the noted generation.
 * ReconcileHTTPMCPOAuthAfterRemoval bumps that generation under the state lock before it deletes
 * the file, so a sign-in still under way cannot be stored afterwards.
 */
#include "plugin/oauth_authorize.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "fileutil/unique_fd.h"
#include "mcpdiag/clear_auth.h"
#include "mcpwire/oauth.h"
#include "mcpwire/oauth_state.h"
#include "plugin/spec.h"
#include "secrets/redact.h"

namespace tw::plugin {

namespace {

constexpr std::string_view kCallbackPath = "/oauth/callback";
constexpr std::string_view kAuthorizedPage =
    "<!doctype html><title>Tarnwick MCP authorized</title><p>Authorization completed. You can close this window and "
    "return to Tarnwick.</p>";
constexpr std::string_view kFailedPage = "Tarnwick could not complete MCP authorization. You can close this window.";
constexpr auto kHeaderReadLimit = std::chrono::seconds(5);
// Tested before each read, not after it: a head of exactly 16384 bytes may still take one more
// buffer of 2048 and reach 18432.
constexpr size_t kMaxRequestHead = 16 * 1024;

struct callbackAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. An error drops the rest silently: the
// handler has recorded its outcome by then, so a lost page does not change the sign-in.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The one-shot HTTP listener of a sign-in, on 127.0.0.1 only. Each
// connection gets one answer and is closed; reading a request head is
// limited to 5 seconds. Close stops it and joins its threads.
class oauthCallbackServer {
 public:
  using Handler = std::function<callbackAnswer(std::string_view target)>;

  // Once this returns, the kernel already queues connections, but none is answered before Start.
  static Result<std::unique_ptr<oauthCallbackServer>> Listen() {
    fileutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Errorf("listen tcp 127.0.0.1:0: %s", {std::strerror(errno)});
    // The zeroed sin_port asks the kernel for a free port; getsockname below overwrites the
    // address with the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Errorf("listen tcp 127.0.0.1:0: %s", {std::strerror(errno)});
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("listen tcp 127.0.0.1:0: %s", {std::strerror(errno)});
    auto s = std::unique_ptr<oauthCallbackServer>(new oauthCallbackServer());
    s->listener_ = std::move(fd);
    s->wake_r_ = fileutil::UniqueFd(wake[0]);
    s->wake_w_ = fileutil::UniqueFd(wake[1]);
    s->port_ = ntohs(a.sin_port);
    return s;
  }
  // Threads use this object through a bare pointer, so they must be joined before its members go.
  // Early returns in AuthorizeHTTPMCP rely on this.
  ~oauthCallbackServer() { Close(); }

  int port() const { return port_; }

  // Serves on a thread of its own; on_end gets the error that stopped the
  // accept loop, or success when Close stopped it.
  void Start(Handler handler, std::function<void(Error)> on_end) {
    // Set before the first thread starts and not changed afterwards, which is why connection
    // threads call it without a lock. They may call it at the same time, so the handler guards
    // what it shares.
    handler_ = std::move(handler);
    // on_end runs on the accept thread, which Close waits for; whoever calls Close must not hold a
    // lock that on_end takes.
    threads_.Go([this, on_end = std::move(on_end)] { on_end(acceptLoop()); });
  }

  // Must not be called from the handler or on_end, since it would wait for its own thread. A
  // second call returns at once, as when the destructor follows an explicit Close.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // One byte is enough for all threads: nobody reads it, so the pipe stays readable and wakes
    // the accept loop and each connection still waiting for its head.
    ssize_t n;
    do {
      n = ::write(wake_w_.get(), "x", 1);
    } while (n < 0 && errno == EINTR);
    threads_.Wait();
  }

 private:
  oauthCallbackServer() = default;

  bool closing() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Error acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Errorf("accept: %s", {std::strerror(errno)});
      }
      // The wake-up is looked at before the listener, so a connection that arrives together with
      // Close is not accepted.
      if (p[1].revents != 0 || closing()) return Error();
      if (p[0].revents == 0) continue;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Trouble with one connection, or a passing lack of descriptors, must not reach on_end,
        // where it would end the whole sign-in.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return Errorf("accept: %s", {std::strerror(errno)});
      }
      // serve borrows the bare descriptor; the pointer held by the lambda owns it, so each return
      // path in serve leads to its closing.
      auto conn = std::make_shared<fileutil::UniqueFd>(c);
      threads_.Go([this, conn] { serve(conn->get()); });
    }
  }

  void serve(int fd) {
    std::string head;
    // Fixed once for the whole head, so a client that sends a byte at a time cannot stretch it:
    // after 3 seconds the next poll waits at most 2000 ms.
    const auto deadline = std::chrono::steady_clock::now() + kHeaderReadLimit;
    // Searches the whole head again after each read, so a blank line split between two reads is
    // found. Bare line feeds are accepted too.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || head.size() > kMaxRequestHead) return;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      // A timeout, a failed poll or Close ends the connection without an answer, and the handler
      // is not called.
      if (r <= 0 || p[1].revents != 0) return;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET /oauth/callback?code=... HTTP/1.1"
    const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    // The target lies between the first two spaces. For "GET /oauth/callback?code=a HTTP/1.1", sp1
    // is 3 and sp2 is 26, which gives the 22 characters from offset 4.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
    callbackAnswer answer{404, "text/plain; charset=utf-8", "404 page not found\n"};
    if (sp1 != std::string_view::npos && sp2 != std::string_view::npos) {
      // The view points into head, which lives until serve returns; a handler that keeps the
      // target must copy it.
      answer = handler_(line.substr(sp1 + 1, sp2 - sp1 - 1));
    } else {
      answer = {400, "text/plain; charset=utf-8", "bad request\n"};
    }
    writeAll(fd, "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\nContent-Type: " +
                     answer.content_type + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                     "\r\nConnection: close\r\n\r\n" + answer.body);
  }

  fileutil::UniqueFd listener_;
  // Polled by the accept loop and by connection threads, and not drained by either.
  fileutil::UniqueFd wake_r_;
  fileutil::UniqueFd wake_w_;
  int port_ = 0;
  Handler handler_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Holds the accept thread and the connection threads it starts.
  WaitGroup threads_;
};

// The first of: the browser's result, the end of the callback server, the
// end of the context.
struct signInWait {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until a request for the callback path arrives; the first value stays.
  std::optional<Result<std::string>> result;  // guarded by mu: the code, or the callback's error
  // Empty while the accept loop runs. A held success Error means that it was stopped, which
  // differs from empty.
  std::optional<Error> server_end;            // guarded by mu
  bool ctx_done = false;                      // guarded by mu
};

// The private state directory and its missing parents, mode 0700.
Error makePrivateDir(const std::string& dir) {
  // Grows the path one part at a time: "a/b/c" makes "a", "a/b" and "a/b/c". EEXIST passes for a
  // plain file as well; the next mkdir or the directory check below then reports it.
  std::filesystem::path at;
  for (const std::filesystem::path& part : std::filesystem::path(dir)) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return Errorf("mkdir %s: %s", {at.string(), std::strerror(errno)});
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat %s: %s", {dir, std::strerror(errno)});
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", {dir});
  // Tightens just the last directory: 0755 & 077 is 055, so it becomes 0700. Parents that existed
  // before keep their modes.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("chmod %s: %s", {dir, std::strerror(errno)});
  }
  return Error();
}

}  // namespace

bool isHTTPMCPTransport(std::string_view type) {
  const std::string t = ToLowerASCII(TrimSpace(type));
  return t == "http" || t == "streamable-http" || t == "streamable_http";
}

// The order decides which message is seen when several conditions fail. Nothing is written here,
// so a refused sign-in leaves no directory behind.
Error validateHTTPMCPAuthorization(const BrowserOpener& opener, const Spec& spec) {
  if (!opener) return Error::New("MCP OAuth: browser opener is required");
  if (!isHTTPMCPTransport(spec.Type)) return Error::New("MCP OAuth is only available for HTTP transports");
  if (mcpdiag::HasAuthConfig(spec.Headers, spec.Env, spec.URL)) {
    return Error::New("MCP OAuth is unavailable while explicit authentication is configured");
  }
  if (TrimSpace(spec.StateDir).empty()) return Error::New("MCP OAuth: private state directory is unavailable");
  return Error();
}

std::string pkceChallenge(std::string_view verifier) {
  return Base64Encode(Sha256(verifier), Base64::kRawURL);
}

Result<std::string> buildAuthorizationURL(std::string_view authorization_endpoint, std::string_view client_id,
                                          std::string_view redirect_uri, std::string_view state,
                                          std::string_view verifier, std::string_view resource,
                                          std::string_view scope) {
  Result<url::URL> u = mcpwire::parseSecureOAuthURL(authorization_endpoint, true);
  if (!u.ok()) return Errorf("MCP OAuth authorization endpoint: %w", {u.error()});
  // Starts from the endpoint's own query, so "tenant=1" survives, while Set replaces a "state=old"
  // found there with this sign-in's value.
  url::Values q = u->Query();
  q.Set("response_type", "code");
  q.Set("client_id", client_id);
  q.Set("redirect_uri", redirect_uri);
  q.Set("state", state);
  q.Set("code_challenge", pkceChallenge(verifier));
  q.Set("code_challenge_method", "S256");
  q.Set("resource", resource);
  // With no scope known the parameter is left out instead of being sent empty.
  if (!scope.empty()) q.Set("scope", scope);
  u->raw_query = q.Encode();
  u->force_query = false;
  return u->String();
}

Error AuthorizeHTTPMCP(const Context& ctx, const BrowserOpener& opener, const Spec& spec) {
  TW_TRY(validateHTTPMCPAuthorization(opener, spec));
  const std::string dir = spec.StateDir;
  if (Error err = makePrivateDir(dir)) return Errorf("MCP OAuth: prepare private state directory: %w", {err});
  // Taken before the first network call. Read any later, a clearing during discovery or
  // registration would go unnoticed when the record is saved.
  TW_ASSIGN_OR_RETURN(std::string generation, mcpwire::captureMCPOAuthGeneration(ctx, dir));
  Result<url::URL> server = mcpwire::parseSecureOAuthURL(spec.URL, true);
  if (!server.ok()) return Errorf("MCP OAuth endpoint: %w", {server.error()});
  const netclient::Client client = mcpwire::newOAuthHTTPClient(nullptr);
  TW_ASSIGN_OR_RETURN(mcpwire::OAuthDiscovery found, mcpwire::discoverOAuth(ctx, client, *server));
  const mcpwire::AuthorizationServerMetadata& meta = found.authorization_server;
  const std::vector<std::string>& methods = meta.code_challenge_methods_supported;
  // A server that lists no methods is let through; one that lists some must name "S256" in exactly
  // this spelling, so "s256" is refused.
  if (!methods.empty() && std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    return Error::New("MCP OAuth: authorization server does not support PKCE S256");
  }

  // Must come before the registration, because the redirect address contains the port that the
  // kernel chose.
  Result<std::unique_ptr<oauthCallbackServer>> listened = oauthCallbackServer::Listen();
  if (!listened.ok()) return Errorf("MCP OAuth callback: %w", {listened.error()});
  std::unique_ptr<oauthCallbackServer> callback = std::move(*listened);
  // The registration, the authorisation URL and the token request must carry this same string, as
  // OAuth servers compare them.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(callback->port()) + std::string(kCallbackPath);

  TW_ASSIGN_OR_RETURN(mcpwire::ClientRegistration reg, mcpwire::registerOAuthClient(ctx, client, redirect_uri, meta));
  // The verifier stays in this process until the token request; the browser's URL carries its hash
  // alone.
  Result<std::string> verifier = mcpwire::randomBase64URL(64);
  if (!verifier.ok()) return Errorf("MCP OAuth PKCE: %w", {verifier.error()});
  Result<std::string> state = mcpwire::randomBase64URL(32);
  if (!state.ok()) return Errorf("MCP OAuth state: %w", {state.error()});
  std::string scope(TrimSpace(found.challenge_scope));
  if (scope.empty()) scope = Join(found.scopes_supported, " ");
  // Signing in again asks for what the last sign-in held and what the
  // server demanded since, besides what it names now.
  if (Result<mcpwire::MCPOAuthState> held = mcpwire::loadMCPOAuthState(dir);
      held.ok() && held->version != 0 && mcpwire::sameCanonicalResource(held->resource, found.resource)) {
    // A scope of "a b", with "b c" held and "d" demanded since, becomes a request for a, b, c and
    // d. A record that fails to load, has version 0 or belongs to another resource leaves the
    // scope as it was.
    scope = mcpwire::unionOAuthScopes(scope, mcpwire::unionOAuthScopes(held->scope, held->required_scope));
  }

  // Shared ownership lets the listener's callbacks and the context hook use it whatever the order
  // in which they and this function finish.
  auto wait = std::make_shared<signInWait>();
  const std::string want_state = *state;
  // Serving starts before the opener runs, so a browser that comes back at once finds its answer.
  callback->Start(
      [wait, want_state](std::string_view target) -> callbackAnswer {
        const size_t q = target.find('?');
        const std::string_view path = target.substr(0, q);
        // Returns before touching the wait, so a stray request such as one for an icon does not
        // end the sign-in.
        if (path != kCallbackPath) return {404, "text/plain; charset=utf-8", "404 page not found\n"};
        Result<url::Values> params =
            url::ParseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
        // A query that cannot be parsed counts as empty and so fails the state check below.
        const url::Values v = params.ok() ? *params : url::Values();
        Result<std::string> outcome = Error::New("MCP OAuth callback did not include an authorization code");
        // State is checked first, so an error or code from a request that does not belong to this
        // sign-in is not taken up. After that an error outweighs a code sent along with it.
        if (v.Get("state") != want_state) {
          outcome = Error::New("MCP OAuth callback state did not match");
        } else if (!v.Get("error").empty()) {
          // Both texts come from the URL, so credentials are masked before they enter an error
          // message.
          outcome = Errorf(
              "MCP OAuth authorization failed: %s: %s",
              {secrets::RedactCredentials(v.Get("error")), secrets::RedactCredentials(v.Get("error_description"))});
        } else if (!TrimSpace(v.Get("code")).empty()) {
          outcome = v.Get("code");
        }
        // Built while outcome is still whole; the move below may empty it.
        callbackAnswer answer = outcome.ok()
                                    ? callbackAnswer{200, "text/html; charset=utf-8", std::string(kAuthorizedPage)}
                                    : callbackAnswer{400, "text/plain; charset=utf-8", std::string(kFailedPage)};
        // The first result of a sign-in is the one that counts.
        {
          std::lock_guard lock(wait->mu);
          // A later request still gets the page for its own outcome, but the stored result stays.
          if (!wait->result) wait->result = std::move(outcome);
        }
        wait->cv.notify_all();
        return answer;
      },
      [wait](Error end) {
        {
          std::lock_guard lock(wait->mu);
          wait->server_end = std::move(end);
        }
        wait->cv.notify_all();
      });

  TW_ASSIGN_OR_RETURN(std::string auth_url,
                      buildAuthorizationURL(meta.authorization_endpoint, reg.client_id, redirect_uri, want_state,
                                            *verifier, found.resource, scope));
  // Runs on this thread, and the wait begins after it returns. A callback that arrives meanwhile
  // is kept in wait->result.
  if (Error err = opener(auth_url)) return Errorf("open MCP authorization page: %w", {err});

  std::function<bool()> unhook = ctx.AfterFunc([wait] {
    {
      std::lock_guard lock(wait->mu);
      wait->ctx_done = true;
    }
    wait->cv.notify_all();
  });
  Result<std::string> code = Error();
  {
    std::unique_lock lock(wait->mu);
    // The predicate reads the stored values, so a notification sent before this line is not lost.
    wait->cv.wait(lock, [&] { return wait->result || wait->server_end || wait->ctx_done; });
    // Looked at first: a code that arrived just as the context or the listener ended is still
    // used.
    if (wait->result) {
      code = *wait->result;
    } else if (wait->server_end) {
      code = *wait->server_end ? Errorf("MCP OAuth callback server: %w", {*wait->server_end})
                               : Error::New("MCP OAuth callback server stopped before authorization completed");
    } else {
      code = Errorf("MCP OAuth callback: %w", {ctx.Err()});
    }
  }
  unhook();
  // Called after wait->mu is released: the accept thread takes that mutex in on_end, and Close
  // waits for the thread, so holding it here would deadlock. Connection threads are joined as
  // well, so their answers are sent before the token request.
  callback->Close();
  if (!code.ok()) return code.error();

  mcpwire::MCPOAuthState record;
  record.version = 1;
  record.resource = found.resource;
  record.issuer = meta.issuer;
  record.authorization_endpoint = meta.authorization_endpoint;
  record.token_endpoint = meta.token_endpoint;
  record.registration_endpoint = meta.registration_endpoint;
  record.client_id = reg.client_id;
  record.client_secret = reg.client_secret;
  record.token_endpoint_auth_method = reg.token_endpoint_auth_method;
  record.scope = scope;
  mcpwire::OAuthTokenState ts;
  // The form below has no client secret; it reaches requestOAuthToken through ts, with the
  // authentication method.
  ts.resource = record.resource;
  ts.client_id = record.client_id;
  ts.client_secret = record.client_secret;
  ts.token_endpoint = record.token_endpoint;
  ts.token_endpoint_auth_method = record.token_endpoint_auth_method;
  ts.scope = record.scope;
  const std::map<std::string, std::string> form = {{"grant_type", "authorization_code"}, {"code", *code},
                                                   {"redirect_uri", redirect_uri},       {"code_verifier", *verifier},
                                                   {"client_id", reg.client_id},         {"resource", found.resource}};
  TW_ASSIGN_OR_RETURN(mcpwire::TokenResponse token, mcpwire::requestOAuthToken(ctx, client, form, ts));
  mcpwire::applyTokenResponse(ts, std::chrono::system_clock::now(), token);
  // Read back from ts, since the token response may have changed the scope that was asked for.
  record.scope = ts.scope;
  record.access_token = ts.access_token;
  record.refresh_token = ts.refresh_token;
  record.token_type = ts.token_type;
  record.expiry = ts.expiry;
  record.issued = ts.issued;
  // Fails when the generation has moved since it was captured, and the new tokens are then not
  // stored.
  return mcpwire::saveMCPOAuthStateIfGenerationUnchanged(ctx, dir, generation, record);
}

Result<bool> ReconcileHTTPMCPOAuthAfterRemoval(std::string_view remaining_resource, const Spec& spec) {
  const std::string remaining(TrimSpace(remaining_resource));
  const std::string dir = spec.StateDir;
  // Without a directory there is nothing to forget, which is no error.
  if (TrimSpace(dir).empty()) return false;
  if (Error err = makePrivateDir(dir)) {
    return Errorf("clear MCP OAuth state: prepare private state directory: %w", {err});
  }
  // Bounds the wait for the lock. The context serves nothing else, so it is cancelled as soon as
  // the lock call returns.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  Result<mcpwire::ReleaseFunc> release = mcpwire::acquireMCPOAuthStateLock(ctx, dir);
  cancel();
  if (!release.ok()) return Errorf("clear MCP OAuth state: %w", {release.error()});
  // Releases the lock on each return below, so the check, the bump and the removal happen under
  // one hold.
  struct guard {
    mcpwire::ReleaseFunc& r;
    ~guard() { r(); }
  } unlock{*release};
  if (!remaining.empty()) {
    Result<mcpwire::MCPOAuthState> st = mcpwire::loadMCPOAuthState(dir);
    // A stored ".../mcp" covers ".../mcp/other" and is kept, but not ".../other". A record that
    // cannot be loaded is not kept either.
    if (st.ok() && mcpwire::resourceCoversEndpoint(st->resource, remaining)) return false;
  }
  // Done before the removal and even when no file exists: a sign-in still waiting for its browser
  // has stored nothing yet, and the bump is what stops it. If the bump fails, the file stays.
  if (Error err = mcpwire::bumpMCPOAuthGeneration(dir)) return Errorf("clear MCP OAuth state: %w", {err});
  const std::string path = mcpwire::mcpOAuthStatePath(dir);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Errorf("clear MCP OAuth state: remove %s: %s", {path, std::strerror(errno)});
}

}  // namespace tw::plugin
