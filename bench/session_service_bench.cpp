// The live session service: opening, binding, releasing and closing an idle
// session; a fork by turn at the end of a 20,000-commit session; export and
// import of a session with 100 MB of content.
// Aims: open + bind + release + close <= 20 ms; CreateFork at the end of
// 20,000 commits <= 1 s; export and import >= 150 MB/s each.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "session/service.h"

namespace {

using namespace tw;
using namespace tw::session;
namespace fs = std::filesystem;

// The trailing X characters are replaced in place by mkdtemp, which gives each run its own
// directory. An empty result means it could not be made.
std::string TempDir() {
  char dir[] = "/tmp/session-service-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

Event Ev(std::string kind, std::string payload) {
  Event e;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  return e;
}

// Only the text goes through json::Quote, which adds the quotation marks too. The id and role are
// pasted in as they are, so they must not contain characters that JSON would need escaped.
std::string Msg(const std::string& id, const std::string& role, const std::string& text) {
  return R"({"message":{"role":")" + role + R"(","id":")" + id + R"(","content":)" + json::Quote(text) + "}}";
}

// Each batch is one complete turn of four events. The number n makes the operation, turn and
// message IDs unique within a session, and text_bytes sizes only the assistant's answer.
Batch TurnBatch(int n, size_t text_bytes = 32) {
  Batch b;
  b.operation_id = "op-" + std::to_string(n);
  b.turn_id = "t" + std::to_string(n);
  b.events.push_back(Ev("turn/start", R"({"status":"in_progress"})"));
  b.events.push_back(Ev("message/complete", Msg("u" + std::to_string(n), "user", "question")));
  b.events.push_back(Ev("message/complete", Msg("a" + std::to_string(n), "assistant", std::string(text_bytes, 'x'))));
  b.events.push_back(Ev("turn/end", R"({"status":"completed"})"));
  return b;
}

// The members are built in order, each from the one before. The destructor shuts the service down
// while its files still exist and only then removes the directory.
struct Fixture {
  std::string root = TempDir();
  std::shared_ptr<FilesystemPersistence> persistence = std::make_shared<FilesystemPersistence>(root + "/sessions");
  std::shared_ptr<Service> service = *Service::NewService("local", persistence);
  ~Fixture() {
    (void)service->Shutdown(Context());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Creates a session, fills it and closes it again. On failure the error has already been put
  // into state, so callers just return.
  bool Make(const std::string& id, int turns, size_t text_bytes, benchmark::State& state) {
    CreateOptions o;
    o.session_id = id;
    auto rt = service->Create(Context(), o);
    if (!rt.ok()) {
      state.SkipWithError(rt.error().Message().c_str());
      return false;
    }
    // Turns count from 1, so turn n is named t<n> and its four events end at sequence 4 * n when
    // numbering starts at 1. BM_CreateForkAtTheEnd relies on this.
    for (int i = 1; i <= turns; ++i) {
      auto c = (*rt)->Session()->Append(Context(), TurnBatch(i, text_bytes));
      if (!c.ok()) {
        state.SkipWithError(c.error().Message().c_str());
        return false;
      }
    }
    (void)(*rt)->Session()->Flush(Context());
    (void)service->Close(Context(), "local", id);
    // By now the session has been flushed and closed, so the benchmarks start from stored data and
    // not from the runtime used to fill it.
    return true;
  }
};

void BM_OpenBindReleaseClose(benchmark::State& state) {
  Fixture f;
  if (!f.Make("s1", 10, 64, state)) return;
  for (auto _ : state) {
    // The loop ends by closing the session, so each Open starts from a closed one and not from a
    // runtime that is still live.
    auto b = f.service->Open(Context(), "local", "s1");
    if (!b.ok()) {
      state.SkipWithError(b.error().Message().c_str());
      break;
    }
    (void)(*b)->Release(Context());
    (void)f.service->Close(Context(), "local", "s1");
  }
}
// Wall time is used because waiting for the disk or for other threads does not show up in this
// thread's CPU time.
BENCHMARK(BM_OpenBindReleaseClose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateForkAtTheEnd(benchmark::State& state) {
  Fixture f;
  if (!f.Make("big", 20000, 64, state)) return;
  int n = 0;
  for (auto _ : state) {
    ForkRequest req;
    req.source = SessionRef{"local", "big"};
    req.turn_id = "t20000";
    // 20,000 turns of four events make 80,000, the turn/end of t20000. Changing the number of
    // turns means changing this and turn_id as well.
    req.boundary_sequence = 80000;
    // A new child ID for each iteration, child-1, child-2 and so on, so a fork does not collide
    // with the one before.
    req.child_id = "child-" + std::to_string(++n);
    auto r = f.service->CreateFork(Context(), req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_CreateForkAtTheEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportImport100MB(benchmark::State& state) {
  Fixture f;
  // 100 turns, each with about 1 MB of assistant text stored by reference.
  if (!f.Make("content", 100, 1 << 20, state)) return;
  int n = 0;
  double export_s = 0, import_s = 0;
  for (auto _ : state) {
    ++n;
    // The bundle path and the imported session ID both carry n, so an iteration does not run into
    // the output of an earlier one.
    const std::string bundle = f.root + "/bundle-" + std::to_string(n);
    auto t0 = std::chrono::steady_clock::now();
    Error err = f.service->Export(Context(), SessionRef{"local", "content"}, bundle);
    // This one reading ends the export time and starts the import time. The error check and
    // settings between them are tiny beside the copying.
    auto t1 = std::chrono::steady_clock::now();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    ImportSettings settings;
    settings.session_id = "imported-" + std::to_string(n);
    auto imported = f.service->ImportWithHeader(Context(), bundle, settings);
    auto t2 = std::chrono::steady_clock::now();
    if (!imported.ok()) {
      state.SkipWithError(imported.error().Message().c_str());
      break;
    }
    export_s += std::chrono::duration<double>(t1 - t0).count();
    import_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Counts only the assistant text, in decimal megabytes: 100 * 1,048,576 / 1e6 = 104.8576. The
  // questions and the JSON around them are left out.
  const double mb = 100.0 * (1 << 20) / 1e6;
  // Both sums stay zero when the first iteration fails, and the check then avoids dividing by
  // them.
  if (n > 0 && export_s > 0 && import_s > 0) {
    state.counters["export_MB_per_s"] = mb * n / export_s;
    state.counters["import_MB_per_s"] = mb * n / import_s;
  }
}
BENCHMARK(BM_ExportImport100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
