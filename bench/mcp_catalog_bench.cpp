// The MCP tool catalog, tool results and launch identities:
//   - 2,000 listed tools decoded, validated, fingerprinted and published on
//     a fresh client (aim: < 50 ms); an unchanged refresh then publishes no
//     new objects (aim: 0 new tools, same generation; a count, not a time);
//   - the projection of a result of 5 images of 4 MB base64 each and 200
//     text blocks (aim: < 20 ms);
//   - the content identity of an unchanged `node` executable from the
//     (device, inode, size, mtime, ctime) cache (aim: < 1 ms).
//
// Run from the Release tree: build/bench/mcp_catalog_bench.

#include <limits.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "mcplaunch/store.h"
#include "plugin/client.h"
#include "plugin/projection.h"
#include "plugin/session.h"
#include "plugin/spec.h"

namespace tw {
namespace {

// A transport that answers every "tools/list" with one fixed listing.
class fixedListing : public plugin::transport {
 public:
  explicit fixedListing(std::string raw) : raw_(std::move(raw)) {}
  // The method name and arguments are ignored: every call gets a copy of the same text, which is
  // what makes a later refresh see an unchanged listing.
  Result<std::string> call(const Context&, std::string_view, std::string_view) override { return raw_; }
  void close() override {}

 private:
  std::string raw_;
};

// Builds a listing of n tools with distinct names, tool_0 up to tool_(n-1). Descriptions differ by
// number, the schema is the same for all, and readOnlyHint is false for even numbers and true for
// odd ones. With n at 0 the array is empty but still valid JSON.
std::string toolListing(int n) {
  std::string out = R"({"tools":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    const std::string name = "tool_" + std::to_string(i);
    out += R"({"name":)" + json::Quote(name) + R"(,"description":)" +
           json::Quote("Reads or changes item " + std::to_string(i) + " of the project's tracker, by id or title.") +
           R"(,"inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"The item id"},)"
           R"("limit":{"type":"integer","minimum":1,"maximum":100},"tags":{"type":"array","items":{"type":"string"}},)"
           R"("mode":{"type":"string","enum":["read","write"]}},"required":["id"]},)"
           R"("annotations":{"readOnlyHint":)" +
           std::string(i % 2 ? "true" : "false") + "}}";
  }
  return out + "]}";
}

// Each call makes a new client with its own transport, so no catalog state carries over from one
// client to the next.
std::shared_ptr<plugin::Client> listingClient(const std::string& raw) {
  plugin::Spec spec;
  spec.Name = "tracker";
  spec.Command = "tracker-mcp";
  return plugin::Client::newForTesting(spec, "core-v1", std::make_shared<fixedListing>(raw));
}

// Timed by hand so that only the fetch and the publish count. Making the client, checking the
// result and tearing both down fall outside the two clock readings.
void BM_Catalog2000FingerprintPublish(benchmark::State& state) {
  const std::string raw = toolListing(2000);
  for (auto _ : state) {
    auto client = listingClient(raw);
    const auto start = std::chrono::steady_clock::now();
    Result<plugin::toolCatalogSnapshot> snap = client->fetchToolCatalog(Background(), false);
    if (!snap.ok()) {
      state.SkipWithError(snap.error().Message().c_str());
      return;
    }
    auto published = client->publishToolCatalog(0, std::move(*snap));
    const auto stop = std::chrono::steady_clock::now();
    if (!published.ok() || published->first.size() != 2000) {
      state.SkipWithError("publish failed");
      return;
    }
    // UseManualTime takes its figures from this call, so each completed iteration has to report
    // its time here.
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    benchmark::DoNotOptimize(published);
  }
}
BENCHMARK(BM_Catalog2000FingerprintPublish)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The counters are the measure here: new_tools and generation_steps must be 0.
void BM_CatalogUnchangedRefresh(benchmark::State& state) {
  auto client = listingClient(toolListing(2000));
  // This first listing fills the catalog and is the baseline that the refreshes are compared with.
  Result<std::vector<tool::ToolPtr>> first = client->listTools(Background());
  if (!first.ok()) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  // Tools are recognised by address. The vector in first holds its pointers until the function
  // returns, so a new tool cannot land on the address of a freed old one and pass as unchanged.
  std::set<const tool::Tool*> before;
  for (const tool::ToolPtr& t : *first) before.insert(t.get());
  // Read after the first listing, so the generation steps of that listing are not counted.
  const uint64_t generation = client->catalogGeneration();
  int64_t new_tools = 0, changed = 0;
  uint64_t revision = 0;
  for (auto _ : state) {
    // Each refresh passes a higher revision, starting at 1.
    auto r = client->refreshTools(Background(), ++revision);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    if (r->second) ++changed;
    // Adds one for each tool object not in the baseline. If all 2,000 tools were rebuilt on each
    // of the 10 refreshes, the counter would reach 20,000.
    for (const tool::ToolPtr& t : r->first) new_tools += before.count(t.get()) ? 0 : 1;
  }
  state.counters["new_tools"] = static_cast<double>(new_tools);
  state.counters["changed"] = static_cast<double>(changed);
  state.counters["generation_steps"] = static_cast<double>(client->catalogGeneration() - generation);
}
BENCHMARK(BM_CatalogUnchangedRefresh)->Iterations(10)->Unit(benchmark::kMillisecond);

std::string projectionResult() {
  // 4 MB of base64 (a multiple of 4, just within the payload bound).
  std::string data;
  data.reserve(4194304);
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Since 7 and 64 share no factor, each run of 64 characters uses the whole alphabet once, and i
  // / 64 shifts the next run by one: i = 0 gives A, i = 1 gives H, i = 64 gives B. The modulo also
  // keeps the index off the terminating null.
  for (size_t i = 0; i < 4194304; ++i) data += kAlphabet[(i * 7 + i / 64) % 64];
  std::string out = R"({"content":[)";
  for (int i = 0; i < 5; ++i) {
    if (i) out += ',';
    out += R"({"type":"image","mimeType":"image/png","data":")" + data + "\"}";
  }
  for (int i = 0; i < 200; ++i) {
    // The leading comma relies on the images written before; with no image the array would start
    // with a comma.
    out += R"(,{"type":"text","text":)" +
           json::Quote("line " + std::to_string(i) + ": the build of target " + std::to_string(i) + " passed\n") + "}";
  }
  return out + "]}";
}

void BM_Projection5Images200Blocks(benchmark::State& state) {
  const std::string raw = projectionResult();
  for (auto _ : state) {
    plugin::toolResultProjected p = plugin::parseToolResultProjection(raw, true);
    // Checks the error and the image count only; the number of text blocks is not compared.
    if (p.err || p.images.size() != 5) {
      state.SkipWithError("projection failed");
      return;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Projection5Images200Blocks)->Unit(benchmark::kMillisecond);

// Walks PATH in order and returns the first entry holding a node that realpath can resolve, with
// symbolic links followed. Empty entries are skipped, an unset PATH falls back to two system
// directories, and an empty string means none was found. Whether the file may be executed is not
// tested.
std::string nodeExecutable() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // The last entry has no colon, and npos + 1 wraps to 0, so without this case the same entry
    // would be searched forever.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    char resolved[PATH_MAX];
    if (!dir.empty() && ::realpath((dir + "/node").c_str(), resolved)) return resolved;
  }
  return "";
}

void BM_NodeIdentityCached(benchmark::State& state) {
  const std::string node = nodeExecutable();
  if (node.empty()) {
    state.SkipWithError("no node on PATH");
    return;
  }
  Result<std::string> first = mcplaunch::CachedFileSHA256(node);  // reads and remembers it
  if (!first.ok()) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<std::string> d = mcplaunch::CachedFileSHA256(node);
    // A digest that differs from the first ends the run, so the timing only stands for repeated
    // lookups of one unchanged file.
    if (!d.ok() || *d != *first) {
      state.SkipWithError("identity changed");
      return;
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_NodeIdentityCached)->Unit(benchmark::kMicrosecond);

// The first, uncached read beside it, for scale.
void BM_NodeIdentityUncached(benchmark::State& state) {
  const std::string node = nodeExecutable();
  if (node.empty()) {
    state.SkipWithError("no node on PATH");
    return;
  }
  for (auto _ : state) {
    Result<std::string> d = mcplaunch::FileSHA256(node);
    benchmark::DoNotOptimize(d);
  }
}
// A fixed count of five keeps the run short, as each iteration hashes the file anew.
BENCHMARK(BM_NodeIdentityUncached)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
