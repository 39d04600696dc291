/*
 * Carries an MCP session over HTTP: a written message goes out as a POST, and what the server
 * sends back, as a JSON body or as events, is queued in one inbox that Read takes from. Write
 * reads a JSON answer itself but hands an event stream to a thread, so it can return before the
 * response has arrived. After "notifications/initialized" has been accepted, a further thread
 * opens a GET stream for messages that belong to no POST. The session id and protocol version
 * learned from answers are kept under mu_ and added to later requests by send. Close cancels the
 * streams and waits for their threads, which use the connection through a plain pointer.
 */
#include "mcpwire/http.h"

#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"
#include "mcpwire/sse.h"
#include "secrets/redact.h"

namespace tw::mcpwire {

namespace {

constexpr size_t kHTTPErrorBodyLimit = 512;

// "HTTP 500 Internal Server Error: <start of the body>", redacted.
Error httpStatusError(netclient::Response& resp) {
  Result<std::string> body = resp.ReadAll(kHTTPErrorBodyLimit);
  // A body that cannot be read counts as empty, so the status is still reported: a 503 with no
  // status text and no body gives "HTTP 503".
  std::string text(TrimSpace(body.ok() ? *body : std::string()));
  const std::string status = resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text;
  if (text.empty()) return Errorf("HTTP %s", {status});
  return Errorf("HTTP %s: %s", {status, secrets::RedactCredentials(text)});
}

// Comparing only the start, in lower case, also accepts a value with parameters such as
// "Text/Event-Stream; charset=utf-8".
bool isEventStreamResponse(const netclient::Response& resp) {
  return HasPrefix(ToLowerASCII(TrimSpace(resp.header.Get("Content-Type"))), "text/event-stream");
}

bool isJSONResponse(const netclient::Response& resp) {
  return HasPrefix(ToLowerASCII(TrimSpace(resp.header.Get("Content-Type"))), "application/json");
}

// Whether a message the server sent holds the response to the request id.
bool answersRequest(std::string_view message, std::string_view id) {
  // The standalone stream passes an empty id, so nothing that arrives on it counts as an answer.
  if (id.empty()) return false;
  Result<std::vector<Message>> decoded = DecodeMessages(message);
  if (!decoded.ok()) return false;
  for (const Message& m : *decoded) {
    if (m.kind == Message::Kind::kResponse && SameID(m.id, id)) return true;
  }
  return false;
}

// No request is sent and no stream is read with mu_ held. The mutex is not recursive, so closed,
// spawn, deliver and send must be called without it.
class httpConn final : public Conn {
 public:
  explicit httpConn(HTTPConnOptions o) : opts_(std::move(o)) {
    auto [ctx, cancel] = WithCancel(Background());
    closing_ = ctx;
    cancel_closing_ = cancel;
  }
  ~httpConn() override { Close(); }

  Result<std::string> Read() override {
    // The wait has no context that could end it; Close ends it by closing the inbox.
    Result<std::string> m = inbox_.Receive(Background());
    if (!m.ok()) return kErrConnectionClosed;
    return m;
  }

  Error Write(const Context& ctx, std::string_view message) override;
  void Close() override;

  std::string SessionID() const override {
    std::lock_guard lock(mu_);
    return session_id_;
  }

 private:
  // One request's context: the caller's, also ended by Close.
  struct scope {
    Context ctx;
    std::function<void()> cancel;
    std::function<bool()> unhook;
    // Copies of a scope share the same functions, so one holder has to call this: Write, or the
    // stream thread once the scope was handed to it. Until then the hook on closing_ stays in
    // place.
    void end() {
      if (unhook) unhook();
      if (cancel) cancel();
    }
  };
  scope scopeOf(const Context& parent) const {
    auto [ctx, cancel] = WithCancel(parent);
    std::function<bool()> unhook = closing_.AfterFunc(cancel);
    return scope{ctx, cancel, unhook};
  }

  // Sends one request with the session's headers and a token, once more
  // after a rejection the hook cleared. sent_session: whether it carried
  // the session id.
  Result<HTTPExchange> send(const Context& ctx, const netclient::Request& req, bool* sent_session);
  void readStream(scope sc, HTTPExchange ex, std::string request_id, bool standalone);
  // A GET of the event stream, resuming after last_id when not empty; the
  // exchange when it answered with an event stream.
  std::optional<HTTPExchange> openStream(const Context& ctx, const std::string& last_id);
  void startStandalone();
  void deliver(std::string message);
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Runs fn on a stream thread unless the connection is closed.
  bool spawn(std::function<void()> fn) {
    // The check and the start share one lock with Close's setting of closed_, so no thread can be
    // added once Close has begun to wait for them.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    streams_.Go(std::move(fn));
    return true;
  }

  const HTTPConnOptions opts_;
  Context closing_;
  std::function<void()> cancel_closing_;
  Channel<std::string> inbox_{Channel<std::string>::kUnbounded};
  WaitGroup streams_;

  mutable std::mutex mu_;
  std::string session_id_;        // guarded by mu_
  std::string protocol_version_;  // guarded by mu_; set from the answer to "initialize"
  std::string initialize_id_;     // guarded by mu_; the id of "initialize" while unanswered
  bool standalone_ = false;       // guarded by mu_; the GET stream was started
  bool closed_ = false;           // guarded by mu_
};

Result<HTTPExchange> httpConn::send(const Context& ctx, const netclient::Request& req, bool* sent_session) {
  for (int attempt = 0;; ++attempt) {
    // Each attempt starts from the untouched request, so a second one carries the session id,
    // version and token as they are by then.
    netclient::Request r = req;
    {
      std::lock_guard lock(mu_);
      if (!session_id_.empty()) r.header.Set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) r.header.Set("MCP-Protocol-Version", protocol_version_);
      // Recorded under the same lock as the header is set, so it tells exactly what this attempt
      // carried, even if another thread stores an id meanwhile.
      if (sent_session) *sent_session = !session_id_.empty();
    }
    std::string authorization;
    if (opts_.token) {
      TW_ASSIGN_OR_RETURN(std::string token, opts_.token(ctx));
      if (!token.empty()) {
        authorization = "Bearer " + token;
        r.header.Set("Authorization", authorization);
      }
    }
    TW_ASSIGN_OR_RETURN(HTTPExchange ex, opts_.send(ctx, std::move(r)));
    const int s = ex.response.status;
    // A 401 on the first attempt goes to the hook, and if that succeeds the request is repeated. A
    // 401 on the second is returned like any other exchange, so the loop ends after two rounds at
    // most.
    if ((s == 401 || s == 403) && attempt == 0 && opts_.rejected) {
      // The rejection is built before the response is closed, and the exchange is given up before
      // the hook runs.
      HTTPRejection rejection{s, authorization, ex.response.header.Values("WWW-Authenticate")};
      ex.response.Close();
      if (ex.release) ex.release();
      TW_TRY(opts_.rejected(ctx, rejection));
      continue;
    }
    return ex;
  }
}

void httpConn::deliver(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (!initialize_id_.empty() && answersRequest(message, initialize_id_)) {
      // Cleared for an error answer too. The version then stays empty and send leaves its header
      // out.
      initialize_id_.clear();
      // The revision the server chose goes with every request after this
      // answer (before the caller can write the next one).
      Result<std::vector<Message>> decoded = DecodeMessages(message);
      if (decoded.ok()) {
        for (const Message& m : *decoded) {
          if (m.kind != Message::Kind::kResponse || m.error) continue;
          Result<json::Value> v = json::Value::Parse(m.result);
          if (!v.ok()) continue;
          if (std::optional<json::Value> pv = v->Find("protocolVersion"); pv && pv->IsString()) {
            protocol_version_ = std::string(pv->AsString());
          }
        }
      }
    }
  }
  (void)inbox_.TrySend(std::move(message));
}

Error httpConn::Write(const Context& ctx, std::string_view message) {
  std::string request_id, method;
  bool notification = false;
  // Only a message that stands alone is classified. A batch leaves request_id empty, so no missing
  // answer is reported for it.
  if (Result<std::vector<Message>> decoded = DecodeMessages(message); decoded.ok() && decoded->size() == 1) {
    const Message& m = decoded->front();
    if (m.kind == Message::Kind::kRequest) {
      request_id = m.id;
      method = m.method;
    } else if (m.kind == Message::Kind::kNotification) {
      notification = true;
      method = m.method;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return kErrConnectionClosed;
    // Stored before the request goes out, because deliver may see the answer while this call is
    // still running.
    if (method == "initialize") initialize_id_ = request_id;
  }
  if (Error done = ctx.Err()) return done;
  netclient::Request req;
  req.method = "POST";
  req.url = opts_.url;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json, text/event-stream");
  req.body = std::string(message);

  scope sc = scopeOf(ctx);
  bool sent_session = false;
  Result<HTTPExchange> sent = send(sc.ctx, req, &sent_session);
  if (!sent.ok()) {
    sc.end();
    // Close cancels the request's context, so a failure after it is reported as the closed
    // connection and not as a cancellation.
    if (closed()) return kErrConnectionClosed;
    return sent.error();
  }
  HTTPExchange ex = std::move(*sent);
  // Each path that keeps the exchange in this call ends with this; one that hands it to a stream
  // thread must not, as readStream closes it there.
  auto finish = [&] {
    ex.response.Close();
    if (ex.release) ex.release();
    sc.end();
  };
  netclient::Response& resp = ex.response;
  // The first id wins and later ones are ignored. It is taken before the status is looked at, so
  // an error response can set it as well.
  if (std::string sid(TrimSpace(resp.header.Get("Mcp-Session-Id"))); !sid.empty()) {
    std::lock_guard lock(mu_);
    if (session_id_.empty()) session_id_ = std::move(sid);
  }
  // A 404 means a lost session only if the request named one; without an id it is an ordinary HTTP
  // error.
  if (resp.status == 404 && sent_session) {
    finish();
    return Errorf("HTTP 404: %w", {kErrSessionNotFound});
  }
  if (resp.status < 200 || resp.status > 299) {
    Error err = httpStatusError(resp);
    finish();
    return err;
  }
  if (isEventStreamResponse(resp)) {
    scope stream_scope = sc;
    // spawn takes a std::function, whose callable must be copyable; the shared pointer lets the
    // lambda hold the exchange all the same.
    if (!spawn([this, stream_scope, ex = std::make_shared<HTTPExchange>(std::move(ex)), request_id] {
          readStream(stream_scope, std::move(*ex), request_id, false);
        })) {
      sc.end();
      return kErrConnectionClosed;
    }
  } else {
    if (isJSONResponse(resp) && resp.status != 202 && resp.status != 204) {
      // One byte more than allowed is asked for, to tell a full answer from one too long: with a
      // limit of 100, a body of 100 bytes passes and one of 101 is refused.
      Result<std::string> body = resp.ReadAll(opts_.max_message + 1);
      if (!body.ok()) {
        finish();
        return body.error();
      }
      if (body->size() > opts_.max_message) {
        finish();
        return Errorf("MCP HTTP answer exceeds %d bytes", {static_cast<int64_t>(opts_.max_message)});
      }
      if (!TrimSpace(*body).empty()) deliver(std::move(*body));
    } else if (!request_id.empty() && resp.status != 202 && resp.status != 204) {
      // Nothing else will answer this request.
      finish();
      return Errorf("MCP HTTP answer has unexpected content type %q", {resp.header.Get("Content-Type")});
    }
    finish();
  }
  if (notification && method == "notifications/initialized") startStandalone();
  return Error();
}

std::optional<HTTPExchange> httpConn::openStream(const Context& ctx, const std::string& last_id) {
  netclient::Request req;
  req.method = "GET";
  req.url = opts_.url;
  req.header.Set("Accept", "text/event-stream");
  if (!last_id.empty()) req.header.Set("Last-Event-ID", last_id);
  // The null pointer drops the information whether a session id was sent: a 404 here is just a
  // stream that did not open, not a lost session.
  Result<HTTPExchange> sent = send(ctx, req, nullptr);
  if (!sent.ok()) return std::nullopt;
  if (sent->response.status < 200 || sent->response.status > 299 || !isEventStreamResponse(sent->response)) {
    sent->response.Close();
    if (sent->release) sent->release();
    return std::nullopt;
  }
  return std::move(*sent);
}

void httpConn::startStandalone() {
  {
    std::lock_guard lock(mu_);
    if (standalone_ || closed_) return;
    // Set before the thread starts and never cleared, so a repeated "notifications/initialized"
    // opens no second stream.
    standalone_ = true;
  }
  spawn([this] {
    scope sc = scopeOf(closing_);
    std::optional<HTTPExchange> ex = openStream(sc.ctx, "");
    // A server without a stream of its own answers 405.
    if (!ex) {
      sc.end();
      return;
    }
    readStream(sc, std::move(*ex), "", true);
  });
}

// Runs on a stream thread and owns both the scope and the exchange. The inner loop reads one
// response to its end, delivering its messages; the outer one decides whether a GET continues the
// stream.
void httpConn::readStream(scope sc, HTTPExchange ex, std::string request_id, bool standalone) {
  SSEReader reader(opts_.max_message);
  std::vector<SSEEvent> events;
  bool answered = false;
  int resumptions = 0;
  std::string buf(16384, '\0');
  for (;;) {
    for (;;) {
      Result<size_t> n = ex.response.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      events.clear();
      // Events completed before a parse error are still delivered; the error only ends the reading
      // of this response.
      const Error bad = reader.Feed(std::string_view(buf.data(), *n), events);
      for (SSEEvent& e : events) {
        if (e.type != "message" || TrimSpace(e.data).empty()) continue;
        // Has to come before deliver, which moves the data away. After the answer, reading goes on
        // until the server ends the response, so later messages are not lost.
        if (!answered && answersRequest(e.data, request_id)) answered = true;
        deliver(std::move(e.data));
      }
      if (bad) break;
    }
    ex.response.Close();
    if (ex.release) ex.release();
    if (closed() || sc.ctx.Done() || (answered && !standalone)) break;
    // The stream dropped before it was done: a GET takes it up again after
    // the last event it delivered.
    std::optional<HTTPExchange> again;
    // The count covers the stream's whole life: with max_resumptions at 2, the third drop ends it,
    // and so does any GET that fails. A POST's stream without an event id cannot be resumed, as
    // there is no point to resume after.
    if (++resumptions <= opts_.max_resumptions && (standalone || !reader.LastEventID().empty())) {
      // After the reconnection time the stream set, if any.
      const int64_t retry = reader.RetryMillis();
      if (retry <= 0 || !SleepFor(sc.ctx, std::chrono::milliseconds(retry), opts_.clock ? *opts_.clock : RealClock())) {
        again = openStream(sc.ctx, reader.LastEventID());
      }
    }
    if (!again) {
      // Stands in for the response that will not come, so that whoever waits for this id gets an
      // error instead of waiting on.
      if (!standalone && !answered && !request_id.empty() && !closed()) {
        deliver(EncodeError(request_id, kCodeInternalError, "MCP HTTP event stream ended before the response"));
      }
      break;
    }
    ex = std::move(*again);
    reader.StartOver();
  }
  sc.end();
}

// Must not run on a stream thread, which would then wait for itself.
void httpConn::Close() {
  std::string sid;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sid = session_id_;
  }
  cancel_closing_();
  if (!sid.empty()) {
    // The server's session ends with the connection; the sender bounds the
    // DELETE on its own.
    netclient::Request req;
    req.method = "DELETE";
    req.url = opts_.url;
    // Sent under the background context because closing_ has already ended. send adds the session
    // id from the member; sid only tells whether there is a session to delete.
    Result<HTTPExchange> sent = send(Background(), req, nullptr);
    if (sent.ok()) {
      sent->response.Close();
      if (sent->release) sent->release();
    }
  }
  inbox_.Close();
  // Comes last: the threads still use the inbox and the mutex, so the object may not be destroyed
  // before they have returned.
  streams_.Wait();
}

}  // namespace

std::shared_ptr<Conn> NewStreamableHTTPConn(HTTPConnOptions options) {
  return std::make_shared<httpConn>(std::move(options));
}

}  // namespace tw::mcpwire
