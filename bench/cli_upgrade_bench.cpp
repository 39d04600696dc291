// The self-upgrade's local work on a 30 MB release archive: the SHA-256
// check against the checksum file and taking the program out of the
// gzip-compressed tar. Aim: at most 300 ms for both.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/crypto.h"
#include "cli/upgrade/archive.h"
#include "cli/upgrade/release.h"
#include "cli/upgrade/testarchive_test.h"

namespace {

namespace up = tw::cli::upgrade;

// A program of 30 MB that compresses like a real one does not: random
// bytes, so the archive is 30 MB as well.
const std::string& archive() {
  static const std::string a = [] {
    std::string program(30u << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= program.size(); i += 8) {
      uint64_t v = rng();
      program.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    return up::testarchive::TarGz({{"tarnwick-v1.4.2/README.md", "notes"}, {"tarnwick-v1.4.2/tarnwick", program}});
  }();
  return a;
}

void BM_CheckAndUnpack30MB(benchmark::State& state) {
  const std::string name = "tarnwick-linux-amd64.tar.gz";
  const std::string sums = tw::Sha256Hex(archive()) + "  " + name + "\n";
  for (auto _ : state) {
    if (tw::Error e = up::verifyChecksum(archive(), name, sums)) state.SkipWithError(e.Message().c_str());
    auto bin = up::extractBinary(archive(), name, "tarnwick");
    if (!bin.ok()) state.SkipWithError(bin.error().Message().c_str());
    benchmark::DoNotOptimize(bin);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive().size()));
}
BENCHMARK(BM_CheckAndUnpack30MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
