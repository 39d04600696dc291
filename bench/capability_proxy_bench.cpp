// The use_capability proxy:
//   - search over a catalog of 1,000 entries whose tools carry schemas (aim:
//     < 20 ms);
//   - one list page and one inspect (aim: < 1 ms each);
//   - an MCP tool call round trip through use_capability against a
//     connected server over stdio (the scripted server of testing/mcp) and
//     over streamable HTTP (a scripted server on 127.0.0.1), each reported
//     beside the same call of the registered tool (aim: the proxy adds
//     < 1 ms).
//
// Run from the Release tree: build/bench/capability_proxy_bench.

#include <httplib.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "capability/mcp_runtime.h"
#include "capability/use_capability.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace tw {
namespace {

// Times ResolveCall, and a whole tool call, on two fixtures. One fills a registry and a matching
// catalog with 1,000 tools in memory; the other connects a host to an MCP server that offers one
// echo tool, and builds the proxy over that same host and registry. The fixtures are built before
// the timed loops, so setup stays out of the figures. A failed connection is kept as text in the
// fixture and turned into a skipped benchmark before its loop starts.
class benchTool : public tool::Tool {
 public:
  explicit benchTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "Reads or changes item " + name_ + " of the tracker."; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"id":{"type":"string","description":"the item id"},"limit":{"type":"integer","description":"how many rows"}},"required":["id"]})";
  }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) const override { return std::string("ok"); }

 private:
  std::string name_;
};

// Each registered tool has one catalog entry, tied to it by tool_name. Tool and entry must be
// added together, with the same name, for the two sides to agree.
struct catalogProxy {
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<capability::UseCapabilityTool> proxy;
  catalogProxy() {
    capability::Catalog c;
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "tracker_tool_" + std::to_string(i);
      registry->Add(std::make_shared<benchTool>(name));
      capability::Entry e;
      e.id = "tool:" + name;
      e.kind = "tool";
      e.name = name;
      e.tool_name = name;
      e.status = "ready";
      e.description = "Reads or changes item " + std::to_string(i) + " of the tracker.";
      c.entries.push_back(std::move(e));
    }
    // Taken from the finished list: an entry pushed after this line would not be covered by the
    // fingerprint.
    c.fingerprint = capability::catalogFingerprint(c.entries);
    registry->SetProviderVisibleTools(std::vector<std::string>{});
    capability::FrontendParts parts;
    parts.registry = registry;
    parts.audit = std::make_shared<capability::Audit>();
    // The lambda keeps its own copy, since c ends with the constructor, and returns a fresh copy
    // on each call. An action that asks for the catalog therefore pays for copying 1,000 entries
    // inside the timed loop.
    parts.catalog = [c] { return c; };
    proxy = std::make_shared<capability::UseCapabilityTool>(std::move(parts));
  }
};

// Only resolves: for these actions the answer is the text in r->result, and no target is executed.
// The first error ends the run.
void run(benchmark::State& state, const catalogProxy& p, const std::string& args) {
  for (auto _ : state) {
    Result<tool::ResolvedCall> r = p.proxy->ResolveCall(Background(), args);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->result);
  }
}

void BM_Search1000Entries(benchmark::State& state) {
  catalogProxy p;
  // The words "tracker" and "item" occur in each description, while "limit" occurs only in the
  // tools' schema.
  run(state, p, R"({"action":"search","query":"tracker item limit","limit":8})");
}
BENCHMARK(BM_Search1000Entries)->Unit(benchmark::kMillisecond);

void BM_ListPage(benchmark::State& state) {
  catalogProxy p;
  run(state, p, R"({"action":"list","limit":50})");
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMicrosecond);

void BM_Inspect(benchmark::State& state) {
  catalogProxy p;
  run(state, p, R"({"action":"inspect","capability_id":"tool:tracker_tool_500"})");
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMicrosecond);

// A connected scripted server and the proxy over its runtime.
struct mcpProxy {
  // Declared first, so this reference is released last, after those of the runtime, the proxy and
  // the tools built on the host.
  std::shared_ptr<plugin::Host> host = std::make_shared<plugin::Host>(plugin::HostProfile("core-v1"));
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<capability::MCPCapabilityRuntime> runtime;
  std::shared_ptr<capability::UseCapabilityTool> proxy;
  // The echo tool as the host returned it, for the calls that bypass the proxy. It stays null
  // until connect() finds it.
  tool::ToolPtr direct;
  // Empty means ready to use. The constructor cannot return an error, so the callers must test
  // this before they touch direct or proxy, which may be null.
  std::string err;
  explicit mcpProxy(std::optional<plugin::Spec> http = std::nullopt) {
    if (http) {
      connect(*http);
      return;
    }
    // A writable array, because mkstemp puts the real name in place of the six X characters.
    char path[] = "/tmp/tw-capability-proxy-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      err = "mkstemp failed";
      return;
    }
    // Recorded as soon as the file exists, so the destructor removes it even when connect() fails.
    tools_file = path;
    const std::string tools_json =
        R"([{"name":"echo","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}},"annotations":{"readOnlyHint":true}}])";
    (void)!::write(fd, tools_json.data(), tools_json.size());
    ::close(fd);
    plugin::Spec s;
    s.Name = "docs";
    s.Command = TW_MCP_SCRIPTED_SERVER;
    // The server takes one JSON object as its argument. Quote adds the quotation marks and escapes
    // the path, giving for example {"toolsFile":"/tmp/tw-capability-proxy-bench-a1B2c3"}.
    s.Args = {R"({"toolsFile":)" + json::Quote(tools_file) + "}"};
    s.Authorized = true;
    connect(s);
  }
  void connect(const plugin::Spec& s) {
    Result<std::vector<tool::ToolPtr>> tools = host->Add(Background(), s);
    if (!tools.ok()) {
      err = tools.error().Message();
      return;
    }
    for (const tool::ToolPtr& t : *tools) {
      registry->Add(t);
      // Both transports name their server "docs", so this one name finds the echo tool over
      // either.
      if (t->Name() == "mcp__docs__echo") direct = t;
    }
    runtime = capability::MCPCapabilityRuntime::New(Background(), host, {s}, registry, nullptr);
    proxy =
        capability::NewFrontend(runtime, std::make_shared<capability::Ledger>(), std::make_shared<capability::Audit>());
    // Catches a server that connects but does not list echo; without it echoDirect would call
    // through a null pointer.
    if (!direct) err = "the scripted server has no echo tool";
  }
  // The host is closed before the tools file goes, so the file outlives the connection. Over HTTP
  // no file was made and the name is empty.
  ~mcpProxy() {
    host->Close();
    if (!tools_file.empty()) ::unlink(tools_file.c_str());
  }
  std::string tools_file;
};

// Answers initialize, tools/list (one echo tool) and tools/call by id.
class httpEchoServer {
 public:
  httpEchoServer() {
    srv_.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      Result<json::Value> v = json::Value::Parse(req.body);
      std::string id, method;
      if (v.ok()) {
        // The raw JSON text of the id is kept because it is pasted into the answer unchanged: 3
        // stays 3, and a string keeps its quotes.
        if (auto i = v->Find("id")) id = i->Raw();
        if (auto m = v->Find("method"); m && m->IsString()) method = std::string(m->AsString());
      }
      // A JSON-RPC message without an id is a notification and gets no result, only 202. A body
      // that does not parse ends here too.
      if (id.empty()) {
        res.status = 202;
        return;
      }
      std::string result = "{}";
      if (method == "initialize") {
        result =
            R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"b","version":"1"}})";
      } else if (method == "tools/list") {
        result =
            R"({"tools":[{"name":"echo","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}},"annotations":{"readOnlyHint":true}}]})";
      } else if (method == "tools/call") {
        result = R"({"content":[{"type":"text","text":"Echo: hi"}]})";
      }
      res.set_header("Mcp-Session-Id", "bench");
      res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", "application/json");
    });
    // Tells the client that this server offers no event stream over GET.
    srv_.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    srv_.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The answer's head and body go out in two writes; without this the
    // second waits for the client's delayed acknowledgement.
    srv_.set_tcp_nodelay(true);
    // Binding happens on the constructing thread, so port_ is set before spec() can build a URL
    // from it. Only the blocking accept loop moves to the other thread.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~httpEchoServer() {
    // Stop must come before join: the thread returns only when the listening loop ends.
    srv_.stop();
    thread_.join();
  }
  plugin::Spec spec() const {
    plugin::Spec s;
    s.Name = "docs";
    s.Type = "streamable-http";
    s.URL = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    s.Authorized = true;
    return s;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

void echoDirect(benchmark::State& state, mcpProxy& m) {
  if (!m.err.empty()) {
    state.SkipWithError(m.err.c_str());
    return;
  }
  for (auto _ : state) {
    Result<std::string> r = m.direct->Execute(Background(), R"({"message":"hi"})");
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

// Makes the same echo call in two timed steps: the proxy resolves the capability id to a tool and
// its arguments, then that tool is executed. The difference from echoDirect is the cost of the
// proxy.
void echoThroughProxy(benchmark::State& state, mcpProxy& m) {
  if (!m.err.empty()) {
    state.SkipWithError(m.err.c_str());
    return;
  }
  const std::string args = R"({"action":"call","capability_id":"mcp-tool:docs/echo","arguments":{"message":"hi"}})";
  for (auto _ : state) {
    Result<tool::ResolvedCall> call = m.proxy->ResolveCall(Background(), args);
    // A call can resolve without error and still have no target; the proxy's own text in result
    // then says why and becomes the error message.
    if (!call.ok() || !call->target) {
      state.SkipWithError(call.ok() ? call->result.c_str() : call.error().Message().c_str());
      return;
    }
    // Uses the arguments from the resolved call, not args, which still holds the action and id
    // around them.
    Result<std::string> r = call->target->Execute(Background(), call->args);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
}

void BM_MCPEchoDirectStdio(benchmark::State& state) {
  mcpProxy m;
  echoDirect(state, m);
}
// Most of a round trip is spent waiting for another process, which this thread's CPU time would
// leave out, so wall time is measured.
BENCHMARK(BM_MCPEchoDirectStdio)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MCPEchoThroughProxyStdio(benchmark::State& state) {
  mcpProxy m;
  echoThroughProxy(state, m);
}
BENCHMARK(BM_MCPEchoThroughProxyStdio)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MCPEchoDirectHTTP(benchmark::State& state) {
  // The server is declared before the client so that it is destroyed after it: the host closes its
  // connection while the server still listens.
  httpEchoServer srv;
  mcpProxy m(srv.spec());
  echoDirect(state, m);
}
BENCHMARK(BM_MCPEchoDirectHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MCPEchoThroughProxyHTTP(benchmark::State& state) {
  httpEchoServer srv;
  mcpProxy m(srv.spec());
  echoThroughProxy(state, m);
}
BENCHMARK(BM_MCPEchoThroughProxyHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tw
