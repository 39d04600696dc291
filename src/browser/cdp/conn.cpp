/*
 * Carries commands and events over one WebSocket. Call registers a one-slot channel under a fresh
 * id, writes the frame and blocks; the socket's reading thread decodes each incoming frame in
 * onMessage, which hands a reply to the channel waiting under its id and passes a frame without an
 * id to dispatch. Shutdown stores the first error and closes the waiting channels, so blocked
 * callers wake and return it. The maps, counters and stored error share mu_, which is released
 * before channels, handlers or the socket are used.
 */
#include "browser/cdp/conn.h"

#include <vector>

namespace tw::browser::cdp {

const Error kErrConnClosed = Error::Sentinel("cdp: devtools connection closed");

namespace {

// Bounds the write alone; the wait for the reply is bounded by the caller's ctx.
constexpr Duration kWriteDeadline = std::chrono::seconds(15);

struct wireError {
  int64_t code = 0;
  std::string message;
  std::string data;
};
TW_JSON_FIELDS(wireError, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(message, "message"),
               TW_JSON_FIELD(data, "data", json::OmitEmpty));

// Members absent from a frame keep their defaults, so an id of 0 marks an event; Call numbers its
// commands from 1.
struct wireMessage {
  int64_t id = 0;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
  std::optional<wireError> error;
  std::string session_id;
};
TW_JSON_FIELDS(wireMessage, TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(method, "method", json::OmitEmpty),
               TW_JSON_FIELD(params, "params", json::OmitEmpty), TW_JSON_FIELD(result, "result", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty), TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty));

// err, marked as a failure before the frame left.
Error unsent(const Error& err) {
  return Error::Typed(Unsent{}, err.Message(), {err});
}

// Empty text and text that does not parse both give null, so a reply without a result still counts
// as a success.
json::Value parsedOrNull(const json::RawMessage& raw) {
  if (raw.empty()) return json::Value();
  Result<json::Value> v = json::Value::Parse(raw.str());
  return v.ok() ? *v : json::Value();
}

}  // namespace

// params and result stay raw text here; they are parsed only once a caller or a handler wants
// them.
Result<Message> DecodeMessage(std::string_view frame) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(frame));
  if (!v.IsObject()) return Error::New("cdp: frame is not an object");
  wireMessage w;
  TW_TRY(json::UnmarshalValue(v, w));
  Message m;
  m.id = w.id;
  m.method = std::move(w.method);
  m.params = std::move(w.params);
  m.result = std::move(w.result);
  if (w.error) m.error = ProtocolError{w.error->code, std::move(w.error->message), std::move(w.error->data)};
  m.session_id = std::move(w.session_id);
  return m;
}

// A code of -32000 with the message "Not found" and no data gives "cdp: Not found (-32000)". The
// typed payload keeps the code for callers that branch on it.
Error ProtocolErrorOf(const ProtocolError& e) {
  std::string text = e.data.empty() ? Sprintf("cdp: %s (%d)", e.message, e.code)
                                    : Sprintf("cdp: %s: %s (%d)", e.message, e.data, e.code);
  return Error::Typed(e, std::move(text));
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url) {
  Result<std::unique_ptr<WebSocket>> ws = DialWebSocket(ctx, url);
  if (!ws.ok()) {
    if (const HandshakeStatus* s = As<HandshakeStatus>(ws.error())) {
      return Errorf("cdp: dial %s: %w (status %d)", url, ws.error(), s->status);
    }
    return Errorf("cdp: dial %s: %w", url, ws.error());
  }
  return std::make_unique<Conn>(std::move(*ws));
}

// Reading starts in the constructor's body, when all members are built, because the callbacks may
// run on the reading thread at once. socket_ is taken from ws_, not from the parameter, which has
// been moved from by then.
Conn::Conn(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)), socket_(ws_.get()) {
  socket_->Start([this](std::string frame) { onMessage(std::move(frame)); },
                 [this](Error err) { Shutdown(Errorf("cdp: read: %w", err)); });
}

Conn::~Conn() {
  Shutdown(Error());
  // Joins the reading thread, whose last calls may still reach this
  // connection's members.
  ws_.reset();
}

Result<json::Value> Conn::Call(const Context& ctx, std::string_view session, std::string_view method,
                               std::string_view params) {
  if (params.empty()) params = "{}";
  if (!json::Valid(params)) return unsent(Errorf("cdp: encode %s: %w", method, Error::New("params are not JSON")));
  // Room for one message lets the reading thread deliver the reply without waiting, even if this
  // thread has not reached Receive yet.
  auto reply = std::make_shared<Channel<Message>>(1);
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that registers the call: either Shutdown finds the entry and
    // closes its channel, or the call sees the error here. Split in two, a call could slip in
    // between and wait on a channel nobody closes.
    if (err_) return unsent(err_);
    id = ++next_id_;
    pending_[id] = reply;
  }
  // Harmless when onMessage or Shutdown has already taken the entry out.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  json::Writer w;
  w.BeginObject();
  w.Key("id").Int(id);
  w.Key("method").String(method);
  w.Key("params").Raw(params);
  if (!session.empty()) w.Key("sessionId").String(session);
  w.EndObject();
  std::string frame = w.Take();
  if (w.error()) {
    forget();
    return unsent(Errorf("cdp: encode %s: %w", method, w.error()));
  }
  if (Error err = socket_->Write(std::move(frame), kWriteDeadline)) {
    forget();
    // A frame whose write failed never reached the browser whole.
    return unsent(Errorf("cdp: %s: %w", method, err));
  }
  // Fails either because ctx ended or because Shutdown closed the channel. Shutdown stores its
  // error before closing, so Failure below returns the real cause.
  Result<Message> got = reply->Receive(ctx);
  if (!got.ok()) {
    if (ctx.Err()) {
      forget();
      return ctx.Err();
    }
    return Failure();
  }
  if (got->error) return ProtocolErrorOf(*got->error);
  return parsedOrNull(got->result);
}

uint64_t Conn::addHandler(handler h) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_handler_;
  // Shared, so that dispatch can keep a handler alive while it runs, even if it is removed
  // meanwhile.
  handlers_[id] = std::make_shared<const handler>(std::move(h));
  return id;
}

void Conn::removeHandler(uint64_t id) {
  std::lock_guard lock(mu_);
  handlers_.erase(id);
}

// The returned function holds a plain pointer to this connection and must not be called after its
// destruction.
std::function<void()> Conn::On(std::string_view session, std::string_view method, EventFunc fn) {
  const uint64_t id =
      addHandler({std::string(session), std::string(method), [fn = std::move(fn)](const json::Value& p) {
                    fn(p);
                    return false;
                  }});
  return [this, id] { removeHandler(id); };
}

std::pair<std::shared_ptr<Channel<json::Value>>, std::function<void()>> Conn::Once(std::string_view session,
                                                                                   std::string_view method) {
  auto got = std::make_shared<Channel<json::Value>>(1);
  const uint64_t id = addHandler({std::string(session), std::string(method), [got](const json::Value& p) {
                                    // Never blocks the reading thread; returning true then makes
                                    // dispatch remove the subscription.
                                    got->TrySend(p);
                                    return true;
                                  }});
  return {got, [this, id] { removeHandler(id); }};
}

void Conn::onMessage(std::string frame) {
  Result<Message> m = DecodeMessage(frame);
  if (!m.ok()) return;
  if (m->id != 0) {
    std::shared_ptr<Channel<Message>> reply;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(m->id);
      // A reply nobody waits for any more, such as one after its caller's ctx ended, or a second
      // one for the same id, is dropped.
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    reply->TrySend(std::move(*m));
    return;
  }
  dispatch(*m);
}

// Collects the matching handlers under the lock and runs them after releasing it, so a handler may
// itself subscribe or unsubscribe. One removed after the collection can therefore still run for
// this event. Ids only grow and the map is ordered by them, so handlers run in the order they
// subscribed.
void Conn::dispatch(const Message& m) {
  std::vector<std::pair<uint64_t, std::shared_ptr<const handler>>> matched;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    for (const auto& [id, h] : handlers_) {
      if (h->method == m.method && (h->session.empty() || h->session == m.session_id)) matched.emplace_back(id, h);
    }
  }
  if (matched.empty()) return;
  const json::Value params = parsedOrNull(m.params);
  for (const auto& [id, h] : matched) {
    if (h->fn(params)) removeHandler(id);
  }
}

// Only the first call gets past the check, so later ones, such as a read failure following a
// close, neither replace the error nor close anything twice.
void Conn::Shutdown(Error err) {
  std::map<int64_t, std::shared_ptr<Channel<Message>>> taken;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err ? err : kErrConnClosed;
    // Empties pending_ under the lock, which leaves the channels to be closed outside it.
    taken.swap(pending_);
  }
  for (auto& [id, reply] : taken) reply->Close();
  socket_->Close();
}

bool Conn::Ended() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

Error Conn::Failure() const {
  std::lock_guard lock(mu_);
  return err_ ? err_ : kErrConnClosed;
}

}  // namespace tw::browser::cdp
