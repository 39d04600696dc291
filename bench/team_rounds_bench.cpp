// Group rounds of the team service over real team directories, with seats
// that take every delivery at once: a user's post with a request id at
// 1,000 and 10,000 log lines (the scan for the id, the append, the round,
// the admin's unseen lines and the save; aims: under 5 ms and under 40 ms),
// the settlement of one group step at 1,000 lines (aim: under 5 ms), and an
// idle tick over 16 groups (aim: under 2 ms, nothing written). The p50_ms
// counter is the median of the iterations.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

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

// Times three calls of the team service while its seats do no work, so the figures are the
// service's own cost. Team builds a service with a fixed clock over a temporary directory and
// seeds its roster; each benchmark then writes group files by hand to put the groups in a known
// state, and times only the service call. The post and settlement benchmarks restore their files
// before every iteration because the call changes them. The idle tick writes its files once and
// checks afterwards that group 0 was left alone.
class NullPane : public Pane {
 public:
  void Cancel() override {}
  Error Deliver(const Delivery&) override { return Error(); }
};

// Every seat gets the same pane from both Ensure and Live, so the service never finds a seat
// missing or has to wait for one to start.
class NullPanes : public Panes {
 public:
  Result<std::shared_ptr<Pane>> Ensure(const Context&, const SeatRef&) override { return pane_; }
  std::shared_ptr<Pane> Live(const SeatRef&) override { return pane_; }

 private:
  std::shared_ptr<Pane> pane_ = std::make_shared<NullPane>();
};

// Parent directories are created first, so a group's files can be written even if its directory
// does not exist yet. Opening with "w" truncates, so nothing of an earlier iteration's content
// remains.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// A team of three agents (Ann main and the admin) in `groups` groups over a
// temporary directory.
class Team {
 public:
  explicit Team(int groups) {
    FixAllocatorLimits({.mmap_threshold = 0, .max_arenas = 2});
    char tmpl[] = "/tmp/tw-team-rounds-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    ServiceOptions o;
    o.store = teamroster::Store{JoinPath(root_, "team")};
    o.panes = std::make_shared<NullPanes>();
    // The lambda captures this, so a Team must stay where it was constructed for as long as its
    // service is used.
    o.now = [this] { return clock; };
    service = std::make_unique<Service>(o);
    // The agents and groups go in through a single roster update. The ids that AddAgent and
    // AddGroup assign are collected on the way, since the file paths and the hand-written JSON
    // need them later.
    auto seeded = teamroster::Update(Background(), service->store(), [&](teamroster::Roster& r) {
      for (const char* name : {"Ann", "Bob", "Cid"}) {
        teamroster::Agent a;
        a.name = name;
        // The list is empty only for the first name, so Ann alone becomes main.
        a.main = agents.empty();
        a.createdBy = "user";
        agents.push_back(r.AddAgent(a).id);
      }
      for (int i = 0; i < groups; ++i) {
        teamroster::Group g;
        g.name = "Group " + std::to_string(i);
        // Filled by the loop above, which therefore has to run first; agents[0], the admin, is
        // Ann.
        g.members = agents;
        g.admin = agents[0];
        g.mode = "admin";
        g.createdBy = "user";
        group_ids.push_back(r.AddGroup(g).id);
      }
      return Error();
    });
    // A constructor cannot return an Error, so a failed seeding is kept here for the benchmarks to
    // check.
    error = seeded.error();
  }
  ~Team() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Builds the path from the service's own store directory, as groups, then the group's id, then
  // the file name; i is the group's position in creation order.
  std::string groupFile(int i, std::string_view name) const {
    return JoinPath(service->store().Dir, "groups", group_ids[i], name);
  }
  // n posts of about 200 bytes, alternating between the user and Bob.
  std::string log(int n) const {
    std::string out;
    for (int i = 1; i <= n; ++i) {
      // Sequence numbers run from 1 without gaps, so the last line of log(n) has seq n and a seen
      // position can be computed from n. No line carries a request id, so a search of this log for
      // one finds no match.
      out += "{\"seq\":" + std::to_string(i) + ",\"at\":\"2026-05-04T09:00:00.123456789Z\",\"from\":\"" +
             (i % 2 ? std::string("user") : agents[1]) +
             "\",\"kind\":\"post\",\"text\":\"The build of the release branch is green again; the notes need one "
             "more pass before we tag it.\"}\n";
    }
    return out;
  }

  Time clock = *Time::ParseRFC3339("2026-05-04T10:00:00Z");
  std::unique_ptr<Service> service;
  std::vector<std::string> agents;
  std::vector<std::string> group_ids;
  Error error;

 private:
  std::string root_;
};

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  // Only the middle element has to be in its sorted place, so a full sort is not needed; the
  // caller's vector is left reordered. For an even count this is the upper of the two middle
  // samples: index 2 of 4.
  std::nth_element(ms.begin(), ms.begin() + static_cast<ptrdiff_t>(ms.size() / 2), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

void BM_UserPostWithID(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Team team(1);
  if (team.error) state.SkipWithError(team.error.Message().c_str());
  const std::string log = team.log(n);
  // The admin has seen all but the last four lines.
  const std::string round =
      "{\"round\":3,\"step\":9,\"queue\":[],\"working\":[],\"relays\":0,\"parked\":[],\"seen\":{\"" + team.agents[0] +
      "\":" + std::to_string(n - 4) + "}}";
  std::vector<double> ms;
  for (auto _ : state) {
    // The post adds to the log and moves the round on. Writing both files again keeps every
    // iteration at n lines; otherwise later samples would measure a longer log.
    writeFile(team.groupFile(0, "log.jsonl"), log);
    writeFile(team.groupFile(0, "round.json"), round);
    // ms gains one sample per iteration, so the ids differ within a run: req-100000, req-100001
    // and so on.
    const std::string id = "req-" + std::to_string(ms.size() + 100000);
    auto start = std::chrono::steady_clock::now();
    Posted p =
        team.service->UserPostWithID(Background(), team.group_ids[0], "Ship the release", false, std::nullopt, id);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (p.err) state.SkipWithError(p.err.Message().c_str());
    // With UseManualTime the library counts this value, in seconds, instead of its own clock,
    // which keeps the file writes above out of the result. The samples for the median are in
    // milliseconds.
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  report(state, ms);
}
BENCHMARK(BM_UserPostWithID)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SettledOneStep(benchmark::State& state) {
  Team team(1);
  if (team.error) state.SkipWithError(team.error.Message().c_str());
  const std::string log = team.log(1000);
  // Built for step 9, the step the round file names. The same key appears under "speaking" and in
  // the settlement's Steps, so the settlement refers to the step that is under way.
  const std::string key = stepKey(team.group_ids[0], 9);
  const std::string round = "{\"round\":3,\"step\":9,\"queue\":[],\"speaking\":{\"member\":\"" + team.agents[0] +
                            "\",\"cause\":\"user\",\"by\":\"user\",\"key\":\"" + key +
                            "\",\"startedAt\":\"2026-05-04T10:00:00Z\",\"lastEventAt\":\"2026-05-04T10:00:00Z\"},"
                            "\"working\":[],\"relays\":0,\"parked\":[],\"seen\":{}}";
  Settlement s;
  s.Steps = {key};
  s.Outcome = "completed";
  s.FinalText = "The release is tagged.";
  std::vector<double> ms;
  for (auto _ : state) {
    // Puts the step back in progress; without this, iterations after the first would settle a step
    // that is already finished.
    writeFile(team.groupFile(0, "log.jsonl"), log);
    writeFile(team.groupFile(0, "round.json"), round);
    auto start = std::chrono::steady_clock::now();
    Error err = team.service->Settled(Background(), SeatRef{team.agents[0], team.group_ids[0]}, s);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err) state.SkipWithError(err.Message().c_str());
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  report(state, ms);
}
BENCHMARK(BM_SettledOneStep)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleTick16Groups(benchmark::State& state) {
  Team team(16);
  if (team.error) state.SkipWithError(team.error.Message().c_str());
  for (int i = 0; i < 16; ++i) {
    // Nothing is queued, speaking or working, and no log is written, so a tick finds no round to
    // advance in any group.
    writeFile(team.groupFile(i, "round.json"),
              "{\"round\":3,\"step\":9,\"queue\":[],\"working\":[],\"relays\":0,\"parked\":[],\"seen\":{}}");
  }
  struct stat before{};
  stat(team.groupFile(0, "round.json").c_str(), &before);
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Error err = team.service->Tick(Background());
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err) state.SkipWithError(err.Message().c_str());
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  struct stat after{};
  stat(team.groupFile(0, "round.json").c_str(), &after);
  // Seconds and nanoseconds are both compared, so a rewrite with identical content would still
  // show as a new modification time. The benchmark never creates a log itself, so finding one
  // means that a tick wrote it.
  if (after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      std::filesystem::exists(team.groupFile(0, "log.jsonl"))) {
    state.SkipWithError("an idle tick wrote a file");
  }
  report(state, ms);
}
BENCHMARK(BM_IdleTick16Groups)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::team
