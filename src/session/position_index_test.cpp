#include "session/position_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tw::session {
namespace {

void SyncTo(PositionIndex& index, const std::vector<std::string>& list) {
  index.Sync(
      list.size(), [&](size_t i) -> std::string_view { return list[i]; },
      [&](size_t i) { return std::hash<std::string>()(list[i]); });
}

TEST(PositionIndexTest, FollowsAGrowingListAndCopiesStayApart) {
  std::vector<std::string> list;
  PositionIndex index;
  for (int i = 0; i < 1000; ++i) {
    list.push_back("id-" + std::to_string(i));
    // One at a time and, every 100, many at once.
    if (i % 100 != 99) SyncTo(index, list);
  }
  SyncTo(index, list);
  PositionIndex copy = index;
  std::vector<std::string> longer = list;
  longer.push_back("only-in-copy");
  SyncTo(copy, longer);
  // The source grows on after the copy, past a level boundary: neither sees
  // the other's additions.
  std::vector<std::string> own = list;
  for (int i = 0; i < 40; ++i) {
    own.push_back("only-in-index-" + std::to_string(i));
    SyncTo(index, own);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(index.Find(list[i]), i);
    ASSERT_EQ(copy.Find(list[i]), i);
  }
  EXPECT_EQ(copy.Find("only-in-copy"), list.size());
  EXPECT_FALSE(index.Find("only-in-copy"));
  EXPECT_EQ(index.Find("only-in-index-39"), list.size() + 39);
  EXPECT_FALSE(copy.Find("only-in-index-0"));
  EXPECT_FALSE(copy.Find("only-in-index-39"));
  EXPECT_FALSE(index.Find(""));
  EXPECT_TRUE(index.Unique());
}

// Lists long enough for levels of many runs, grown in steps of every size
// (one at a time, short and long batches): every id is found where it is,
// ids never added are not found.
TEST(PositionIndexTest, LongListsFindEveryIdAtItsPosition) {
  for (size_t step : {size_t{1}, size_t{7}, size_t{33}, size_t{1000}, size_t{20000}}) {
    SCOPED_TRACE(step);
    std::vector<std::string> list;
    PositionIndex index;
    while (list.size() < 20000) {
      for (size_t k = 0; k < step && list.size() < 20000; ++k) list.push_back("m" + std::to_string(list.size() * 7919));
      SyncTo(index, list);
    }
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(index.Find(list[i]), i) << list[i];
    for (size_t i = 0; i < 2000; ++i) ASSERT_FALSE(index.Find("absent-" + std::to_string(i)));
    EXPECT_TRUE(index.Unique());
  }
}

TEST(PositionIndexTest, ReplacedShrunkOrDuplicatedLists) {
  struct Case {
    std::string name;
    std::vector<std::string> first, then;
    std::string id;
    std::optional<size_t> want;
    bool unique;
  };
  const Case cases[] = {
      {"shrunk", {"a", "b", "c"}, {"a", "c"}, "c", 1, true},
      {"last item replaced", {"a", "b", "c"}, {"x", "y", "z", "w"}, "a", std::nullopt, true},
      {"empty ids skipped", {"a", "", "c"}, {"a", "", "c", ""}, "", std::nullopt, true},
      {"duplicate", {"a", "b"}, {"a", "b", "a"}, "a", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionIndex index;
    SyncTo(index, c.first);
    SyncTo(index, c.then);
    EXPECT_EQ(index.Find(c.id), c.want);
    EXPECT_EQ(index.Unique(), c.unique);
  }
}

}  // namespace
}  // namespace tw::session
