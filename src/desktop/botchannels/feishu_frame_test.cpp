#include "desktop/botchannels/feishu_frame.h"

#include <gtest/gtest.h>

namespace tw::desktop::botchannels {
namespace {

TEST(FeishuFrameTest, RoundTripAndKnownBytes) {
  Frame f;
  f.seq_id = 300;
  f.log_id = 1;
  f.service = -2;
  f.method = kFrameData;
  f.SetHeader("type", "event");
  f.SetHeader("sum", "1");
  f.payload = std::string(200, 'p');
  f.log_id_new = "l";
  const std::string bytes = EncodeFrame(f);
  // SeqID 300 is the varint ac 02; a negative service takes ten bytes.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x08\xac\x02", 3));
  EXPECT_EQ(bytes.substr(5, 11), std::string("\x18\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
  Result<Frame> back = DecodeFrame(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
  EXPECT_EQ(back->Header("type"), "event");
  EXPECT_EQ(back->Header("missing"), "");

  // Unknown fields of every wire type in use are skipped.
  const std::string unknown = bytes + std::string("\x50\x01\x59", 3) + std::string(8, 'x') +
                              std::string("\x62\x01z\x6d", 4) + std::string(4, 'y');
  Result<Frame> skipped = DecodeFrame(unknown);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, f);
}

TEST(FeishuFrameTest, Refusals) {
  for (const std::string& bad :
       {std::string("\x08", 1), std::string("\x08\x80", 2),
        std::string("\x42\x05"
                    "ab",
                    4),
        std::string("\x2a\x02\x0a\x05", 4), std::string("\x0b", 1),
        std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11), std::string("\x00\x01", 2)}) {
    Result<Frame> f = DecodeFrame(bad);
    ASSERT_FALSE(f.ok()) << testing::PrintToString(bad);
    EXPECT_EQ(f.error().Message(), "invalid event frame");
  }
  EXPECT_TRUE(DecodeFrame("").ok());
}

}  // namespace
}  // namespace tw::desktop::botchannels
