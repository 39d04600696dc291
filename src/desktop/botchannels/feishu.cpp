// The Feishu and Lark adapter: events over the platform's event connection
// (feishu_ws.h), replies through the messaging interface with a cached
// tenant access token.

#include <mutex>

#include "base/strings.h"
#include "desktop/botchannels/adapters.h"
#include "desktop/botchannels/feishu_ws.h"

namespace tw::desktop::botchannels {

namespace {

constexpr std::string_view kOpenID = "openid:";

struct fsToken {
  int64_t code = -1;
  std::string tenant_access_token;
  int64_t expire = 0;
};
TW_JSON_FIELDS(fsToken, TW_JSON_FIELD(code, "code"), TW_JSON_FIELD(tenant_access_token, "tenant_access_token"),
               TW_JSON_FIELD(expire, "expire"));

struct fsCode {
  int64_t code = -1;
};
TW_JSON_FIELDS(fsCode, TW_JSON_FIELD(code, "code"));

struct fsSenderID {
  std::optional<std::string> open_id;
};
TW_JSON_FIELDS(fsSenderID, TW_JSON_FIELD(open_id, "open_id"));

struct fsSender {
  std::string sender_type;
  fsSenderID sender_id;
};
TW_JSON_FIELDS(fsSender, TW_JSON_FIELD(sender_type, "sender_type"), TW_JSON_FIELD(sender_id, "sender_id"));

struct fsMessage {
  std::optional<std::string> message_id;
  std::optional<std::string> create_time;
  std::optional<std::string> chat_id;
  std::string chat_type;
  std::string message_type;
  std::optional<std::string> content;
};
TW_JSON_FIELDS(fsMessage, TW_JSON_FIELD(message_id, "message_id"), TW_JSON_FIELD(create_time, "create_time"),
               TW_JSON_FIELD(chat_id, "chat_id"), TW_JSON_FIELD(chat_type, "chat_type"),
               TW_JSON_FIELD(message_type, "message_type"), TW_JSON_FIELD(content, "content"));

struct fsEventBody {
  std::optional<fsSender> sender;
  std::optional<fsMessage> message;
};
TW_JSON_FIELDS(fsEventBody, TW_JSON_FIELD(sender, "sender"), TW_JSON_FIELD(message, "message"));

struct fsHeader {
  std::string event_type;
};
TW_JSON_FIELDS(fsHeader, TW_JSON_FIELD(event_type, "event_type"));

struct fsEvent {
  fsHeader header;
  fsEventBody event;
};
TW_JSON_FIELDS(fsEvent, TW_JSON_FIELD(header, "header"), TW_JSON_FIELD(event, "event"));

struct fsText {
  std::string text;
};
TW_JSON_FIELDS(fsText, TW_JSON_FIELD(text, "text"));

std::optional<int64_t> decimalMillis(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

class feishuAdapter : public Adapter {
 public:
  feishuAdapter(BotClient client, Saved config, std::string base, Clock& clock)
      : client_(std::move(client)), config_(std::move(config)), base_(std::move(base)), clock_(clock) {}

  Error Run(const Context& ctx, const MessageHandler& on_message, const StatusHandler& on_status) override {
    if (started_at_ == 0) started_at_ = UnixMillis(clock_.Now());
    LongConnection conn{base_, config_.config.app_id, config_.secret, client_, &clock_};
    LongConnectionEvents ev;
    ev.ready = [&] { on_status(kStatusConnected); };
    ev.reconnected = ev.ready;
    ev.reconnecting = [&] { on_status(kStatusReconnecting); };
    ev.disconnected = ev.reconnecting;
    ev.error = ev.reconnecting;
    ev.event = [&](std::string_view payload) { return onEvent(ctx, payload, on_message); };
    if (RunLongConnection(ctx, conn, ev)) {
      return Error::New("Feishu/Lark connection failed; check app credentials, event subscriptions and permissions");
    }
    return Error();
  }

  Error Send(const Context& ctx, std::string_view text) override {
    TW_ASSIGN_OR_RETURN(const std::string token, accessToken(ctx));
    std::string type = "chat_id";
    std::string recipient = config_.config.chat_id;
    if (recipient.starts_with(kOpenID)) {
      type = "open_id";
      recipient = recipient.substr(kOpenID.size());
    }
    for (std::string_view chunk : SplitChunks(text)) {
      const std::string body = "{\"msg_type\":\"text\",\"receive_id\":" + json::Quote(recipient) +
                               ",\"content\":" + json::Quote("{\"text\":" + json::Quote(chunk) + "}") + "}";
      fsCode sent;
      TW_TRY(Request(ctx, client_.http, base_ + "/open-apis/im/v1/messages?receive_id_type=" + type,
                     {{"Authorization", "Bearer " + token}}, body, sent));
      if (sent.code != 0) return Error::New("Feishu/Lark reply rejected; check bot messaging permissions");
    }
    return Error();
  }

 private:
  Result<std::string> accessToken(const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (clock_.Now() < expires_) return token_;
    const std::string body =
        "{\"app_id\":" + json::Quote(config_.config.app_id) + ",\"app_secret\":" + json::Quote(config_.secret) + "}";
    fsToken t;
    TW_TRY(Request(ctx, client_.http, base_ + "/open-apis/auth/v3/tenant_access_token/internal", {}, body, t));
    if (t.code != 0 || t.tenant_access_token.empty()) return Error::New("Feishu/Lark credentials rejected");
    token_ = t.tenant_access_token;
    const WallTime now = clock_.Now();
    expires_ = t.expire > 60 ? now + std::chrono::seconds(t.expire - 60) : now;
    return token_;
  }

  Error onEvent(const Context& ctx, std::string_view payload, const MessageHandler& on_message) const {
    if (Error done = ctx.Err()) return done;
    std::optional<Incoming> in = ParseFeishuEvent(payload, config_.config, started_at_);
    if (!in) return Error();
    return on_message(*in);
  }

  const BotClient client_;
  const Saved config_;
  const std::string base_;
  Clock& clock_;
  // Written by the first Run before the connection starts.
  int64_t started_at_ = 0;
  std::mutex mu_;  // held for a whole token fetch, so concurrent sends fetch once
  std::string token_;
  WallTime expires_{};
};

}  // namespace

std::optional<Incoming> ParseFeishuEvent(std::string_view payload, const Config& config, int64_t started_at) {
  fsEvent e;
  // A malformed event is ignored, never an error.
  if (json::UnmarshalInto(payload, e)) return std::nullopt;
  if (e.header.event_type != "im.message.receive_v1") return std::nullopt;
  if (!e.event.message || !e.event.sender) return std::nullopt;
  const fsMessage& m = *e.event.message;
  const fsSender& s = *e.event.sender;
  std::optional<int64_t> created = m.create_time ? decimalMillis(*m.create_time) : std::nullopt;
  if (!created || *created < started_at) return std::nullopt;
  if (s.sender_type != "user" || !s.sender_id.open_id || !m.message_id || !m.chat_id) return std::nullopt;
  Incoming in;
  if (m.message_type == "text" && m.content) {
    fsText t;
    if (!json::UnmarshalInto(*m.content, t)) in.text = t.text;
  }
  std::optional<std::string> chat = FeishuInboundChat(m.chat_type, *m.chat_id, *s.sender_id.open_id, config);
  if (!chat) return std::nullopt;
  in.id = *m.message_id;
  in.chat_id = std::move(*chat);
  in.sender_id = *s.sender_id.open_id;
  return in;
}

std::optional<std::string> FeishuInboundChat(std::string_view chat_type, std::string_view chat_id,
                                             std::string_view open_id, const Config& config) {
  if (config.chat_id.starts_with(kOpenID)) {
    if (chat_type == "p2p" && open_id == std::string_view(config.chat_id).substr(kOpenID.size())) {
      return config.chat_id;
    }
    return std::nullopt;
  }
  return std::string(chat_id);
}

std::unique_ptr<Adapter> newFeishuAdapter(const BotClient& client, const Saved& config, std::string base,
                                          Clock& clock) {
  return std::make_unique<feishuAdapter>(client, config, std::move(base), clock);
}

}  // namespace tw::desktop::botchannels
