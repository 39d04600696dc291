// The editor-facing server's connection, over pipe pairs:
//   - one small request read, decoded, dispatched to its task and answered,
//     a round trip as the editor sees it (aim: < 50 µs per message);
//   - decoding one received line alone;
//   - small "session/update" lines from the update sink into a pipe that a
//     reader drains as fast as it can (aim: >= 50,000 lines/s);
//   - reading and decoding 1,000 session metadata files, as "session/list"
//     does on every call (aim: < 150 ms);
//   - one usage event into a session's status, then its snapshot and
//     encoding, as every usage update does (aim: < 100 µs);
//   - the heap a live session takes on the server (its record, update sink
//     and status, over a scripted controller), counter bytes_per_session
//     (aim: < 64 KB).
//
// Run from the RelWithDebInfo tree: build/bench/acp_bench.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <filesystem>

#include "acp/conn.h"
#include "acp/meta.h"
#include "acp/service.h"
#include "acp/status.h"
#include "acp/update_sink.h"
#include "base/sync.h"
#include "testing/acp_line_client.h"
#include "testing/acp_scripted.h"

namespace tw {
namespace {

struct pipeEnds {
  int read = -1;
  int write = -1;
};
pipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `lines` line feeds have come; false at end of input.
bool readLines(int fd, size_t lines, std::string& buf) {
  size_t seen = 0;
  char chunk[65536];
  while (seen < lines) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) seen += chunk[i] == '\n';
    buf.assign(chunk, static_cast<size_t>(n));
  }
  return true;
}

void BM_RequestRoundTrip(benchmark::State& state) {
  pipeEnds in = makePipe();
  pipeEnds out = makePipe();
  acp::Conn conn(in.read, out.write);
  conn.HandleRequest("session/status", [](const Context&, std::string_view) -> Result<acp::Reply> {
    return acp::Reply::Of(std::string("ok"));
  });
  auto serving = std::async(std::launch::async, [&] { return conn.Serve(Background()); });
  const std::string line = R"({"jsonrpc":"2.0","id":17,"method":"session/status","params":{"sessionId":"s1"}})"
                           "\n";
  std::string buf;
  for (auto _ : state) {
    if (!writeAll(in.write, line) || !readLines(out.read, 1, buf)) {
      state.SkipWithError("connection ended");
      break;
    }
  }
  ::close(in.write);
  (void)serving.get();
  ::close(in.read);
  ::close(out.read);
  ::close(out.write);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

void BM_DecodeInbound(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text","text":"fix the failing test in src/a.cpp please"}]}})";
  for (auto _ : state) {
    Result<acp::internal::Inbound> in = acp::internal::DecodeInbound(line);
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeInbound);

void BM_SessionUpdatesIntoAPipe(benchmark::State& state) {
  pipeEnds in = makePipe();
  pipeEnds out = makePipe();
  acp::Conn conn(in.read, out.write);
  WaitGroup tasks;
  auto sink = std::make_shared<acp::updateSink>(&conn, &tasks, "s1", "/w", false);
  std::thread drain([&] {
    char chunk[65536];
    while (::read(out.read, chunk, sizeof chunk) > 0) {
    }
  });
  event::Event e;
  e.kind = event::Kind::kText;
  e.text = SharedText(std::string("a streamed piece of the answer"));
  for (auto _ : state) sink->Emit(e);
  ::close(out.write);
  drain.join();
  ::close(out.read);
  ::close(in.read);
  ::close(in.write);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionUpdatesIntoAPipe)->UseRealTime();

void BM_ListThousandSessionMetadataFiles(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("acp-bench-" + std::to_string(::getpid()));
  for (int i = 0; i < 1000; ++i) {
    acp::acpSessionMeta m;
    m.session_id = "s" + std::to_string(i);
    m.cwd = "/w/p";
    m.title = "A session title of a usual length";
    m.status = acp::statusTelemetry().persisted();
    if (acp::saveACPMeta(acp::metaPathFor(dir, m.session_id), m)) std::abort();
  }
  for (auto _ : state) {
    Result<std::vector<acp::acpSessionMeta>> all = acp::listACPMetas(dir);
    if (!all.ok() || all->size() != 1000) std::abort();
    benchmark::DoNotOptimize(all);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListThousandSessionMetadataFiles)->Unit(benchmark::kMillisecond);

void BM_StatusUsageEventSnapshotAndEncode(benchmark::State& state) {
  acp::statusTelemetry t;
  auto usage = std::make_shared<provider::Usage>();
  usage->prompt_tokens = 1200;
  usage->completion_tokens = 300;
  usage->cache_hit_tokens = 800;
  usage->cache_miss_tokens = 400;
  event::Event e;
  e.kind = event::Kind::kUsage;
  e.usage = usage;
  for (auto _ : state) {
    t.onEvent(e);
    acp::TarnwickStatusUpdate u;
    const acp::statusTelemetry::Snapshot snap = t.snapshot();
    u.sequence = snap.sequence;
    u.status.usage.turn = snap.turn_usage;
    u.status.usage.cumulative = snap.cumulative;
    Result<std::string> text = acp::EncodeParams(u);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusUsageEventSnapshotAndEncode);

void BM_LiveSessionState(benchmark::State& state) {
  constexpr int kSessions = 200;
  auto pair = testing::MakeACPSocketPair();
  // The editor end is drained so that no notification waits.
  std::thread drain([&] {
    while (pair.second.ReadLine()) {
    }
  });
  double per_session = 0;
  for (auto _ : state) {
    acp::Conn conn(pair.first, pair.first);
    auto factory = std::make_shared<testing::ScriptedACPFactory>();
    acp::service svc(conn, factory, acp::AgentInfo{"tarnwick", "1"});
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kSessions; ++i) {
      if (!svc.sessionNew(Background(), R"({"cwd":"/w/p"})").ok()) std::abort();
    }
    const size_t after = mallinfo2().uordblks;
    per_session = static_cast<double>(after - before) / kSessions;
    svc.closeAll();
    svc.tasks()->Wait();
  }
  ::shutdown(pair.first, SHUT_RDWR);
  drain.join();
  ::close(pair.first);
  state.counters["bytes_per_session"] = per_session;
}
BENCHMARK(BM_LiveSessionState)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
