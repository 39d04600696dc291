// Team secrets, projections and memory reviews at the sizes a team meets:
// the environment of a POSIX command that references a secret (aim: under
// 5 ms), the reference parse of a 128 KiB command (under 10 ms), a seat's
// projection over 100 shared memory entries in each tier (under 10 ms), and
// the review prompt over 1,000 entries and 1,000 lines (under 20 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "memory/memory.h"
#include "secrets/mask.h"
#include "team/memory_review.h"
#include "team/seat.h"
#include "team/secretref/secretref.h"
#include "team/shared_memory.h"
#include "teamroster/secretbook.h"

namespace tw::team {
namespace {

// Times four steps of a team's work, each with its setup outside the timed loop. The environment
// and projection benchmarks start from makeTeam, which writes a roster and a secret book into a
// temporary directory and leaves the secret values in an in-memory MapSlots that the service is
// given. Reading a slot the map doesn't hold yields an error, not an empty value. The parse and
// prompt benchmarks need no team and build their input in memory.
class MapSlots : public SecretSlots {
 public:
  Result<std::string> Read(std::string_view slot) override {
    auto it = values_.find(std::string(slot));
    if (it == values_.end()) return Error::New("Team secret slot unavailable");
    return it->second;
  }
  Result<std::string> Save(const Context&, std::string_view) override { return Error::New("read-only"); }
  std::map<std::string, std::string> values_;
};

struct Team {
  std::string dir;
  std::shared_ptr<Service> service;
  std::string agent, group;
};

// The order counts: the roster update yields the agent id that the secret book then names. The
// service is given a shared pointer to the slots, so values put in the map after its construction
// still reach it.
Team makeTeam() {
  char tmpl[] = "/tmp/tw-team-secrets-bench-XXXXXX";
  Team t;
  t.dir = JoinPath(mkdtemp(tmpl), "team");
  auto slots = std::make_shared<MapSlots>();
  ServiceOptions o;
  o.store = teamroster::Store{t.dir};
  o.secret_slots = slots;
  o.secrets_ready = [] { return true; };
  t.service = std::make_shared<Service>(o);
  (void)teamroster::Update(Background(), o.store, [&](teamroster::Roster& r) {
    for (int i = 0; i < 12; ++i) {
      teamroster::Agent a;
      a.name = "Agent" + std::to_string(i);
      a.main = i == 0;
      a.createdBy = "user";
      const std::string id = r.AddAgent(a).id;
      // The id comes from AddAgent; it later names both the holder of the secrets and the seat
      // under test.
      if (i == 0) t.agent = id;
    }
    teamroster::Group g;
    g.name = "Build";
    // Members are picked by position, so the agents have to be in the roster before the group is
    // built.
    g.members = {r.agents[0].id, r.agents[1].id};
    g.mode = "everyone";
    g.createdBy = "user";
    t.group = r.AddGroup(g).id;
    return Error();
  });
  (void)teamroster::MutateTeamSecrets(Background(), o.store, 0, "bench-book", "d", [&](teamroster::TeamSecretBook& b) {
    for (int i = 0; i < 16; ++i) {
      teamroster::TeamSecret s;
      s.name = "SECRET_" + std::to_string(i);
      s.agents = std::vector<std::string>{t.agent};
      // The index is padded to two digits, so each slot name ends in exactly 32: secret 3 gets 30
      // zeros and then 03.
      s.slot = "ts-" + std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i);
      // Goes straight into the map because Save refuses every write.
      slots->values_[s.slot] = "value-of-secret-" + std::to_string(i);
      b.secrets.push_back(std::move(s));
    }
    return Error();
  });
  InstallSecretValues(t.dir, slots);
  return t;
}

void BM_POSIXCommandEnvironment(benchmark::State& state) {
  Team t = makeTeam();
  Seat seat = Seat::Of(t.service, SeatRef{t.agent, ""});
  // The variable is the prefix TARNWICK_SECRET_ followed by the name SECRET_3. The agent holds 16
  // secrets, but only the one referenced belongs in the environment, hence the check for a size of
  // 1.
  const std::string command = R"(curl -u "ci:$TARNWICK_SECRET_SECRET_3" https://registry.example/v2/ | head -n 5)";
  for (auto _ : state) {
    auto env = seat.CommandSecretEnvironment(Background(), "bash", "/bin/bash", command);
    if (!env.ok() || env->size() != 1) state.SkipWithError("no entry");
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_POSIXCommandEnvironment)->Unit(benchmark::kMillisecond);

void BM_Parse128KiBCommand(benchmark::State& state) {
  std::string command;
  // One piece is 60 bytes and is added only while the command is at least 65 bytes below the
  // limit, so the result ends at least 5 bytes under it.
  while (command.size() < secretref::kMaxSecretCommandBytes - 64) {
    command += "echo \"$TARNWICK_SECRET_A ${HOME}\" | tr a-z A-Z > /dev/null; ";
  }
  for (auto _ : state) {
    auto names = secretref::ReferencedPOSIXSecrets(command);
    if (!names.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_Parse128KiBCommand)->Unit(benchmark::kMillisecond);

void BM_ProjectionAt100EntriesPerTier(benchmark::State& state) {
  Team t = makeTeam();
  // The first pair spells out its type because the second, a bare braced list, gives the compiler
  // nothing to deduce it from.
  for (const auto& [tier, group] : {std::pair<std::string, std::string>{"team", ""}, {"group", t.group}}) {
    memory::Store store = SharedStore(t.dir, tier, group);
    for (int i = 0; i < 100; ++i) {
      memory::Memory m;
      m.name = tier + "-fact-" + std::to_string(i);
      m.description = "What the " + tier + " knows, number " + std::to_string(i);
      m.type = "project";
      m.body = std::string(400, 'b');
      (void)store.Save(m);
    }
  }
  for (auto _ : state) {
    auto p = t.service->Projection(t.agent, t.group);
    // The results of the saves are dropped above, so a seed that left nothing to project shows up
    // here.
    if (!p.ok() || p->Memory.empty()) state.SkipWithError("no projection");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProjectionAt100EntriesPerTier)->Unit(benchmark::kMillisecond);

void BM_ReviewPromptAt1000EntriesAndLines(benchmark::State& state) {
  std::vector<memory::Memory> entries(1000);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].name = "fact-" + std::to_string(i);
    entries[i].description = std::string(150, 'd');
    entries[i].body = std::string(600, 'b');
  }
  std::vector<ReviewLine> lines;
  // The last field is false for every fourth line, so 750 lines carry true and 250 false.
  for (int i = 0; i < 1000; ++i) lines.push_back(ReviewLine{"Ann", std::string(1200, 'x'), i % 4 != 3});
  for (auto _ : state) benchmark::DoNotOptimize(reviewPrompt(entries, lines));
}
BENCHMARK(BM_ReviewPromptAt1000EntriesAndLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::team
