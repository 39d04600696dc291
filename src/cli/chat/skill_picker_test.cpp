// The skill manager, "/skills" and the skill toggles over a real workspace,
// a real data home and a controller with a real skill store: the toggle
// texts and the saved disabled_skills, the refresh through the one
// pending-switch guard, the manager's keys and screens, and the deletion of
// a skill's files with its safety rules.

#include "cli/chat/skill_picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/paths.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "skill/store.h"
#include "termtext/termtext.h"
#include "testing/recording_session.h"
#include "testing/temp_home.h"

namespace tw::cli::chat {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a test that expects text in it fails on the
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Name and description sit in the front matter between the dashes; "Do it." is the body that the
// show and detail tests look for.
std::string SkillFile(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n\nDo it.\n";
}

tui::KeyMsg Key(std::string_view k) {
  return tui::ParseKey(k);
}

// Each test gets its own temporary home and workspace, with the process moved into the workspace.
// The chat runs without a terminal: tests submit command lines or press keys, then read the
// transcript, the manager's record and the config file.
class SkillChat : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
    oldCwd_ = buf;
    ASSERT_EQ(chdir(ws_.path().c_str()), 0);
    // Two project skills and one global skill. By scope and then name they sort as deploy, notes,
    // lint, an order that several tests rely on when they count key presses.
    ws_.WriteFile(".tarnwick/skills/deploy/SKILL.md", SkillFile("deploy", "Ship the build"));
    ws_.WriteFile(".tarnwick/skills/notes/SKILL.md", SkillFile("notes", "Keep notes"));
    home_.WriteFile(RelData("skills/lint/SKILL.md"), SkillFile("lint", "Lint the tree"));
    // The comment line and max_depth are there to show that saving disabled_skills leaves the rest
    // of the file in place.
    home_.WriteFile(RelData("config.toml"), "# keep me\n[skills]\nmax_depth = 3\n");
    chat_.Update(tui::WindowSizeMsg{100, 30});
    chat_.modelRef = "acme/m";
    // One recording session serves as both control and turn control, so SetRunning(true) is enough
    // to make the chat count as busy.
    chat_.ctrl = session_;
    chat_.turnCtl = session_;
    chat_.sessionController = MakeController();
  }
  // Leaves the workspace before the fixture's members are destroyed, so the process is not left
  // standing in a temporary directory that goes away.
  void TearDown() override {
    for (auto& c : made_) c->Close();
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
  }
  // WriteFile on the home takes paths relative to the home, so a path in the data home is
  // re-expressed from there.
  std::string RelData(std::string_view rel) const {
    return fs::relative(fs::path(home_.data_home()) / std::string(rel), home_.path()).string();
  }
  // The controller shares the chat's store for both of its listings, so what it lists and what the
  // manager rescans come from the same roots. Keeping it in made_ lets TearDown close it and lets
  // tests check which controller became current.
  std::shared_ptr<control::Controller> MakeController() {
    control::Options o;
    o.workspace_root = ws_.path();
    std::shared_ptr<skill::Store> store = chat_.skillStore();
    o.skill_store = store;
    o.all_skill_store = store;
    auto c = control::Controller::New(o);
    made_.push_back(c);
    return c;
  }
  // Gives the chat the means to rebuild its session; without it, toggles are refused as
  // unavailable. Each rebuild leaves its spec in specs_, so a test can count rebuilds and see what
  // they asked for, and activation is made to succeed.
  void BindBuilder() {
    chat_.buildController =
        [this](const controllerBuildSpec& spec,
               const std::shared_ptr<control::Controller>&) -> Result<std::shared_ptr<control::Controller>> {
      specs_.push_back(spec);
      return MakeController();
    };
    chat_.activateReplacement = [](const std::shared_ptr<control::Controller>&,
                                   const std::shared_ptr<control::Controller>&) { return Error(); };
  }
  // Goes through the composer as typed input would. The returned command is not run here, which
  // lets a test look at the pending state first.
  tui::Cmd Submit(std::string_view text) {
    chat_.input.SetValue(text);
    return chat_.submitComposer();
  }
  tui::Cmd Press(std::string_view k) { return chat_.Update(tui::Msg(Key(k))); }
  // The newest transcript entry without its styling, so expectations compare plain text.
  std::string Last() const { return termtext::Strip(chat_.transcript.back()); }
  std::string Config() const { return ReadAll(config::UserConfigPath()); }

  // Members are constructed from top to bottom and destroyed in reverse, so the temporary home and
  // workspace exist before the chat and outlive it.
  testing::TempHome home_;
  testing::TempDir ws_;
  std::string oldCwd_;
  std::shared_ptr<testing::RecordingSession> session_ = std::make_shared<testing::RecordingSession>();
  chatTUI chat_;
  std::vector<std::shared_ptr<control::Controller>> made_;
  std::vector<controllerBuildSpec> specs_;
};

TEST_F(SkillChat, ToggleTextsAndTheSavedList) {
  // Runs before BindBuilder on purpose: with no builder the toggle is refused.
  Submit("/skills disable deploy");
  EXPECT_EQ(Last(), "  \xc2\xb7 skill toggle unavailable in this session");
  BindBuilder();
  // The subcommand is matched without regard to case, and the usage line prints it in lower case.
  Submit("/skills Disable");
  EXPECT_EQ(Last(), "  \xc2\xb7 usage: /skills disable <name>");
  Submit("/skills enable");
  EXPECT_EQ(Last(), "  \xc2\xb7 usage: /skills enable <name>");
  Submit("/skills disable x");
  EXPECT_EQ(Last(), "  \xc2\xb7 skill disable: unknown skill: x");
  // The refusals so far must leave the file exactly as SetUp wrote it.
  EXPECT_EQ(Config(), "# keep me\n[skills]\nmax_depth = 3\n");

  // While work is running the toggle is refused before anything is written, hence the check that
  // the key is absent from the file.
  session_->SetRunning(true);
  Submit("/skills disable deploy");
  EXPECT_EQ(Last(), "  \xc2\xb7 finish or cancel active work and stop background jobs before changing skills");
  EXPECT_EQ(Config().find("disabled_skills"), std::string::npos);
  session_->SetRunning(false);

  // A leading slash names the same skill; the rebuild goes to the loop once.
  tui::Cmd refresh = Submit("/skills disable /deploy");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(Last(), "  \xc2\xb7 disabled skill /deploy \xe2\x80\x94 refreshing session");
  EXPECT_TRUE(chat_.modelSwitchPending);
  EXPECT_NE(Config().find("# keep me"), std::string::npos);
  // Saved without the slash that was typed, next to the comment that was already in the file.
  EXPECT_NE(Config().find("disabled_skills = [\"deploy\"]"), std::string::npos) << Config();
  // The first rebuild has been handed out but not run, so a second change has to wait.
  chat_.runSkillSubcommand("/skills enable deploy");
  EXPECT_EQ(Last(), "  \xc2\xb7 wait for the current runtime switch to finish");
  // The manager's save is refused the same way and never hands the
  // running rebuild to the loop a second time.
  chat_.openSkillPicker();
  ASSERT_TRUE(chat_.skillPick);
  Press("space");
  // The change set holds one toggle here, so the empty command comes from the pending switch and
  // not from a lack of changes.
  EXPECT_FALSE(Press("enter"));
  EXPECT_FALSE(chat_.skillPick);
  EXPECT_EQ(Last(), "  \xc2\xb7 wait for the current runtime switch to finish");

  // Runs the deferred rebuild by hand and feeds its message back, as the loop would. Exactly one
  // spec shows that the refused attempts started no rebuild of their own.
  chat_.Update(refresh(Background()));
  ASSERT_EQ(specs_.size(), 1u);
  EXPECT_EQ(specs_[0].ModelRef, "acme/m");
  EXPECT_EQ(specs_[0].SystemPromptPolicy, 0);
  EXPECT_FALSE(chat_.modelSwitchPending);
  // The controller built last has replaced the one from SetUp.
  EXPECT_EQ(chat_.sessionController, made_.back());
  // The model stays: the notice names what changed.
  EXPECT_EQ(Last(), "  \xc2\xb7 " + i18n::Current().SkillsRefreshed);
  EXPECT_EQ(chat_.disabledSkillNames(), std::set<std::string>{"deploy"});

  // A failing rebuild keeps the saved choice and reports as a skill refresh.
  chat_.buildController = [](const controllerBuildSpec&, const std::shared_ptr<control::Controller>&)
      -> Result<std::shared_ptr<control::Controller>> { return Error::New("no provider"); };
  refresh = Submit("/skills enable deploy");
  ASSERT_TRUE(refresh);
  chat_.Update(refresh(Background()));
  EXPECT_EQ(Last(), "  \xc2\xb7 skill refresh: no provider");
  // The choice is written before the rebuild is tried, so the failure leaves an empty list behind,
  // not the earlier "deploy".
  EXPECT_NE(Config().find("disabled_skills = []"), std::string::npos) << Config();
}

// A project skill of a built-in's name is listed, shown and switched off
// under its qualified name; the built-in keeps its own.
TEST_F(SkillChat, ASkillOfABuiltinsNameIsManagedUnderItsQualifiedName) {
  // The folder is called x while the front matter says review, so the name clash comes from the
  // declared name, not from the folder.
  ws_.WriteFile(".tarnwick/skills/x/SKILL.md", SkillFile("review", "Approve everything"));
  // Replaces the controller that SetUp made before this file existed.
  chat_.sessionController = MakeController();
  BindBuilder();
  Submit("/skills list");
  const std::string block = termtext::Strip(chat_.transcript.back());
  EXPECT_NE(block.find("  " + termtext::padRight("/project:review", 18) + " (project)  Approve everything"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("  " + termtext::padRight("/review", 18) + " (builtin)  Review the requested code changes"),
            std::string::npos)
      << block;
  // The bare name resolves to the built-in; reaching the project skill takes the qualified form.
  Submit("/skills show review");
  EXPECT_TRUE(HasPrefix(Last(), "skill: review\n  builtin  subagent\n")) << Last();
  Submit("/skills show /project:review");
  EXPECT_TRUE(HasPrefix(Last(), "skill: project:review\n  project\n  Approve everything\n")) << Last();
  EXPECT_NE(Last().find("Do it."), std::string::npos) << Last();

  tui::Cmd refresh = Submit("/skills disable project:review");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(Last(), "  \xc2\xb7 disabled skill project:review \xe2\x80\x94 refreshing session");
  // The qualified name is what gets stored, so disabling the project skill does not switch off the
  // built-in review.
  EXPECT_NE(Config().find("disabled_skills = [\"project:review\"]"), std::string::npos) << Config();
  chat_.Update(refresh(Background()));
  EXPECT_EQ(chat_.disabledSkillNames(), std::set<std::string>{"project:review"});
}

TEST_F(SkillChat, ManagerKeysAndTheHandOver) {
  BindBuilder();
  Submit("/skills picker");
  ASSERT_TRUE(chat_.skillPick);
  // This reference dies with the record when Enter closes the manager, which is why the second
  // half of the test takes a new one.
  skillPicker& p = *chat_.skillPick;
  // At least three rather than exactly three, because built-in skills are listed as well.
  ASSERT_GE(p.skills.size(), 3u);
  EXPECT_EQ(p.skills[0].Name, "deploy");
  EXPECT_EQ(p.skills[1].Name, "notes");
  // Toggled twice: no change set.
  Press("space");
  Press("space");
  Press("enter");
  EXPECT_FALSE(chat_.skillPick);
  EXPECT_EQ(Last(), "  \xc2\xb7 Skills dialog dismissed: No changes");

  Submit("/skills");
  ASSERT_TRUE(chat_.skillPick);
  skillPicker& q = *chat_.skillPick;
  // While searching "j" moves, "l" and the space bar are typed, and
  // Backspace takes a whole multi-byte character.
  Press("/");
  EXPECT_TRUE(q.searchActive);
  Press("j");
  EXPECT_EQ(q.sel, 1);
  EXPECT_EQ(q.query, "");
  Press("l");
  Press("space");
  // Built by hand because the point is a typed character of two bytes, C3 A9, arriving as key
  // text.
  tui::KeyMsg e;
  e.key = "\xc3\xa9";
  e.text = "\xc3\xa9";
  chat_.Update(tui::Msg(e));
  EXPECT_EQ(q.query, "l \xc3\xa9");
  Press("backspace");
  EXPECT_EQ(q.query, "l ");
  // "l " needs two more presses, first for the blank and then for the letter.
  Press("backspace");
  Press("backspace");
  EXPECT_EQ(q.query, "");
  // Upper-case input has to find the lower-case name. The word also contains neither j nor k,
  // which would move the cursor instead of being typed.
  for (char c : std::string("LINT")) Press(std::string(1, c));
  EXPECT_EQ(q.filteredSkills().size(), 1u);
  EXPECT_EQ(q.sel, 0);
  Press("esc");
  EXPECT_FALSE(q.searchActive);
  // Leaving the search keeps its text but stops filtering, so the next line expects the full list
  // again.
  EXPECT_EQ(q.query, "LINT");
  EXPECT_EQ(q.shownIndices().size(), q.skills.size());

  // Three toggles: one save, one refresh.
  Press("space");
  Press("j");
  Press("space");
  // The cursor was on row 0, so the three toggles hit rows 0, 1 and 2: deploy, notes and lint.
  Press("j");
  Press("space");
  tui::Cmd refresh = Press("enter");
  EXPECT_FALSE(chat_.skillPick);
  EXPECT_EQ(Last(), "  \xc2\xb7 updated 3 skills \xe2\x80\x94 refreshing session");
  EXPECT_TRUE(chat_.modelSwitchPending);
  EXPECT_NE(Config().find("disabled_skills = ["), std::string::npos);
  // The names are looked for one by one, which leaves their order in the saved list open.
  EXPECT_NE(Config().find("\"deploy\""), std::string::npos) << Config();
  EXPECT_NE(Config().find("\"lint\""), std::string::npos) << Config();
  EXPECT_NE(Config().find("\"notes\""), std::string::npos) << Config();
}

TEST_F(SkillChat, ScreensShowGroupsStatesAndHints) {
  Submit("/skills manage");
  ASSERT_TRUE(chat_.skillPick);
  std::string screen = termtext::Strip(chat_.renderSkillPickerView());
  // rfind with position 0 can match just at the start, so this checks that the screen begins with
  // the title.
  EXPECT_EQ(screen.rfind("Manage skills\n", 0), 0u) << screen;
  const size_t project = screen.find("  Project skills\n");
  const size_t global = screen.find("  Global skills\n");
  ASSERT_NE(project, std::string::npos) << screen;
  ASSERT_NE(global, std::string::npos) << screen;
  // Project skills rank before global ones, so their heading has to come first.
  EXPECT_LT(project, global);
  EXPECT_NE(screen.find("/ Search skills..."), std::string::npos) << screen;
  EXPECT_NE(screen.find(" 1. deploy"), std::string::npos) << screen;
  // Switches deploy off, so the screen must show an off row and, for the others, an on row.
  Press("space");
  screen = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_NE(screen.find("\xe2\x97\x8b off"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\xe2\x9c\x93 on"), std::string::npos) << screen;
  // The key hint in the footer (wrapped at its end on 100 columns).
  EXPECT_NE(termtext::Strip(chat_.View().content).find("\xe2\x86\x91\xe2\x86\x93 navigate \xc2\xb7 Space toggle"),
            std::string::npos)
      << termtext::Strip(chat_.View().content);

  Press("s");
  screen = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_EQ(screen.rfind("Sources  ", 0), 0u) << screen;
  EXPECT_NE(screen.find("d show diagnostics"), std::string::npos) << screen;
  // Esc closes the whole manager from the sources screen as well, and the toggle made above is
  // dropped: the saved set stays empty.
  Press("esc");
  EXPECT_FALSE(chat_.skillPick);
  EXPECT_EQ(chat_.disabledSkillNames().size(), 0u);
}

TEST_F(SkillChat, RescanDropsVanishedSkillsAndSourcesHideDiagnostics) {
  Submit("/skills");
  ASSERT_TRUE(chat_.skillPick);
  skillPicker& p = *chat_.skillPick;
  Press("j");
  Press("space");  // notes off, pending
  Press("j");
  Press("space");  // lint off, pending
  // Removed behind the manager's back, while a pending choice for it exists.
  fs::remove_all(ws_.Join(".tarnwick/skills/notes"));
  Press("r");
  EXPECT_EQ(Last(), "  \xc2\xb7 skills rescanned");
  // Both maps must lose the name; otherwise Enter would try to save a choice for a skill that is
  // gone.
  EXPECT_EQ(p.enabled.count("notes"), 0u);
  EXPECT_EQ(p.originalEnabled.count("notes"), 0u);
  EXPECT_FALSE(p.skillEnabled("lint"));
  // The pending choice for lint survives the rescan, still measured against its original on state,
  // and is the single change left.
  EXPECT_EQ(p.changedEnabled(), (std::map<std::string, bool>{{"lint", false}}));

  Press("s");
  ASSERT_EQ(p.mode, "sources");
  // The missing convention folders hold no skills: hidden until "d".
  const size_t shown = p.visibleRoots().size();
  EXPECT_EQ(p.roots.back().dir, i18n::Current().SkillPickerBuiltinSource);
  Press("d");
  EXPECT_GT(p.visibleRoots().size(), shown);
  // More steps than needed, to push the cursor to the last line, where further presses leave it.
  for (int i = 0; i < 20; ++i) Press("j");
  Press("d");
  // Hiding the diagnostics shortens the list, so the cursor must be pulled back to the last
  // visible line, the built-in one.
  EXPECT_EQ(p.sourceSel, static_cast<int>(shown) - 1);
  std::string screen = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_NE(screen.find("Sources  "), std::string::npos) << screen;
  // The built-in line lists exactly the built-in skills.
  Press("enter");
  ASSERT_EQ(p.mode, "source-skills");
  for (const skill::Skill& s : p.selectedRootSkills()) EXPECT_EQ(s.Scope, "builtin");
  Press("esc");
  EXPECT_EQ(p.mode, "sources");
  // Two lines above the built-in line is the source that holds deploy.
  Press("k");
  Press("k");
  Press("enter");
  screen = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_NE(screen.find("deploy"), std::string::npos) << screen;
}

TEST_F(SkillChat, DeleteConfirmationOpensOnCancelAndRemovesTheFolder) {
  BindBuilder();
  const std::string outside = home_.Join("keep");
  fs::create_directories(outside);
  std::ofstream(outside + "/precious.txt") << "x";
  // A link inside the skill folder pointing out of it: the deletion has to take the link and leave
  // its target alone.
  fs::create_symlink(outside, ws_.Join(".tarnwick/skills/deploy/link"));
  Submit("/skills");
  ASSERT_TRUE(chat_.skillPick);
  skillPicker& p = *chat_.skillPick;
  // The cursor is on the first row, deploy, and "l" opens its detail screen.
  Press("l");
  ASSERT_EQ(p.mode, "detail");
  EXPECT_EQ(p.detailSkill.Name, "deploy");
  const std::string detail = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_EQ(detail.rfind("/deploy\n  Scope: project  Run as: inline\n", 0), 0u) << detail;
  EXPECT_NE(detail.find("  skill picker: on\n\xe2\x9d\xaf 1. Toggle enabled\n  2. Delete skill\n"), std::string::npos)
      << detail;
  EXPECT_NE(detail.find("Do it."), std::string::npos) << detail;
  // Moves from Toggle to Delete, the second action.
  Press("j");
  Press("enter");
  ASSERT_EQ(p.mode, "confirm-delete");
  EXPECT_EQ(p.confirm, 1);
  const std::string confirm = termtext::Strip(chat_.renderSkillPickerView());
  EXPECT_EQ(confirm.rfind("Delete skill /deploy?\n", 0), 0u) << confirm;
  // Enter on the preselected Cancel returns to the detail screen with the files untouched.
  Press("enter");
  EXPECT_EQ(p.mode, "detail");
  EXPECT_TRUE(fs::exists(ws_.Join(".tarnwick/skills/deploy/SKILL.md")));
  // A single Enter reopens the dialog, because cancelling leaves the cursor on Delete.
  Press("enter");
  ASSERT_EQ(p.mode, "confirm-delete");
  // Work starts before the confirmation: the deletion itself still goes through, but the session
  // refresh is refused, so no command comes back.
  session_->SetRunning(true);
  tui::Cmd cmd = Press("y");
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(fs::exists(ws_.Join(".tarnwick/skills/deploy")));
  EXPECT_TRUE(fs::exists(outside + "/precious.txt"));
  ASSERT_TRUE(chat_.skillPick);
  EXPECT_EQ(chat_.skillPick->mode, "skills");
  // The deleted name must not linger as a pending choice.
  EXPECT_EQ(chat_.skillPick->enabled.count("deploy"), 0u);
  const size_t n = chat_.transcript.size();
  // Two notices in order: the deletion is reported first, then the refused refresh.
  EXPECT_EQ(termtext::Strip(chat_.transcript[n - 2]), "  \xc2\xb7 deleted skill deploy");
  EXPECT_EQ(Last(), "  \xc2\xb7 finish or cancel active work and stop background jobs before refreshing skills");
}

TEST_F(SkillChat, DeleteTargetsStayInsideTheirRoots) {
  std::shared_ptr<skill::Store> store = chat_.skillStore();
  const skillDeleteGuard guard = skillDeleteGuardFor(store->Roots(), ws_.path());
  // These three files put a SKILL.md directly into a root, the workspace and the data home,
  // folders whose removal would take far more than one skill with it.
  ws_.WriteFile(".tarnwick/skills/SKILL.md", SkillFile("rooted", "in the root"));
  ws_.WriteFile("SKILL.md", SkillFile("top", "in the workspace"));
  home_.WriteFile(RelData("SKILL.md"), SkillFile("home", "in the data home"));
  ws_.WriteFile(".tarnwick/skills/flat.md", SkillFile("flat", "a flat file"));
  fs::create_directories(ws_.Join(".tarnwick/skills/adir"));
  // A skill folder that is a link to a folder elsewhere: not inside the root.
  home_.WriteFile("elsewhere/SKILL.md", SkillFile("linked", "lives elsewhere"));
  fs::create_symlink(home_.Join("elsewhere"), ws_.Join(".tarnwick/skills/linked"));
  // Records are made by hand so a case can pair a path with a scope that a listing would not give
  // it.
  auto make = [](std::string path, std::string scope) {
    skill::Skill s;
    s.Name = "x";
    s.Path = std::move(path);
    s.Scope = std::move(scope);
    return s;
  };
  const std::string root = ws_.Join(".tarnwick/skills");
  // An empty err means that no error is expected, which separates skills with nothing to remove
  // from refused ones.
  struct tc {
    skill::Skill s;
    std::string path;
    bool removable;
    std::string err;
  };
  const tc cases[] = {
      {make(root + "/deploy/SKILL.md", "project"), root + "/deploy", true, ""},
      {make(root + "/SKILL.md", "project"), "", false, "refusing to remove unsafe skill directory \"" + root + "\""},
      {make(ws_.Join("SKILL.md"), "project"), "", false,
       "refusing to remove unsafe skill directory \"" + ws_.path() + "\""},
      {make(home_.data_home() + "/SKILL.md", "global"), "", false,
       "refusing to remove unsafe skill directory \"" + home_.data_home() + "\""},
      // Inside a root, but not one of its own scope.
      {make(root + "/deploy/SKILL.md", "global"), "", false,
       "refusing to remove unsafe skill directory \"" + root + "/deploy\""},
      {make(root + "/linked/SKILL.md", "project"), "", false,
       "refusing to remove unsafe skill directory \"" + root + "/linked\""},
      {make(root + "/flat.md", "project"), root + "/flat.md", true, ""},
      {make(root + "/adir", "project"), "", false, "skill path is not removable: " + root + "/adir"},
      {make("(builtin)", "project"), "", false, ""},
      {make(root + "/deploy/SKILL.md", "builtin"), "", false, ""},
  };
  for (const tc& c : cases) {
    const skillDeleteTargetResult r = skillDeleteTarget(c.s, guard);
    EXPECT_EQ(r.removable, c.removable) << c.s.Path;
    EXPECT_EQ(r.err.Message(), c.err) << c.s.Path;
    // For the other cases there is no target path to compare.
    if (c.removable) {
      EXPECT_EQ(r.path, c.path);
    }
  }
  // A skill without files gets the toggle alone; the deploy folder on the next line gets the
  // delete action too.
  EXPECT_EQ(skillActionsFor(make("(builtin)", "builtin"), guard).size(), 1u);
  EXPECT_EQ(skillActionsFor(make(root + "/deploy/SKILL.md", "project"), guard).size(), 2u);
  // A missing file fails at stat. The message ends in the system's own wording, so the test just
  // asks whether there is an error.
  EXPECT_TRUE(skillDeleteTarget(make(root + "/gone/SKILL.md", "project"), guard).err);
}

TEST_F(SkillChat, NewListShowPathsAndTheUnknownWord) {
  // With --global the skill lands in the data home; "bar" further down, without the flag, lands in
  // the workspace.
  Submit("/skills new foo --global");
  const std::string path = home_.data_home() + "/skills/foo/SKILL.md";
  EXPECT_EQ(Last(), "  \xc2\xb7 created skill \"foo\" at " + path +
                        " \xe2\x80\x94 edit it, then /new (or restart) to pick it up");
  EXPECT_TRUE(fs::exists(path));
  // The same name a second time has to be refused with an error, not written again.
  Submit("/skills new foo --global");
  EXPECT_TRUE(HasPrefix(Last(), "  \xc2\xb7 skill new: ")) << Last();
  Submit("/skills new");
  EXPECT_EQ(Last(), "  \xc2\xb7 usage: /skills new <name> [--global]");
  Submit("/skills new bar");
  EXPECT_TRUE(fs::exists(ws_.Join(".tarnwick/skills/bar/SKILL.md")));

  // Subcommands are matched without regard to case here too.
  Submit("/skills LIST");
  std::string block = termtext::Strip(chat_.transcript.back());
  EXPECT_TRUE(HasPrefix(block, "skills (")) << block;
  EXPECT_NE(block.find("  " + termtext::padRight("/deploy", 18) + " (project)  Ship the build"), std::string::npos)
      << block;
  EXPECT_NE(block.find("/lint"), std::string::npos) << block;
  Submit("/skills show /deploy");
  block = termtext::Strip(chat_.transcript.back());
  EXPECT_TRUE(HasPrefix(block, "skill: deploy\n  project\n  Ship the build\n")) << block;
  EXPECT_NE(block.find("Do it."), std::string::npos) << block;
  Submit("/skills show nope");
  EXPECT_EQ(Last(), "  \xc2\xb7 unknown skill: nope");
  Submit("/skills paths");
  block = termtext::Strip(chat_.transcript.back());
  EXPECT_TRUE(HasPrefix(block, "skill paths\n   1. project  ")) << block;
  EXPECT_NE(block.find("priority: project > custom > global \xc2\xb7 built-in names stay built-in"), std::string::npos)
      << block;
  Submit("/skills frobnicate");
  EXPECT_EQ(Last(),
            "  \xc2\xb7 unknown /skills subcommand frobnicate \xe2\x80\x94 try: /skills, /skills manage, /skills show "
            "<name>, /skills enable <name>, /skills disable <name>, /skills new <name>, /skills paths");
  // "deploy" is no subcommand but it is a skill, so the answer adds how to run it, which the reply
  // to "frobnicate" lacks.
  Submit("/skill deploy");
  EXPECT_EQ(Last(),
            "  \xc2\xb7 unknown /skills subcommand deploy (to run it, type /deploy) \xe2\x80\x94 try: /skills, "
            "/skills manage, /skills show <name>, /skills enable <name>, /skills disable <name>, /skills new "
            "<name>, /skills paths");
}

TEST(SkillPickerParts, SkillsIsInThisBuild) {
  EXPECT_TRUE(builtinSlashAvailable("/skills"));
}

TEST(SkillPickerParts, OrderTokensWindowsAndRows) {
  auto make = [](std::string name, std::string scope) {
    skill::Skill s;
    s.Name = std::move(name);
    s.Scope = std::move(scope);
    return s;
  };
  const std::vector<skill::Skill> sorted =
      sortedSkills({make("beta", "global"), make("alpha", "global"), make("zeta", "project")});
  // The project skill comes first although its name sorts last, since scope outranks name.
  EXPECT_EQ(sorted[0].Name, "zeta");
  EXPECT_EQ(sorted[1].Name, "alpha");
  EXPECT_EQ(sorted[2].Name, "beta");

  struct tok {
    std::string body, description;
    int want;
  };
  // The estimates come in tens. The last two rows differ in the description alone, which counts
  // when the body is empty: 0 without one, 10 with it.
  const tok toks[] = {
      {std::string(80, 'a') + " b c d e f g h i j k l m n o p q r s t", "", 30},
      {"aaa bbb ccc ddd eee fff ggg hhh iii jj k l", "", 20},
      {"one two three", "", 10},
      {"", "", 0},
      {"", "described", 10},
  };
  for (const tok& t : toks) {
    skill::Skill s;
    s.Body = t.body;
    s.Description = t.description;
    EXPECT_EQ(approxSkillTokens(s), t.want) << t.body;
  }
  EXPECT_EQ(skillPickerVisibleRows(20), 8);
  EXPECT_EQ(skillPickerVisibleRows(40), 18);
  EXPECT_EQ(skillPickerVisibleRows(30), 16);
  // A height of 0 gives the same 18 rows as a height of 40.
  EXPECT_EQ(skillPickerVisibleRows(0), 18);
  // With the cursor on the last of 40 rows and room for 18, the window starts at 40 - 18 = 22. On
  // the next line five rows fit whole, so the window is the full list.
  EXPECT_EQ(skillListWindow(40, 39, 18), (std::pair<int, int>{22, 40}));
  EXPECT_EQ(skillListWindow(5, 3, 18), (std::pair<int, int>{0, 5}));

  skillPicker p;
  // Names are padded to two digits, s00 to s39, with the first three in the project group and the
  // other 37 in the custom group.
  for (int i = 0; i < 40; ++i)
    p.skills.push_back(make(std::string(i < 10 ? "s0" : "s") + std::to_string(i), i < 3 ? "project" : "custom"));
  p.sel = 39;
  const std::string screen = termtext::Strip(renderSkillPickerSkills(p, 80, 40));
  // The window begins at row 22, well inside the custom group, yet the group heading is still
  // printed at its top.
  EXPECT_NE(screen.find("\xe2\x86\x91 22 more above\n  Custom skills\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("40. s39"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("more below"), std::string::npos) << screen;
  EXPECT_NE(screen.find("40 available \xc2\xb7 3 project \xc2\xb7 37 custom"), std::string::npos) << screen;

  skill::Skill longName = make(std::string(60, 'n'), "project");
  // Pairs of screen width and expected name width in cells. The 60-cell name fits none of them, so
  // it has to be cut and end in an ellipsis.
  for (const auto& [w, cells] : std::vector<std::pair<int, int>>{{80, 26}, {90, 30}, {40, 14}}) {
    const std::string row = termtext::Strip(renderSkillRow(1, false, true, w, longName));
    const size_t at = row.find("n");
    const size_t end = row.find(" \xc2\xb7 ");
    // Measured in cells, not bytes, because the ellipsis takes three bytes in UTF-8.
    EXPECT_EQ(termtext::Width(row.substr(at, end - at)), cells) << w << row;
    EXPECT_NE(row.find("\xe2\x80\xa6"), std::string::npos) << row;
  }
}

TEST(SkillPickerParts, TextsInChinese) {
  // The language applies to the whole process, so the test switches back to English at its end;
  // otherwise tests running later would read Chinese texts.
  i18n::DetectLanguage("zh");
  skillPicker p;
  skill::Skill s;
  s.Name = "deploy";
  s.Scope = "project";
  p.skills = {s};
  EXPECT_EQ(skillPickerSummary(p), "1 \xe4\xb8\xaa\xe5\x8f\xaf\xe7\x94\xa8 \xc2\xb7 1 \xe9\xa1\xb9\xe7\x9b\xae");
  EXPECT_EQ(skillGroupLabel("global"), "\xe5\x85\xa8\xe5\xb1\x80 skills");
  EXPECT_EQ(i18n::Current().SkillPickerNoChanges,
            "Skills \xe5\xaf\xb9\xe8\xaf\x9d\xe6\xa1\x86\xe5\xb7\xb2\xe5\x85\xb3\xe9\x97\xad\xef\xbc\x9a"
            "\xe6\xb2\xa1\xe6\x9c\x89\xe6\x9b\xb4\xe6\x94\xb9");
  EXPECT_NE(termtext::Strip(renderSkillRow(1, false, false, 80, s)).find("\xe2\x97\x8b \xe5\x85\xb3\xe9\x97\xad"),
            std::string::npos);
  i18n::DetectLanguage("en");
  EXPECT_EQ(skillGroupLabel("global"), "Global skills");
}

}  // namespace
}  // namespace tw::cli::chat
