/*
 * Checks both directions of the footnote code: tool output, as JSON or plain lines, into hits, and
 * hits into Markdown. The two are tested apart, against literal values.
 */
#include "provider/search_footnotes.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

TEST(SearchFootnotes, ReadsSourcesFromJsonOrLines) {
  using Hits = std::vector<ServerSearchHit>;
  struct Case {
    std::string_view output;
    Hits hits;
  } cases[] = {
      {R"({"sources":[{"title":"A","url":"https://a.example/"}]})", {{"A", "https://a.example/"}}},
      {R"({"sources":[]})", {}},
      // No "sources" (or a null one): read as lines.
      {"{\"other\":1}", {{"{\"other\":1}", ""}}},
      {"Title\nhttps://one.example/\nhttps://two.example/\n",
       {{"Title", "https://one.example/"}, {"", "https://two.example/"}}},
      {"  \n\n", {}},
  };
  // The raw output is printed on a mismatch, since the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(ParseServerSearchOutput(c.output), c.hits) << c.output;
}

TEST(SearchFootnotes, WritesOneBulletPerSource) {
  EXPECT_EQ(FormatServerSearchFootnotes({}), "");
  EXPECT_EQ(FormatServerSearchFootnotes({{"", ""}}), "");
  // A hit without a title keeps its bold markers, hence the bare "****"; one without a URL ends
  // after its title.
  EXPECT_EQ(
      FormatServerSearchFootnotes({{"Title", "https://one.example/"}, {"", "https://two.example/"}, {"Bare", ""}}),
      "\n\n- **Title**\n  <https://one.example/>\n- ****\n  <https://two.example/>\n- **Bare**\n");
}

}  // namespace
}  // namespace tw::provider
