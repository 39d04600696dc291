// The team directory's hot paths: folding the exchanges journal at its
// compaction size (aim: under 10 ms for 2,000 records), appending a post to a
// group log of 10,000 lines (aim: under 20 ms) and one roster update (aim:
// under 5 ms plus its fsync).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/allocator.h"
#include "base/context.h"
#include "base/path.h"
#include "teamroster/exchanges.h"
#include "teamroster/grouplog.h"
#include "teamroster/roster.h"

namespace tw::teamroster {
namespace {

// Times three operations on a team directory: reading the exchanges journal into a book, appending
// to a group log and changing the roster. Each benchmark owns a BenchDir, which makes a temporary
// directory and removes it when the benchmark returns, so runs share no files. The journal and the
// log are written as ready-made text, while the roster is seeded through Update, the same call
// that is then timed. A result that fails its check ends the run with an error.
constexpr std::string_view kGroup = "g-0000000000000001";

class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/tw-team-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Names a subdirectory that the constructor doesn't create; writeFile makes it when it first
  // writes there.
  Store store() const { return Store{JoinPath(dir_, "team")}; }

 private:
  std::string dir_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void BM_ExchangeFold2000(benchmark::State& state) {
  // As the program sets them at its start (the first call stands).
  FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = 2});
  BenchDir dir;
  Store store = dir.store();
  std::string journal;
  for (int i = 0; i < 2000; ++i) {
    char id[32];
    // The ids repeat after 1,200, so the 2,000 records describe 1,200 exchanges. Records 5 and
    // 1205 both belong to id 6; ids 1 to 800 get two records and ids 801 to 1200 get one.
    std::snprintf(id, sizeof id, "x-%016x", i % 1200 + 1);
    journal += std::string("{\"id\":\"") + id +
               "\",\"from\":\"a-00000000000000a1\",\"to\":\"a-00000000000000b2\",\"requestId\":\"req-" +
               std::to_string(i) +
               "\",\"digest\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
               "\"replyTo\":\"me\",\"state\":\"delivered\",\"openedAt\":\"2026-05-04T10:00:00.123456789Z\","
               "\"at\":\"2026-05-04T10:00:01.5Z\"}\n";
  }
  writeFile(JoinPath(store.Dir, "exchanges.jsonl"), journal);
  for (auto _ : state) {
    // Reading leaves the journal as it is, so one seeded file serves all iterations. A size of
    // 2,000 would mean that records sharing an id were not merged.
    auto book = Exchanges(store);
    if (!book.ok() || book->size() != 1200) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(book);
  }
}
BENCHMARK(BM_ExchangeFold2000)->Unit(benchmark::kMillisecond);

void BM_GroupAppendOver10000Lines(benchmark::State& state) {
  FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = 2});
  BenchDir dir;
  Store store = dir.store();
  std::string log;
  // Starts at 1 so that a line's seq equals its position in the log, 1 to 10,000.
  for (int i = 1; i <= 10000; ++i) {
    log += "{\"seq\":" + std::to_string(i) +
           ",\"at\":\"2026-05-04T10:00:00Z\",\"from\":\"a-00000000000000a1\",\"kind\":\"post\","
           "\"text\":\"A line of the group's conversation, about as long as a short answer is.\"}\n";
  }
  // The log is the only file seeded here; there is no roster that lists the group.
  writeFile(*GroupLogPath(store, kGroup), log);
  GroupLine line;
  line.From = "user";
  line.Kind = "post";
  line.Text = "One more post.";
  for (auto _ : state) {
    auto r = AppendLine(Background(), store, kGroup, line);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    // Writing the whole log back costs far more than one added line, so it must not be timed.
    state.PauseTiming();
    // Keep the log at 10,000 lines.
    writeFile(*GroupLogPath(store, kGroup), log);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GroupAppendOver10000Lines)->Unit(benchmark::kMillisecond);

void BM_RosterUpdate(benchmark::State& state) {
  FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = 2});
  BenchDir dir;
  Store store = dir.store();
  auto seeded = Update(Background(), store, [](Roster& r) {
    for (int i = 0; i < 12; ++i) {
      Agent a;
      a.name = "Agent " + std::to_string(i);
      a.role = "reviewer";
      a.instructions = std::string(400, 'i');
      a.main = i == 0;
      a.createdBy = "user";
      r.AddAgent(std::move(a));
    }
    Group g;
    // Reads the first three agents by position, so the loop that adds them has to come first.
    g.members = {r.agents[0].id, r.agents[1].id, r.agents[2].id};
    g.mode = "everyone";
    g.createdBy = "user";
    r.AddGroup(std::move(g));
    return Error();
  });
  if (!seeded.ok()) state.SkipWithError(seeded.error().Message().c_str());
  int n = 0;
  for (auto _ : state) {
    auto r = Update(Background(), store, [&](Roster& roster) {
      // Consecutive updates write different roles (1, 2, up to 9, then 0), so no update leaves the
      // roster as it was. The single digit keeps the text the same length from one update to the
      // next.
      roster.agents[1].role = "role " + std::to_string(++n % 10);
      return Error();
    });
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_RosterUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::teamroster
