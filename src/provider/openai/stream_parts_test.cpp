/*
 * Checks how streamed content is split into reasoning and answer text, how a stream that ended too
 * early is diagnosed, and how token usage is normalised and merged. The splitter's table and
 * cutting tests push pieces in order and then flush, so input still held at the end is counted.
 * The probe is fed raw lines before it is asked for an error, because the error depends on what
 * those lines contained.
 */
#include "provider/openai/stream_parts.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "netclient/http.h"
#include "provider/api_errors.h"

namespace tw::provider::openai {
namespace {

// Feeds the pieces and returns all reasoning and all text, flush included.
std::pair<std::string, std::string> Split(const std::vector<std::string>& pieces) {
  thinkSplitter s;
  std::string reasoning, text;
  for (const std::string& p : pieces) {
    auto parts = s.push(p);
    reasoning += parts.reasoning;
    text += parts.text;
  }
  // Flush must come last, because the splitter may still hold undecided input. With the single
  // piece "<thi" the characters count as text once nothing more can complete the tag.
  auto rest = s.flush();
  return {reasoning + rest.reasoning, text + rest.text};
}

TEST(ThinkSplitterTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reasoning;
    std::string text;
  };
  // In the first case "  <thi" may still become a tag, the second piece completes it and yields
  // "plan", and the third closes the block, after which the line feeds before "Answer" are
  // dropped. Leading blanks survive when no block follows, and a partial close tag at the end
  // stays in the reasoning.
  const Case cases[] = {
      {"tags split across pieces", {"  <thi", "nk>plan</th", "ink>\n\nAnswer"}, "plan", "Answer"},
      {"not the exact opening tag", {"<thinking>x"}, "", "<thinking>x"},
      {"ends inside the block", {"<think>still thinking"}, "still thinking", ""},
      {"ends with a partial close tag", {"<think>a</thi"}, "a</thi", ""},
      {"plain text with leading blanks kept", {"  hello", " world"}, "", "  hello world"},
      {"undecided short prefix at the end", {"<thi"}, "", "<thi"},
      {"blanks after a close tag that came alone", {"<think>", "one ", "two", "</think>", " ok"}, "one two", "ok"},
      {"blanks after the close tag in later pieces", {"<think>a</think>", "\n", " \t", "\nb c"}, "a", "b c"},
      {"only the blanks right after the tag go", {"<think>a</think>", "b", " c"}, "a", "b c"},
      {"after the block everything is text", {"<think>r</think>a", "<think>b"}, "r", "a<think>b"},
  };
  for (const Case& c : cases) {
    auto [reasoning, text] = Split(c.pieces);
    EXPECT_EQ(reasoning, c.reasoning) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// Where the server cuts the content must not change the answer: every way of
// cutting each content into up to three pieces gives what the whole gives.
TEST(ThinkSplitterTest, AnyCutGivesTheWholeResult) {
  const std::string contents[] = {
      "<think>a</think>\nb",  // found by fuzzing: "\nb" in its own piece kept the line feed
      " \n<think>plan\n</think> \r\n\tAnswer </think> x",
      "<think></think>\n\n",
      "<think>x</thinkk></think>y",
      "  <thin>k",
      "text <think>not a block</think>  z",
  };
  for (const std::string& whole : contents) {
    // The reference is the splitter's own result for the uncut content, so the loops prove
    // consistency; the table above fixes the actual values.
    const auto expected = Split({whole});
    // Cuts start at 1 and j starts after i, so no piece is empty. The first content has 18
    // characters, giving 17 cuts in two and 136 in three.
    for (size_t i = 1; i < whole.size(); ++i) {
      EXPECT_EQ(Split({whole.substr(0, i), whole.substr(i)}), expected) << whole << " cut at " << i;
      for (size_t j = i + 1; j < whole.size(); ++j) {
        EXPECT_EQ(Split({whole.substr(0, i), whole.substr(i, j - i), whole.substr(j)}), expected)
            << whole << " cut at " << i << " and " << j;
      }
    }
  }
}

TEST(ThinkSplitterTest, HoldsOnlyAPossibleCloseTag) {
  thinkSplitter s;
  // "abc" comes out at once and "</" is held; the "x" rules the tag out, so the held characters
  // follow with it as reasoning.
  EXPECT_EQ(s.push("<think>abc</").reasoning, "abc");
  EXPECT_EQ(s.push("x").reasoning, "</x");
  EXPECT_EQ(markerSuffixLen("abc</think"), 7u);
  EXPECT_EQ(markerSuffixLen("abc<"), 1u);
  EXPECT_EQ(markerSuffixLen("abc"), 0u);
}

TEST(SseProbeTest, NonStreamingEndpoint) {
  sseProbe probe;
  EXPECT_FALSE(probe.dataLine("   "));
  EXPECT_FALSE(probe.dataLine(R"({"error":"not found"})"));
  EXPECT_FALSE(probe.dataLine("second"));
  EXPECT_FALSE(probe.sawData);
  // No data line was seen and the type is not an event stream, hence this error. It quotes the
  // first line that is not blank.
  Error err = probe.incompleteErr("acme", " application/json ");
  EXPECT_TRUE(Is(err, kErrNonStreamingEndpoint));
  EXPECT_EQ(err.Message(),
            "acme: stream ended before any SSE event (Content-Type \"application/json\", first line "
            "\"{\\\"error\\\":\\\"not found\\\"}\") \u2014 the endpoint returned a non-streaming response, e.g. a "
            "gateway landing page. Check that request_url/base_url points to a full API endpoint such as "
            "/v1/chat/completions or /v1/responses, not a gateway root: endpoint returned a non-streaming response");

  // An event stream type or a missing one gives no sign of a wrong endpoint, so the same probe
  // reports a plain early end.
  EXPECT_EQ(probe.incompleteErr("acme", "text/event-stream").Message(),
            "acme: stream ended before completion: unexpected EOF");
  EXPECT_EQ(probe.incompleteErr("acme", "").Message(), "acme: stream ended before completion: unexpected EOF");
  EXPECT_TRUE(Is(probe.incompleteErr("acme", ""), netclient::kErrUnexpectedEOF));

  // A single data line rules out the non-streaming diagnosis, whatever the content type.
  sseProbe data;
  EXPECT_TRUE(data.dataLine(" data: {} "));
  EXPECT_FALSE(Is(data.incompleteErr("acme", "text/html"), kErrNonStreamingEndpoint));
}

TEST(SseProbeTest, ClipsTheFirstLine) {
  sseProbe probe;
  probe.dataLine(std::string(300, 'x'));
  EXPECT_EQ(probe.firstLine, std::string(120, 'x') + "\u2026");
  EXPECT_TRUE(isEventStreamContentType("application/x-NDJSON"));
  EXPECT_FALSE(isEventStreamContentType("text/html"));
}

TEST(UsageTest, Normalise) {
  struct Case {
    const char* name;
    std::string json;
    Usage want;
  };
  // Values the vendor leaves out are derived. Misses are 100 - 30 = 70 in the first case, and the
  // total is 100 + 20 = 120 in the second. The input form splits the prompt, so 10 + 5 + 85 = 100,
  // with 10 + 5 = 15 misses.
  const Case cases[] = {
      {"openai form with cached details",
       R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":5}})",
       Usage{.prompt_tokens = 100,
             .completion_tokens = 20,
             .total_tokens = 120,
             .cache_hit_tokens = 30,
             .cache_miss_tokens = 70,
             .reasoning_tokens = 5}},
      {"deepseek hit and miss",
       R"({"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40})",
       Usage{.prompt_tokens = 100,
             .completion_tokens = 20,
             .total_tokens = 120,
             .cache_hit_tokens = 60,
             .cache_miss_tokens = 40}},
      {"input form",
       R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":85,"output_tokens":7})",
       Usage{.prompt_tokens = 100,
             .completion_tokens = 7,
             .total_tokens = 107,
             .cache_hit_tokens = 85,
             .cache_miss_tokens = 15}},
      {"all hits: no misses", R"({"prompt_tokens":50,"prompt_tokens_details":{"cached_tokens":50}})",
       Usage{.prompt_tokens = 50, .total_tokens = 50, .cache_hit_tokens = 50}},
      {"empty", "{}", Usage{}},
  };
  for (const Case& c : cases) {
    Result<wireUsage> w = json::Unmarshal<wireUsage>(c.json);
    ASSERT_TRUE(w.ok()) << c.name;
    EXPECT_EQ(normaliseUsage(*w), c.want) << c.name;
  }
}

TEST(UsageTest, Merge) {
  Usage a{.prompt_tokens = 10, .completion_tokens = 2, .total_tokens = 12, .finish_reason = "length"};
  Usage b{.prompt_tokens = 20, .completion_tokens = 3, .total_tokens = 23, .finish_reason = "stop", .request_count = 2};
  EXPECT_FALSE(mergeUsage(std::nullopt, std::nullopt, true));
  EXPECT_EQ(mergeUsage(std::nullopt, b, true), b);
  EXPECT_EQ(mergeUsage(a, std::nullopt, true), a);
  // Token counts add up, 10 + 20 = 30 and 12 + 23 = 35. A usage without an explicit request count
  // stands for one request, so 1 + 2 = 3. The second finish reason wins.
  std::optional<Usage> summed = mergeUsage(a, b, true);
  EXPECT_EQ(summed->prompt_tokens, 30);
  EXPECT_EQ(summed->total_tokens, 35);
  EXPECT_EQ(summed->request_count, 3);
  EXPECT_EQ(summed->finish_reason, "stop");
  EXPECT_EQ(mergeUsage(a, b, false)->request_count, 2);
}

}  // namespace
}  // namespace tw::provider::openai
