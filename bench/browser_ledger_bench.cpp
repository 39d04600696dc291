// The browser operations ledger: one Reserve and its Settle, two durable
// rewrites of the whole file, on a ledger that already holds 1,000
// operations. The aim is below 10 ms for the pair.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "desktop/browserops/ledger.h"

namespace {

using tw::desktop::browserops::Ledger;
using tw::desktop::browserops::Operation;

Operation op(const std::string& id) {
  Operation o;
  o.id = id;
  o.diagnostic_scope = "tab:workspace-1";
  o.session_id = "s-0123456789abcdef";
  o.generation = "g-0123456789abcdef";
  o.tab_id = "tab-3";
  o.document_token = "d-0123456789abcdef0123456789abcdef";
  o.action = "click";
  o.digest = std::string(64, 'f');
  return o;
}

void BM_ReserveAndSettle(benchmark::State& state) {
  char dir_template[] = "/var/tmp/browser-ledger-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/browser/operations-v1.json";
  auto ledger = Ledger::Open(path);
  if (!ledger.ok()) {
    state.SkipWithError(ledger.error().Message().c_str());
    return;
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string id = tw::Sprintf("seed-%d", i);
    if ((*ledger)->Reserve(op(id)) || (*ledger)->Settle(id, "executed", "")) {
      state.SkipWithError("seeding failed");
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    const std::string id = tw::Sprintf("op-%d", n++);
    if (tw::Error err = (*ledger)->Reserve(op(id))) state.SkipWithError(err.Message().c_str());
    if (tw::Error err = (*ledger)->Settle(id, "executed", "")) state.SkipWithError(err.Message().c_str());
  }
  ledger->reset();
  std::filesystem::remove_all(dir);
}
// A fixed number of pairs, so the ledger stays near 1,000 operations.
BENCHMARK(BM_ReserveAndSettle)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
