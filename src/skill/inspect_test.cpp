/*
 * Lays out real skill files in a temporary project and data home, builds a store over them and
 * checks what Inspect reports: the roots, and a candidate per skill with its status. The fixture's
 * store() points an Options at those folders and collects warnings in warnings_, while of() boils
 * an Inspection down to short strings for one name. The last test goes through DiagnosticStore
 * instead, with and without a configuration. Skill files have to be written before the store is
 * asked.
 */
#include "skill/inspect.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/path.h"
#include "config/config.h"
#include "testing/temp_home.h"

namespace tw::skill {
namespace {

namespace fs = std::filesystem;

class InspectTest : public ::testing::Test {
 protected:
  // The canonical path has its symbolic links resolved, so expected paths built from ws_ do not
  // differ from a resolved path when the temporary folder is reached through a link.
  void SetUp() override { ws_ = fs::canonical(ws_dir_.path()).string(); }
  // Overwrites the folders and the warning writer of o; other options, such as disabled names,
  // pass through.
  std::shared_ptr<Store> store(Options o = {}) {
    o.HomeDir = home_.home();
    o.DataHome = home_.data_home();
    o.ProjectRoot = ws_;
    // The writer captures the fixture, so a store must not write warnings after its test has
    // ended.
    o.Stderr = [this](std::string_view text) { warnings_ += text; };
    return Store::New(std::move(o));
  }
  // front goes between the "---" lines as it stands, so a test can leave out the description or
  // give a name that overrides the folder's.
  static void skillAt(const std::string& dir, const std::string& name, const std::string& front) {
    fs::create_directories(JoinPath(dir, name));
    std::ofstream(JoinPath(dir, name, "SKILL.md")) << "---\n" << front << "\n---\nBody.\n";
  }
  std::string projectSkills() const { return JoinPath(ws_, ".tarnwick/skills"); }
  std::string globalSkills() const { return JoinPath(home_.data_home(), "skills"); }
  // The candidates of one name, as "status scope" (and the winner path of a
  // shadowed one).
  static std::vector<std::string> of(const Inspection& in, std::string_view name) {
    // Keeps the order of Candidates, so the expectations on the result also check that a winner
    // comes before its shadowed ones.
    std::vector<std::string> out;
    for (const Candidate& c : in.Candidates) {
      if (c.Name != name) continue;
      out.push_back(c.Status + " " + c.Scope + (c.WinnerPath.empty() ? "" : " <- " + c.WinnerPath));
    }
    return out;
  }

  testing::TempHome home_;
  testing::TempDir ws_dir_;
  std::string ws_;
  std::string warnings_;
};

TEST_F(InspectTest, WinnersShadowedAndDisabled) {
  skillAt(projectSkills(), "lint", "description: Project lint");
  skillAt(globalSkills(), "lint", "description: Global lint");
  skillAt(projectSkills(), "review", "description: Our review");
  // Names are compared by exact case, so "Lint" is a second winner and does not shadow "lint". The
  // two folders need a file system that tells case apart.
  skillAt(projectSkills(), "Lint", "name: Lint\ndescription: Capital");
  skillAt(projectSkills(), "off", "description: Off here");
  skillAt(globalSkills(), "off", "description: Off there");
  skillAt(projectSkills(), "explore", "description: Our explore");
  skillAt(globalSkills(), "quiet", "name: quiet");  // no description: no warning from Inspect
  Options o;
  // "off" lies in two roots, while "explore" lies in one root and among the built-ins: disabling
  // has to reach both sources.
  o.DisabledSkills = {"off", "explore"};
  Inspection in = store(std::move(o))->Inspect();
  EXPECT_EQ(warnings_, "");

  ASSERT_GE(in.Roots.size(), 2u);
  EXPECT_EQ(in.Roots[0].Scope, "project");
  EXPECT_EQ(in.Roots[0].Priority, 0);
  const std::string project_lint = JoinPath(projectSkills(), "lint/SKILL.md");
  EXPECT_EQ(of(in, "lint"), (std::vector<std::string>{"winner project", "shadowed global <- " + project_lint}));
  EXPECT_EQ(of(in, "Lint"), (std::vector<std::string>{"winner project"}));
  // A built-in keeps its name: the project skill of its name stands under
  // its qualified name.
  EXPECT_EQ(of(in, "review"), (std::vector<std::string>{"winner builtin"}));
  EXPECT_EQ(of(in, "project:review"), (std::vector<std::string>{"winner project"}));
  EXPECT_EQ(of(in, "off"), (std::vector<std::string>{"disabled project", "disabled global"}));
  // Disabled in a root and among the built-ins: no winner.
  EXPECT_EQ(of(in, "explore"), (std::vector<std::string>{"disabled project", "disabled builtin"}));
  EXPECT_EQ(of(in, "quiet"), (std::vector<std::string>{"winner global"}));

  // By name in byte order, the winner of a name next to its shadowed ones.
  for (size_t i = 1; i < in.Candidates.size(); ++i) EXPECT_LE(in.Candidates[i - 1].Name, in.Candidates[i].Name);
  // 'L' (0x4C) sorts before 'l' (0x6C), so "Lint" must stand ahead of the first "lint", which is
  // the project's winner.
  auto lint =
      std::find_if(in.Candidates.begin(), in.Candidates.end(), [](const Candidate& c) { return c.Name == "lint"; });
  ASSERT_NE(lint, in.Candidates.end());
  EXPECT_EQ(lint->Path, project_lint);
  EXPECT_EQ(lint->Description, "Project lint");
  EXPECT_EQ(lint->RunAs, "inline");
  EXPECT_LT(
      std::find_if(in.Candidates.begin(), in.Candidates.end(), [](const Candidate& c) { return c.Name == "Lint"; }),
      lint);

  // The warning writer is the store's own again afterwards.
  auto s = store();
  (void)s->Inspect();
  // Inspect stays silent about the missing description of "quiet"; List on the same store must
  // then report it, which shows that the writer was put back.
  EXPECT_EQ(warnings_, "");
  (void)s->List();
  EXPECT_NE(warnings_.find("skill \"quiet\""), std::string::npos) << warnings_;
}

TEST_F(InspectTest, WithoutDiscoveryNothing) {
  skillAt(projectSkills(), "lint", "description: Lint");
  Options o;
  o.DisableDiscovery = true;
  Inspection in = store(std::move(o))->Inspect();
  EXPECT_TRUE(in.Roots.empty());
  EXPECT_TRUE(in.Candidates.empty());
}

TEST_F(InspectTest, DiagnosticStoreFollowsTheConfiguration) {
  // A skill five levels down, and one at the second.
  std::string deep = projectSkills();
  // Builds d0/d1/d2/d3, so the folder "deep" is the fifth level below the root and "near", in d0,
  // the second.
  for (int i = 0; i < 4; ++i) deep = JoinPath(deep, "d" + std::to_string(i));
  skillAt(deep, "deep", "description: Deep");
  skillAt(JoinPath(projectSkills(), "d0"), "near", "description: Near");
  skillAt(projectSkills(), "gone", "description: Disabled by the configuration");
  struct Case {
    int64_t depth;
    bool deep, near;
  } cases[] = {{0, false, true}, {9, true, true}, {-1, false, false}};
  // Depth 0 acts like the default and finds only "near", 9 finds both, and -1 finds neither.
  // "gone" sits on the first level and is therefore reported at each of the three depths.
  for (const Case& c : cases) {
    config::Config cfg = config::Default();
    cfg.skills.max_depth = c.depth;
    cfg.skills.disabled_skills = {"gone"};
    Inspection in = DiagnosticStore(ws_, home_.home(), home_.data_home(), &cfg)->Inspect();
    EXPECT_EQ(of(in, "deep").size(), c.deep ? 1u : 0u) << c.depth;
    EXPECT_EQ(of(in, "near").size(), c.near ? 1u : 0u) << c.depth;
    EXPECT_EQ(of(in, "gone"), (std::vector<std::string>{"disabled project"})) << c.depth;
  }
  // Without a configuration: the default depth, built-ins included.
  Inspection in = DiagnosticStore(ws_, home_.home(), home_.data_home(), nullptr)->Inspect();
  // The null configuration disables nothing, so the built-in "explore" wins here.
  EXPECT_EQ(of(in, "near").size(), 1u);
  EXPECT_EQ(of(in, "explore"), (std::vector<std::string>{"winner builtin"}));
}

}  // namespace
}  // namespace tw::skill
