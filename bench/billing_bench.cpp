// Cost accounting speed: pricing 10,000 calls and adding 10,000 quotes up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "billing/aggregate.h"
#include "billing/quote.h"

namespace tw::billing {
namespace {

// Both benchmarks use the same generated inputs, prepared outside the timed loops. The first times
// turning inputs into quotes; the second prices them beforehand, so its loop measures only the
// summing in USD. Each pass counts kQuotes items, which makes the reported rate one per quote.
constexpr int kQuotes = 10'000;

std::vector<QuoteInput> Inputs() {
  using namespace std::chrono;
  std::vector<QuoteInput> inputs;
  inputs.reserve(kQuotes);
  const WallTime start = WallTime(sys_days(year{2026} / 9 / 14));
  for (int i = 0; i < kQuotes; ++i) {
    QuoteInput in;
    in.usage.prompt_tokens = 10'000 + i;
    in.usage.cache_hit_tokens = i % 7 == 0 ? 4'000 : 0;
    in.usage.completion_tokens = 500 + i % 300;
    // Seven-minute steps spread the calls over about 48.6 days (9,999 * 7 = 69,993 minutes), so
    // scheduled prices are looked up at varied times of day.
    in.occurred_at = start + minutes(i * 7);
    in.display.currency = i % 2 == 0 ? "USD" : "";
    // The cycles of 2, 3 and 7 share no factor, so within 42 inputs each kind of rate meets both
    // display settings, with and without cache hits.
    switch (i % 3) {
      case 0:  // official DeepSeek peak prices under a schedule: band resolved by time
        in.rates = RateCard{0.3, 9, 27, "CNY"};
        in.model_ref = "deepseek/deepseek-v4-pro";
        in.schedule_id = "deepseek-v4-2026-09-10";
        break;
      case 1:  // official unscheduled prices: valued in the other currency too
        in.rates = RateCard{0.006, 0.3, 1.2, "USD"};
        in.model_id = "LongCat-2.0";
        break;
      default:  // configured prices of an unknown vendor
        in.rates = RateCard{0.1, 2, 6, "CNY"};
        in.model_ref = "acme/model-x";
        break;
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

void BM_BuildQuote(benchmark::State& state) {
  const std::vector<QuoteInput> inputs = Inputs();
  for (auto _ : state) {
    for (const QuoteInput& in : inputs) benchmark::DoNotOptimize(BuildQuote(in));
  }
  state.SetItemsProcessed(state.iterations() * kQuotes);
}
BENCHMARK(BM_BuildQuote)->Unit(benchmark::kMillisecond);

void BM_AggregateQuotes(benchmark::State& state) {
  std::vector<CostQuote> quotes;
  quotes.reserve(kQuotes);
  for (const QuoteInput& in : Inputs()) quotes.push_back(BuildQuote(in));
  for (auto _ : state) benchmark::DoNotOptimize(AggregateQuotes(quotes, "USD"));
  state.SetItemsProcessed(state.iterations() * kQuotes);
}
BENCHMARK(BM_AggregateQuotes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::billing
