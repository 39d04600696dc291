/*
 * Checks header cleaning, the choice of API key field and the spelling of names against a plain
 * header object, with no network involved. One map of mixed entries serves both the cleaning and
 * the applying checks, so both must agree on what survives.
 */
#include "provider/openai/http_headers.h"

#include <gtest/gtest.h>

namespace tw::provider::openai {
namespace {

TEST(HttpHeadersTest, CleanAndApply) {
  // Four names are reserved once trimmed and lowered, one value and one key are blank, which
  // leaves x-trace-id alone.
  const HeaderMap headers = {{" Authorization ", "x"}, {"CONTENT-TYPE", "y"}, {"host", "h"},          {"Accept", "a"},
                             {"x-empty", "  "},        {"  ", "v"},           {" x-trace-id ", " t "}};
  std::optional<HeaderMap> clean = cleanCustomHeaders(&headers);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, (HeaderMap{{"x-trace-id", "t"}}));
  const HeaderMap only_reserved = {{"accept", "x"}};
  EXPECT_FALSE(cleanCustomHeaders(&only_reserved));
  EXPECT_FALSE(cleanCustomHeaders(nullptr));

  netclient::Header h;
  h.Set("X-Trace-Id", "old");
  applyCustomHeaders(h, &headers);
  EXPECT_EQ(h.Get("x-trace-id"), "t");
  // A single entry shows that "old" was replaced and no second value was added.
  EXPECT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Entries()[0].first, "X-Trace-Id");
}

TEST(HttpHeadersTest, APIKey) {
  netclient::Header bearer;
  applyAPIKeyHeader(bearer, "https://api.example.com/v1", "  sk-1 ");
  EXPECT_EQ(bearer.Get("Authorization"), "Bearer sk-1");
  netclient::Header mimo;
  applyAPIKeyHeader(mimo, "https://api.xiaomimimo.com/v1", "k");
  EXPECT_EQ(mimo.Get("api-key"), "k");
  EXPECT_FALSE(mimo.Has("Authorization"));
  netclient::Header none;
  applyAPIKeyHeader(none, "https://api.example.com/v1", "  ");
  EXPECT_TRUE(none.Entries().empty());
}

TEST(HttpHeadersTest, CanonicalKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-opencode-SESSION"), "X-Opencode-Session");
  EXPECT_EQ(CanonicalHeaderKey("api-key"), "Api-Key");
  // A space cannot be part of a header name, so not even the first letter is raised.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace tw::provider::openai
