// The uncontended costs of the locks of base/sync.h, in a release build
// (TW_LOCK_RANKS off). Aims: RWMutex read lock and unlock <= 25 ns; Semaphore
// acquire and release <= 50 ns; a Mutex, ranked or not, costs what a
// std::mutex costs.

#include <benchmark/benchmark.h>

#include <mutex>

#include "base/context.h"
#include "base/sync.h"

namespace {

template <class M>
void LockUnlock(benchmark::State& state, M& mu) {
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}

void BM_StdMutex(benchmark::State& state) {
  std::mutex mu;
  LockUnlock(state, mu);
}
BENCHMARK(BM_StdMutex);

void BM_Mutex(benchmark::State& state) {
  tw::Mutex mu;
  LockUnlock(state, mu);
}
BENCHMARK(BM_Mutex);

void BM_RankedMutex(benchmark::State& state) {
  tw::Mutex mu("bench", tw::LockRank{3000});
  LockUnlock(state, mu);
}
BENCHMARK(BM_RankedMutex);

void BM_RWMutexReaderLock(benchmark::State& state) {
  tw::RWMutex mu("bench", tw::LockRank{3000});
  for (auto _ : state) {
    mu.ReaderLock();
    benchmark::ClobberMemory();
    mu.ReaderUnlock();
  }
}
BENCHMARK(BM_RWMutexReaderLock);

void BM_RWMutexLock(benchmark::State& state) {
  tw::RWMutex mu;
  LockUnlock(state, mu);
}
BENCHMARK(BM_RWMutexLock);

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  tw::Semaphore sem(4, "bench", tw::LockRank{3000});
  for (auto _ : state) {
    sem.Acquire();
    benchmark::ClobberMemory();
    sem.Release();
  }
}
BENCHMARK(BM_SemaphoreAcquireRelease);

void BM_SemaphoreAcquireWithContext(benchmark::State& state) {
  tw::Semaphore sem(4);
  auto [ctx, cancel] = tw::WithCancel(tw::Background());
  for (auto _ : state) {
    if (sem.Acquire(ctx)) {
      state.SkipWithError("acquire failed");
      break;
    }
    sem.Release();
  }
  cancel();
}
BENCHMARK(BM_SemaphoreAcquireWithContext);

void BM_OwnerlessMutex(benchmark::State& state) {
  tw::OwnerlessMutex mu;
  LockUnlock(state, mu);
}
BENCHMARK(BM_OwnerlessMutex);

}  // namespace
