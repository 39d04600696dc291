#include "base/text_memo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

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

}  // namespace
}  // namespace tw
