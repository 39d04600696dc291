// Extension provider streams: chunk notifications routed into a stream and
// delivered to a consumer on its own thread, in order and with every block
// of 64 arriving reversed (aim: >= 200k chunks/s each). The feeder keeps
// what the consumer has not read within the delivery backlog's limit, as a
// sidecar's pace would.
//
// Run from the RelWithDebInfo tree: build/bench/extension_providerext_bench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "extension/providerext/resolver.h"
#include "extension/runtime.h"

namespace tw {
namespace {

namespace providerext = extension::providerext;
namespace protocol = extension::protocol;

class benchClient : public providerext::ProviderClient {
 public:
  bool Crashed() const override { return false; }
  const Notification& Disconnected() const override { return disconnected_; }
  protocol::InitializeResult Handshake() const override {
    protocol::InitializeResult r;
    protocol::ProviderDescriptor d;
    d.ref = "plugin/acme/llm/chat";
    d.model = "chat-1";
    r.providers.push_back(d);
    return r;
  }
  std::string PluginID() const override { return "acme"; }
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context&) override {
    return std::vector<protocol::ProviderDescriptor>{};
  }
  void ProviderStreamCancel(std::string_view) override {}
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context&, const protocol::StreamOpenParams& p) override {
    last_id = p.stream_id;
    return protocol::StreamOpenResult{true};
  }
  std::string last_id;

 private:
  Notification disconnected_;
};

constexpr int64_t kChunks = 64 * 320;

void BM_RouteAndDeliver(benchmark::State& state) {
  const bool reversed_blocks = state.range(0) != 0;
  auto owner = extension::NewRuntimeOwner();
  auto client = std::make_shared<benchClient>();
  auto resolver = *providerext::New(
      nullptr, [client] { return std::vector<std::shared_ptr<providerext::ProviderClient>>{client}; }, {}, owner);
  auto provider = *resolver->Resolve({"plugin/acme/llm/chat"});
  protocol::StreamChunkParams p;
  p.chunk.type = "text";
  p.chunk.text = "a token of text ";
  provider::Request req;
  int64_t delivered = 0;
  for (auto _ : state) {
    Result<provider::ChunkStream> s = provider->Stream(Background(), req);
    if (!s.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    const std::string id = client->last_id;
    std::atomic<int64_t> got{0};
    std::thread consumer([&] {
      while (s->Receive().ok()) got.fetch_add(1, std::memory_order_relaxed);
    });
    p.stream_id = id;
    for (int64_t base = 1; base <= kChunks; base += 64) {
      // Keeps what is routed but not yet read within the delivery backlog
      // (the next block included), watching the consumer's count rather
      // than the resolver's lock.
      for (int spins = 0; base - 1 + 64 - got.load(std::memory_order_relaxed) > 255; ++spins) {
        if (spins % 64 == 63) std::this_thread::yield();
      }
      for (int64_t i = 0; i < 64; ++i) {
        p.seq = reversed_blocks ? base + 63 - i : base + i;
        resolver->RouteStreamChunk(*client, p);
      }
    }
    resolver->RouteStreamEnd(*client, protocol::StreamEndParams{id, kChunks, "", false});
    consumer.join();
    delivered += got.load();
  }
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_RouteAndDeliver)->Arg(0)->Arg(1)->ArgName("reversed")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw
