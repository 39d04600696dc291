// History windows and full-text search beside a session's writer.
// Aims: a window of 100 in a 100,000-message session <= 20 ms (the locator's
// integrity check at open is reported apart); in a session of 50,000
// messages (100 MB of text) an indexed query hitting 1% of the messages
// <= 50 ms, one without hits <= 50 ms, a two-character scan <= 300 ms.
// The search index's size is reported against the text it holds. Over 1,000
// sessions with 1 GB of message text: indexing all of them (aim >= 10 MB/s,
// index size aim <= 4x the text), then one query per session in turn (aim
// <= 5 ms median).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/path.h"
#include "projectiondb/projectiondb.h"
#include "session/history_locator.h"
#include "session/search_index.h"
#include "session/service.h"

namespace {

using namespace tw;
using namespace tw::session;
namespace fs = std::filesystem;

std::string TempDir() {
  char dir[] = "/tmp/session-history-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

Event Message(const std::string& id, const std::string& text) {
  Event e;
  e.kind = "message/complete";
  e.payload =
      json::RawMessage(R"({"message":{"role":"user","id":")" + id + R"(","content":)" + json::Quote(text) + "}}");
  return e;
}

// A cold session of `messages` messages of `text_bytes` each; every 100th
// holds the word "needle".
struct Fixture {
  std::string root = TempDir();
  std::shared_ptr<FilesystemPersistence> persistence = std::make_shared<FilesystemPersistence>(root + "/sessions-v4");
  std::shared_ptr<Service> service = *Service::NewService("local", persistence);
  std::shared_ptr<Query> query = service->Query();

  Fixture(int messages, size_t text_bytes, int sessions = 1) {
    for (int n = 0; n < sessions; ++n) Write(n == 0 ? "s1" : "s" + std::to_string(n + 1), messages, text_bytes);
  }
  void Write(const std::string& id, int messages, size_t text_bytes) {
    CreateOptions o;
    o.session_id = id;
    auto s = persistence->Create(o);
    if (!s.ok()) return;
    std::string filler;
    for (size_t i = 0; filler.size() < text_bytes; ++i) filler += "word" + std::to_string(i % 977) + " ";
    filler.resize(text_bytes);
    for (int first = 0; first < messages; first += 500) {
      std::vector<Event> events;
      for (int i = first; i < std::min(messages, first + 500); ++i) {
        std::string text = filler;
        if (i % 100 == 0) text.replace(0, 6, "needle");
        events.push_back(Message("m" + std::to_string(i), text));
      }
      (void)(*s)->AppendBatch(Context(), "op-" + std::to_string(first), events);
    }
    (void)(*s)->Flush(Context());
    (void)(*s)->Close(Context());
  }
  ~Fixture() {
    (void)service->Shutdown(Context());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  bool WaitWindow() {
    for (int i = 0; i < 600000; ++i) {
      auto w = query->ReadHistoryWindow(Context(), "local", "s1", {});
      if (!w.ok()) return false;
      if (w->status == "ready") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

void BM_HistoryWindow(benchmark::State& state) {
  Fixture f(100000, 64);
  if (!f.WaitWindow()) {
    state.SkipWithError("the locator was not built");
    return;
  }
  HistoryWindowRequest req;
  req.limit = 100;
  for (auto _ : state) {
    auto w = f.query->ReadHistoryWindow(Context(), "local", "s1", req);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_HistoryWindow)->Unit(benchmark::kMillisecond);

void BM_LocatorOpenIntegrityCheck(benchmark::State& state) {
  Fixture f(100000, 64);
  if (!f.WaitWindow()) {
    state.SkipWithError("the locator was not built");
    return;
  }
  const std::string path = historyIndexPath(f.persistence->Root(), "s1");
  for (auto _ : state) {
    auto db = openHistoryIndex(Context(), path);
    if (db.ok()) (void)(*db)->Close();
  }
}
BENCHMARK(BM_LocatorOpenIntegrityCheck)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state, const char* query) {
  static Fixture* f = nullptr;
  if (f == nullptr) {
    f = new Fixture(50000, 2000);
    auto dir = f->persistence->sessionDir("s1", true);
    const std::string path = searchIndexPath(f->persistence->Root(), "s1");
    const auto start = std::chrono::steady_clock::now();
    if (!dir.ok() || ensureSearchIndex(Context(), *dir, "s1", path)) {
      state.SkipWithError("the search index was not built");
      return;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["index_MBps"] = 100.0 / secs;
    state.counters["index_size_x_text"] = static_cast<double>(fs::file_size(path)) / 100e6;
  }
  for (auto _ : state) {
    auto page = f->query->SearchHistory(Context(), "local", "s1", query, "", 200);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK_CAPTURE(BM_Search, indexed_1_percent, "needle")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, indexed_no_hits, "absent-text")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, scan_two_characters, "zq")->Unit(benchmark::kMillisecond);

void BM_ManySessions(benchmark::State& state) {
  constexpr int kSessions = 1000;
  Fixture f(500, 2000, kSessions);
  double indexed_bytes = 0;
  double index_size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= kSessions; ++n) {
    const std::string id = "s" + std::to_string(n);
    auto dir = f.persistence->sessionDir(id, true);
    const std::string path = searchIndexPath(f.persistence->Root(), id);
    if (!dir.ok() || ensureSearchIndex(Context(), *dir, id, path)) {
      state.SkipWithError("a search index was not built");
      return;
    }
    indexed_bytes += 500.0 * 2000.0;
    index_size += static_cast<double>(fs::file_size(path));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["index_MBps"] = indexed_bytes / 1e6 / secs;
  state.counters["index_size_x_text"] = index_size / indexed_bytes;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int n = 1; n <= kSessions; ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      auto page = f.query->SearchHistory(Context(), "local", "s" + std::to_string(n), "needle", "", 50);
      benchmark::DoNotOptimize(page);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["query_median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_ManySessions)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
