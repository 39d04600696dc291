// The Telegram adapter: long polling of the Bot API (no webhook) and its
// send-message method. The bot token is the connection's secret and part
// of every URL, which is why nothing of a request is ever written out.

#include <atomic>

#include "desktop/botchannels/adapters.h"

namespace tw::desktop::botchannels {
namespace {

struct tgUser {
  int64_t id = 0;
  bool is_bot = false;
};
TW_JSON_FIELDS(tgUser, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(is_bot, "is_bot"));

struct tgChat {
  int64_t id = 0;
};
TW_JSON_FIELDS(tgChat, TW_JSON_FIELD(id, "id"));

struct tgMessage {
  int64_t message_id = 0;
  std::string text;
  std::optional<tgUser> from;
  tgChat chat;
};
TW_JSON_FIELDS(tgMessage, TW_JSON_FIELD(message_id, "message_id"), TW_JSON_FIELD(text, "text"),
               TW_JSON_FIELD(from, "from"), TW_JSON_FIELD(chat, "chat"));

struct tgUpdate {
  int64_t update_id = 0;
  std::optional<tgMessage> message;
};
TW_JSON_FIELDS(tgUpdate, TW_JSON_FIELD(update_id, "update_id"), TW_JSON_FIELD(message, "message"));

struct tgAnswer {
  bool ok = false;
  std::vector<tgUpdate> result;
};
TW_JSON_FIELDS(tgAnswer, TW_JSON_FIELD(ok, "ok"), TW_JSON_FIELD(result, "result"));

struct tgOK {
  bool ok = false;
};
TW_JSON_FIELDS(tgOK, TW_JSON_FIELD(ok, "ok"));

class telegramAdapter : public Adapter {
 public:
  telegramAdapter(BotClient client, Saved config, std::string base)
      : client_(std::move(client.http)), config_(std::move(config)), base_(std::move(base)) {}

  Error Run(const Context& ctx, const MessageHandler& on_message, const StatusHandler& on_status) override {
    tgOK me;
    if (Error err = Request(ctx, client_, url("getMe"), {}, std::string("{}"), me)) return ended(ctx, err);
    if (!me.ok) return Error::New("Telegram rejected credentials");
    if (initialized_) on_status(kStatusConnected);
    while (!ctx.Done()) {
      // The first poll asks for the newest pending update alone, without
      // waiting: the service forgets everything older, and that one is not
      // delivered either.
      const int64_t offset = initialized_ ? offset_ : -1;
      const int timeout = initialized_ ? 25 : 0;
      const std::string body = "{\"offset\":" + std::to_string(offset) + ",\"timeout\":" + std::to_string(timeout) +
                               ",\"allowed_updates\":[\"message\"]}";
      tgAnswer answer;
      if (Error err = Request(ctx, client_, url("getUpdates"), {}, body, answer)) return ended(ctx, err);
      if (!answer.ok) return Error::New("Telegram polling rejected; check token and existing webhook/poller");
      for (const tgUpdate& u : answer.result) {
        if (initialized_ && u.message && u.message->from && !u.message->from->is_bot && u.message->from->id > 0) {
          Incoming in;
          in.id = std::to_string(u.update_id);
          in.chat_id = std::to_string(u.message->chat.id);
          in.sender_id = std::to_string(u.message->from->id);
          in.text = u.message->text;
          if (Error err = on_message(in)) return err;
        }
        offset_ = u.update_id + 1;
      }
      if (!initialized_) {
        initialized_ = true;
        on_status(kStatusConnected);
      }
    }
    return ctx.Err();
  }

  Error Send(const Context& ctx, std::string_view text) override {
    for (std::string_view chunk : SplitChunks(text)) {
      std::string body =
          "{\"chat_id\":" + json::Quote(config_.config.chat_id) + ",\"text\":" + json::Quote(chunk) + "}";
      tgOK sent;
      TW_TRY(Request(ctx, client_, url("sendMessage"), {}, body, sent));
      if (!sent.ok) return Error::New("Telegram send rejected");
    }
    return Error();
  }

 private:
  std::string url(std::string_view method) const { return base_ + "/bot" + config_.secret + "/" + std::string(method); }

  const netclient::Client client_;
  const Saved config_;
  const std::string base_;
  // Run's alone: the next update to ask for, and whether the first poll
  // (which drops the backlog) was made.
  int64_t offset_ = 0;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<Adapter> newTelegramAdapter(const BotClient& client, const Saved& config, std::string base) {
  return std::make_unique<telegramAdapter>(client, config, std::move(base));
}

Error ended(const Context& ctx, const Error& err) {
  if (Error done = ctx.Err()) return done;
  return err;
}

}  // namespace tw::desktop::botchannels
