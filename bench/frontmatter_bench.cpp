// Front matter of files a repository hands us (skills, commands) is read at
// every start, so its size bound must make even hostile front matter cheap:
// one list named through thousands of aliases ("s: &x [ab, ...]" and keys
// "kN: *x") once took 33 s and 1 GB for 213 KB.
// Aims: front matter of 213 KB (aliased or plain) parsed or refused <= 10 ms;
// the 25 KB aliased shape, which is read far enough to count its aliases,
// <= 10 ms too.

#include <string>

#include "benchmark/benchmark.h"
#include "frontmatter/frontmatter.h"

namespace {

// A document of about `bytes` of front matter: one list of `items` short
// items and keys naming it until the size is reached.
std::string aliased(size_t bytes, int items) {
  std::string t = "---\ndescription: d\ns: &x [";
  for (int i = 0; i < items; ++i) t += i ? ", ab" : "ab";
  t += "]\n";
  for (int k = 0; t.size() < bytes; ++k) t += "k" + std::to_string(k) + ": *x\n";
  return t + "---\nbody\n";
}

std::string plain(size_t bytes) {
  std::string t = "---\ndescription: d\n";
  for (int k = 0; t.size() < bytes; ++k)
    t += "k" + std::to_string(k) + ": [a value, number " + std::to_string(k) + "]\n";
  return t + "---\nbody\n";
}

void split(benchmark::State& state, const std::string& text, bool want_refused) {
  for (auto _ : state) {
    tw::frontmatter::SplitResult r = tw::frontmatter::Split(text, {.keys = {"description", "name"}});
    if (static_cast<bool>(r.refused) != want_refused) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitAliased213KB(benchmark::State& state) {
  split(state, aliased(213 * 1000, 20000), true);
}
BENCHMARK(BM_SplitAliased213KB)->Unit(benchmark::kMillisecond);

void BM_SplitPlain213KB(benchmark::State& state) {
  split(state, plain(213 * 1000), true);
}
BENCHMARK(BM_SplitPlain213KB)->Unit(benchmark::kMillisecond);

void BM_SplitAliased25KB(benchmark::State& state) {
  split(state, aliased(25 * 1000, 2500), true);
}
BENCHMARK(BM_SplitAliased25KB)->Unit(benchmark::kMillisecond);

void BM_DecodeAliased213KB(benchmark::State& state) {
  const std::string text = aliased(213 * 1000, 20000);
  std::string description;
  tw::frontmatter::Fields fields;
  fields.Add("description", &description);
  for (auto _ : state) {
    tw::Result<std::string> body = tw::frontmatter::Decode(text, fields, false);
    if (body.ok()) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_DecodeAliased213KB)->Unit(benchmark::kMillisecond);

// For scale: the most any front matter can cost, a plain one just inside
// the bound, read whole.
void BM_SplitPlainAtTheBound(benchmark::State& state) {
  split(state, plain(tw::frontmatter::kMaxExpandedBytes - 64), false);
}
BENCHMARK(BM_SplitPlainAtTheBound)->Unit(benchmark::kMillisecond);

}  // namespace
