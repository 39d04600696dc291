/*
 * Runs CollectJSONRefs over a table of small JSON documents, comparing the number of references
 * found, and then checks the individual fields of one result.
 */
#include "attachment/collect_refs.h"

#include "gtest/gtest.h"

namespace tw::attachment {
namespace {

TEST(CollectJSONRefsTest, Shapes) {
  struct Case {
    const char* json;
    size_t want;
  };
  // The array row expects 1 because 5.9 bytes is cut to 5, which makes its key equal to the first
  // reference. In the next row an indexDigest alone makes the keys differ, so 2 remain.
  const Case cases[] = {
      {R"({"digest":"d","bytes":5})", 1},
      {R"({"v":1,"digest":"d","bytes":5})", 0},
      {R"({"v":null,"digest":"d","bytes":5})", 1},
      {R"({"v":1,"content":{"digest":"d","bytes":5}})", 1},
      {R"({"digest":"d","bytes":0})", 0},
      {R"({"digest":"","bytes":3})", 0},
      {R"([{"a":{"digest":"d","bytes":5}},{"b":[{"digest":"d","bytes":5.9}]}])", 1},
      {R"([{"digest":"d","bytes":5},{"digest":"d","bytes":5,"indexDigest":"i"}])", 2},
      {"not json", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(CollectJSONRefs(c.json).size(), c.want);
  }
  auto refs = CollectJSONRefs(R"({"content":{"digest":"e","bytes":7.8,"mediaType":"image/png","name":"a.png"}})");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].digest, "e");
  EXPECT_EQ(refs[0].bytes, 7);
  EXPECT_EQ(refs[0].media_type, "image/png");
  EXPECT_EQ(refs[0].name, "a.png");
}

}  // namespace
}  // namespace tw::attachment
