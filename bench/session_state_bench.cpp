// Session state from the log: the reducer, projection clones and the
// recovery cache.
// Aims: folding 100,000 mixed events >= 100,000 events/s; cloneProjection
// with 2,000 messages <= 50 us; publish with a 2 MB model context <= 10 ms;
// lookupOperation among 100,000 operations <= 50 us. The recent snapshot of
// 40 tool rounds is measured for the memory one publication holds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "session/projection.h"
#include "session/projection_test_util.h"
#include "session/recovery_cache.h"
#include "session/store.h"

namespace {

using namespace tw;
using namespace tw::session;

std::string TempDir() {
  char dir[] = "/tmp/session-state-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return dir;
}

// Joins generated chunks until the log holds at least the requested number of events. Whole chunks
// are added, so the result can be larger than asked for.
std::vector<Commit> MixedLog(size_t events) {
  std::vector<Commit> log = testutil::GenerateLog(static_cast<int>(events / 4), 1);
  size_t n = 0;
  for (const Commit& c : log) n += c.events.size();
  while (n < events) {
    // The running count is passed as the second argument, so a later chunk is generated with a
    // different value from the one before.
    std::vector<Commit> more = testutil::GenerateLog(1000, static_cast<uint32_t>(n));
    // Renumber onto the end of the log.
    uint64_t seq = log.back().LastSequence() + 1;
    // Sequences must continue without a gap: if the log ends at 100, a commit of three events gets
    // 101 to 103 and the next starts at 104. The events are counted before the move, which leaves
    // the commit without them.
    for (Commit& c : more) {
      c.first_sequence = seq;
      for (Event& e : c.events) e.sequence = seq++;
      n += c.events.size();
      log.push_back(std::move(c));
    }
  }
  return log;
}

void BM_FoldMixedEvents(benchmark::State& state) {
  const std::vector<Commit> log = MixedLog(100000);
  size_t events = 0;
  // The real number of events is counted here because MixedLog may overshoot, and the rate should
  // rest on what was folded.
  for (const Commit& c : log) events += c.events.size();
  for (auto _ : state) {
    Result<Projection> p = Project(log);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}
BENCHMARK(BM_FoldMixedEvents)->Unit(benchmark::kMillisecond);

Projection WithMessages(int n, size_t bytes_each) {
  Projection p = emptyProjection();
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.role = i % 2 ? "assistant" : "user";
    m.id = "m" + std::to_string(i);
    m.content = std::string(bytes_each, 'x');
    // Both lists hold the same const message, so 2,000 messages mean 4,000 pointers but only 2,000
    // bodies.
    auto ptr = std::make_shared<const provider::Message>(std::move(m));
    p.messages.push_back(ptr);
    p.model_messages.push_back(ptr);
  }
  return p;
}

void BM_CloneProjection(benchmark::State& state) {
  const Projection p = WithMessages(2000, 200);
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the measured time covers releasing it as
    // well as making it.
    Projection c = cloneProjection(p);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CloneProjection)->Unit(benchmark::kMicrosecond);

// Keeps an open recovery store together with the directory and identity it belongs to. The store
// is reset by hand because members are destroyed only after the destructor body, which would be
// after the files were removed.
struct Cache {
  std::string root;
  std::string dir;
  storageIdentity id;
  std::unique_ptr<recoveryStore> store;
  ~Cache() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The steps depend on each other: the directory supplies the manifest, the manifest the identity,
// and the identity opens the store. Returns null when the directory or the store cannot be made.
std::unique_ptr<Cache> OpenCache() {
  auto c = std::make_unique<Cache>();
  c->root = TempDir();
  c->dir = c->root + "/sessions-v4/s";
  if (createSessionDir(c->dir, "s", std::chrono::system_clock::now())) return nullptr;
  Manifest m = *readStoredManifest(c->dir + "/manifest.json");
  c->id = *ensureStorageIdentity(c->dir, m);
  auto store = openRecoveryStore(c->dir, c->id);
  if (!store.ok()) return nullptr;
  c->store = std::move(*store);
  return c;
}

void BM_PublishTwoMegabyteContext(benchmark::State& state) {
  auto cache = OpenCache();
  Manifest m = *readStoredManifest(cache->dir + "/manifest.json");
  startupSessionState s;
  Projection p = WithMessages(400, 5000);  // about 2 MB of model context
  // Only model_messages is left, so the 400 * 5,000 = 2,000,000 bytes are published as model
  // context and not as transcript too.
  p.messages.clear();
  s.projection = p;
  // The checkpoint is built once, outside the loop, so the timing covers publishing it and not
  // assembling it.
  recoveryCheckpoint c = checkpointFromStartup(m, cache->id, &s);
  std::map<std::string, operationRecord> ops;
  int k = 0;
  for (auto _ : state) {
    // Each publication carries exactly one operation, op-0, then op-1 and so on, so the map does
    // not grow and add to the cost.
    ops.clear();
    ops["op-" + std::to_string(k++)] = operationRecord{"h", Commit{}};
    Error err = cache->store->publish(Context(), ops, c);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PublishTwoMegabyteContext)->Unit(benchmark::kMillisecond);

// The recent snapshot after 40 rounds of a 22 KB tool output: 80 rows, the
// bodies of about 23 inlined (the 512 KiB budget), the others stored once and
// then named. Run under heaptrack (--benchmark_filter=PublishRecent) its
// peak over the messages themselves is what one publication holds.
void BM_PublishRecentSnapshotOfToolRounds(benchmark::State& state) {
  auto cache = OpenCache();
  recentPublication pub;
  // The publication takes the session ID and generation from the identity the store was opened
  // with, so the two agree.
  pub.session_id = cache->id.session_id;
  pub.storage_generation = cache->id.generation;
  for (int i = 0; i < 40; ++i) {
    // Each round adds an assistant message with a tool call and then the tool message answering
    // it, tied together by the same call_<i> ID.
    provider::Message call;
    call.role = "assistant";
    call.id = "a" + std::to_string(i);
    provider::ToolCall tool;
    tool.id = "call_" + std::to_string(i);
    tool.name = "read_file";
    tool.arguments = R"({"path":"big.txt"})";
    call.tool_calls.push_back(std::move(tool));
    pub.recent_messages.push_back(std::make_shared<const provider::Message>(std::move(call)));
    provider::Message result;
    result.role = "tool";
    result.id = "t" + std::to_string(i);
    result.tool_call_id = "call_" + std::to_string(i);
    // 22,528 bytes is 22 KiB, and 512 / 22 gives the 23 whole bodies that fit the budget. The fill
    // letter changes with each round and starts again at 'a' on round 26.
    result.content = std::string(22528, static_cast<char>('a' + i % 26));
    pub.recent_messages.push_back(std::make_shared<const provider::Message>(std::move(result)));
  }
  for (auto _ : state) {
    // The messages stay the same, but the higher sequence makes each publication newer than the
    // last.
    ++pub.durable_sequence;
    Error err = cache->store->publishRecent(Context(), pub);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PublishRecentSnapshotOfToolRounds)->Unit(benchmark::kMillisecond);

void BM_LookupOperation(benchmark::State& state) {
  auto cache = OpenCache();
  Manifest m = *readStoredManifest(cache->dir + "/manifest.json");
  std::map<std::string, operationRecord> ops;
  // All 100,000 records go in through one publish before the loop, so only lookups are timed. Each
  // holds a commit header without events.
  for (int i = 0; i < 100000; ++i) {
    Commit h;
    h.id = randomID();
    h.operation_id = "op-" + std::to_string(i);
    h.operation_hash = RandomHex(32);
    ops[h.operation_id] = operationRecord{h.operation_hash, h};
  }
  (void)cache->store->publish(Context(), ops, checkpointFromStartup(m, cache->id, nullptr));
  int i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so the first 100,000 lookups each ask for a different
    // operation, in scattered order: 0, 7919, 15838, and at step 13 it wraps to 2947.
    auto r = cache->store->lookupOperation("op-" + std::to_string((i++ * 7919) % 100000));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupOperation)->Unit(benchmark::kMicrosecond);

}  // namespace
