// The history catalog over a store of 1,000 sessions of 200 messages each
// (TW_BENCH_HISTORY_SESSIONS sets another count): the first index of the
// root, a reconcile of the unchanged root, a search for 8 hits (32
// candidates) and the coverage check of every session.
//
// Aims: first index < 60 s; unchanged reconcile < 200 ms; search < 100 ms
// p50; coverage of 1,000 sessions < 20 ms. Release, 1,000 sessions, on a
// loaded machine: first index 15.5 s, unchanged reconcile 55 ms (3.1 s when
// every session was read and digested again; a scan now takes the store's
// listing record as proof of an unchanged session), search 19 ms, coverage
// 0.9 ms. The store is removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "historycatalog/catalog.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"

namespace tw::historycatalog {
namespace {

constexpr int kMessages = 200;

int sessionCount() {
  const char* env = ::getenv("TW_BENCH_HISTORY_SESSIONS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 1000;
}

std::string message(int session, int i) {
  json::Writer w;
  w.BeginObject();
  w.Key("role").String(i % 2 == 0 ? "user" : "assistant");
  w.Key("id").String("m" + std::to_string(i));
  w.Key("content").String("step " + std::to_string(i) + " of session " + std::to_string(session) +
                          (i % 50 == 0 ? " deploy the canary to staging" : " run the tests and read the log"));
  w.EndObject();
  return w.str();
}

// One store, made once for every benchmark of the process.
struct Store;
Store& store();

struct Store {
  std::string dir;
  std::shared_ptr<session::Service> service;
  std::shared_ptr<session::Query> query;
  std::vector<session::SessionInfo> infos;

  Store() {
    char tmpl[] = "/tmp/tw-historycatalog-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(store().dir, ec);
    });
    const std::string root = JoinPath(dir, "store");
    std::filesystem::create_directories(root);
    service = *session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
    query = service->Query();
    const int n = sessionCount();
    for (int s = 0; s < n; ++s) {
      const std::string id = "s" + std::to_string(100000 + s);
      session::CreateOptions o;
      o.session_id = id;
      o.cwd = "/work";
      auto rt = service->Create(Background(), o);
      if (!rt.ok()) continue;
      session::Batch b;
      b.operation_id = "op";
      for (int i = 0; i < kMessages; ++i) {
        session::Event e;
        e.kind = "message/complete";
        e.payload = json::RawMessage(R"({"message":)" + message(s, i) + "}");
        b.events.push_back(std::move(e));
      }
      (void)(*rt)->Session()->Append(Background(), b);
      (void)(*rt)->Session()->Flush(Background());
      (void)service->Close(Background(), "local", id);
    }
    std::string cursor;
    for (;;) {
      auto page = query->List(Background(), cursor, 100);
      if (!page.ok()) break;
      for (auto& info : page->sessions) {
        auto cur = ReadCurrent(Background(), *query, {"local", info.session_id});
        if (cur.ok()) infos.push_back(cur->Info);
      }
      if (page->next_cursor.empty() || page->next_cursor <= cursor) break;
      cursor = page->next_cursor;
    }
  }
  Root root() const {
    Root r;
    r.Query = query;
    r.Path = query->StorageRoot();
    r.Source = "global";
    r.Scope = "global";
    return r;
  }
};

Store& store() {
  static Store* s = new Store;
  return *s;
}

// A catalog on disk with the store indexed, shared by the query benchmarks.
CatalogPtr indexed() {
  static CatalogPtr c = [] {
    Options o;
    o.Path = JoinPath(store().dir, "indexed.sqlite");
    auto opened = Open(Background(), o);
    if (!opened.ok()) return CatalogPtr();
    (void)(*opened)->ReconcileRoot(Background(), store().root());
    return *opened;
  }();
  return c;
}

void BM_FirstIndex(benchmark::State& state) {
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Options o;
    o.Path = JoinPath(store().dir, "first-" + std::to_string(run++) + ".sqlite");
    auto c = Open(Background(), o);
    if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
    state.ResumeTiming();
    if (Error err = (*c)->ReconcileRoot(Background(), store().root())) {
      return state.SkipWithError(err.Message().c_str());
    }
    state.PauseTiming();
    (void)(*c)->Close(Background());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnchangedReconcile(benchmark::State& state) {
  CatalogPtr c = indexed();
  if (!c) return state.SkipWithError("no catalog");
  for (auto _ : state) {
    if (Error err = c->ReconcileRoot(Background(), store().root())) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_UnchangedReconcile)->Unit(benchmark::kMillisecond);

void BM_Search8(benchmark::State& state) {
  CatalogPtr c = indexed();
  if (!c) return state.SkipWithError("no catalog");
  SearchRequest req;
  req.Query = "deploy canary";
  req.Limit = 32;
  for (auto _ : state) {
    auto r = c->Search(Background(), req);
    if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r->Items.size());
  }
}
BENCHMARK(BM_Search8)->Unit(benchmark::kMillisecond);

void BM_CoversCurrent(benchmark::State& state) {
  CatalogPtr c = indexed();
  if (!c) return state.SkipWithError("no catalog");
  for (auto _ : state) {
    auto r = c->CoversCurrent(Background(), store().infos);
    if (!r.ok() || !*r) return state.SkipWithError("not covered");
  }
}
BENCHMARK(BM_CoversCurrent)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::historycatalog
