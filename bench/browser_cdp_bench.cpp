// The DevTools connection: one command's round trip to a scripted
// WebSocket server on 127.0.0.1 that answers every command at once. The
// aim is a median below 0.3 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "browser/cdp/conn.h"
#include "testing/ws/ws_server.h"

namespace {

using tw::browser::cdp::Conn;
using tw::browser::cdp::DecodeMessage;

void BM_CallRoundTrip(benchmark::State& state) {
  tw::testing::ScriptedWebSocketServer server;
  server.SetResponder([](const std::string& frame) -> std::vector<std::string> {
    tw::Result<tw::browser::cdp::Message> m = DecodeMessage(frame);
    if (!m.ok()) return {};
    return {"{\"id\":" + std::to_string(m->id) + ",\"result\":{\"result\":{\"type\":\"number\",\"value\":2}}}"};
  });
  auto conn = Conn::Dial(tw::Background(), server.url());
  if (!conn.ok()) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    tw::Result<tw::json::Value> r =
        (*conn)->Call(tw::Background(), "S1", "Runtime.evaluate", R"({"expression":"1+1","returnByValue":true})");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
