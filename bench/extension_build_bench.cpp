// Composition of a runtime generation: Build of 2,000 tools and 200
// interceptors (aim: at most 20 ms), the dependency graph and runtime plan
// of 200 components (aim: at most 10 ms), and a tool.before chain of three
// in-process extensions that answer "continue" (aim: at most 5 µs of our
// own time per call).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/graph.h"
#include "extension/plan.h"
#include "tool/registry.h"

namespace {

using namespace tw;
using namespace tw::extension;

// The interceptors are dealt out over these five points in turn, which gives each point 40 of the
// 200.
const char* const kPoints[] = {"tool.before", "tool.after", "context.prepare", "provider.request",
                               "permission.decision"};

std::vector<contrib::Contribution> Contributions() {
  std::vector<contrib::Contribution> out;
  for (int i = 0; i < 2000; ++i) {
    contrib::Contribution c;
    c.kind = "tool";
    c.id = "tool_" + std::to_string(i);
    // Every third tool comes from a plugin, 667 in all, shared among 17 plugin ids. The other
    // 1,333 are builtin.
    c.source.scope = i % 3 == 0 ? "plugin" : "builtin";
    if (i % 3 == 0) c.source.plugin_id = "pkg" + std::to_string(i % 17);
    c.payload = contrib::Payload::Of(tool::ContractEntry{
        c.id, "Does thing " + std::to_string(i) + " to the workspace.", false,
        R"({"type":"object","properties":{"path":{"type":"string","description":"A path."},"limit":{"type":"integer"}},"required":["path"]})"});
    out.push_back(std::move(c));
  }
  for (int i = 0; i < 200; ++i) {
    contrib::Contribution c;
    c.kind = "interceptor";
    c.id = kPoints[i % 5];
    // Spreads the priorities over -1000 to 1000 in a repeatable but unsorted order: 0 gives -1000,
    // 54 gives 998, and 55 wraps round to -966. No two of the 200 are equal, because 37 and 2001
    // share no factor.
    c.priority = (i * 37) % 2001 - 1000;
    c.source.scope = "plugin";
    c.source.plugin_id = "ext" + std::to_string(i);
    out.push_back(std::move(c));
  }
  return out;
}

void BM_Build(benchmark::State& state) {
  // The list is made once, when the lambda is created, but each call returns a copy of it. A call
  // made by Build therefore adds the copying of 2,200 contributions to the measured time.
  auto contributor = std::make_shared<contrib::ContributorFunc>(
      "registry",
      [list = Contributions()](const Context&) -> Result<std::vector<contrib::Contribution>> { return list; });
  Builder b;
  b.AddContributor(contributor).WithSystemPrompt(std::string(20000, 'p')).WithConflictPolicy(ConflictPolicy::kWarn);
  for (auto _ : state) {
    Result<BuildResult> r = b.Build(Background());
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

// The version reaches only every tenth component and the others stay at 1.0.0, so two lists made
// with different versions differ in 20 of 200 provided services.
std::vector<ComponentDescriptor> Components(const std::string& version) {
  std::vector<ComponentDescriptor> out;
  for (int i = 0; i < 200; ++i) {
    ComponentDescriptor d;
    d.id = "plugin/p" + std::to_string(i);
    d.source.scope = "plugin";
    d.source.plugin_id = "p" + std::to_string(i);
    d.provides.push_back({{"bench", "service", "s" + std::to_string(i)}, i % 10 == 0 ? version : "1.0.0", ""});
    // Each requires up to three earlier components.
    for (int k = 1; k <= 3 && i - k * 7 >= 0; ++k) {
      extensioncontract::Requirement r;
      // Requirements point 7, 14 and 21 places back: component 21 needs s14, s7 and s0, component
      // 20 only s13 and s6, and the first seven need nothing. Pointing only backwards keeps the
      // graph free of cycles.
      r.Key = {"bench", "service", "s" + std::to_string(i - k * 7)};
      // Both 1.0.0 and 1.1.0 satisfy this range, so the version change leaves every requirement
      // met.
      r.VersionRange = ">=1.0.0";
      d.requirements.push_back(r);
    }
    out.push_back(std::move(d));
  }
  return out;
}

void BM_GraphAndPlan(benchmark::State& state) {
  std::vector<ComponentDescriptor> before = Components("1.0.0");
  std::vector<ComponentDescriptor> after = Components("1.1.0");
  // The earlier graph is built once outside the loop, so an iteration covers building the new
  // graph and comparing the two.
  auto prev = BuildDependencyGraph(before);
  for (auto _ : state) {
    auto next = BuildDependencyGraph(after);
    if (!next.ok()) state.SkipWithError(next.error().Message().c_str());
    RuntimePlan plan = DiffRuntimePlan(*prev, *next, 1, 2);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_GraphAndPlan)->Unit(benchmark::kMillisecond);

// Answers at once without a process or any transport behind it, so the chain benchmark measures
// the dispatcher's own work. It keeps no state, which lets one instance serve all three plugins.
class Continue : public dispatch::Client {
 public:
  Result<protocol::InterceptResult> Intercept(const Context&, std::string_view, const json::RawMessage&,
                                              Duration) override {
    protocol::InterceptResult r;
    r.decision = "continue";
    return r;
  }
  Error TryNotifyEvent(std::string_view, const json::RawMessage&) override { return {}; }
};

void BM_ContinueChain(benchmark::State& state) {
  dispatch::Options o;
  auto client = std::make_shared<Continue>();
  for (const char* plugin : {"a", "b", "c"}) {
    // The three entries differ only in their plugin id and sit under the same point, so one
    // tool.before call has three interceptors to go through.
    contrib::Contribution c;
    c.kind = "interceptor";
    c.id = "tool.before";
    c.source.scope = "plugin";
    c.source.plugin_id = plugin;
    o.chain["tool.before"].push_back(c);
  }
  // Ignores the plugin asked for and hands out the shared client.
  o.clients = [client](std::string_view) -> std::shared_ptr<dispatch::Client> { return client; };
  auto d = dispatch::New(std::move(o));
  for (auto _ : state) {
    // Payload and result are made anew for each call, so nothing carries over between iterations.
    // Making them is part of the measured time.
    dispatch::Payload p = dispatch::ToolBeforePayload{"bash", R"({"command":"ls -la src"})"};
    dispatch::Result r;
    Error err = d->Intercept(Background(), dispatch::kPointToolBefore, p, r);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ContinueChain)->Unit(benchmark::kMicrosecond);

}  // namespace
