// The session log's write and read paths.
// Aims: Append costs 1 fsync (the log's; the staging file and the offset
// index are not flushed) whatever the number of commits, any index flush
// reported apart; >= 5,000 durable commits/s at
// 100 commits per Append; a full scan of a 100,000-event log <= 1 s; a page
// near the end of a 100,000-commit log <= 20 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "fileutil/atomic_write.h"
#include "session/store.h"

namespace {

using namespace tw;
using namespace tw::session;

std::string TempDir() {
  char dir[] = "/tmp/session-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

// A commit of `events` events of about 1 KiB each.
Commit MakeCommit(uint64_t first, int events, uint64_t generation) {
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = kFramedCodec;
  c.record_type = kCommitRecordType;
  c.id = randomID();
  c.operation_id = c.id;
  c.first_sequence = first;
  c.event_count = events;
  c.writer_generation = generation;
  c.created_at.value = std::chrono::system_clock::now();
  for (int i = 0; i < events; ++i) {
    Event e;
    e.id = randomID();
    e.sequence = first + i;
    e.kind = "message/complete";
    e.payload = json::RawMessage("{\"text\":\"" + RandomHex(500) + "\"}");
    c.events.push_back(std::move(e));
  }
  c.operation_hash = *hashOperation("bench", "", c.events);
  return c;
}

// A session directory whose log holds `commits` commits of `events` events,
// encoded directly (no fsync per commit).
std::string BuildLog(const std::string& root, int commits, int events) {
  const std::string dir = root + "/s";
  if (createSessionDir(dir, "s", std::chrono::system_clock::now())) return "";
  std::vector<Commit> all;
  uint64_t next = 1;
  for (int i = 0; i < commits; ++i) {
    all.push_back(MakeCommit(next, events, 1));
    next = all.back().LastSequence() + 1;
  }
  StringWriter w;
  if (!encodeV4Commits(Context(), w, nullptr, all).ok()) return "";
  if (fileutil::AtomicWriteFileStrict(dir + "/" + std::string(kLogFile), w.out, 0600)) return "";
  return dir;
}

void BM_Append(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string dir = root + "/s";
  if (createSessionDir(dir, "s", std::chrono::system_clock::now())) {
    state.SkipWithError("create");
    return;
  }
  std::atomic<int64_t> log_syncs{0}, index_syncs{0};
  StoreOptions opts;
  opts.sync_fn = [&](int fd) {
    log_syncs++;
    return ::fsync(fd) == 0 ? Error() : Error::New("fsync");
  };
  fileutil::internal::Hooks().fsync = [&](int fd) {
    index_syncs++;
    return ::fsync(fd);
  };
  auto store = openStoreForWriting(Context(), dir, opts);
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const uint64_t gen = (*store)->Manifest().writer_generation;
  const int per_append = static_cast<int>(state.range(0));
  uint64_t next = 1;
  log_syncs = index_syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Commit> batch;
    for (int i = 0; i < per_append; ++i) {
      batch.push_back(MakeCommit(next, 5, gen));
      next = batch.back().LastSequence() + 1;
    }
    state.ResumeTiming();
    if (Error e = (*store)->Append(Context(), batch)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * per_append);
  const double n = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_append"] = static_cast<double>(log_syncs) / n;
  state.counters["index_fsyncs_per_append"] = static_cast<double>(index_syncs) / n;
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_append), benchmark::Counter::kIsRate);
  fileutil::internal::ResetHooks();
  (void)(*store)->Close(Context());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Append)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullScan100kEvents(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string dir = BuildLog(root, 20000, 5);
  if (dir.empty()) {
    state.SkipWithError("build log");
    return;
  }
  for (auto _ : state) {
    auto replay = Replay(dir);
    if (replay.error || replay.commits.size() != 20000) {
      state.SkipWithError("replay");
      break;
    }
    benchmark::DoNotOptimize(replay.commits.data());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FullScan100kEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageNearTheEnd(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string dir = BuildLog(root, 100000, 1);
  if (dir.empty() || !readCommitPage(Context(), dir, 0, 1).ok()) {  // builds the index once
    state.SkipWithError("build log");
    return;
  }
  for (auto _ : state) {
    auto page = readCommitPage(Context(), dir, 99950, 20);
    if (!page.ok() || page->commits.size() != 20) {
      state.SkipWithError("page");
      break;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PageNearTheEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
