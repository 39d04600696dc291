#include "session/message_field.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::session {
namespace {

std::string readInRanges(std::string_view text, int64_t limit) {
  std::string joined;
  int64_t offset = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    MessageFieldPage page;
    fillMessageFieldPage(page, text, offset, limit);
    EXPECT_EQ(page.total_bytes, static_cast<int64_t>(text.size()));
    joined += page.data;
    if (page.next_offset == 0) break;
    EXPECT_GT(page.next_offset, offset);
    offset = page.next_offset;
  }
  return joined;
}

TEST(MessageFieldTest, ExtractKeepsStoredBytes) {
  const std::string record = R"({"role":"user","content":"a \u00e9 \"q\" \\ b","n":1.50e3,"content2":{"x": [1, 2]}})";
  EXPECT_EQ(*extractMessageField(record, "content"), R"("a \u00e9 \"q\" \\ b")");
  EXPECT_EQ(*extractMessageField(record, "n"), "1.50e3");
  EXPECT_EQ(*extractMessageField(record, "content2"), R"({"x": [1, 2]})");
  EXPECT_EQ(*extractMessageField(record, "canonicalMessage"), record);
  EXPECT_TRUE(Is(extractMessageField(record, "Content").error(), ErrMessageNoSuchField));
  EXPECT_EQ(extractMessageField("[1]", "content").error().Message(), "session: canonical message is not a JSON object");
  // A key spelled with an escape is matched by its decoded name.
  EXPECT_EQ(*extractMessageField(R"({"c\u006fntent":"x"})", "content"), R"("x")");
}

TEST(MessageFieldTest, RangesNeverSplitCharactersOrEscapes) {
  const std::string text = "\"h\xC3\xA9llo \\\\ w\\\"rld \xF0\x9F\x98\x80 end\"";
  for (int64_t limit : {1, 2, 3, 4, 5, 7, 64}) EXPECT_EQ(readInRanges(text, limit), text) << limit;

  struct Case {
    std::string text;
    int64_t offset, limit;
    int64_t begin, end;
  } cases[] = {
      {"ab\xC3\xA9z", 0, 3, 0, 2},        // would end inside é: ends before it
      {"ab\xC3\xA9z", 2, 3, 2, 5},        // the next range starts with it
      {"ab\\nz", 0, 3, 0, 2},             // would end right after one backslash
      {"a\\\\z", 0, 3, 0, 3},             // after two backslashes: keeps both
      {"\xF0\x9F\x98\x80z", 0, 2, 0, 4},  // limit below the character: widened
      {"\\\"z", 0, 1, 0, 2},              // limit below the escape pair: widened
      {"abc", 3, 4, 3, 3},                // offset at the end
      {"abc", 0, 0, 0, 3},                // limit 0 means the full range
  };
  for (const Case& c : cases) {
    FieldRange r = messageFieldRange(c.text, c.offset, c.limit);
    EXPECT_EQ(r.begin, c.begin) << c.text << " " << c.offset << " " << c.limit;
    EXPECT_EQ(r.end, c.end) << c.text << " " << c.offset << " " << c.limit;
  }
  std::string big(kMessageFieldRangeBytes + 10, 'x');
  EXPECT_EQ(messageFieldRange(big, 0, 1 << 30).end, kMessageFieldRangeBytes);
}

TEST(MessageFieldTest, PageJson) {
  MessageFieldPage page{"ready", "m1", 0, "content", 0, 0, "", 0, "utf-8"};
  fillMessageFieldPage(page, R"("abcdef")", 0, 4);
  EXPECT_EQ(*json::Marshal(page),
            R"({"status":"ready","messageId":"m1","version":0,"field":"content","totalBytes":8,"offset":0,)"
            R"("data":"ImFiYw==","nextOffset":4,"encoding":"utf-8"})");
  fillMessageFieldPage(page, R"("abcdef")", 8, 4);
  EXPECT_TRUE(page.data.empty());
  EXPECT_EQ(page.next_offset, 0);
}

}  // namespace
}  // namespace tw::session
