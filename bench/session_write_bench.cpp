// Writable sessions: commit acceptance, one drain pass, and resuming a
// large session.
// Aims: acceptance with 4 threads, 1 KiB payloads, 2,000 messages: p99 <
// 1 ms and >= 20,000 commits/s; a drain pass over 1,000 queued commits is
// one Append (one fsync, the log's: counter "log_fsyncs"; counter
// "other_fsyncs" counts the pass's other file flushes, aim 0); resuming a 100,000-event session <=
// 300 ms from the recovery cache with up to 1,000 tail commits, <= 3 s with
// the cache deleted (peak RSS reported). With COMMIT_LATENCY_FILE set, the
// acceptance bench appends every commit's sequence, start and latency there.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "fileutil/atomic_write.h"
#include "session/open.h"

namespace {

using namespace tw;
using namespace tw::session;
namespace fs = std::filesystem;

std::string TempDir() {
  char dir[] = "/tmp/session-write-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

Event Ev(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

Batch MessageBatch(const std::string& op, const std::string& text, const char* role = "user") {
  Batch b;
  b.operation_id = op;
  b.events.push_back(Ev("message/complete", R"({"message":{"role":")" + std::string(role) + R"(","id":")" + op +
                                                R"(","content":")" + text + R"("}})"));
  return b;
}

int64_t PeakRSSKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_CommitAcceptance(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string text = RandomHex(512);  // 1 KiB
  std::vector<double> latencies;
  double seconds = 0;
  int64_t total_preempted = 0;
  int round = 0;
  for (auto _ : state) {
    OpenOptions oo;
    oo.disable_recovery_publish = state.range(0) == 1;
    auto s = OpenWithOptions(root + "/sessions-v4/s" + std::to_string(round), "s" + std::to_string(round), oo);
    round++;
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    std::vector<std::vector<double>> per(4);
    // Each commit's first sequence, start (µs into the round) and latency,
    // for COMMIT_LATENCY_FILE.
    struct timed {
      int thread, index;
      uint64_t sequence;
      double start_us, latency_us;
    };
    std::vector<std::vector<timed>> trace(4);
    std::atomic<int64_t> preempted{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        struct rusage before;
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < 500; ++i) {
          const auto a = std::chrono::steady_clock::now();
          auto c = (*s)->Append(Context(), MessageBatch("op-" + std::to_string(t) + "-" + std::to_string(i), text,
                                                        state.range(0) == 2 ? "assistant" : "user"));
          const auto b = std::chrono::steady_clock::now();
          if (!c.ok()) continue;
          per[t].push_back(std::chrono::duration<double, std::micro>(b - a).count());
          trace[t].push_back(
              {t, i, c->first_sequence, std::chrono::duration<double, std::micro>(a - start).count(), per[t].back()});
        }
        struct rusage after;
        getrusage(RUSAGE_THREAD, &after);
        preempted += after.ru_nivcsw - before.ru_nivcsw;
      });
    }
    for (auto& th : threads) th.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    if (const char* path = std::getenv("COMMIT_LATENCY_FILE")) {
      // One line a commit: arg round thread index sequence start_us latency_us.
      if (FILE* f = std::fopen(path, "a")) {
        for (const auto& v : trace) {
          for (const timed& x : v) {
            std::fprintf(f, "%d %d %d %d %llu %.1f %.1f\n", static_cast<int>(state.range(0)), round, x.thread, x.index,
                         static_cast<unsigned long long>(x.sequence), x.start_us, x.latency_us);
          }
        }
        std::fclose(f);
      }
    }
    total_preempted += preempted;
    state.PauseTiming();
    (void)(*s)->Close(Context());
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["commits_per_s"] = static_cast<double>(latencies.size()) / seconds;
    // Involuntary switches of the committing threads: on a loaded machine
    // each one can hold a commit (or the lock it waits for) for a time slice.
    state.counters["preemptions"] = static_cast<double>(total_preempted) / static_cast<double>(state.iterations());
  }
  fs::remove_all(root);
}
// Arg 1: without recovery publications, to tell their cost apart; arg 2:
// assistant messages (no transcript inputs), to tell the projection's
// per-commit copy of its user-input list apart.
BENCHMARK(BM_CommitAcceptance)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DrainPass1000(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string text = RandomHex(512);
  std::atomic<int> log_syncs{0}, other_syncs{0};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FakeClock clock;  // no background pass: everything waits for the flush
    OpenOptions oo;
    oo.after_func = [&](Duration d, std::function<void()> fn) { return clock.AfterFunc(d, std::move(fn)); };
    oo.sync_fn = [&](int fd) -> Error {
      log_syncs++;
      return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
    };
    auto s = OpenWithOptions(root + "/sessions-v4/d" + std::to_string(round), "d" + std::to_string(round), oo);
    round++;
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    for (int i = 0; i < 1000; ++i) (void)(*s)->Append(Context(), MessageBatch("op-" + std::to_string(i), text));
    log_syncs = 0;
    other_syncs = 0;
    fileutil::internal::Hooks().fsync = [&](int fd) {
      other_syncs++;
      return ::fsync(fd);
    };
    state.ResumeTiming();
    auto r = (*s)->Flush(Context());
    state.PauseTiming();
    fileutil::internal::ResetHooks();
    if (r.error) state.SkipWithError(r.error.Message().c_str());
    state.counters["log_fsyncs"] = log_syncs.load();
    state.counters["other_fsyncs"] = other_syncs.load();
    (void)(*s)->Close(Context());
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_DrainPass1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A session of 100,000 events (10,000 commits of 10 events) whose recovery
// cache covers all but the last 1,000 commits.
std::string BuildLargeSession(const std::string& root) {
  const std::string dir = root + "/sessions-v4/big";
  OpenOptions oo;
  oo.external_history = true;
  auto s = OpenWithOptions(dir, "big", oo);
  if (!s.ok()) return "";
  const std::string text = RandomHex(64);
  auto commit = [&](int i) {
    Batch b;
    b.operation_id = "op-" + std::to_string(i);
    b.events.push_back(Ev("turn/start", R"({"status":"in_progress"})"));
    b.events.push_back(Ev("message/complete", R"({"message":{"role":"user","id":"u)" + std::to_string(i) +
                                                  R"(","content":")" + text + R"("}})"));
    for (int k = 0; k < 3; ++k) {
      const std::string id = std::to_string(i) + "-" + std::to_string(k);
      b.events.push_back(Ev("tool/call", R"({"id":")" + id + R"(","name":"read"})"));
      b.events.push_back(Ev("tool/result", R"({"id":")" + id + R"(","name":"read","output":"x"})"));
    }
    b.events.push_back(Ev("message/complete", R"({"message":{"role":"assistant","id":"a)" + std::to_string(i) +
                                                  R"(","content":")" + text + R"("}})"));
    b.events.push_back(Ev("turn/end", R"({"status":"completed"})"));
    (void)(*s)->Append(Context(), b);
  };
  (*s)->externalizeDurableHistory();
  for (int i = 0; i < 9000; ++i) {
    commit(i);
    if (i % 1000 == 999) (void)(*s)->Flush(Context());
  }
  (void)(*s)->Close(Context());
  oo.disable_recovery_publish = true;  // the last 1,000 commits stay out of the cache
  s = OpenWithOptions(dir, "big", oo);
  if (!s.ok()) return "";
  for (int i = 9000; i < 10000; ++i) commit(i);
  (void)(*s)->Close(Context());
  return dir;
}

void BM_Resume100kEvents(benchmark::State& state) {
  const bool with_cache = state.range(0) == 1;
  const std::string root = TempDir();
  const std::string dir = BuildLargeSession(root);
  if (dir.empty()) {
    state.SkipWithError("build");
    return;
  }
  const std::string cache = root + "/sessions-v4/.recovery-cache";
  const std::string saved = root + "/saved-cache";
  fs::copy(cache, saved, fs::copy_options::recursive);
  bool from_cache = false;
  int64_t replayed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache);
    if (with_cache) fs::copy(saved, cache, fs::copy_options::recursive);
    OpenOptions oo;
    oo.external_history = true;
    oo.disable_recovery_publish = true;
    oo.startup_observer = [&](bool c, int64_t, int64_t, int64_t n) {
      from_cache = c;
      replayed = n;
    };
    state.ResumeTiming();
    auto s = OpenWithOptions(dir, "big", oo);
    state.PauseTiming();
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    (void)(*s)->Close(Context());
    state.ResumeTiming();
  }
  state.counters["from_cache"] = from_cache;
  state.counters["tail_commits"] = static_cast<double>(replayed);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
  fs::remove_all(root);
}
BENCHMARK(BM_Resume100kEvents)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
