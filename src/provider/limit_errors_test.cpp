/*
 * Holds the limit parsers to concrete vendor answers, then checks how the resulting errors behave
 * in a chain, how the mode enums print and how a budget policy is looked up. Answer builds the
 * HTTP refusal that the parser and chain tests share; the parsers read its status and body, while
 * provider and protocol matter here only for the error text. The policy test uses two small
 * provider types, one with a policy and one without.
 */
#include "provider/limit_errors.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

APIError Answer(int status, std::string body) {
  APIError api;
  api.provider = "deepseek";
  api.protocol = "openai";
  api.status = status;
  api.body = std::move(body);
  return api;
}

TEST(ParseContextLimitErrorTest, ReadsTheNumbers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool found;
    // Expected counts, not looked at when found is false. With found true, a zero means an error
    // that lacks that count.
    int64_t window, requested, prompt, completion;
  };
  // The two inconsistent rows differ only in the closing phrase: 120000 + 5000 does not make
  // 130000, so the numbers are dropped, and the phrase alone yields an error with zero counts. The
  // row with 9000 input tokens is refused although the window is 8192, because neither a total nor
  // a completion is given.
  const Case cases[] = {
      {"wording A", 400,
       "This model's maximum context length is 128000 tokens. However, you requested 130000 tokens (120000 in the "
       "messages, 10000 in the completion). Please reduce the length.",
       true, 128000, 130000, 120000, 10000},
      {"wording A, inconsistent sum", 400,
       "maximum context length is 128000 tokens. However, you requested 130000 tokens (120000 in the messages, 5000 "
       "in the completion)",
       false, 0, 0, 0, 0},
      {"inconsistent, but the vendor says so", 400,
       "maximum context length is 128000 tokens. However, you requested 130000 tokens (120000 in the messages, 5000 "
       "in the completion). Prompt exceeds max length",
       true, 0, 0, 0, 0},
      {"JSON without requested total or completion", 413,
       R"({"error":{"max_context_length":8192},"usage":{"input_tokens":9000}})", false, 0, 0, 0, 0},
      {"JSON numbers", 422, R"({"error":{"context_length":8192,"prompt_tokens":8000,"completion_tokens":500}})", true,
       8192, 8500, 8000, 500},
      {"JSON message in wording B", 400,
       R"({"error":{"message":"prompt is too long: 210000 tokens > 200000 maximum","type":"invalid_request_error"}})",
       true, 200000, 210000, 210000, 0},
      {"wording B below the maximum", 400,
       R"({"error":{"message":"prompt is too long: 190000 tokens > 200000 maximum"}})", false, 0, 0, 0, 0},
      {"wording C", 400, "Input length 9000 exceeds the maximum length 8192.", true, 8192, 9000, 9000, 0},
      {"wording D", 400, "input length and `max_tokens` exceed context limit: 190000 + 20000 > 200000", true, 200000,
       210000, 190000, 20000},
      {"server error", 500,
       "maximum context length is 128000 tokens. However, you requested 130000 tokens (120000 in the messages, 10000 "
       "in the completion)",
       false, 0, 0, 0, 0},
      {"unrelated", 400, R"({"error":{"message":"bad tool schema"}})", false, 0, 0, 0, 0},
      {"error is a string", 400, R"({"error":"prompt exceeds max length"})", true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<ContextLimitError> got = ParseContextLimitError(Answer(c.status, c.body));
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->window_tokens, c.window) << c.name;
    EXPECT_EQ(got->requested_tokens, c.requested) << c.name;
    EXPECT_EQ(got->prompt_tokens, c.prompt) << c.name;
    EXPECT_EQ(got->completion_tokens, c.completion) << c.name;
    // Stops before the dereference below if the answer was not kept.
    ASSERT_TRUE(got->api_error.has_value());
    EXPECT_EQ(got->api_error->body, c.body);
  }
  EXPECT_FALSE(ParseContextLimitError(std::nullopt).has_value());
}

TEST(ParseOutputLimitErrorTest, ReadsRequestedAndMaximum) {
  auto got = ParseOutputLimitError(
      Answer(400, "max_tokens is too large: 64000. This model supports at most 32000 completion tokens"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->requested_tokens, 64000);
  EXPECT_EQ(got->max_output_tokens, 32000);
  // The same sentence with the numbers swapped: a request of 32000 under a maximum of 64000 is no
  // overflow.
  EXPECT_FALSE(ParseOutputLimitError(
      Answer(400, "max_tokens is too large: 32000. This model supports at most 64000 completion tokens")));
  EXPECT_FALSE(ParseOutputLimitError(
      Answer(500, "max_tokens is too large: 64000. This model supports at most 32000 completion tokens")));
  EXPECT_FALSE(ParseOutputLimitError(Answer(400, "  ")));
}

TEST(LimitErrorTest, TextsAndChains) {
  ContextLimitError bare;
  EXPECT_EQ(bare.Text(), "context limit exceeded");
  EXPECT_EQ(OutputLimitError{}.Text(), "output token limit exceeded");

  APIError api = Answer(400, "too long");
  ContextLimitError cle{api, 10, 20, 0, 0};
  // Wrapping adds the "stream" prefix but must leave both the limit error and the API error below
  // it findable by type.
  tw::Error err = cle.ToError().Wrap("stream");
  EXPECT_EQ(err.Message(), "stream: deepseek \u00b7 Chat Completions: status 400: too long");
  std::optional<ContextLimitError> found = AsContextLimitError(err);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->requested_tokens, 20);
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_EQ(As<APIError>(err)->status, 400);
  EXPECT_FALSE(AsOutputLimitError(err).has_value());
  EXPECT_TRUE(AsOutputLimitError(OutputLimitError{std::nullopt, 5, 4}.ToError()).has_value());
}

TEST(LimitModesTest, Names) {
  EXPECT_EQ(String(ContextWindowMode::kShared), "shared");
  EXPECT_EQ(String(ContextWindowMode::kIndependent), "independent");
  // 7 is no enumerator, yet the cast is well defined because the enum has a fixed underlying type.
  EXPECT_EQ(String(static_cast<ContextWindowMode>(7)), "unknown");
  EXPECT_EQ(String(OutputLimitMode::kRequired), "required");
  EXPECT_EQ(String(OutputLimitMode::kUnsupported), "unsupported");
  EXPECT_EQ(String(OutputLimitMode::kAlways), "always");
  EXPECT_EQ(String(static_cast<OutputLimitMode>(9)), "omit_when_safe");
}

// The virtual destructor makes the type polymorphic, which dynamic_cast from a FakeProvider
// pointer requires.
struct FakeProvider {
  virtual ~FakeProvider() = default;
};
struct BudgetedProvider : FakeProvider, ContextBudgetPolicyProvider {
  // The return type is qualified because the method's own name hides the struct inside the class.
  provider::ContextBudgetPolicy ContextBudgetPolicy() const override {
    return {ContextWindowMode::kShared, 32000, 64000, OutputLimitMode::kAlways};
  }
};

TEST(ContextBudgetPolicyTest, Resolve) {
  BudgetedProvider budgeted;
  FakeProvider plain;
  // A typed null is needed, since a bare nullptr would give the template nothing to deduce P from.
  const FakeProvider* absent = nullptr;
  // Naming FakeProvider forces a run-time cast across to the sibling base; with P deduced as
  // BudgetedProvider it would be a plain upcast.
  EXPECT_EQ(ResolveContextBudgetPolicy<FakeProvider>(&budgeted).max_output_tokens, 64000);
  EXPECT_EQ(ResolveContextBudgetPolicy(&plain), ContextBudgetPolicy{});
  EXPECT_EQ(ResolveContextBudgetPolicy(absent), ContextBudgetPolicy{});
}

}  // namespace
}  // namespace tw::provider
