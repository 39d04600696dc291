// Ledger queries over 10,000 receipts (aim <= 50 ms each) and the
// verification test of a five-segment command line (aim <= 20 us).

#include <benchmark/benchmark.h>

#include <string>

#include "evidence/evidence.h"
#include "evidence/receipt.h"
#include "evidence/verification.h"

namespace {

using tw::evidence::Ledger;
using tw::evidence::ReceiptFromToolCall;

// Builds the ledger on the first call and shares it read-only between the query benchmarks. It is
// deliberately reachable for the whole process and not freed. Each benchmark fetches it before its
// timed loop, so the construction is not measured.
const Ledger& bigLedger() {
  static Ledger* l = [] {
    auto* out = new Ledger;
    for (int i = 0; i < 10000; ++i) {
      // The file number makes each path unique, while the packages repeat after 97: receipt 100
      // gets src/pkg3/file100.go.
      std::string path = "src/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".go";
      tw::evidence::Receipt r;
      // Each of the five shapes gets 2,000 receipts. The 2,000 writes name distinct paths, and the
      // verification command line recurs at 2, 7, 12 and so on.
      switch (i % 5) {
        case 0:
          r = ReceiptFromToolCall("write_file", "{\"path\":\"" + path + "\"}", true, false);
          break;
        case 1:
          r = ReceiptFromToolCall("read_file", "{\"path\":\"" + path + "\"}", true, true);
          break;
        case 2:
          r = ReceiptFromToolCall("bash", R"({"command":"go test ./... && go vet ./..."})", true, false);
          break;
        case 3:
          r = ReceiptFromToolCall("bash", "{\"command\":\"cat " + path + "\"}", true, false);
          break;
        default:
          r = ReceiptFromToolCall("grep", R"({"pattern":"x"})", i % 7 != 0, true);
          break;
      }
      r.ObserveOutput("output " + std::to_string(i));
      out->Record(std::move(r));
    }
    // The only review comes last, at index 10000, behind all the other receipts.
    out->Record(ReceiptFromToolCall("review", "{}", true, true));
    return out;
  }();
  return *l;
}

void BM_HasCompletedReview(benchmark::State& state) {
  const Ledger& l = bigLedger();
  for (auto _ : state) benchmark::DoNotOptimize(l.HasCompletedReview());
}
BENCHMARK(BM_HasCompletedReview)->Unit(benchmark::kMillisecond);

void BM_HasHostReviewCoverageAfter(benchmark::State& state) {
  const Ledger& l = bigLedger();
  // No receipt names this path: number 9999 would fall in pkg8, and it is a grep without a path.
  for (auto _ : state) benchmark::DoNotOptimize(l.HasHostReviewCoverageAfter(0, {"src/pkg3/file9999.go"}));
}
BENCHMARK(BM_HasHostReviewCoverageAfter)->Unit(benchmark::kMillisecond);

void BM_TouchedPaths(benchmark::State& state) {
  const Ledger& l = bigLedger();
  for (auto _ : state) benchmark::DoNotOptimize(l.TouchedPaths(10000, false));
}
BENCHMARK(BM_TouchedPaths)->Unit(benchmark::kMillisecond);

void BM_HasSuccessfulVerificationCommand(benchmark::State& state) {
  const Ledger& l = bigLedger();
  // The last two go test lines were recorded at 9992 and 9997, so matching receipts exist beyond
  // 9990.
  for (auto _ : state) benchmark::DoNotOptimize(l.HasSuccessfulVerificationCommandAfter(9990));
}
BENCHMARK(BM_HasSuccessfulVerificationCommand)->Unit(benchmark::kMillisecond);

void BM_HasSuccessfulWrite(benchmark::State& state) {
  const Ledger& l = bigLedger();
  // One path that the very first receipt wrote, and one that is not in the ledger.
  for (auto _ : state) benchmark::DoNotOptimize(l.HasSuccessfulWrite({"src/pkg0/file0.go", "missing.go"}));
}
BENCHMARK(BM_HasSuccessfulWrite)->Unit(benchmark::kMillisecond);

void BM_ReviewAndFingerprint(benchmark::State& state) {
  const Ledger& l = bigLedger();
  // The four queries are timed together, so the figure is their sum. The command and the path
  // asked for occur in no receipt, so those two lookups cannot end early on a match.
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.HasSuccessfulReviewAfter(-1));
    benchmark::DoNotOptimize(l.SuccessfulProgressFingerprint());
    benchmark::DoNotOptimize(l.HasSuccessfulCommand("go test ./missing"));
    benchmark::DoNotOptimize(l.HasReadEvidenceForPath("missing.go"));
  }
}
BENCHMARK(BM_ReviewAndFingerprint)->Unit(benchmark::kMillisecond);

void BM_IsVerificationCommandFiveSegments(benchmark::State& state) {
  // The segments differ on purpose: a plain cd comes first, the third carries a redirection, and
  // the last goes through npx.
  const std::string line = "cd app && go vet ./... && go test ./... 2>/dev/null && npm test && npx jest --ci";
  for (auto _ : state) benchmark::DoNotOptimize(tw::evidence::IsVerificationCommand(line));
}
BENCHMARK(BM_IsVerificationCommandFiveSegments)->Unit(benchmark::kMicrosecond);

}  // namespace
