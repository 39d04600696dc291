/*
 * Checks what a reasoning capability says about itself: its state word, its verdict on a requested
 * effort, the result of restricting it, and its JSON form. The tests build capabilities mostly
 * through Cap and compare complete error texts and JSON strings, so a change of wording or key
 * order breaks them.
 */
#include "provider/reasoning.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

ReasoningCapability Cap(std::vector<std::string> ids, std::string def = "", bool unknown = false) {
  return ReasoningCapability{ReasoningOptions(ids), std::move(def), unknown};
}

TEST(ReasoningCapabilityTest, State) {
  EXPECT_EQ(Cap({"low"}).State(), "supported");
  EXPECT_EQ(Cap({}).State(), "unsupported");
  EXPECT_EQ(ReasoningCapability{}.State(), "unsupported");
  // The unknown flag wins even when options are listed.
  EXPECT_EQ(Cap({"low"}, "", true).State(), "unknown");
}

TEST(ReasoningCapabilityTest, Validate) {
  struct Case {
    const char* name;
    ReasoningCapability cap;
    std::string effort;
    std::string want;  // empty: success
  };
  // In the first row the requested low is an option, yet the error names medium, so the default is
  // checked as well. The rows with a bad option list fail although no effort is asked for, so the
  // list itself is checked too.
  const Case cases[] = {
      {"default not an option", Cap({"low", "high"}, "medium"), "low",
       R"(UNSUPPORTED_REASONING_EFFORT: model "m" does not support "medium" (supported: [low high]))"},
      {"repeated option", Cap({"high", "high"}), "",
       R"(INVALID_MODEL_REASONING: model "m" has invalid or repeated effort ID "high")"},
      {"auto option", Cap({"low", "auto"}), "",
       R"(INVALID_MODEL_REASONING: model "m" has invalid or repeated effort ID "auto")"},
      {"empty option", Cap({""}), "", R"(INVALID_MODEL_REASONING: model "m" has invalid or repeated effort ID "")"},
      {"unknown levels", Cap({}, "", true), "high",
       R"(UNKNOWN_MODEL_REASONING: reasoning levels for model "m" are not declared; cannot validate "high". Select auto or configure this model's reasoning_protocol and supported_efforts)"},
      {"unknown, empty effort", Cap({}, "", true), "", ""},
      {"no options, empty effort", Cap({}), "", ""},
      {"exact comparison", Cap({"low", "high"}), "High",
       R"(UNSUPPORTED_REASONING_EFFORT: model "m" does not support "High" (supported: [low high]))"},
      {"auto is not special", Cap({"low"}), "auto",
       R"(UNSUPPORTED_REASONING_EFFORT: model "m" does not support "auto" (supported: [low]))"},
      {"supported", Cap({"low", "high"}, "high"), "low", ""},
  };
  for (const Case& c : cases) {
    Error err = c.cap.Validate("m", c.effort);
    // A success has an empty message, which is why an empty want can stand for it.
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(ReasoningCapabilityTest, UnsupportedEffortIsTyped) {
  Error err = Cap({"low", "high"}).Validate("m", "max");
  const UnsupportedReasoningEffort* u = As<UnsupportedReasoningEffort>(err);
  // Stops the test on null, since the lines below read through u.
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->effort, "max");
  EXPECT_EQ(u->supported, (std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(u->unknown);
}

TEST(ReasoningCapabilityTest, RestrictKeepsCapabilityOrderAndDefault) {
  ReasoningCapability got =
      RestrictReasoning(Cap({"enabled", "low", "disabled"}, "low", false), {"disabled", "enabled"});
  EXPECT_EQ(got.IDs(), (std::vector<std::string>{"enabled", "disabled"}));
  // The default stays low although the restriction removed that option.
  EXPECT_EQ(got.default_effort, "low");
  // Absent options stay absent instead of turning into an empty list.
  EXPECT_FALSE(RestrictReasoning(ReasoningCapability{}, {"x"}).options.has_value());
}

TEST(ReasoningCapabilityTest, JsonForm) {
  ReasoningCapability cap = Cap({"low"}, "low");
  cap.options->at(0).description = "quick";
  EXPECT_EQ(*json::Marshal(cap), R"({"options":[{"id":"low","name":"low","description":"quick"}],"default":"low"})");
  // An empty option list is still written, while an empty default is left out.
  EXPECT_EQ(*json::Marshal(ReasoningCapability{std::vector<ReasoningOption>{}, "", true}),
            R"({"options":[],"unknown":true})");
}

}  // namespace
}  // namespace tw::provider
