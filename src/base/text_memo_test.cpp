#include "base/text_memo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "base/shared_text.h"

namespace tw {
namespace {

// A text made before is found by the bytes it was made from (another buffer
// with the same bytes included), never for other bytes of the same length; a
// failed making is not kept; the oldest pairs leave when the count or the
// bytes pass the bounds, and a pair over the whole budget is never kept.
TEST(TextMemoTest, FindsWhatWasMadeOfTheSameBytesWithinItsBounds) {
  TextMemo memo(2, 100);
  int made = 0;
  auto upper = [&](std::string_view text) -> std::shared_ptr<const std::string> {
    ++made;
    if (text == "fail") return nullptr;
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::make_shared<const std::string>(out);
  };
  auto first = memo.Get("abc", upper);
  EXPECT_EQ(*first, "ABC");
  const std::string same = std::string("ab") + "c";
  EXPECT_EQ(memo.Get(same, upper).get(), first.get());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*memo.Get("abd", upper), "ABD");
  EXPECT_EQ(made, 2);
  EXPECT_EQ(memo.Get("fail", upper), nullptr);
  EXPECT_EQ(memo.Get("fail", upper), nullptr);
  EXPECT_EQ(made, 4);
  memo.Get("xyz", upper);  // a third pair: "abc", the oldest, leaves
  EXPECT_EQ(made, 5);
  memo.Get("abd", upper);
  EXPECT_EQ(made, 5);
  memo.Get("abc", upper);
  EXPECT_EQ(made, 6);
  const std::string large(60, 'q');  // 120 bytes with its made text
  memo.Get(large, upper);
  memo.Get(large, upper);
  EXPECT_EQ(made, 8);
}

// Long texts are told apart by all their bytes, though their fingerprint
// reads only samples: texts that differ in one byte anywhere (a sampled
// place or not) each get their own made text.
TEST(TextMemoTest, LongTextsThatDifferInOneByteAreToldApart) {
  const std::string base(300000, 'a');
  EXPECT_EQ(TextFingerprint(base), TextFingerprint(std::string(base)));
  TextMemo memo(64, 64u << 20);
  int made = 0;
  auto tagged = [&](std::string_view text) -> std::shared_ptr<const std::string> {
    ++made;
    const size_t at = text.find('b');
    return std::make_shared<const std::string>(at == std::string_view::npos ? "none" : std::to_string(at));
  };
  EXPECT_EQ(*memo.Get(base, tagged), "none");
  for (size_t at : {size_t{0}, size_t{1}, size_t{4095}, size_t{150001}, base.size() - 1}) {
    std::string changed = base;
    changed[at] = 'b';
    EXPECT_EQ(*memo.Get(changed, tagged), std::to_string(at)) << at;
    EXPECT_EQ(*memo.Get(std::string(changed), tagged), std::to_string(at)) << at;
  }
  EXPECT_EQ(*memo.Get(base, tagged), "none");
  EXPECT_EQ(made, 6);
}

// A pair made from a shared buffer keeps that buffer as its key, not a copy,
// and is found again by the same bytes from anywhere; the quoting of a long
// shared text is the writer's and is shared with the plain form's callers.
TEST(TextMemoTest, SharedTextsAreKeptByTheirOwnBuffer) {
  TextMemo memo(4, 64u << 20);
  int made = 0;
  auto sized = [&](std::string_view text) -> std::shared_ptr<const std::string> {
    ++made;
    return std::make_shared<const std::string>(std::to_string(text.size()));
  };
  auto buffer = std::make_shared<const std::string>(200000, 'z');
  const long holders = buffer.use_count();
  const auto first = memo.Get(buffer, sized);
  EXPECT_EQ(*first, "200000");
  EXPECT_EQ(buffer.use_count(), holders + 1);  // the memo holds the buffer itself
  EXPECT_EQ(memo.Get(std::string(200000, 'z'), sized).get(), first.get());
  EXPECT_EQ(made, 1);

  const SharedText text(std::string(kQuotedLongTextMin + 7, '"'));
  const auto quoted = QuotedLongSharedText(text);
  std::string want = "\"";
  for (size_t k = 0; k < text.size(); ++k) want += "\\\"";
  want += "\"";
  EXPECT_TRUE(*quoted == want);
  EXPECT_EQ(QuotedLongText(std::string(text)).get(), quoted.get());
  EXPECT_EQ(*QuotedLongSharedText(SharedText("a\nb")), "\"a\\nb\"");
}

}  // namespace
}  // namespace tw
