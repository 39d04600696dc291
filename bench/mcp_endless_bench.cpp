// `tarnwick run` against a stdio MCP server whose answer to a tool call never
// ends (64 KiB writes without a line break, the scripted server's "endless"
// tool), at the default message limit of 64 MiB: the call fails, the model's
// next round ends the run, and the program's peak resident set stays under
// the limit and 64 MB more (aim: peak_rss_mib < 125). Beside it the same run
// with a plain answer ("echo"), the resident set the limit adds to. The peak
// is the kernel's high-water mark of the tarnwick process (wait4's
// ru_maxrss); each run is one process, measured once.
//
// Run from the Release tree: build/bench/mcp_endless_bench.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "measured_run.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace {

using tw::testing::Sse;
using tw::testing::StreamResponse;

std::string toolCall(const std::string& id, const std::string& name, const std::string& args) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + tw::json::Quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]})";
}

std::string answer(const std::string& text) {
  return R"({"choices":[{"delta":{"content":)" + tw::json::Quote(text) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":150,"completion_tokens":10,"total_tokens":160}})";
}

void runTool(benchmark::State& state, const std::string& tool, const std::string& expect) {
  ::setenv("TARNWICK_TELEMETRY", "off", 1);
  tw::testing::TempHome home;
  tw::testing::ScriptedServer server;
  const std::string tools = home.Join("tools.json");
  std::ofstream(tools) << R"([{"name":")" << tool << R"(","inputSchema":{"type":"object"}}])";
  home.WriteFile("home/.tarnwick/config.toml",
                 "default_model = \"acme\"\n[environment]\nenabled = false\n"
                 "[[plugins]]\nname = \"srv\"\ncommand = " +
                     tw::json::Quote(TW_MCP_SCRIPTED_SERVER) + "\nargs = [" +
                     tw::json::Quote(R"({"toolsFile":)" + tw::json::Quote(tools) + "}") +
                     "]\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server.url() +
                     "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                 0600);
  home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  home.WriteFile("ws/a.txt", "alpha");
  server.SetDefaultResponse(StreamResponse(Sse({answer("Done."), "[DONE]"})));
  for (auto _ : state) {
    const size_t first = server.request_count();
    server.Enqueue(StreamResponse(Sse({toolCall("c1", "mcp__srv__connect", "{}"), "[DONE]"})));
    server.Enqueue(StreamResponse(Sse({toolCall("c2", "mcp__srv__connect", "{}"), "[DONE]"})));
    server.Enqueue(StreamResponse(Sse({toolCall("t1", "mcp__srv__" + tool, "{}"), "[DONE]"})));
    auto [code, rss] = tw::bench::RunMeasured(TARNWICK_BIN, {"run", "Use the server"}, home.Join("ws"));
    if (code != 0) {
      state.SkipWithError("the run failed");
      return;
    }
    bool seen = false;
    const std::vector<tw::testing::RecordedRequest> requests = server.requests();
    for (size_t i = first; i < requests.size(); ++i) seen = seen || requests[i].body.find(expect) != std::string::npos;
    if (!seen) {
      state.SkipWithError(("no request carried \"" + expect + "\"").c_str());
      return;
    }
    state.counters["peak_rss_mib"] = static_cast<double>(rss) / 1024.0;
  }
}

void BM_EndlessAnswerAtTheDefaultLimit(benchmark::State& state) {
  runTool(state, "endless", "sent a message over 67108864 bytes");
}
BENCHMARK(BM_EndlessAnswerAtTheDefaultLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainAnswer(benchmark::State& state) {
  runTool(state, "echo", "Echo: ");
}
BENCHMARK(BM_PlainAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
