// History windows and full-text search beside a session's writer.
// Aims: a window of 100 in a 100,000-message session <= 20 ms (the locator's
// integrity check at open is reported apart); in a session of 50,000
// messages (100 MB of text) an indexed query hitting 1% of the messages
// <= 50 ms, one without hits <= 50 ms, a two-character scan <= 300 ms.
// The search index's size is reported against the text it holds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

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

  Fixture(int messages, size_t text_bytes) {
    CreateOptions o;
    o.session_id = "s1";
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

}  // namespace
