// The binary frames of the Feishu/Lark event connection, as the platform's
// socket sends them: a text is decoded or refused, never both; a decoded
// frame encodes and decodes back to itself.

#include "desktop/botchannels/feishu_frame.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(bot_frame) {
  Result<desktop::botchannels::Frame> f = desktop::botchannels::DecodeFrame(in.Text());
  if (!f.ok()) {
    TW_FUZZ_CHECK(f.error().Message() == "invalid event frame", "an unexpected refusal text");
    return;
  }
  const std::string once = desktop::botchannels::EncodeFrame(*f);
  Result<desktop::botchannels::Frame> again = desktop::botchannels::DecodeFrame(once);
  TW_FUZZ_CHECK(again.ok(), "an encoded frame does not decode");
  if (!again.ok()) return;
  TW_FUZZ_CHECK(*again == *f, "a frame changes on its way back");
  TW_FUZZ_CHECK(desktop::botchannels::EncodeFrame(*again) == once, "encoding is not stable");
}

}  // namespace
}  // namespace tw::fuzz
