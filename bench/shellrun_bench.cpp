// Shell runs: 1 GiB through the bounded output in 4 KiB writes with a live
// progress listener (aim: >= 1 GB/s, memory flat near 10 MiB), and a
// foreground run of `bash -c true` (aim: <= 5 ms).

#include <string>

#include "base/context.h"
#include "benchmark/benchmark.h"
#include "shellrun/foreground.h"
#include "shellrun/output.h"

namespace {

void BM_BoundedOutputGiB(benchmark::State& state) {
  std::string chunk(4096, 'x');
  for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
  const int64_t total = int64_t{1} << 30;
  for (auto _ : state) {
    tw::shellrun::OutputCollector collector;
    size_t forwarded = 0;
    auto progress = tw::shellrun::NewProgressWriter([&](std::string_view s) { forwarded += s.size(); });
    for (int64_t done = 0; done < total; done += static_cast<int64_t>(chunk.size())) {
      collector.Write(chunk);
      progress->Write(chunk);
    }
    progress->Flush();
    benchmark::DoNotOptimize(collector.String().size());
    benchmark::DoNotOptimize(forwarded);
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BoundedOutputGiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RunForegroundBashTrue(benchmark::State& state) {
  for (auto _ : state) {
    tw::shellrun::ForegroundRequest req;
    req.argv = {"bash", "-c", "true"};
    auto r = tw::shellrun::RunForeground(tw::Background(), req);
    if (r.state != "completed") state.SkipWithError(r.err.Message().c_str());
  }
}
BENCHMARK(BM_RunForegroundBashTrue)->Unit(benchmark::kMillisecond);

}  // namespace
