// The extension UI hub: one surface publish of a sidecar, through the gate,
// the payload's strict read, redaction and the form numbering, to the
// session's event sink (aim: <= 5 us for a status and a card; a form with
// two fields takes longer, most of it the protocol's strict read of its
// payload).
//
// Run from the RelWithDebInfo tree: build/bench/extension_uihub_bench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "event/event.h"
#include "extension/runtime.h"
#include "extension/uihub/hub.h"

namespace tw {
namespace {

void BM_HubPublish(benchmark::State& state, const char* kind, const char* payload) {
  auto owner = extension::NewRuntimeOwner();
  owner->gate->Publish(5);
  std::atomic<int64_t> emitted{0};
  extension::uihub::Options o;
  o.session_id = "s1";
  o.generation = 5;
  o.owner = owner;
  o.emit = [&emitted](event::Event ev) {
    benchmark::DoNotOptimize(ev);
    emitted.fetch_add(1, std::memory_order_relaxed);
  };
  auto hub = extension::uihub::New(std::move(o));
  std::shared_ptr<sidecar::UIHandler> handler = hub->HandlerFor("acme");
  extension::protocol::UIPublishParams p;
  p.surface_id = "panel";
  p.session_id = "s1";
  p.generation = 5;
  p.kind = kind;
  p.payload = json::RawMessage(std::string(payload));
  const Context ctx = Background();
  for (auto _ : state) {
    Result<extension::protocol::UIPublishResult> r = handler->Publish(ctx, p);
    if (!r.ok() || !r->accepted) state.SkipWithError("publish refused");
  }
  if (emitted.load() != static_cast<int64_t>(state.iterations())) state.SkipWithError("events missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(
    BM_HubPublish, card, "card",
    R"({"title":"Build finished","text":"3 targets rebuilt, 0 warnings","actions":[{"actionId":"open-log","label":"Open log"}]})");
BENCHMARK_CAPTURE(BM_HubPublish, status, "status", R"({"label":"indexing","detail":"42 of 120 files"})");
BENCHMARK_CAPTURE(
    BM_HubPublish, form, "form",
    R"({"title":"Deploy","message":"Choose a target","fields":[{"key":"target","label":"Target","kind":"select","options":["staging","production"]},{"key":"confirm","label":"Sure?","kind":"confirm"}]})");

}  // namespace
}  // namespace tw
