// The receive events of the Feishu/Lark event connection: any payload is
// taken or ignored, never a crash; a taken message always comes from the
// allowed private chat's user when the connection serves one.

#include "desktop/botchannels/adapters.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(bot_event) {
  const bool private_chat = in.Bool();
  desktop::botchannels::Config c;
  c.id = "fs1";
  c.provider = "feishu";
  c.chat_id = private_chat ? "openid:ou1" : "oc1";
  c.sender_id = "ou1";
  std::optional<desktop::botchannels::Incoming> got = desktop::botchannels::ParseFeishuEvent(in.Rest(), c, 1000);
  if (got && private_chat) {
    TW_FUZZ_CHECK(got->sender_id == "ou1" && got->chat_id == "openid:ou1", "a private chat took another sender");
  }
  if (got) TW_FUZZ_CHECK(!got->id.empty(), "a message without an ID");
}

}  // namespace
}  // namespace tw::fuzz
