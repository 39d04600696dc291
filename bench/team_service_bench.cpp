// One agent-to-agent message through the team service over an exchange list
// of 2,000 lines, with a seat that takes the delivery at once (aim: under
// 5 ms at the median). The p50_ms counter is the median of the iterations.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/path.h"
#include "team/seat.h"

namespace tw::team {
namespace {

// Measures a single MessageAgent call from Ann to Bob while the exchange journal is long.
// NullPanes hands the same pane to every seat and that pane accepts each delivery at once, so no
// real seat adds to the time. Before each call the journal is put back to its seeded content and
// the clock and turn move on, which keeps the iterations alike. The benchmark takes the time
// itself, so only the call counts and not the rewrite.
class NullPane : public Pane {
 public:
  void Cancel() override {}
  Error Deliver(const Delivery&) override { return Error(); }
};

class NullPanes : public Panes {
 public:
  Result<std::shared_ptr<Pane>> Ensure(const Context&, const SeatRef&) override { return pane_; }
  std::shared_ptr<Pane> Live(const SeatRef&) override { return pane_; }

 private:
  std::shared_ptr<Pane> pane_ = std::make_shared<NullPane>();
};

// The parent directory must already exist, since fopen creates the file but no directories.
void writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void BM_MessageAgentAt2000Exchanges(benchmark::State& state) {
  // As the program sets them at its start (the first call stands).
  FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = 2});
  char tmpl[] = "/tmp/tw-team-service-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string dir = JoinPath(root, "team");
  Time clock = *Time::ParseRFC3339("2026-05-04T10:00:00Z");
  ServiceOptions o;
  o.store = teamroster::Store{dir};
  o.panes = std::make_shared<NullPanes>();
  // Captures the clock by reference, so moving the local variable forward moves the service's time
  // as well.
  o.now = [&] { return clock; };
  Service service(o);
  std::string ann, bob;
  auto seeded = teamroster::Update(Background(), service.store(), [&](teamroster::Roster& r) {
    teamroster::Agent a;
    a.name = "Ann";
    a.main = true;
    a.createdBy = "user";
    ann = r.AddAgent(a).id;
    a.name = "Bob";
    // The same struct seeds both agents, so the flag set for Ann has to be cleared or Bob would be
    // added as main too.
    a.main = false;
    bob = r.AddAgent(a).id;
    return Error();
  });
  if (!seeded.ok()) state.SkipWithError(seeded.error().Message().c_str());
  // 1,998 finished exchanges: the message's two records bring the list to 2,000.
  std::string journal;
  for (int i = 0; i < 1998; ++i) {
    char id[32];
    // Numbers the exchanges from 1 in hexadecimal: the last, i = 1997, ends in 7ce. With the
    // prefix and the terminator an id takes 19 of the 32 bytes.
    std::snprintf(id, sizeof id, "x-%016x", i + 1);
    journal += std::string("{\"id\":\"") + id + "\",\"from\":\"" + ann + "\",\"to\":\"" + bob +
               "\",\"requestId\":\"r-" + std::to_string(i) +
               "\",\"digest\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
               "\"replyTo\":\"me\",\"state\":\"replied\",\"returned\":true,"
               "\"openedAt\":\"2026-05-04T09:00:00.123456789Z\",\"at\":\"2026-05-04T09:00:01.5Z\"}\n";
  }
  const std::string journal_path = JoinPath(dir, "exchanges.jsonl");
  Caller caller;
  caller.Agent = ann;
  caller.Turn = "turn-1";
  MessageRequest req;
  req.To = "Bob";
  req.Message = "Please review the change to the release notes before we tag it.";
  std::vector<double> ms;
  for (auto _ : state) {
    // Drops the records the previous call added; otherwise the list would grow with each
    // iteration.
    writeFile(journal_path, journal);
    clock = clock.Add(std::chrono::seconds(61));  // outside the rate window
    caller.Turn = "turn-" + std::to_string(ms.size());
    auto start = std::chrono::steady_clock::now();
    auto r = service.MessageAgent(Background(), caller, req);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    // Manual time is given in seconds, while the samples kept for the median are in milliseconds.
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  // After a failed seed the loop body doesn't run, and there is no median to take.
  if (!ms.empty()) {
    // Puts only the middle element in its place, which is cheaper than a full sort. With an even
    // count it is the upper of the two middle values: index 5 of 10 samples.
    std::nth_element(ms.begin(), ms.begin() + static_cast<ptrdiff_t>(ms.size() / 2), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_MessageAgentAt2000Exchanges)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::team
