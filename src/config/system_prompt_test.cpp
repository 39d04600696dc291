/*
 * Checks prompt resolution against real files in a temporary home and a temporary workspace. The
 * cases cover the inline and built-in texts, the confinement of project files, and the search
 * order of user files together with the exact error messages. Within a test the steps build on
 * each other, since files written earlier stay in place for later checks.
 */
#include "config/system_prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/path.h"
#include "config/config.h"
#include "testing/temp_home.h"

namespace tw::config {
namespace {

class SystemPromptTest : public ::testing::Test {
 protected:
  Config WithFile(std::string_view file, PromptFileSource source) {
    Config c = Default();
    // The inline text is set as well, so a wrong fallback from a failed file would show up as
    // "inline" instead of an error.
    c.agent.system_prompt = "inline";
    c.agent.system_prompt_file = std::string(file);
    c.system_prompt_file_source = source;
    return c;
  }
  // Folds failure into the string, so one EXPECT_EQ can check either the text or the full message.
  std::string Resolve(const Config& c) {
    Result<std::string> r = c.ResolveSystemPromptForRoot(root_.path());
    return r.ok() ? *r : "error: " + r.error().Message();
  }
  tw::testing::TempHome home_;
  tw::testing::TempDir root_;
};

TEST_F(SystemPromptTest, InlineAndBuiltin) {
  Config c = Default();
  c.agent.system_prompt = " \n\t";
  EXPECT_EQ(Resolve(c), std::string(kBuiltinSystemPrompt));
  c.agent.system_prompt = "  keep me \n";
  EXPECT_EQ(Resolve(c), "  keep me \n");
  EXPECT_EQ(c.InlineSystemPrompt(), "  keep me \n");
}

TEST_F(SystemPromptTest, ProjectFilesStayInTheWorkspace) {
  root_.WriteFile("system.md", "  project prompt \n");
  EXPECT_EQ(Resolve(WithFile("prompts/../system.md", PromptFileSource::kProject)), "project prompt");
  // One climbs at once, one is absolute, and one climbs only after cleaning.
  for (std::string_view bad : {"../p.md", "/etc/prompt", "a/../../p.md"}) {
    EXPECT_EQ(
        Resolve(WithFile(bad, PromptFileSource::kProject)),
        "error: project system_prompt_file \"" + std::string(bad) + "\" must be a relative path within the workspace");
  }
  tw::testing::TempDir outside;
  outside.WriteFile("p.md", "outside");
  // The link's target exists and is readable, so the failure comes from the confinement and the
  // message says "could not be read" instead of "not found".
  ASSERT_EQ(::symlink(outside.Join("p.md").c_str(), root_.Join("link.md").c_str()), 0);
  Result<std::string> r = WithFile("link.md", PromptFileSource::kProject).ResolveSystemPromptForRoot(root_.path());
  ASSERT_FALSE(r.ok());
  const SystemPromptFileError* e = As<SystemPromptFileError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->candidates, std::vector<std::string>{root_.Join("link.md")});
  EXPECT_NE(r.error().Message().find("could not be read from any configured location: " + root_.Join("link.md")),
            std::string::npos);
}

TEST_F(SystemPromptTest, UserFilesAreLookedForInWorkspaceThenDataHome) {
  const std::string home = home_.data_home();
  EXPECT_EQ(Resolve(WithFile("p.md", PromptFileSource::kUser)),
            "error: system_prompt_file \"p.md\" not found at any configured location: " + root_.Join("p.md") + ", " +
                JoinPath(home, "p.md"));
  Result<std::string> r = WithFile("p.md", PromptFileSource::kUser).ResolveSystemPromptForRoot(root_.path());
  ASSERT_FALSE(r.ok());
  // The typed error still answers to kErrNotExist through its causes.
  EXPECT_TRUE(Is(r.error(), kErrNotExist));

  // The workspace has no p.md yet, so the search has to reach the data home.
  home_.WriteFile("home/.tarnwick/p.md", "from home\n");
  EXPECT_EQ(Resolve(WithFile("p.md", PromptFileSource::kUser)), "from home");
  // UTF-16 with a byte order mark.
  root_.WriteFile("p.md", std::string("\xFF\xFEh\0i\0", 6));
  // The home file still exists here; the workspace copy wins. Its length is given explicitly
  // because the text contains zero bytes.
  EXPECT_EQ(Resolve(WithFile("p.md", PromptFileSource::kUser)), "hi");
  EXPECT_EQ(Resolve(WithFile(root_.Join("p.md"), PromptFileSource::kUser)), "hi");

  // The data home as the workspace: one candidate.
  Result<std::string> same = WithFile("none.md", PromptFileSource::kUser).ResolveSystemPromptForRoot(home);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(),
            "system_prompt_file \"none.md\" not found at any configured location: " + JoinPath(home, "none.md"));
}

}  // namespace
}  // namespace tw::config
