// The JSON-RPC line connection of extension sidecars, over pipe pairs:
//   - one line of 8 MiB (the sidecar limit) read and decoded until its
//     handler holds the params (aim: <= 50 ms);
//   - a request round trip between two connections (aim: p50 <= 30 µs);
//   - TryNotify to a peer that reads as fast as it can (aim: >= 50,000
//     notifications/s).
//
// Run from the RelWithDebInfo tree: build/bench/rpcwire_bench.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "rpcwire/conn.h"

namespace tw {
namespace {

// Each end has its own owner, so one can be moved into a Conn while the benchmark keeps the other.
struct pipeEnds {
  fileutil::UniqueFd read;
  fileutil::UniqueFd write;
};
pipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fileutil::UniqueFd(fds[0]), fileutil::UniqueFd(fds[1])};
}

// A write to a pipe may take only part of the bytes, so this goes on with the rest. Empty input
// succeeds without a write.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void BM_EightMegabyteLine(benchmark::State& state) {
  std::string line = R"({"jsonrpc":"2.0","method":"big","params":{"text":")";
  const std::string tail = "\"}}\n";
  // `line` still holds only the prefix when the padding is computed, so prefix, padding, tail and
  // newline together make exactly kExtensionFrameBytes.
  line.append(static_cast<size_t>(rpcwire::kExtensionFrameBytes) - line.size() - tail.size(), 'a');
  line += tail;
  pipeEnds to_conn = makePipe();
  pipeEnds from_conn = makePipe();
  rpcwire::Conn conn(std::move(to_conn.read), std::move(from_conn.write), rpcwire::ExtensionOptions("bench"));
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;  // guarded by mu
  // Runs while the benchmark thread waits, so `got` is set under `mu`. A nonzero size doubles as
  // the sign that the line has arrived.
  conn.HandleNotify("big", [&](const Context&, const json::RawMessage& params) {
    std::lock_guard<std::mutex> l(mu);
    got = params.str().size();
    cv.notify_all();
  });
  auto served = std::async(std::launch::async, [&] { return conn.Serve(Background()); });
  for (auto _ : state) {
    {
      // Without this reset the wait below would pass at once on the size left by the previous
      // iteration.
      std::lock_guard<std::mutex> l(mu);
      got = 0;
    }
    // The line is far larger than a pipe's usual buffer, so the write blocks until the connection
    // has read most of it.
    std::thread writer([&] { (void)writeAll(to_conn.write.get(), line); });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return got != 0; });
    }
    writer.join();
    // `got` counts the params only. The envelope around them and the newline take 43 bytes, so an
    // 8 MiB line gives 8,388,565, just above the bound of 8,388,544.
    if (got < (size_t{8} << 20) - 64) state.SkipWithError("line not read whole");
  }
  // Closing the write end gives the connection its end of input, so Serve can return;
  // `served.get()` would otherwise keep waiting.
  to_conn.write.Reset();
  if (served.get()) state.SkipWithError("the connection failed");
}
// Real time is used because the reading and decoding happen outside the benchmark thread, whose
// CPU time would miss them.
BENCHMARK(BM_EightMegabyteLine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two connections joined by a pipe pair; b answers "echo".
struct joined {
  std::unique_ptr<rpcwire::Conn> a;
  std::unique_ptr<rpcwire::Conn> b;
  std::future<Error> serve_a;
  std::future<Error> serve_b;
  std::function<void()> stop;

  joined() {
    auto [ctx, cancel] = WithCancel(Background());
    stop = cancel;
    pipeEnds ab = makePipe();
    pipeEnds ba = makePipe();
    // `ab` carries bytes from a to b and `ba` those from b to a, so each connection reads one pipe
    // and writes the other.
    a = std::make_unique<rpcwire::Conn>(std::move(ba.read), std::move(ab.write), rpcwire::ExtensionOptions("a"));
    b = std::make_unique<rpcwire::Conn>(std::move(ab.read), std::move(ba.write), rpcwire::ExtensionOptions("b"));
    // Registered before either Serve starts, so no request can come in ahead of its handler.
    b->Handle("echo", [](const Context&, const json::RawMessage& params) -> Result<rpcwire::HandlerResponse> {
      return params;
    });
    // The task keeps its own copy of the context, which outlives the constructor, but it uses
    // `this`, so the object must stay where it was built.
    serve_a = std::async(std::launch::async, [this, ctx = ctx] { return a->Serve(ctx); });
    serve_b = std::async(std::launch::async, [this, ctx = ctx] { return b->Serve(ctx); });
  }
  ~joined() {
    // Cancel first, or the waits might not end. Both tasks must finish before the members are
    // destroyed, as they use `a` and `b`.
    stop();
    serve_a.wait();
    serve_b.wait();
  }
};

void BM_RequestRoundTrip(benchmark::State& state) {
  joined j;
  const json::RawMessage params(R"({"interceptor":"tool.before","payload":{"name":"read_file"}})");
  std::vector<double> micros;
  // Room is reserved up front so that growing the vector doesn't disturb the timed loop.
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<json::RawMessage> r = j.a->Request(Background(), "echo", params);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  std::sort(micros.begin(), micros.end());
  // With 20,000 sorted samples these are the entries at index 10,000 and 19,800.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_TryNotifyToAFastReader(benchmark::State& state) {
  constexpr int kNotifications = 200000;
  pipeEnds to_conn = makePipe();
  pipeEnds from_conn = makePipe();
  // Serve is not run here; only the sending side is exercised.
  rpcwire::Conn conn(std::move(to_conn.read), std::move(from_conn.write), rpcwire::ExtensionOptions("bench"));
  const json::RawMessage params(R"({"event":"tool.after","payload":{"name":"read_file","ok":true}})");
  int64_t refused = 0;
  for (auto _ : state) {
    std::atomic<int> lines{0};
    std::thread reader([&] {
      char buf[1 << 16];
      while (lines.load(std::memory_order_relaxed) < kNotifications) {
        ssize_t n = ::read(from_conn.read.get(), buf, sizeof buf);
        if (n <= 0) return;
        // Counting newlines works however reads split the stream: a buffer may hold many
        // notifications or a piece of one.
        lines.fetch_add(static_cast<int>(std::count(buf, buf + n, '\n')), std::memory_order_relaxed);
      }
    });
    // `i` advances only when a notification is accepted, so a refused one is tried again and the
    // reader gets its full count.
    for (int i = 0; i < kNotifications;) {
      Error err = conn.TryNotify("extension/event", params);
      if (!err) {
        ++i;
        continue;
      }
      // A full queue is expected when the sender outruns the pipe: it is counted, and the thread
      // yields before retrying. Other errors end the loop.
      if (As<rpcwire::OutboundQueueFullError>(err) == nullptr) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
      ++refused;
      std::this_thread::yield();
    }
    // Waiting for the reader makes the time cover delivery of all the lines, not just their
    // queueing.
    reader.join();
  }
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNotifications, benchmark::Counter::kIsRate);
  // Refusals per accepted notification: 60,000 over three iterations of 200,000 would give 0.1.
  state.counters["refused_per_notification"] =
      static_cast<double>(refused) / (static_cast<double>(state.iterations()) * kNotifications);
}
BENCHMARK(BM_TryNotifyToAFastReader)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw
