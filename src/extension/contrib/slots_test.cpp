/*
 * Checks slot parsing, the claims register, and the range and run order of interceptor priorities.
 * Slot texts go through a table that pairs each with its exact error message, or with an empty
 * string when it must be accepted. The register test is one sequence of claims on a single object,
 * so its later expectations depend on the earlier claims.
 */
#include "extension/contrib/slots.h"

#include <gtest/gtest.h>

namespace tw::extension::contrib {
namespace {

// Origin stays empty, so sources made here differ by plug-in id alone and are labelled "plugin
// <id>".
ContributionSource Plugin(std::string id) {
  ContributionSource s;
  s.scope = "plugin";
  s.plugin_id = std::move(id);
  return s;
}

TEST(Slots, ParseSlot) {
  struct Case {
    std::string slot;
    std::string error;  // "" accepted
  };
  const std::string unknown = "extension: unknown slot ";
  const std::string tool_bad = ": empty or whitespace tool name";
  const std::string provider_bad = ": want provider:<name>/<model> or provider:plugin/<plugin>/<name>/<model>";
  // The refused cases pin down that nothing is trimmed or case-folded. "provider:plugin/gpt"
  // passes as a plain name and model, and "provider:open ai/gpt 5" passes because blanks are
  // checked in tool names and in the package part, not in a reference.
  for (const Case& tc : std::vector<Case>{
           {"system_prompt", ""},
           {"frontend_events", ""},
           {" system_prompt", unknown + R"(" system_prompt")"},
           {"System_Prompt", unknown + R"("System_Prompt")"},
           {"context:x", unknown + R"("context:x")"},
           {"tool:Grep", ""},
           {"tool:", R"(extension: invalid tool slot "tool:")" + tool_bad},
           {"tool:my tool", R"(extension: invalid tool slot "tool:my tool")" + tool_bad},
           {"provider:openai/gpt-5", ""},
           {"provider:openai", R"(extension: invalid provider slot "provider:openai")" + provider_bad},
           {"provider:openai/gpt/5", R"(extension: invalid provider slot "provider:openai/gpt/5")" + provider_bad},
           {"provider:/gpt", R"(extension: invalid provider slot "provider:/gpt")" + provider_bad},
           {"provider:plugin/acme/openai/gpt-5", ""},
           {"provider:plugin//openai/gpt-5",
            R"(extension: invalid provider slot "provider:plugin//openai/gpt-5")" + provider_bad},
           {"provider:plugin/ac me/openai/gpt-5",
            R"(extension: invalid provider slot "provider:plugin/ac me/openai/gpt-5")" + provider_bad},
           {"provider:plugin/gpt", ""},
           {"provider:open ai/gpt 5", ""},
       }) {
    Result<Slot> r = ParseSlot(tc.slot);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << tc.slot << ": " << r.error().Message();
      // An accepted slot comes back unchanged, prefix included.
      EXPECT_EQ(*r, tc.slot);
    } else {
      ASSERT_FALSE(r.ok()) << tc.slot;
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
  EXPECT_TRUE(IsProviderRef("a/b"));
  EXPECT_FALSE(IsProviderRef("a/"));
  EXPECT_EQ(SlotProviderRef("a/b"), "provider:a/b");
}

TEST(Slots, FirstClaimWinsAndASecondNamesBoth) {
  ReplaceClaims claims;
  // An Error converts to true when it holds a failure, so false here means the claim was recorded.
  EXPECT_FALSE(claims.Claim("system_prompt", Plugin("alpha")));
  Error second = claims.Claim("system_prompt", Plugin("beta"));
  EXPECT_EQ(second.Message(), R"(extension: replacement slot "system_prompt" claimed by [plugin alpha plugin beta])");
  ASSERT_TRUE(As<SlotConflictError>(second));
  EXPECT_EQ(As<SlotConflictError>(second)->owners.size(), 2u);
  // The owner's own second claim is refused as well. Both labels read alpha, which also shows that
  // beta's refused claim did not replace the owner.
  EXPECT_EQ(claims.Claim("system_prompt", Plugin("alpha")).Message(),
            R"(extension: replacement slot "system_prompt" claimed by [plugin alpha plugin alpha])");
  // Taken before the next two claims, so it must still hold one entry at the end, while the
  // register has two: "system_prompt" and "tool:grep". The invalid "System" adds nothing.
  std::map<Slot, ContributionSource> copy = claims.Claims();
  EXPECT_EQ(claims.Claim("System", Plugin("c")).Message(), R"(extension: unknown slot "System")");
  EXPECT_FALSE(claims.Claim("tool:grep", Plugin("c")));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy["system_prompt"].plugin_id, "alpha");
  EXPECT_EQ(claims.Claims().size(), 2u);
}

TEST(Interceptors, PriorityRangeAndRunOrder) {
  // Both ends of the range are allowed; the first refused values are one step beyond them.
  EXPECT_FALSE(ValidatePriority(-1000));
  EXPECT_FALSE(ValidatePriority(1000));
  EXPECT_EQ(ValidatePriority(1001).Message(), "extension: interceptor priority 1001 out of range [-1000, 1000]");
  EXPECT_EQ(ValidatePriority(-1001).Message(), "extension: interceptor priority -1001 out of range [-1000, 1000]");

  // Kind, id and origin are the same for all, so priority, plug-in id and order alone decide the
  // result.
  auto make = [](std::string plugin, int64_t priority, int64_t order = 0) {
    Contribution c;
    c.kind = "interceptor";
    c.id = "tool.before";
    c.source = Plugin(std::move(plugin));
    c.priority = priority;
    c.order = order;
    return c;
  };
  std::vector<Contribution> in = {make("b", 5), make("c", -3), make("a", 5, 2), make("a", 5, 1)};
  std::vector<Contribution> out = SortInterceptors(in);
  std::vector<std::string> got;
  for (const Contribution& c : out) got.push_back(c.source.plugin_id + std::to_string(c.order));
  // c runs first with priority -3. The other three tie at 5, so plug-in a precedes b, and a's two
  // entries follow their order, 1 then 2. b comes last despite its order of 0, because plug-in id
  // is compared before order.
  EXPECT_EQ(got, (std::vector<std::string>{"c0", "a1", "a2", "b0"}));
  EXPECT_EQ(in[0].source.plugin_id, "b");  // the argument is left as it was
}

}  // namespace
}  // namespace tw::extension::contrib
