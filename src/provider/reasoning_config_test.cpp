/*
 * Tests how declared settings override a fallback capability, when a provider's capability lets an
 * effort through, and what a kind yields with and without a registered function. Two small fake
 * providers, one with a reasoning capability and one without, stand in for real adapters; their
 * streams are not used.
 */
#include "provider/reasoning_config.h"

#include <gtest/gtest.h>

namespace tw::provider {
namespace {

Config WithEfforts(std::vector<std::string> efforts) {
  Config c;
  c.extra["supported_efforts"] = std::move(efforts);
  return c;
}

TEST(DeclaredReasoningTest, Table) {
  // The fallback has unknown set, so the later check that it is false shows the declared list
  // replaced the whole capability.
  const ReasoningCapability fallback{ReasoningOptions({"x"}), "x", true};
  EXPECT_EQ(DeclaredReasoning(fallback, Config{}), fallback);

  // "auto" and the blank entry are skipped and the second "low" is a repeat, which leaves low and
  // high with low as default.
  Config c = WithEfforts({"auto", "  ", "low", "low", "high"});
  ReasoningCapability got = DeclaredReasoning(fallback, c);
  EXPECT_EQ(got.IDs(), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(got.default_effort, "low");
  EXPECT_FALSE(got.unknown);

  c.extra["default_effort"] = std::string("high");
  EXPECT_EQ(DeclaredReasoning(fallback, c).default_effort, "high");

  // A single text is not a list of texts, so the efforts stay those of the fallback, while the
  // default, read separately, still becomes "max".
  Config wrong_type;
  wrong_type.extra["supported_efforts"] = std::string("low,high");
  wrong_type.extra["default_effort"] = std::string("max");
  got = DeclaredReasoning(fallback, wrong_type);
  EXPECT_EQ(got.IDs(), fallback.IDs());
  EXPECT_EQ(got.default_effort, "max");

  // Trimming only decides whether an entry is skipped; repeats are compared as written, so these
  // two both stay.
  got = DeclaredReasoning(fallback, WithEfforts({" low ", "low"}));
  EXPECT_EQ(got.IDs(), (std::vector<std::string>{" low ", "low"}));
}

class FakeProvider : public Provider, public ReasoningProvider {
 public:
  explicit FakeProvider(provider::ReasoningCapability cap) : cap_(std::move(cap)) {}
  std::string Name() const override { return "fake"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("unused"); }
  // The type needs its namespace here because the method of the same name hides it inside the
  // class.
  provider::ReasoningCapability ReasoningCapability() const override { return cap_; }

 private:
  provider::ReasoningCapability cap_;
};

class PlainProvider : public Provider {
 public:
  std::string Name() const override { return "plain"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Error::New("unused"); }
};

TEST(PreferredReasoningTest, Table) {
  FakeProvider with_low(ReasoningCapability{ReasoningOptions({"low", "high"}), "", false});
  FakeProvider without_low(ReasoningCapability{ReasoningOptions({"high"}), "", false});
  PlainProvider plain;
  EXPECT_EQ(PreferredReasoning(&with_low, "low"), "low");
  EXPECT_EQ(PreferredReasoning(&without_low, "low"), "");
  EXPECT_EQ(PreferredReasoning(&plain, "low"), "");
  // A dynamic_cast of a null pointer gives null, so this takes the same path as the plain
  // provider.
  EXPECT_EQ(PreferredReasoning(nullptr, "low"), "");
}

TEST(ReasoningForConfigTest, UnregisteredKindIsUnknown) {
  ReasoningCapability got = ReasoningForConfig("opneai", Config{});
  ASSERT_TRUE(got.options.has_value());
  EXPECT_TRUE(got.options->empty());
  EXPECT_TRUE(got.unknown);
  EXPECT_EQ(got.default_effort, "");
}

TEST(ReasoningForConfigTest, RegisteredKind) {
  // The option is built from the model in the config, so finding "m1" below proves the config
  // reached the function.
  RegisterReasoning("reasoning-config-test",
                    [](const Config& c) { return ReasoningCapability{ReasoningOptions({c.model}), "", false}; });
  Config c;
  c.model = "m1";
  EXPECT_EQ(ReasoningForConfig("reasoning-config-test", c).IDs(), (std::vector<std::string>{"m1"}));
  // Removes the kind again so that the registration does not outlast this test.
  UnregisterForTesting("reasoning-config-test");
}

}  // namespace
}  // namespace tw::provider
