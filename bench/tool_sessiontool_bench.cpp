// The session tools over a user's store. Aim: list_sessions over 2,000
// saved sessions (each a short conversation whose catalogue metadata is
// settled) < 200 ms, warm (the same query handle, as a runtime has it) and
// cold (a new process's first listing). Measured: about 4 ms warm and 58 ms
// cold (Release, loaded machine).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/path.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/session.h"
#include "tool/sessiontool/sessiontool.h"

namespace {

using namespace tw;

constexpr int kSessions = 2000;

std::string Message(std::string_view role, int n, std::string_view content) {
  return std::string(R"({"role":")") + std::string(role) + R"(","id":"m)" + std::to_string(n) + R"(","content":)" +
         json::Quote(content) + "}";
}

// A store root of kSessions sessions of three turns each (a question and
// its answer), their metadata settled by one listing, once per process.
const std::string& Store() {
  static const std::string root = [] {
    char dir[] = "/tmp/sessiontool-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    const std::string r = dir;
    session::FilesystemPersistence store(r);
    for (int i = 0; i < kSessions; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "s%04d", i);
      session::CreateOptions co;
      co.session_id = id;
      auto s = store.Create(co);
      if (!s.ok()) return std::string();
      auto event = [](std::string kind, std::string payload) {
        session::Event e;
        e.kind = std::move(kind);
        e.payload = json::RawMessage(std::move(payload));
        return e;
      };
      session::Batch config;
      config.operation_id = "config";
      config.events.push_back(event("session/config", R"({"modelIdentity":"acme/m","modelRef":"acme/m"})"));
      if (!(*s)->Append(Background(), config).ok()) return std::string();
      for (int t = 0; t < 3; ++t) {
        session::Batch b;
        b.turn_id = "t" + std::to_string(t);
        b.operation_id = "turn-" + b.turn_id;
        b.events.push_back(event("turn/start", R"({"status":"in_progress"})"));
        for (const std::string& m : {Message("user", t * 2, "question " + std::to_string(t) + " about the parser"),
                                     Message("assistant", t * 2 + 1, "an answer of a few words")}) {
          b.events.push_back(event("message/complete", R"({"message":)" + m + "}"));
        }
        b.events.push_back(event("turn/end", R"({"status":"completed"})"));
        if (!(*s)->Append(Background(), b).ok()) return std::string();
      }
      (void)(*s)->Close(Background());
    }
    auto query = session::Query::newQuery("local", std::make_shared<session::FilesystemPersistence>(r), {});
    for (std::string cursor;;) {
      auto page = query->List(Background(), cursor, 100);
      if (!page.ok()) return std::string();
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    query->waitMetadataIdle();
    (void)query->Close();
    return r;
  }();
  static const struct removeAtExit {
    ~removeAtExit() {
      std::error_code ec;
      if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
  } remove_at_exit;
  return root;
}

void BM_ListSessions(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const std::string& root = Store();
  if (root.empty()) {
    state.SkipWithError("seed");
    return;
  }
  auto query = session::Query::newQuery("local", std::make_shared<session::FilesystemPersistence>(root), {});
  tool::ToolPtr t = sessiontool::NewListSessionsTool(query, nullptr);
  if (!cold) (void)t->Execute(Background(), "{}");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      (void)query->Close();
      query = session::Query::newQuery("local", std::make_shared<session::FilesystemPersistence>(root), {});
      t = sessiontool::NewListSessionsTool(query, nullptr);
      state.ResumeTiming();
    }
    auto out = t->Execute(Background(), "{}");
    // Every row from settled metadata: the model and three turns.
    if (!out.ok() || out->find("(2000 total)") == std::string::npos ||
        out->find(" | acme/m | 3 | ") == std::string::npos || out->find(" | acme/m | 0 | ") != std::string::npos) {
      state.SkipWithError("list");
    }
    benchmark::DoNotOptimize(out);
  }
  (void)query->Close();
}
BENCHMARK(BM_ListSessions)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMillisecond);

}  // namespace
