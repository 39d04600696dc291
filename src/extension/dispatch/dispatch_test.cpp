#include "extension/dispatch/dispatch.h"

#include <gtest/gtest.h>

namespace tw::extension::dispatch {
namespace {

TEST(Payloads, EmptyKeysAreLeftOutButTheRequest) {
  EXPECT_EQ(*EncodePayload(AgentStartPayload{}), "{}");
  // The request's required members are always written; absent lists as null.
  EXPECT_EQ(*EncodePayload(ProviderRequestPayload{}), R"({"request":{"messages":null,"tools":null,"maxTokens":0}})");
  protocol::ProviderRequest empty;
  empty.messages.emplace();
  empty.tools.emplace();
  EXPECT_EQ(*EncodePayload(ProviderRequestPayload{empty}), R"({"request":{"messages":[],"tools":[],"maxTokens":0}})");
  ProviderResponsePayload r;
  r.text = "<hi>";
  r.usage = protocol::ProviderUsage{1, 2, 3, 0, 0, 0, "stop"};
  EXPECT_EQ(*EncodePayload(r),
            R"({"text":"\u003chi\u003e","usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3,)"
            R"("cacheHitTokens":0,"cacheMissTokens":0,"reasoningTokens":0,"finishReason":"stop"}})");
  EXPECT_EQ(*EncodePayload(PermissionPayload{"bash", "{}", true, "deny"}),
            R"({"name":"bash","arguments":"{}","readOnly":true,"hostDecision":"deny"})");
}

TEST(Errors, Texts) {
  Error b = BlockError{"x", "permission.decision", "no"}.ToError();
  EXPECT_EQ(b.Message(), "extension x blocked permission.decision: no");
  ASSERT_TRUE(As<BlockError>(b));
  EXPECT_EQ(As<BlockError>(b)->plugin, "x");
  EXPECT_EQ(FailureError("x", "tool.after", "crashed").Message(), "extension x failed at tool.after: crashed");
  EXPECT_EQ(ViolationError("x", "tool.before", "bad").Message(),
            "extension x violated the intercept contract at tool.before: bad");
  EXPECT_EQ(AllowOverDenyAudit("x"), "extension x allowed the tool overriding the host deny");
}

}  // namespace
}  // namespace tw::extension::dispatch
