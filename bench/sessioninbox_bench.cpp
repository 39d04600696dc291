// The durable session inbox: an enqueue followed by its acknowledgement on
// a queue of 64 items (63 waiting plus the new one) with 512 remembered
// receipts, and a snapshot that never waits.
// Aims: >= 100 enqueue+acknowledge pairs per second on local disk;
// TryFreshSnapshot <= 2 ms. Every commit costs two fsyncs of the manifest's
// atomic replacement (file, directory); a body write costs two; so a pair is
// 3 commits' worth of manifest fsyncs (enqueue, claim, acknowledge) plus the
// body's: counter "fsyncs/op" (counted) = 8.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "fileutil/atomic_write.h"
#include "sessioninbox/store.h"

namespace {

using namespace tw;
using namespace tw::sessioninbox;

std::string TempDir() {
  char dir[] = "/tmp/inbox-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

// A store with 63 queued items and 512 receipts.
std::shared_ptr<Store> Filled(const std::string& dir) {
  auto store = *Store::OpenAt("session-id:bench", dir, 64, 0, 0);
  for (int i = 0; i < 512; ++i) {
    EnqueueRequest r;
    r.Envelope.display_text = "receipt " + std::to_string(i);
    r.Idempotency = "r" + std::to_string(i);
    auto receipt = store->Enqueue(r);
    (void)store->ClaimItem(receipt->item_id);
    (void)store->AckDequeue(receipt->item_id);
  }
  for (int i = 0; i < 63; ++i) {
    EnqueueRequest r;
    r.Envelope.display_text = "waiting " + std::to_string(i);
    (void)store->Enqueue(r);
  }
  return store;
}

void BM_EnqueueThenAcknowledge(benchmark::State& state) {
  const std::string dir = TempDir();
  auto store = Filled(dir);
  int n = 0;
  std::atomic<int64_t> fsyncs{0};
  fileutil::internal::Hooks().fsync = [&](int fd) {
    fsyncs++;
    return ::fsync(fd);
  };
  for (auto _ : state) {
    EnqueueRequest r;
    r.Envelope.display_text = "prompt " + std::to_string(n);
    r.Idempotency = "k" + std::to_string(n++);
    auto receipt = store->Enqueue(r);
    if (!receipt.ok() || store->ClaimItem(receipt->item_id) || store->AckDequeue(receipt->item_id)) {
      state.SkipWithError("inbox operation failed");
      break;
    }
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  fileutil::internal::ResetHooks();
  state.counters["fsyncs/op"] =
      state.iterations() > 0 ? static_cast<double>(fsyncs) / static_cast<double>(state.iterations()) : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueThenAcknowledge)->Unit(benchmark::kMillisecond);

void BM_TryFreshSnapshot(benchmark::State& state) {
  const std::string dir = TempDir();
  auto store = Filled(dir);
  for (auto _ : state) {
    auto snap = store->TryFreshSnapshot();
    if (!snap.ok()) {
      state.SkipWithError("snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(snap);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TryFreshSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
