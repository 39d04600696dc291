// The WebSocket of the Feishu/Lark event connection, over Boost.Beast. This
// is the one file that sees Beast: the socket is a netclient connection
// (dialled through the bot client's proxy settings) under a small stream
// type that Beast reads through. Beast parses the frames and answers the
// server's own control frames; the binary messages this side sends (pings
// and acknowledgements) are framed here and written under the connection's
// write lock, so that they never mix with what Beast writes.

#include "desktop/botchannels/feishu_ws.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "desktop/botchannels/feishu_frame.h"
#include "netclient/dialer.h"

namespace tw::desktop::botchannels {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

constexpr Duration kHandshakeTimeout = std::chrono::seconds(45);
constexpr size_t kMaxMessageBytes = 8 << 20;
constexpr int kMaxParts = 64;
constexpr size_t kMaxPendingMessages = 32;

// A Beast synchronous stream over a netclient connection.
class connStream {
 public:
  using executor_type = net::io_context::executor_type;

  connStream(net::io_context& ioc, netclient::Conn& conn, std::mutex& write_mu)
      : ioc_(&ioc), conn_(&conn), write_mu_(&write_mu) {}

  executor_type get_executor() { return ioc_->get_executor(); }
  netclient::Conn& conn() { return *conn_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      Result<size_t> n = conn_->Read(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        ec = net::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = net::error::eof;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    std::lock_guard<std::mutex> lock(*write_mu_);
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (Error err = conn_->Write(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
        ec = net::error::connection_reset;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  net::io_context* ioc_;
  netclient::Conn* conn_;
  std::mutex* write_mu_;
};

// The closing of the stream under a WebSocket that Beast asks for.
void teardown(beast::role_type, connStream& s, beast::error_code& ec) {
  ec = {};
  (void)s.conn().Close();
}

// One binary message as a client sends it: masked, unfragmented.
std::string clientBinaryMessage(std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x82));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  const std::string key = RandomBytes(4);
  f += key;
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// The platform's settings of the connection, from the endpoint answer and
// pongs.
struct clientConfig {
  int64_t reconnect_count = -1;  // -1: without end
  int64_t reconnect_interval = 120;
  int64_t reconnect_nonce = 30;
  int64_t ping_interval = 120;
};

struct endpointConfig {
  std::optional<int64_t> ReconnectCount, ReconnectInterval, ReconnectNonce, PingInterval;
};
TW_JSON_FIELDS(endpointConfig, TW_JSON_FIELD(ReconnectCount, "ReconnectCount"),
               TW_JSON_FIELD(ReconnectInterval, "ReconnectInterval"), TW_JSON_FIELD(ReconnectNonce, "ReconnectNonce"),
               TW_JSON_FIELD(PingInterval, "PingInterval"));

struct endpointData {
  std::string URL;
  std::optional<endpointConfig> ClientConfig;
};
TW_JSON_FIELDS(endpointData, TW_JSON_FIELD(URL, "URL"), TW_JSON_FIELD(ClientConfig, "ClientConfig"));

struct endpointAnswer {
  int64_t code = -1;
  endpointData data;
};
TW_JSON_FIELDS(endpointAnswer, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(data, "data"));

void apply(const endpointConfig& c, clientConfig& into) {
  if (c.ReconnectCount) into.reconnect_count = *c.ReconnectCount;
  if (c.ReconnectInterval && *c.ReconnectInterval >= 0) into.reconnect_interval = *c.ReconnectInterval;
  if (c.ReconnectNonce && *c.ReconnectNonce >= 0) into.reconnect_nonce = *c.ReconnectNonce;
  if (c.PingInterval && *c.PingInterval > 0) into.ping_interval = *c.PingInterval;
}

int headerInt(const Frame& f, std::string_view key, int fallback) {
  const std::string v = f.Header(key);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::stoi(v);
}

// One connection: from the endpoint call to its loss.
class session {
 public:
  session(const Context& ctx, const LongConnection& conn, const LongConnectionEvents& events, clientConfig& config)
      : ctx_(ctx), conn_(conn), events_(events), config_(config), clock_(conn.clock ? *conn.clock : RealClock()) {}

  // Serves one connection; `up` is set once the socket is open. Returns
  // why it ended.
  Error Serve(const std::function<void()>& on_up, bool& up) {
    TW_ASSIGN_OR_RETURN(url::URL target, endpoint());
    const std::string port = !target.Port().empty() ? target.Port() : (target.scheme == "wss" ? "443" : "80");
    TW_ASSIGN_OR_RETURN(std::shared_ptr<netclient::StreamDialer> dialer,
                        netclient::NewStreamDialer(conn_.client.proxy));
    auto [dial_ctx, dial_cancel] = WithTimeout(ctx_, kHandshakeTimeout);
    Result<netclient::ConnPtr> dialed = dialer->DialContext(dial_ctx, "tcp", target.Hostname() + ":" + port);
    dial_cancel();
    if (!dialed.ok()) return Error::New("event connection: dial failed");
    netclient::ConnPtr socket = std::move(*dialed);
    if (target.scheme == "wss") {
      Result<netclient::ConnPtr> tls =
          netclient::StartTLS(std::move(socket), target.Hostname(), RealClock().Monotonic() + kHandshakeTimeout);
      if (!tls.ok()) return Error::New("event connection: TLS handshake failed");
      socket = std::move(*tls);
    }
    service_id_ = static_cast<int32_t>(std::atoi(target.Query().Get("service_id").c_str()));

    std::mutex write_mu;
    net::io_context ioc;
    websocket::stream<connStream> ws(ioc, *socket, write_mu);
    ws.read_message_max(kMaxMessageBytes);
    socket->SetDeadline(RealClock().Monotonic() + kHandshakeTimeout);
    beast::error_code ec;
    std::string resource = target.EscapedPath();
    if (resource.empty()) resource = "/";
    if (!target.raw_query.empty()) resource += "?" + target.raw_query;
    ws.handshake(target.host, resource, ec);
    socket->SetDeadline(std::nullopt);
    if (ec) {
      (void)socket->Close();
      return Error::New("event connection: handshake failed");
    }
    up = true;
    on_up();

    auto writeFrame = [&](const Frame& f) {
      std::lock_guard<std::mutex> lock(write_mu);
      return socket->Write(clientBinaryMessage(EncodeFrame(f)));
    };
    auto [conn_ctx, stop] = WithCancel(ctx_);
    std::thread pinger([&, conn_ctx = conn_ctx] {
      for (;;) {
        if (SleepFor(conn_ctx, std::chrono::seconds(ping_interval_.load()), clock_)) break;
        Frame ping;
        ping.method = kFrameControl;
        ping.service = service_id_;
        ping.SetHeader("type", "ping");
        if (writeFrame(ping)) break;
      }
      // Ends a read that waits, when the context ended or a write failed.
      (void)socket->Close();
    });

    Error ended;
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) {
        ended = Error::New("event connection: lost");
        break;
      }
      if (!ws.got_binary()) continue;
      const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (Error err = handle(data, writeFrame)) {
        ended = err;
        break;
      }
    }
    stop();
    pinger.join();
    (void)socket->Close();
    return ended;
  }

 private:
  Result<url::URL> endpoint() {
    const std::string body =
        "{\"AppID\":" + json::Quote(conn_.app_id) + ",\"AppSecret\":" + json::Quote(conn_.app_secret) + "}";
    endpointAnswer answer;
    TW_TRY(Request(ctx_, conn_.client.http, conn_.base + "/callback/ws/endpoint", {{"locale", "zh"}}, body, answer));
    if (answer.code != 0 || answer.data.URL.empty()) return Error::New("event connection: endpoint refused");
    if (answer.data.ClientConfig) apply(*answer.data.ClientConfig, config_);
    ping_interval_ = config_.ping_interval;
    return CheckSocketURL(conn_.base, answer.data.URL);
  }

  template <class Write>
  Error handle(std::string_view data, const Write& writeFrame) {
    Result<Frame> decoded = DecodeFrame(data);
    // A frame that does not decode is dropped, as a malformed event is.
    if (!decoded.ok()) return Error();
    Frame& f = *decoded;
    const std::string type = f.Header("type");
    if (f.method == kFrameControl) {
      if (type == "pong" && !f.payload.empty()) {
        endpointConfig c;
        if (!json::UnmarshalInto(f.payload, c)) {
          apply(c, config_);
          ping_interval_ = config_.ping_interval;
        }
      }
      return Error();
    }
    if (f.method != kFrameData) return Error();
    std::string payload;
    const int sum = headerInt(f, "sum", 1);
    if (sum > 1) {
      const int seq = headerInt(f, "seq", -1);
      if (sum > kMaxParts || seq < 0 || seq >= sum) return Error();
      const std::string id = f.Header("message_id");
      if (!parts_.count(id) && parts_.size() >= kMaxPendingMessages) parts_.erase(parts_.begin());
      std::vector<std::optional<std::string>>& p = parts_[id];
      p.resize(sum);
      p[seq] = f.payload;
      for (const auto& piece : p) {
        if (!piece) return Error();
      }
      for (const auto& piece : p) payload += *piece;
      parts_.erase(id);
    } else {
      payload = std::move(f.payload);
    }
    const MonoTime start = clock_.Monotonic();
    int code = 200;
    if (type == "event" && events_.event) {
      if (events_.event(payload)) code = 500;
    }
    Frame ack = std::move(f);
    ack.payload = "{\"code\":" + std::to_string(code) + "}";
    ack.SetHeader(
        "biz_rt",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count()));
    if (Error err = writeFrame(ack)) return Error::New("event connection: lost");
    return Error();
  }

  const Context& ctx_;
  const LongConnection& conn_;
  const LongConnectionEvents& events_;
  clientConfig& config_;
  Clock& clock_;
  int32_t service_id_ = 0;
  std::atomic<int64_t> ping_interval_{120};
  // Split events waiting for their other parts, by message ID.
  std::map<std::string, std::vector<std::optional<std::string>>> parts_;
};

void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

Result<url::URL> CheckSocketURL(std::string_view base, std::string_view socket_url) {
  Result<url::URL> target = url::Parse(socket_url);
  if (!target.ok() || target->Hostname().empty()) return Error::New("event connection: invalid socket URL");
  // The socket is encrypted unless the platform itself is reached in the
  // clear.
  Result<url::URL> b = url::Parse(base);
  const bool plain_base = b.ok() && b->scheme == "http";
  if (target->scheme != "wss" && !(plain_base && target->scheme == "ws")) {
    return Error::New("event connection: the socket URL must be wss");
  }
  return target;
}

Error RunLongConnection(const Context& ctx, const LongConnection& conn, const LongConnectionEvents& events) {
  Clock& clock = conn.clock ? *conn.clock : RealClock();
  clientConfig config;
  bool ever_up = false;
  int64_t failures = 0;
  for (;;) {
    if (ctx.Done()) return Error();
    bool up = false;
    session s(ctx, conn, events, config);
    Error err = s.Serve(ever_up ? events.reconnected : events.ready, up);
    if (ctx.Done()) return Error();
    if (!ever_up && !up) return err;
    if (up) {
      ever_up = true;
      failures = 0;
      call(events.disconnected);
    } else {
      call(events.error);
    }
    if (config.reconnect_count >= 0 && failures >= config.reconnect_count) return err;
    ++failures;
    call(events.reconnecting);
    // The first retry waits a random part of the nonce, later ones the interval.
    Duration wait = std::chrono::seconds(config.reconnect_interval);
    if (failures == 1) {
      const std::string r = RandomBytes(4);
      const uint32_t v = (uint32_t(uint8_t(r[0])) << 24) | (uint32_t(uint8_t(r[1])) << 16) |
                         (uint32_t(uint8_t(r[2])) << 8) | uint32_t(uint8_t(r[3]));
      wait = config.reconnect_nonce > 0 ? std::chrono::milliseconds(v % (config.reconnect_nonce * 1000))
                                        : Duration::zero();
    }
    if (SleepFor(ctx, wait, clock)) return Error();
  }
}

}  // namespace tw::desktop::botchannels
