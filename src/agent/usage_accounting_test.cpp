/*
 * Checks the token estimates and the usage arithmetic with small figures that can be added by
 * hand. Hand-built failed turns go through the estimator, and plain usages go through merging and
 * finalizing. No agent or provider is started, since the functions under test work on their
 * arguments alone.
 */
#include "agent/usage_accounting.h"

#include "agent/agent_internal.h"
#include "gtest/gtest.h"
#include "provider/errors.h"

namespace tw::agent {
namespace {

// Leaving hit and miss at zero gives a usage without a split, whose prompt is then counted as
// misses in a merge.
provider::Usage usage(int64_t prompt, int64_t completion, int64_t hit = 0, int64_t miss = 0) {
  provider::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  u.cache_hit_tokens = hit;
  u.cache_miss_tokens = miss;
  return u;
}

TEST(UsageAccountingTest, RequestEstimate) {
  provider::Request empty;
  // No messages and no tools leave the fixed base of 3.
  EXPECT_EQ(estimateSamplingRequestInputTokens(empty), 3);
  provider::Message m;
  m.role = "user";
  m.content = "hello";
  provider::Request one;
  one.messages = provider::MessageList(std::vector<provider::Message>{m});
  // 3 for the request, 4 for the message and 5 for "hello"; the role adds nothing.
  EXPECT_EQ(estimateSamplingRequestInputTokens(one), 12);
  EXPECT_EQ(estimateTextTokens("测试"), 2);  // 2 code points, 6 bytes → 2
  // Counting code points gives 41 while a quarter of the bytes gives 11, and the larger wins.
  EXPECT_EQ(estimateTextTokens(std::string(41, 'a')), 41);
}

TEST(UsageAccountingTest, FailedAttempts) {
  provider::Request req;
  streamedTurn ok;
  provider::Usage reported = usage(10, 2);
  // Without an error the report comes back untouched, whatever the request count.
  EXPECT_EQ(estimateFailedAttemptUsage(reported, 1, req, ok), reported);

  // A refusal in the headers phase with nothing produced.
  streamedTurn refused;
  provider::APIError api;
  api.status = 500;
  refused.err = api.ToError();
  std::optional<provider::Usage> u = estimateFailedAttemptUsage(std::nullopt, 1, req, refused);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->unknown);
  EXPECT_EQ(u->request_count, 1);
  EXPECT_EQ(u->total_tokens, 0);
  EXPECT_TRUE(unmeteredHeaderFailure(1, refused));
  EXPECT_FALSE(unmeteredHeaderFailure(0, refused));
  // Nothing went out and nothing came: no usage.
  EXPECT_FALSE(estimateFailedAttemptUsage(std::nullopt, 0, req, refused));

  // A stream cut after 40 bytes of text and 10 of reasoning, nothing reported.
  streamedTurn cut;
  cut.err = Error::New("cut");
  cut.interrupted = true;
  cut.text = std::string(40, 't');
  cut.reasoning = std::string(10, 'r');
  // The empty request supplies the prompt estimate of 3, all of it a miss. The completion comes
  // from the stream estimate, since no tool-call arguments raise it.
  u = estimateFailedAttemptUsage(std::nullopt, 1, req, cut);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->estimated);
  EXPECT_EQ(u->prompt_tokens, 3);
  EXPECT_EQ(u->cache_miss_tokens, 3);
  EXPECT_EQ(u->completion_tokens, 13);  // 10 + 3
  EXPECT_EQ(u->finish_reason, "interrupted");

  // Tool-call arguments of 100 bytes and 8 bytes of text.
  streamedTurn args;
  args.err = Error::New("cut");
  args.interrupted = true;
  args.text = std::string(8, 't');
  args.max_arg_chars = 100;
  u = estimateFailedAttemptUsage(std::nullopt, 1, req, args);
  ASSERT_TRUE(u);
  // A quarter of 8 is 2 and a quarter of 100 is 25, so 27 is the least the estimate may give.
  EXPECT_GE(u->completion_tokens, 27);

  provider::Usage length = usage(5, 5);
  length.finish_reason = "length";
  // The finish reason "length" marks a finished report, which wins even though the turn itself was
  // interrupted.
  EXPECT_EQ(estimateFailedAttemptUsage(length, 1, req, cut), length);
}

TEST(UsageAccountingTest, MergeAndFinalize) {
  // The second usage has no split, so its 100 prompt tokens join the 70 misses.
  std::optional<provider::Usage> m = mergeSamplingUsage(usage(100, 0, 30, 70), usage(100, 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cache_hit_tokens, 30);
  EXPECT_EQ(m->cache_miss_tokens, 170);
  EXPECT_EQ(m->prompt_tokens, 200);
  EXPECT_EQ(mergeSamplingUsage(usage(1, 0), usage(1, 0))->request_count, 2);
  EXPECT_EQ(mergeSamplingUsage(std::nullopt, usage(4, 0))->request_count, 1);
  EXPECT_EQ(mergeSamplingUsage(usage(4, 1), std::nullopt), usage(4, 1));

  provider::Usage acc = usage(10, 1);
  acc.finish_reason = "stop";
  provider::Usage latest = usage(6, 1, 2, 4);
  std::optional<provider::Usage> f = finalizeSamplingUsage(acc, latest);
  ASSERT_TRUE(f);
  // The latest record's empty finish reason replaces "stop"; the accumulated one must not survive.
  EXPECT_EQ(f->finish_reason, "");
  EXPECT_EQ(f->context_prompt_tokens, 6);
  EXPECT_EQ(f->context_cache_hit_tokens, 2);
  EXPECT_FALSE(finalizeSamplingUsage(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tw::agent
