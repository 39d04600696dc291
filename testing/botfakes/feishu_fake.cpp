// The Feishu/Lark fake: HTTP calls through the shared server, the event
// socket through Boost.Beast on one I/O thread of its own.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "testing/botfakes/botfakes.h"
#include "testing/botfakes/server.h"

namespace tw::testing::botfakes {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A minimal frame codec of its own, so that the adapter's codec is checked
// against an independent one.
struct frame {
  // Mirrors the fields encode and decode handle by number: 1 is seq, 3 service, 4 method, 5 a
  // header entry repeated once per header, and 8 the payload.
  uint64_t seq = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // Returns the value of the first header with that key, or an empty string when there is none, so
  // a caller cannot tell a missing header from an empty one.
  std::string header(const std::string& k) const {
    for (const auto& [hk, hv] : headers) {
      if (hk == k) return hv;
    }
    return "";
  }
};

// Writes seven bits a byte, lowest first, with the top bit set on every byte but the last. For
// example 300 becomes 0xAC 0x02: 300 & 0x7f is 0x2C, marked with 0x80, and 300 >> 7 is 2.
void varint(std::string& o, uint64_t v) {
  while (v >= 0x80) {
    o.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  o.push_back(static_cast<char>(v));
}
// The tag is the field number shifted by three with wire type 2 (length-delimited) in the low
// bits, so field 5 gives 5 * 8 + 2 = 42. The length follows, then the bytes themselves.
void bytesField(std::string& o, int field, const std::string& b) {
  varint(o, (uint64_t(field) << 3) | 2);
  varint(o, b.size());
  o += b;
}
std::string encode(const frame& f) {
  std::string o;
  varint(o, 1 << 3);
  varint(o, f.seq);
  // Field 2 is sent as a constant 0; struct frame has no member for it and decode reads past it.
  varint(o, 2 << 3);
  varint(o, 0);
  varint(o, 3 << 3);
  // Widening through int64_t extends the sign, as Protocol Buffers does for int32: a negative
  // value takes ten bytes, and decode gets it back by cutting to 32 bits.
  varint(o, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  varint(o, 4 << 3);
  varint(o, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& [k, v] : f.headers) {
    std::string h;
    bytesField(h, 1, k);
    bytesField(h, 2, v);
    bytesField(o, 5, h);
  }
  if (!f.payload.empty()) bytesField(o, 8, f.payload);
  return o;
}
// Consumes the bytes it reads from s. Fails when s ends before a byte without the top bit, or when
// ten bytes all carry it; the bytes read so far are gone from s then, so callers give up on the
// whole frame.
bool readVarint(std::string_view& s, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
    const uint8_t b = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
bool readBytes(std::string_view& s, std::string_view& out) {
  uint64_t n;
  // The length comes from the peer, so it is compared with what is left before anything is cut
  // off. On success out points into the caller's buffer and is valid only as long as that is.
  if (!readVarint(s, n) || n > s.size()) return false;
  out = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}
// Reads fields in whatever order they come, and skips unknown numbers of wire types 0 and 2. A
// truncated field or another wire type rejects the whole input; empty input gives a default frame.
std::optional<frame> decode(std::string_view s) {
  frame f;
  while (!s.empty()) {
    uint64_t tag;
    if (!readVarint(s, tag)) return std::nullopt;
    const int field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      uint64_t v;
      if (!readVarint(s, v)) return std::nullopt;
      if (field == 1) f.seq = v;
      if (field == 3) f.service = static_cast<int32_t>(v);
      if (field == 4) f.method = static_cast<int32_t>(v);
    } else if ((tag & 7) == 2) {
      std::string_view b;
      if (!readBytes(s, b)) return std::nullopt;
      if (field == 5) {
        // A header entry is a nested message of length-delimited fields: field 1 is the key, and
        // any other number is taken as the value.
        std::pair<std::string, std::string> h;
        while (!b.empty()) {
          uint64_t t;
          std::string_view x;
          if (!readVarint(b, t) || !readBytes(b, x)) return std::nullopt;
          ((t >> 3) == 1 ? h.first : h.second) = std::string(x);
        }
        f.headers.push_back(std::move(h));
      }
      if (field == 8) f.payload = std::string(b);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

// The HTTP handlers, the I/O thread and the test thread share this. The handlers keep it alive
// through a shared_ptr, while the sessions hold only a plain pointer.
struct FeishuFake::State {
  // Guarded by the server's mu.
  int endpoint_code = 0;
  int ping_interval = 120;
  std::string scheme = "ws";
  int token_code = 0;
  int token_expire = 7200;
  size_t tokens = 0;
  int reject_message = 0;
  int messages = 0;
  size_t connections = 0;
  size_t pings = 0;
  // Keyed by message ID, so a repeated acknowledgement replaces the earlier code and Acks() counts
  // distinct IDs.
  std::map<std::string, int> acks;
  int ws_port = 0;
};

// One accepted WebSocket, served on the I/O thread.
class wsSession : public std::enable_shared_from_this<wsSession> {
 public:
  // srv and st are borrowed and must outlive the session; on_closed is called with this session's
  // address when a read fails.
  wsSession(tcp::socket socket, Server* srv, FeishuFake::State* st, std::function<void(wsSession*)> on_closed)
      : ws_(std::move(socket)), srv_(srv), st_(st), on_closed_(std::move(on_closed)) {}

  void Start() {
    ws_.binary(true);
    // Each pending operation captures a shared_ptr to the session, so it stays alive until its
    // last handler has run, even after Socket::newest has moved on.
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(self->srv_->mu);
        // Counted only after the WebSocket handshake, so WaitConnections does not return for a
        // bare TCP connection.
        ++self->st_->connections;
        self->srv_->cv.notify_all();
      }
      self->read();
    });
  }

  // Must run on the I/O thread, because out_ has no lock. Beast allows one write at a time: the
  // message being written stays at the front, so a size of 1 after the push means that nothing is
  // in flight and a write has to be started.
  void Send(std::string bytes) {
    out_.push_back(std::move(bytes));
    if (out_.size() == 1) write();
  }

  // Works on the TCP socket beneath the WebSocket, so the peer sees the connection end without a
  // close frame. Errors land in ec and are ignored, so dropping a closed socket again does not
  // throw.
  void Drop() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // The peer went: the socket is closed and the session let go.
        self->Drop();
        if (self->on_closed_) self->on_closed_(self.get());
        return;
      }
      // The message is copied out before consume empties the buffer for the next read.
      const std::string data = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->received(data);
      self->read();
    });
  }

  void received(const std::string& data) {
    std::optional<frame> f = decode(data);
    if (!f) return;
    // Held through the whole handling, so the counters change before waiters wake. Send may be
    // called here because this already is the I/O thread.
    std::lock_guard<std::mutex> lock(srv_->mu);
    if (f->method == 0 && f->header("type") == "ping") {
      ++st_->pings;
      frame pong;
      pong.service = f->service;
      pong.headers = {{"type", "pong"}};
      // Uses the current interval, so a later SetEndpoint shows in the next pong as well as in the
      // next endpoint answer.
      pong.payload = "{\"PingInterval\":" + std::to_string(st_->ping_interval) + "}";
      Send(encode(pong));
    } else if (f->method == 1) {
      // Stays -1 when the payload is not JSON or has no integer code. WaitAck also returns -1 when
      // nothing arrived in time.
      int code = -1;
      Result<json::Value> v = json::Value::Parse(f->payload);
      if (v.ok() && v->Find("code")) code = static_cast<int>(v->Find("code")->AsInt64().value_or(-1));
      st_->acks[f->header("message_id")] = code;
    }
    srv_->cv.notify_all();
  }

  void write() {
    // net::buffer does not copy, so the front string has to stay in the queue until the write
    // completes. Appending to a deque leaves references to its elements valid.
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  Server* srv_;
  FeishuFake::State* st_;
  std::function<void(wsSession*)> on_closed_;
};

struct FeishuFake::Socket {
  // Declared before the acceptor and the session, which use it, and therefore destroyed after
  // them.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::shared_ptr<wsSession> newest;  // the I/O thread's
  uint64_t next_id = 0;               // the test thread's

  // Accepts one connection and then arms itself again. An error, such as the acceptor being
  // closed, ends the chain.
  void accept(Server* srv, State* st) {
    acceptor.async_accept([this, srv, st](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      newest = std::make_shared<wsSession>(std::move(s), srv, st, [this](wsSession* gone) {
        // An older session may close after a newer one has taken its place; the comparison keeps
        // it from clearing the newer one.
        if (newest.get() == gone) newest.reset();
      });
      newest->Start();
      accept(srv, st);
    });
  }
};

FeishuFake::FeishuFake()
    : st_(std::make_shared<State>()), server_(std::make_unique<Server>()), socket_(std::make_unique<Socket>()) {
  // Port 0 lets the system choose a free port, which local_endpoint then reports for the socket
  // URL.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  socket_->acceptor.open(ep.protocol());
  socket_->acceptor.bind(ep);
  socket_->acceptor.listen();
  st_->ws_port = socket_->acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts, since run() returns as soon as the context
  // has no work.
  socket_->accept(server_.get(), st_.get());
  socket_->thread = std::thread([s = socket_.get()] { s->ioc.run(); });

  // Server::Post calls the handlers with mu held, so they use the state directly and must not lock
  // mu again.
  server_->Post(R"(/callback/ws/(endpoint))", [st = st_](const httplib::Request&, httplib::Response& res,
                                                         std::unique_lock<std::mutex>&) {
    const std::string url =
        st->scheme + "://127.0.0.1:" + std::to_string(st->ws_port) + "/ws?device_id=d1&service_id=7";
    res.set_content("{\"code\":" + std::to_string(st->endpoint_code) + ",\"msg\":\"\",\"data\":{\"URL\":\"" + url +
                        "\",\"ClientConfig\":{\"ReconnectCount\":-1,\"ReconnectInterval\":0,"
                        "\"ReconnectNonce\":0,\"PingInterval\":" +
                        std::to_string(st->ping_interval) + "}}}",
                    "application/json");
  });
  server_->Post(R"(/open-apis/auth/v3/(tenant_access_token)/internal)",
                [st = st_](const httplib::Request&, httplib::Response& res, std::unique_lock<std::mutex>&) {
                  // Each call gets a new token ("t-1", "t-2"), and it is counted even when the
                  // answer carries a nonzero code.
                  ++st->tokens;
                  res.set_content("{\"code\":" + std::to_string(st->token_code) + ",\"tenant_access_token\":\"t-" +
                                      std::to_string(st->tokens) + "\",\"expire\":" + std::to_string(st->token_expire) +
                                      "}",
                                  "application/json");
                });
  server_->Post(R"(/open-apis/im/v1/(messages))", [st = st_](const httplib::Request&, httplib::Response& res,
                                                             std::unique_lock<std::mutex>&) {
    ++st->messages;
    // Rejects exactly one call, counted from the fake's construction: with 2 set, the first and
    // third succeed and the second fails.
    const bool reject = st->reject_message != 0 && st->messages == st->reject_message;
    res.set_content(reject ? R"({"code":99991,"msg":"no permission"})" : R"({"code":0})", "application/json");
  });
}

FeishuFake::~FeishuFake() {
  Stop();
}

std::string FeishuFake::url() const {
  return server_->url();
}

void FeishuFake::Stop() {
  server_->Stop();
  // After the first Stop the thread is no longer joinable, so the destructor may follow an
  // explicit call.
  if (socket_->thread.joinable()) {
    net::post(socket_->ioc, [s = socket_.get()] {
      beast::error_code ec;
      s->acceptor.close(ec);
      if (s->newest) s->newest->Drop();
      s->newest.reset();
    });
    socket_->ioc.stop();
    socket_->thread.join();
  }
}

void FeishuFake::SetEndpoint(int code, int ping_interval_seconds, const std::string& scheme) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->endpoint_code = code;
  st_->ping_interval = ping_interval_seconds;
  st_->scheme = scheme;
}

void FeishuFake::SetToken(int code, int expire) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->token_code = code;
  st_->token_expire = expire;
}

void FeishuFake::RejectMessage(int n) {
  std::lock_guard<std::mutex> lock(server_->mu);
  st_->reject_message = n;
}

std::string FeishuFake::SendEvent(const std::string& event_json, int parts) {
  const std::string id = "msg-" + std::to_string(++socket_->next_id);
  // Rounds up so that the parts cover the whole text: 10 bytes in 3 parts give a step of 4 and
  // payloads of 4, 4 and 2 bytes. parts must be at least 1.
  const size_t step = (event_json.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) {
    frame f;
    // Leaves a hundred numbers for each event: the second part of event 2 gets 201.
    f.seq = socket_->next_id * 100 + i;
    f.service = 7;
    f.method = 1;
    f.headers = {{"type", "event"},
                 {"message_id", id},
                 {"sum", std::to_string(parts)},
                 {"seq", std::to_string(i)},
                 {"trace_id", "tr-" + id}};
    // With more parts than needed the offset could pass the end, where substr throws: 5 bytes in 4
    // parts have step 2, and offset 6 is cut to 5, giving an empty last payload.
    f.payload = event_json.substr(std::min(event_json.size(), i * step), step);
    SendRaw(encode(f));
  }
  return id;
}

void FeishuFake::SendRaw(const std::string& bytes) {
  // The bytes are captured by value because the send happens later on the I/O thread. With no
  // connection at that moment they are dropped silently.
  net::post(socket_->ioc, [s = socket_.get(), bytes] {
    if (s->newest) s->newest->Send(bytes);
  });
}

int FeishuFake::WaitAck(const std::string& message_id) const {
  std::unique_lock<std::mutex> lock(server_->mu);
  const bool got = server_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return st_->acks.count(message_id); });
  return got ? st_->acks.at(message_id) : -1;
}

void FeishuFake::Drop() {
  net::post(socket_->ioc, [s = socket_.get()] {
    if (s->newest) s->newest->Drop();
  });
}

// Counts all connections since construction, so a test waits for a reconnect by asking for one
// more than before. Returns false after the timeout.
bool FeishuFake::WaitConnections(size_t n) const {
  std::unique_lock<std::mutex> lock(server_->mu);
  return server_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return st_->connections >= n; });
}

bool FeishuFake::WaitPings(size_t n) const {
  std::unique_lock<std::mutex> lock(server_->mu);
  return server_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return st_->pings >= n; });
}

size_t FeishuFake::Connections() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return st_->connections;
}
size_t FeishuFake::Pings() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return st_->pings;
}
size_t FeishuFake::Acks() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return st_->acks.size();
}
size_t FeishuFake::TokensIssued() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return st_->tokens;
}
std::vector<Call> FeishuFake::Calls(const std::string& method) const {
  return server_->CallsOf(method);
}

}  // namespace tw::testing::botfakes
