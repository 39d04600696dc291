// The skill manager and "/skills list" in process over 500 skills: a frame
// of the manager's list while searching (the filter runs on every frame),
// and the list block. Aims: a frame under 1 ms, the list under 2 ms.

#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "cli/chat/skill_picker.h"

namespace {

using namespace tw;
using namespace tw::cli::chat;

std::vector<skill::Skill> fiveHundredSkills() {
  static const char* const kScopes[] = {"project", "custom", "global", "builtin"};
  std::vector<skill::Skill> out;
  for (int i = 0; i < 500; ++i) {
    skill::Skill s;
    s.Name = "skill-" + std::to_string(i);
    s.Scope = kScopes[i % 4];
    s.Description = "Runs the checks of area " + std::to_string(i) + (i % 3 ? " with git history" : " and reports");
    s.Path = "/home/user/project/.tarnwick/skills/" + s.Name + "/SKILL.md";
    if (i % 9 == 0) s.RunAs = "subagent";
    out.push_back(std::move(s));
  }
  return sortedSkills(out);
}

void BM_SkillPickerFrame500Searching(benchmark::State& state) {
  skillPicker p;
  p.skills = fiveHundredSkills();
  for (const skill::Skill& s : p.skills) p.enabled[s.Name] = s.Name.size() % 2 == 0;
  p.searchActive = true;
  p.query = "git";
  int n = 0;
  for (auto _ : state) {
    p.sel = n++ % 300;
    benchmark::DoNotOptimize(renderSkillPicker(p, 120, 40));
  }
}
BENCHMARK(BM_SkillPickerFrame500Searching)->Unit(benchmark::kMicrosecond);

void BM_SkillListRender500(benchmark::State& state) {
  const std::vector<skill::Skill> skills = fiveHundredSkills();
  std::set<std::string> disabled;
  for (int i = 0; i < 500; i += 7) disabled.insert("skill-" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(renderSkillList(120, skills, disabled));
}
BENCHMARK(BM_SkillListRender500)->Unit(benchmark::kMicrosecond);

}  // namespace
