#pragma once

// The platform adapters behind NewAdapter (package-internal).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/botchannels/adapter.h"

namespace tw::desktop::botchannels {

std::unique_ptr<Adapter> newTelegramAdapter(const BotClient& client, const Saved& config, std::string base);
std::unique_ptr<Adapter> newWeixinAdapter(const BotClient& client, const Saved& config, std::string base, Clock& clock);
std::unique_ptr<Adapter> newFeishuAdapter(const BotClient& client, const Saved& config, std::string base, Clock& clock);

// What a Run returns for a failed call: the context's error once it has
// ended, else the call's.
Error ended(const Context& ctx, const Error& err);

}  // namespace tw::desktop::botchannels

namespace tw::desktop::botchannels {

// The chat a Feishu/Lark message is reported from, or nothing when the
// connection does not take it: a connection of one private chat
// ("openid:<id>") takes only p2p messages of that user and reports its own
// chatId; any other takes every chat as it came.
std::optional<std::string> FeishuInboundChat(std::string_view chat_type, std::string_view chat_id,
                                             std::string_view open_id, const Config& config);

// The message of one Feishu/Lark receive event, or nothing when the event
// is malformed, of another kind, older than started_at (milliseconds since
// the epoch), not from a user, or from a chat the connection does not take.
std::optional<Incoming> ParseFeishuEvent(std::string_view payload, const Config& config, int64_t started_at);

}  // namespace tw::desktop::botchannels
