/*
 * Checks quotes first by calling EnsureCostQuote directly and then through CostQuoteSink with a
 * recorder behind it. Nearly all cases start from one helper event with fixed token counts and an
 * optional rate card, and vary the context, the billing mode or the usage flags. Passing a null
 * context is part of what is tested, since pricing has to work without any configuration.
 */
#include "event/cost_quote.h"

#include <gtest/gtest.h>

#include "event/recorder_for_test.h"

namespace tw::event {
namespace {

using testing::Recorder;

// The counts and rates are chosen to give a checkable sum: of 1,000,000 prompt tokens 200,000 are
// cache hits, which leaves 800,000 at the input rate. Per million tokens that is 0.2 x 0.1 + 0.8 x
// 3 + 0.1 x 9 = 0.02 + 2.4 + 0.9 = 3.32.
Event UsageEvent(bool with_pricing, std::string model_ref = "acme/model-x") {
  Event e;
  e.kind = Kind::kUsage;
  e.model_ref = std::move(model_ref);
  auto u = std::make_shared<provider::Usage>();
  u->prompt_tokens = 1'000'000;
  u->completion_tokens = 100'000;
  u->cache_hit_tokens = 200'000;
  e.usage = u;
  if (with_pricing) e.pricing = std::make_shared<const provider::Pricing>(provider::Pricing{0.1, 3, 9, "rmb"});
  return e;
}

TEST(CostQuoteTest, PricesUsageWithTheRateCard) {
  QuoteContext ctx;
  // A fixed instant keeps the quote independent of the system clock.
  ctx.SetNow([] { return FromUnixMillis(1'790'000'000'000); });
  auto q = EnsureCostQuote(&ctx, UsageEvent(true));
  ASSERT_NE(q, nullptr);
  // The card says "rmb"; the quote shows the normalised code.
  EXPECT_EQ(q->original, (billing::Money{"3.32", "CNY"}));
  EXPECT_EQ(q->billing_mode, "payg");
  EXPECT_EQ(q->usage_source, "executor");
  EXPECT_EQ(q->model_ref, "acme/model-x");
  EXPECT_EQ(EnsureCostQuote(&ctx, Event()), nullptr);
}

TEST(CostQuoteTest, UnknownUsageKeepsAmountsButIsUnavailable) {
  Event e = UsageEvent(true);
  // The helper's usage record is replaced by a changed copy, with the unknown flag as the only
  // difference, so the amount must equal that of the normal case.
  auto u = std::make_shared<provider::Usage>(*e.usage);
  u->unknown = true;
  e.usage = u;
  auto q = EnsureCostQuote(nullptr, e);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->original, (billing::Money{"3.32", "CNY"}));
  EXPECT_TRUE(q->estimated);
  EXPECT_FALSE(q->cost_complete || q->display_complete || q->complete);
  EXPECT_EQ(q->display_status, "unavailable");
  EXPECT_EQ(q->incomplete_reason, "usage_unknown");
  EXPECT_TRUE(e.usage->unknown);  // the event's record is untouched
}

TEST(CostQuoteTest, NoPricingGivesTheNoPriceQuote) {
  Event e = UsageEvent(false);
  e.usage_source = "";
  auto q = EnsureCostQuote(nullptr, e);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->estimated);
  EXPECT_FALSE(q->cost_complete || q->display_complete || q->complete);
  EXPECT_EQ(q->display_status, "unavailable");
  EXPECT_EQ(q->incomplete_reason, "no_price");
  // The quote is returned before any amount is calculated, so the money fields keep their
  // defaults.
  EXPECT_EQ(q->original, billing::Money());
  EXPECT_TRUE(q->valuations.empty());
  EXPECT_EQ(q->usage_source, "");  // the event's own, not "executor"
  EXPECT_EQ(q->model_ref, "acme/model-x");
}

// The first three cases leave the mode to the names, matched without regard to case. The fourth
// configures " payg ", which must be trimmed and must beat the "Token-Plan" in the model
// reference.
TEST(CostQuoteTest, BillingModeRules) {
  struct Case {
    std::string model_ref;
    std::string source;
    std::string configured;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"acme/Token-Plan-large", "", "", "subscription_equivalent"},
      {"acme/large", "TOKEN-PLAN", "", "subscription_equivalent"},
      {"acme/large", "", "", "payg"},
      {"acme/Token-Plan-large", "", " payg ", "payg"},
  };
  for (const Case& c : cases) {
    QuoteContext ctx;
    if (!c.configured.empty()) {
      ctx.SetBillingModeForModel([mode = c.configured](std::string_view) { return mode; });
    }
    Event e = UsageEvent(true, c.model_ref);
    e.source = c.source;
    auto q = EnsureCostQuote(&ctx, e);
    EXPECT_EQ(q->billing_mode, c.want) << c.model_ref << " " << c.source;
    // A null context knows no configured mode, so the fourth case falls back to the name rule and
    // gives "subscription_equivalent".
    EXPECT_EQ(EnsureCostQuote(nullptr, e)->billing_mode, c.configured.empty() ? c.want : "subscription_equivalent");
  }
}

TEST(CostQuoteTest, DisplaySettings) {
  QuoteContext ctx;
  EXPECT_EQ(QuoteContext::Take(&ctx).source, "auto");
  ctx.SetDisplay(" rmb ");
  EXPECT_EQ(ctx.Display().currency, "CNY");
  EXPECT_EQ(ctx.Display().source, "explicit");
  EXPECT_EQ(QuoteContext::Take(&ctx).currency, "CNY");
  // The later request replaces both fields: the currency changes, and its empty source turns the
  // earlier "explicit" into "auto".
  ctx.SetDisplayRequest(billing::DisplayRequest{"usd", ""});
  EXPECT_EQ(ctx.Display().currency, "USD");
  EXPECT_EQ(ctx.Display().source, "auto");
  const QuoteContext::Snapshot none = QuoteContext::Take(nullptr);
  EXPECT_EQ(none.currency, "");
  EXPECT_EQ(none.source, "auto");
}

// Four events cover the sink's conditions: already quoted, ready to be priced, a usage event with
// no usage record, and a notice that carries usage but is of the wrong kind. All four must still
// reach the recorder.
TEST(CostQuoteSinkTest, AttachesQuotesOnlyWhereMissing) {
  auto rec = std::make_shared<Recorder>();
  auto ctx = std::make_shared<QuoteContext>();
  auto sink = std::make_shared<CostQuoteSink>(rec, ctx);

  Event quoted = UsageEvent(true);
  auto existing = std::make_shared<const billing::CostQuote>();
  quoted.cost_quote = existing;
  sink->Emit(quoted);
  sink->Emit(UsageEvent(true));
  Event bare;
  bare.kind = Kind::kUsage;
  sink->Emit(bare);
  Event notice;
  notice.kind = Kind::kNotice;
  notice.usage = UsageEvent(true).usage;
  sink->Emit(notice);

  const std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 4u);
  // Comparing pointers shows that the same quote object was kept, not an equal one built anew.
  EXPECT_EQ(got[0].cost_quote.get(), existing.get());
  ASSERT_NE(got[1].cost_quote, nullptr);
  EXPECT_EQ(got[1].cost_quote->original.currency, "CNY");
  EXPECT_EQ(got[2].cost_quote, nullptr);
  EXPECT_EQ(got[3].cost_quote, nullptr);
}

// The recorder is set to fail, yet the caller sees success because the sink is not a CheckedSink.
// The event still arrives, priced without a context, and recorder calls pass through.
TEST(CostQuoteSinkTest, CheckedEmissionReportsNoError) {
  auto rec = std::make_shared<Recorder>();
  rec->FailWith([](const Event&) { return Error::New("ledger failed"); });
  SinkPtr sink = std::make_shared<CostQuoteSink>(rec, nullptr);
  EXPECT_FALSE(EmitChecked(sink, UsageEvent(false)));
  ASSERT_EQ(rec->Events().size(), 1u);
  EXPECT_EQ(rec->Events()[0].cost_quote->incomplete_reason, "no_price");
  RecordTurnCompletion(sink);
  EXPECT_EQ(rec->Log().back(), "turn_completion");
}

}  // namespace
}  // namespace tw::event
