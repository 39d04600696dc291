// The Weixin adapter: long polling of the bot interface with a cursor, and
// replies that carry the context token of a message the user sent, so that
// a reply waits until such a message has arrived.

#include <mutex>

#include "base/channel.h"
#include "base/crypto.h"
#include "desktop/botchannels/adapters.h"

namespace tw::desktop::botchannels {
namespace {

struct wxStatus {
  std::optional<int64_t> ret;
  int64_t errcode = 0;
};
TW_JSON_FIELDS(wxStatus, TW_JSON_FIELD(ret, "ret"), TW_JSON_FIELD(errcode, "errcode"));

struct wxTextItem {
  std::string text;
};
TW_JSON_FIELDS(wxTextItem, TW_JSON_FIELD(text, "text"));

struct wxItem {
  int64_t type = 0;
  wxTextItem text_item;
};
TW_JSON_FIELDS(wxItem, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(text_item, "text_item"));

struct wxMessage {
  json::Value message_id;
  json::Value create_time_ms;
  std::string from_user_id;
  int64_t message_type = 0;
  std::string context_token;
  std::vector<wxItem> item_list;
};
TW_JSON_FIELDS(wxMessage, TW_JSON_FIELD(message_id, "message_id"), TW_JSON_FIELD(create_time_ms, "create_time_ms"),
               TW_JSON_FIELD(from_user_id, "from_user_id"), TW_JSON_FIELD(message_type, "message_type"),
               TW_JSON_FIELD(context_token, "context_token"), TW_JSON_FIELD(item_list, "item_list"));

struct wxUpdates {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string get_updates_buf;
  std::vector<wxMessage> msgs;
};
TW_JSON_FIELDS(wxUpdates, TW_JSON_FIELD(ret, "ret"), TW_JSON_FIELD(errcode, "errcode"),
               TW_JSON_FIELD(get_updates_buf, "get_updates_buf"), TW_JSON_FIELD(msgs, "msgs"));

// A JSON number's text, as the interface's identifiers are kept.
std::string numberText(const json::Value& v) {
  if (v.IsNumber()) return std::string(v.NumberText());
  if (v.IsString()) return std::string(v.AsString());
  return "";
}

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return s[0] == '-' ? -v : v;
}

class weixinAdapter : public Adapter {
 public:
  weixinAdapter(BotClient client, Saved config, std::string base, Clock& clock)
      : client_(std::move(client.http)), config_(std::move(config)), base_(std::move(base)), clock_(clock) {}

  Error Run(const Context& ctx, const MessageHandler& on_message, const StatusHandler& on_status) override {
    if (accept_since_ == 0) accept_since_ = UnixMillis(clock_.Now());
    {
      auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
      wxStatus st;
      Error err = call(cctx, "getconfig", "\"ilink_user_id\":" + json::Quote(config_.config.sender_id), st);
      cancel();
      if (Error done = ctx.Err()) return done;
      if (err) return err;
      if (!st.ret || *st.ret != 0 || st.errcode != 0) {
        return Error::New("Weixin rejected connection; sign in again");
      }
    }
    on_status(kStatusConnected);
    for (;;) {
      if (Error done = ctx.Err()) return done;
      wxUpdates up;
      if (Error err = call(ctx, "getupdates", "\"get_updates_buf\":" + json::Quote(buf_), up)) return ended(ctx, err);
      if (up.ret != 0 || up.errcode != 0) return Error::New("Weixin rejected polling; sign in again");
      for (const wxMessage& m : up.msgs) {
        if (m.message_type != 1) continue;
        std::optional<int64_t> created = decimal(numberText(m.create_time_ms));
        if (!created || *created < accept_since_) continue;
        Incoming in;
        for (const wxItem& item : m.item_list) {
          if (item.type == 1) in.text += item.text_item.text;
        }
        if (m.from_user_id == config_.config.sender_id && m.from_user_id == config_.config.chat_id) {
          std::lock_guard<std::mutex> lock(mu_);
          std::shared_ptr<Channel<int>> ready = readyLocked();
          if (context_token_.empty() && !m.context_token.empty()) ready->Close();
          if (!m.context_token.empty()) context_token_ = m.context_token;
        }
        in.id = numberText(m.message_id);
        in.chat_id = m.from_user_id;
        in.sender_id = m.from_user_id;
        in.context_token = m.context_token;
        // The cursor stays where it was: the next Run fetches this batch
        // again, and the receipts drop what was delivered.
        if (Error err = on_message(in)) return err;
      }
      if (!up.get_updates_buf.empty()) buf_ = up.get_updates_buf;
    }
  }

  Error Send(const Context& ctx, std::string_view text) override {
    std::shared_ptr<Channel<int>> ready;
    std::string token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready = readyLocked();
      token = context_token_;
    }
    if (token.empty()) {
      Result<int> fired = ready->Receive(ctx);
      if (Error done = ctx.Err()) return done;
      (void)fired;
      std::lock_guard<std::mutex> lock(mu_);
      token = context_token_;
    }
    for (std::string_view chunk : SplitChunks(text)) {
      const std::string msg = "\"msg\":{\"from_user_id\":\"\",\"to_user_id\":" + json::Quote(config_.config.chat_id) +
                              ",\"client_id\":" + json::Quote("tarnwick-" + RandomHex(16)) +
                              ",\"message_type\":2,\"message_state\":2,\"context_token\":" + json::Quote(token) +
                              ",\"item_list\":[{\"type\":1,\"text_item\":{\"text\":" + json::Quote(chunk) + "}}]}";
      wxStatus st;
      TW_TRY(call(ctx, "sendmessage", msg, st));
      if ((st.ret && *st.ret != 0) || st.errcode != 0) return Error::New("Weixin reply rejected");
    }
    return Error();
  }

 private:
  // The one-shot signal of the first context token, made on first use.
  std::shared_ptr<Channel<int>> readyLocked() {
    if (!context_ready_) context_ready_ = std::make_shared<Channel<int>>(0);
    return context_ready_;
  }

  // POST base/ilink/bot/<method> with `members` and base_info.
  template <class T>
  Error call(const Context& ctx, std::string_view method, const std::string& members, T& out) const {
    const std::string body = "{" + members + ",\"base_info\":{\"channel_version\":\"1.0.0\"}}";
    const std::string rnd = RandomBytes(4);
    const uint32_t uin = (uint32_t(uint8_t(rnd[0])) << 24) | (uint32_t(uint8_t(rnd[1])) << 16) |
                         (uint32_t(uint8_t(rnd[2])) << 8) | uint32_t(uint8_t(rnd[3]));
    return Request(ctx, client_, base_ + "/ilink/bot/" + std::string(method),
                   {{"AuthorizationType", "ilink_bot_token"},
                    {"Authorization", "Bearer " + config_.secret},
                    {"X-WECHAT-UIN", Base64Encode(std::to_string(uin))}},
                   body, out);
  }

  const netclient::Client client_;
  const Saved config_;
  const std::string base_;
  Clock& clock_;
  // Run's alone.
  std::string buf_;
  int64_t accept_since_ = 0;
  std::mutex mu_;
  std::string context_token_;                    // guarded by mu_
  std::shared_ptr<Channel<int>> context_ready_;  // guarded by mu_; closed at the first token
};

}  // namespace

std::unique_ptr<Adapter> newWeixinAdapter(const BotClient& client, const Saved& config, std::string base,
                                          Clock& clock) {
  return std::make_unique<weixinAdapter>(client, config, std::move(base), clock);
}

}  // namespace tw::desktop::botchannels
