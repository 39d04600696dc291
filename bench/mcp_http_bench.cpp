// MCP over streamable HTTP, against a scripted server on 127.0.0.1:
//   - one echo tool call round trip on a live session (aim: p50 < 1 ms;
//     the median of the repetitions);
//   - the bearer token of a stored sign-in whose access token is valid
//     (aim: < 1 µs, and no file or network access: the state directory is
//     removed once the client is made, and must stay absent).
//
// Run from the Release tree: build/bench/mcp_http_bench.

#include <httplib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "mcpwire/conn.h"
#include "mcpwire/http.h"
#include "mcpwire/oauth_state.h"
#include "mcpwire/session.h"
#include "netclient/http.h"

namespace tw {
namespace {

// Answers every POST by its id: "initialize" and an echo for everything else.
class echoServer {
 public:
  echoServer() {
    srv_.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      Result<json::Value> v = json::Value::Parse(req.body);
      std::string id, method;
      if (v.ok()) {
        if (auto i = v->Find("id")) id = i->Raw();
        if (auto m = v->Find("method"); m && m->IsString()) method = std::string(m->AsString());
      }
      if (id.empty()) {
        res.status = 202;
        return;
      }
      const std::string result =
          method == "initialize"
              ? R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"b","version":"1"}})"
              : R"({"content":[{"type":"text","text":"Echo: hi"}]})";
      res.set_header("Mcp-Session-Id", "bench");
      res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", "application/json");
    });
    srv_.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    // The answer's head and body go out in two writes; without this the
    // second waits for the client's delayed acknowledgement.
    srv_.set_tcp_nodelay(true);
    srv_.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~echoServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

void BM_HTTPEchoRoundTrip(benchmark::State& state) {
  echoServer srv;
  Result<netclient::Client> client = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "none"});
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  mcpwire::HTTPConnOptions o;
  o.url = srv.url();
  o.send = [c = *client](const Context& ctx, netclient::Request req) -> Result<mcpwire::HTTPExchange> {
    TW_ASSIGN_OR_RETURN(netclient::Response resp, c.Do(ctx, std::move(req)));
    return mcpwire::HTTPExchange{std::move(resp), {}};
  };
  mcpwire::ClientOptions co;
  co.version = "bench";
  Result<std::shared_ptr<mcpwire::Session>> s =
      mcpwire::Session::Connect(Background(), mcpwire::NewStreamableHTTPConn(std::move(o)), co);
  if (!s.ok()) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<std::string> r = (*s)->Call(Background(), "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  (*s)->Close();
}
BENCHMARK(BM_HTTPEchoRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_OAuthTokenWithValidAccessToken(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "tw-mcp-http-bench-oauth").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  mcpwire::MCPOAuthState st;
  st.version = 1;
  st.resource = "https://mcp.example/mcp";
  st.token_endpoint = "https://as.example/token";
  st.client_id = "cid";
  st.access_token = "access";
  st.refresh_token = "refresh";
  st.token_type = "Bearer";
  st.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  if (Error err = mcpwire::saveMCPOAuthState(dir, st)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  Result<std::shared_ptr<mcpwire::MCPOAuthClient>> c = mcpwire::MCPOAuthClient::New(dir, nullptr);
  if (!c.ok() || !*c) {
    state.SkipWithError("no OAuth client");
    return;
  }
  std::filesystem::remove_all(dir);
  for (auto _ : state) {
    Result<std::optional<mcpwire::OAuthToken>> t = (*c)->Token(Background());
    if (!t.ok() || !t->has_value()) {
      state.SkipWithError("no token");
      break;
    }
    benchmark::DoNotOptimize(t);
  }
  state.counters["files_touched"] = std::filesystem::exists(dir) ? 1 : 0;
}
BENCHMARK(BM_OAuthTokenWithValidAccessToken)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tw
