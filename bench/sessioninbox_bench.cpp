// The durable session inbox: an enqueue followed by its acknowledgement on
// a queue of 64 items (63 waiting plus the new one) with 512 remembered
// receipts, and a snapshot that never waits.
// Aims: >= 100 enqueue+acknowledge pairs per second on local disk;
// TryFreshSnapshot <= 2 ms. Every change replaces manifest.json whole: the
// enqueue's body file and manifest each flush their content and their
// directory, the claim's manifest likewise, and the acknowledgement's
// manifest flushes its content only (its rename is flushed by the next
// change): counter "fsyncs/op" (counted) = 7. The rate "pairs/s" is of wall
// time; "cpu_ms/op" is the processor time a pair takes (most of it encoding
// the manifest three times and the file system's work for four atomic
// replacements), which alone would allow 1000 / cpu_ms pairs per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Processor time of this process, user and system, in nanoseconds.
int64_t cpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
  const int64_t cpu_start = cpuNanos();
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
  const double cpu_ms =
      std::chrono::duration<double, std::milli>(std::chrono::nanoseconds(cpuNanos() - cpu_start)).count();
  state.counters["cpu_ms/op"] = state.iterations() > 0 ? cpu_ms / static_cast<double>(state.iterations()) : 0;
  fileutil::internal::ResetHooks();
  state.counters["fsyncs/op"] =
      state.iterations() > 0 ? static_cast<double>(fsyncs) / static_cast<double>(state.iterations()) : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnqueueThenAcknowledge)->Unit(benchmark::kMillisecond)->UseRealTime();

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
