// mcpregistry: decoding a registry answer of the size limit.
// Aim: decoding an 8 MiB answer <= 50 ms.

#include <string>

#include <nlohmann/json.hpp>
#include "benchmark/benchmark.h"
#include "mcpregistry/registry.h"

namespace {

// About 8 MiB of servers, half npm packages and half remotes, each with the
// description and extra members a real answer carries.
std::string Answer() {
  std::string out = R"({"servers":[)";
  for (int k = 0; out.size() < 8000000; ++k) {
    nlohmann::json s = {{"name", "io.example/server-" + std::to_string(k)},
                        {"title", "Server " + std::to_string(k)},
                        {"description", std::string(300, 'd')},
                        {"version", "1.0." + std::to_string(k)},
                        {"repository", {{"url", "https://github.com/example/server-" + std::to_string(k)}}},
                        {"$schema", "https://static.modelcontextprotocol.io/schemas/server.schema.json"}};
    if (k % 2 == 0) {
      s["packages"] = {{{"registryType", "npm"},
                        {"identifier", "@example/server-" + std::to_string(k)},
                        {"transport", {{"type", "stdio"}}}}};
    } else {
      s["remotes"] = {{{"type", "streamable-http"}, {"url", "https://s" + std::to_string(k) + ".example/mcp"}}};
    }
    if (k > 0) out += ",";
    out += nlohmann::json{{"server", s}, {"_meta", {{"status", "active"}}}}.dump();
  }
  return out + "]}";
}

void BM_DecodeRegistryAnswer(benchmark::State& state) {
  const std::string body = Answer();
  for (auto _ : state) {
    auto got = tw::mcpregistry::decodeServers(body);
    if (!got.ok() || got->empty()) {
      state.SkipWithError(got.ok() ? "no servers" : got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_DecodeRegistryAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
