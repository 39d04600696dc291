// The subagent profile commands over real skill folders and a real user
// configuration: the usage, the refusals with their codes, a created file's
// front matter, and the override edit of a built-in profile.

#include "cli/subagent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace tw::cli {
namespace {

// Holds what a caller of the command can observe from one call: the exit code and the text of both
// streams.
struct Outcome {
  int code = 0;
  std::string out, err;
};

// Each test gets its own temporary home and project directory, and most calls name the project
// through --dir, so profiles created in one test are not seen by the next.
class SubagentCommandTest : public ::testing::Test {
 protected:
  // Remembers the working directory and writes a user configuration holding only a marker comment.
  // Comparing that file with the same bytes later shows whether a refused edit wrote to it.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    home_.WriteFile("home/.tarnwick/config.toml", "# mine\n");
  }
  // Runs before the temporary directories are destroyed, so the process is back at its starting
  // point by then, whatever a command did to the working directory.
  void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }

  // Each stream can have only one capture at a time in gtest, so both are closed here before
  // returning and calls cannot be nested.
  Outcome Subagent(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.code = subagentCommand(args);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  std::string cwd_;
  tw::testing::TempHome home_;
  tw::testing::TempDir project_;
};

TEST_F(SubagentCommandTest, UsageAndUnknownWords) {
  // Pins the length of the usage text in bytes; any change to its wording has to change this
  // number too.
  EXPECT_EQ(subagentUsage().size(), 682u);
  Outcome none = Subagent({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, subagentUsage());
  Outcome frob = Subagent({"frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_EQ(frob.err, "unknown subagent command \"frob\"\n\n" + subagentUsage());
  // Help that was asked for goes to standard output with 0, while the same text after wrong words
  // goes to standard error with 2.
  Outcome help = Subagent({"create", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, subagentUsage());
  EXPECT_EQ(Subagent({"create"}).code, 2);
  EXPECT_EQ(Subagent({"create", "-x"}).err, subagentUsage());
}

TEST_F(SubagentCommandTest, CreateListEditDelete) {
  const std::string dir = project_.path();
  Outcome both = Subagent({"create", "x", "--description", "d", "--prompt", "p", "--prompt-file", "f", "--dir", dir});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "subagent create: use only one of --prompt and --prompt-file\n");
  EXPECT_EQ(Subagent({"create", "x", "--prompt", "p", "--dir", dir}).err,
            "subagent create: --description is required\n");
  // A surplus word after complete flags is wrong usage too, but this case expects nothing at all
  // on standard error.
  Outcome extra = Subagent({"create", "x", "--description", "d", "--prompt", "p", "--dir", dir, "surplus"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "");

  // The tools value splits into a blank, "a", an empty piece and "a"; dropping blanks and repeats
  // leaves the list [a] checked below. The description loses its outer spaces, as the listing
  // shows later.
  Outcome created = Subagent({"create", "checker", "--description", " Checks things ", "--prompt", "Check it.\n\n",
                              "--tools", " ,a,,a", "--dir", dir});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string path = project_.Join(".tarnwick/skills/checker/SKILL.md");
  EXPECT_EQ(created.out, "created subagent profile \"checker\" at " + path + "\n");
  const std::string file = project_.ReadFile(".tarnwick/skills/checker/SKILL.md");
  EXPECT_NE(file.find("invocation: manual\n"), std::string::npos) << file;
  EXPECT_NE(file.find("runAs: subagent\n"), std::string::npos) << file;
  EXPECT_NE(file.find("allowed-tools: [a]\n"), std::string::npos) << file;
  // Without a read-only flag the key is left out of the front matter altogether.
  EXPECT_EQ(file.find("read-only"), std::string::npos) << file;
  // The expected ending is 11 bytes long: a line end, the nine characters of the prompt and one
  // line end. The two trailing line ends given with the prompt have thus become one.
  EXPECT_EQ(file.substr(file.size() - 11), "\nCheck it.\n") << file;
  // Creating an existing name again is a failure, 1, not wrong usage, since the words themselves
  // are valid.
  EXPECT_EQ(Subagent({"create", "checker", "--description", "d", "--prompt", "p", "--dir", dir}).code, 1);

  Outcome list = Subagent({"list", "--dir", dir});
  EXPECT_EQ(list.code, 0);
  // The column padding is part of the expectation, so a change of column widths in the listing
  // breaks this line.
  EXPECT_NE(list.out.find("checker                                  [project, manual]            Checks things\n"),
            std::string::npos)
      << list.out;
  // A built-in profile is listed beside the project's own, though the project has no file for it.
  EXPECT_NE(list.out.find("review "), std::string::npos) << list.out;

  Outcome edited = Subagent({"edit", "checker", "--model=", "--color", "red", "--dir", dir});
  EXPECT_EQ(edited.out, "updated subagent profile \"checker\"\n") << edited.err;
  EXPECT_NE(project_.ReadFile(".tarnwick/skills/checker/SKILL.md").find("color: red"), std::string::npos);
  EXPECT_EQ(Subagent({"edit", "checker", "--dir", dir}).err, "subagent edit: provide at least one field to update\n");
  EXPECT_EQ(Subagent({"edit", "checker", "--description", " ", "--dir", dir}).err,
            "subagent edit: description and prompt cannot be empty\n");

  // The confirmation is checked before the profile is looked up: the same unknown name is reported
  // as unknown only once --yes is there.
  EXPECT_EQ(Subagent({"delete", "absent"}).err, "subagent delete: pass --yes to confirm\n");
  EXPECT_EQ(Subagent({"delete", "absent", "--yes", "--dir", dir}).err, "subagent delete: unknown profile \"absent\"\n");
  Outcome deleted = Subagent({"delete", "checker", "--yes", "--dir", dir});
  EXPECT_EQ(deleted.out, "deleted subagent profile \"checker\"\n") << deleted.err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SubagentCommandTest, ABuiltInProfileTakesOnlyModelAndEffort) {
  const std::string dir = project_.path();
  Outcome tools = Subagent({"edit", "review", "--tools", "x", "--dir", dir});
  EXPECT_EQ(tools.code, 1);
  EXPECT_EQ(tools.err, "subagent edit: built-in profile \"review\" only supports --model and --effort overrides\n");
  // The refusal has to come before any write, so the configuration still holds just the marker
  // line.
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), "# mine\n");
  Outcome unknown = Subagent({"edit", "review", "--model", "nowhere/none", "--dir", dir});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "subagent edit: unknown model \"nowhere/none\"\n");
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/config.toml"), "# mine\n");
  Outcome effort = Subagent({"edit", "review", "--effort", "auto", "--dir", dir});
  EXPECT_EQ(effort.code, 0) << effort.err;
  EXPECT_EQ(effort.out, "updated built-in subagent profile \"review\" overrides\n");
  EXPECT_EQ(Subagent({"delete", "review", "--yes", "--dir", dir}).code, 1);
}

TEST_F(SubagentCommandTest, RunRefusesBeforeBuildingAnything) {
  // The builder below captures this counter by reference, so the global must get its old value
  // back before the test returns. Only EXPECT checks are used here, because a failed ASSERT would
  // leave early and skip that step.
  int builds = 0;
  subagentControllerBuilder saved = buildSubagentController;
  buildSubagentController = [&](const Context&, const std::string&,
                                int) -> Result<std::shared_ptr<control::Controller>> {
    ++builds;
    return Error::New("no runtime here");
  };
  EXPECT_EQ(Subagent({"run", "review", "--max-steps", "-1", "task"}).err,
            "subagent run: --max-steps must be 0 (automatic) or a positive number, got -1\n");
  // The flag after the task word is still parsed as a flag: the call gets as far as the builder,
  // whose error is printed behind the command's name.
  Outcome failed = Subagent({"try", "review", "--dir", project_.path(), "look", "--model", "x"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "subagent try: no runtime here\n");
  // Only the second call reached the builder; the bad step count was refused before it.
  EXPECT_EQ(builds, 1);
  buildSubagentController = saved;
}

}  // namespace
}  // namespace tw::cli
