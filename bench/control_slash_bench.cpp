// The slash commands answered in place: argument completion of any input
// (aim: under 100 µs), /reload-cmd over 200 command files (under 20 ms) and
// the /memory subjects report over 1,000 facts (under 10 ms).
//
// Release, /tmp, load 17-22: BM_MemorySubjects1000 18.4-19.3 ms when every
// listing opened, read and parsed all 1,000 fact files (syscalls 52% of the
// samples, the front matter split and its lower-casing most of the rest);
// 4.5-5.9 ms now that a listing parses only the files whose identity it has
// not seen (one fstatat per file).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "command/command.h"
#include "control/controller.h"
#include "control/memory_command.h"
#include "control/slash_commands.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "testing/temp_home.h"
#include "tool/registry.h"

namespace tw::control {
namespace {

// A well-stocked session: 50 skills (all of them also disabled, for the
// enable list), 150 MCP server names, 50 models, 50 memories and archives.
ArgData BigData() {
  ArgData d;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    skill::Skill s;
    s.Name = "skill-" + n;
    s.Scope = "project";
    d.Skills.push_back(s);
    d.DisabledSkills.push_back(s);
    d.ServerNames.push_back("server-" + n);
    d.ConfiguredMCP.push_back("server-" + std::to_string(i + 50));
    d.DisconnectedMCP.push_back("server-" + std::to_string(i + 100));
    d.ModelRefs.push_back("acme/model-" + n);
    d.MemoryRefs.push_back("mem-" + n);
    d.MemoryArchives.push_back("/state/.archive/fact-" + n + ".md");
  }
  d.CurrentModel = "acme/model-7";
  return d;
}

const std::vector<std::string>& completionInputs() {
  static const std::vector<std::string> inputs = {
      "/goal ",           "/theme g",   "/mcp show ",  "/mcp add name --h", "/model acme",    "/skill enable s",
      "/memory recover ", "/unknown x", "/currency c", "/memory restore m", "/plugins show ", "/goal"};
  return inputs;
}

// One input per run (the label names it); the loader copies the session
// data as the chat's cached loader does.
void BM_SlashArgItems(benchmark::State& state) {
  const ArgData data = BigData();
  const std::string& input = completionInputs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(input);
  for (auto _ : state) {
    SlashArgItemsResult r = SlashArgItemsLazy(input, [&data] { return data; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SlashArgItems)->DenseRange(0, 11);

void BM_ReloadCommands200(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  for (int i = 0; i < 200; ++i) {
    ws.WriteFile(".tarnwick/commands/cmd-" + std::to_string(i) + ".md",
                 "---\ndescription: command " + std::to_string(i) + "\nargument-hint: <file>\n---\nDo $1 with " +
                     "$ARGUMENTS and cost $$5.\n");
  }
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(command::NewSlashCommandTool({}));
  Options o;
  o.tools = tools;
  o.workspace_root = ws.path();
  std::shared_ptr<Controller> c = Controller::New(o);
  for (auto _ : state) {
    Error err = c->ReloadCommands(Background());
    if (err || c->Commands()->size() != 200) state.SkipWithError("reload failed");
  }
  c->Close();
}
BENCHMARK(BM_ReloadCommands200)->Unit(benchmark::kMillisecond);

void BM_MemorySubjects1000(benchmark::State& state) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws;
  memory::Store store{home.Join("state/memory"), home.Join("state/global")};
  for (int i = 0; i < 1000; ++i) {
    memory::Memory m;
    m.name = "fact-" + std::to_string(i);
    m.title = "Fact " + std::to_string(i);
    m.description = "the value of setting " + std::to_string(i);
    m.body = "Setting " + std::to_string(i) + " is on.";
    m.type = "project";
    m.scope = "project";
    m.subject_key = "project.setting_" + std::to_string(i);
    if (!store.Save(m).ok()) {
      state.SkipWithError("save failed");
      return;
    }
  }
  Options o;
  o.workspace_root = ws.path();
  o.memory = memory::Load(ws.path(), home.Join("state"), store);
  std::shared_ptr<Controller> c = Controller::New(o);
  for (auto _ : state) {
    std::string text = MemoryCommandText(c.get(), "/memory subjects");
    benchmark::DoNotOptimize(text);
  }
  c->Close();
}
BENCHMARK(BM_MemorySubjects1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::control
