// `tarnwick doctor`'s two costs a user can feel:
//
// - BM_CollectOverSessions: the installation report (`doctor::Collect`) of a
//   workspace whose session store holds 1,000 sessions; it lists every one
//   and adds up its bytes. Aim: under 500 ms.
// - BM_SessionBundle/<MiB>: `tarnwick doctor session <id> --out X`, the
//   whole process, for a stored session of 1, 16 and 64 MiB of history in
//   turns of 128 KiB. The session is streamed page by page into the ZIP
//   file, so the program's peak resident set (the counter peak_rss_mib:
//   wait4's ru_maxrss, the largest of the runs) does not grow with the
//   session; the aim is that the bundle adds less than 16 MB to what
//   `tarnwick doctor` alone takes (BM_Report, the same counter).
//
// Run from the Release tree: build-rel/bench/doctor_bench.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "doctor/report.h"
#include "measured_run.h"
#include "session/persistence.h"
#include "session/session.h"
#include "testing/temp_home.h"

namespace {

// Creates a session in the store of workspace ws holding `messages` stored
// messages of `bytes` bytes of text each, appended 8 at a time (a turn's
// commit); false when the store refused.
bool seedSession(const std::string& ws, const std::string& id, int messages, size_t bytes) {
  tw::session::FilesystemPersistence store(tw::doctor::workspaceSessionStoreDir(ws));
  tw::session::CreateOptions co;
  co.session_id = id;
  auto s = store.Create(co);
  if (!s.ok()) return false;
  // Text that compresses about as little as a session's code and prose, so
  // that the log's frames decode to no more than a real session's would.
  std::string raw;
  uint64_t x = 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(id);
  const char* letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  while (raw.size() < bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    raw += letters[x % 64];
  }
  const std::string text = tw::json::Quote(raw);
  for (int at = 0; at < messages; at += 8) {
    tw::session::Batch b;
    b.operation_id = "seed-" + std::to_string(at);
    for (int i = at; i < at + 8 && i < messages; ++i) {
      tw::session::Event e;
      e.kind = "message/complete";
      e.payload = tw::json::RawMessage(std::string(R"({"message":{"role":")") + (i % 2 ? "assistant" : "user") +
                                       R"(","id":"m)" + std::to_string(i) + R"(","content":)" + text + "}}");
      b.events.push_back(std::move(e));
    }
    if (!(*s)->Append(tw::Background(), b).ok()) return false;
  }
  return (*s)->Close(tw::Background()).ok();
}

// `tarnwick doctor`, the report alone: the resident set the bundle's own
// cost is measured above.
void BM_Report(benchmark::State& state) {
  ::setenv("TARNWICK_TELEMETRY", "off", 1);
  tw::testing::TempHome home;
  home.WriteFile("ws/README.md", "workspace\n");
  long peak = 0;
  for (auto _ : state) {
    auto [code, rss] = tw::bench::RunMeasured(TARNWICK_BIN, {"doctor"}, home.Join("ws"));
    if (code != 0) state.SkipWithError("the program failed");
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SessionBundle(benchmark::State& state) {
  ::setenv("TARNWICK_TELEMETRY", "off", 1);
  tw::testing::TempHome home;
  home.WriteFile("ws/README.md", "workspace\n");
  const std::string ws = home.Join("ws");
  const size_t message_bytes = 16 * 1024;
  const int messages = static_cast<int>(state.range(0) * 1024 * 1024 / static_cast<int64_t>(message_bytes));
  // Seeded by a child of its own: a program started by posix_spawn reports
  // the peak resident set of the process that started it when that is
  // larger, and seeding would grow this one.
  const pid_t seeder = ::fork();
  if (seeder == 0) ::_exit(seedSession(ws, "big", messages, message_bytes) ? 0 : 1);
  int seeded = -1;
  if (seeder < 0 || ::waitpid(seeder, &seeded, 0) != seeder || !WIFEXITED(seeded) || WEXITSTATUS(seeded) != 0) {
    state.SkipWithError("seeding failed");
    return;
  }
  const std::string out = home.Join("out/bundle.zip");
  long peak = 0;
  for (auto _ : state) {
    auto [code, rss] = tw::bench::RunMeasured(TARNWICK_BIN, {"doctor", "session", "big", "--out", out}, ws);
    if (code != 0) state.SkipWithError("the program failed");
    peak = std::max(peak, rss);
  }
  std::error_code ec;
  state.counters["bundle_mib"] = static_cast<double>(std::filesystem::file_size(out, ec)) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_SessionBundle)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CollectOverSessions(benchmark::State& state) {
  ::setenv("TARNWICK_TELEMETRY", "off", 1);
  tw::testing::TempHome home;
  home.WriteFile("ws/README.md", "workspace\n");
  const std::string ws = home.Join("ws");
  for (int i = 0; i < 1000; ++i) {
    if (!seedSession(ws, "s" + std::to_string(i), 4, 200)) {
      state.SkipWithError("seeding failed");
      return;
    }
  }
  const std::string before = std::filesystem::current_path().string();
  std::filesystem::current_path(ws);
  for (auto _ : state) {
    tw::doctor::Report r = tw::doctor::Collect("bench", nullptr);
    if (r.Sessions.Count != 1000) state.SkipWithError("the report did not count every session");
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::current_path(before);
}
BENCHMARK(BM_CollectOverSessions)->Unit(benchmark::kMillisecond);

}  // namespace
