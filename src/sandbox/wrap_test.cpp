#include "sandbox/wrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "proc/command.h"
#include "sandbox/bwrap.h"
#include "sandbox/profile.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WrapTest, OnlyTheExactEnforceModeWraps) {
  Shell sh{ShellKind::kSh, "/bin/sh"};
  for (const char* mode : {"Enforce", " enforce", "off", ""}) {
    WrappedArgs w = Command(sh, "echo hi", Confinement{.mode = mode});
    EXPECT_FALSE(w.sandboxed) << mode;
    EXPECT_THAT(w.args, ElementsAre("/bin/sh", "-c", "echo hi")) << mode;
  }
}

TEST(WrapTest, PrepareArgsWithoutASessionDirectory) {
  PreparedLaunch p = PrepareArgs({"/bin/true"}, "", Confinement{.mode = "off", .session_temp = "/confinement/own"});
  EXPECT_THAT(p.args, ElementsAre("/bin/true"));
  EXPECT_FALSE(p.sandboxed);
  EXPECT_EQ(p.session_temp, "");
  EXPECT_THAT(p.env, IsEmpty());
  EXPECT_EQ(withSessionTemp(Confinement{.session_temp = "/confinement/own"}, "").session_temp, "/confinement/own");
}

TEST(WrapTest, WrappedVectorEndsWithTheCommand) {
  if (!Available()) GTEST_SKIP() << "bwrap cannot create user namespaces on this machine";
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("w"));
  std::filesystem::create_directories(dir.Join("s"));
  Confinement confinement{.mode = "enforce", .write_roots = {dir.Join("w")}, .network = true, .minimal_writes = true};
  PreparedLaunch p = PrepareArgs({"/bin/sh", "-c", "echo x > \"$TMPDIR/f\""}, dir.Join("s"), confinement);
  ASSERT_TRUE(p.sandboxed);
  std::vector<std::string> want = *bwrapArgs(planConfinement(withSessionTemp(confinement, dir.Join("s"))), "3");
  want.insert(want.end(), {"/bin/sh", "-c", "echo x > \"$TMPDIR/f\""});
  EXPECT_EQ(p.args, want);
  EXPECT_THAT(want, ::testing::Contains(dir.Join("s")));
  ASSERT_EQ(p.env.size(), 7u);
  EXPECT_EQ(p.env[0], "TMPDIR=" + dir.Join("s"));
  EXPECT_EQ(p.session_temp, dir.Join("s"));

  // The session directory is writable for the confined command.
  std::vector<std::string> rest(p.args.begin() + 1, p.args.end());
  proc::Cmd cmd = proc::Command(p.args[0], rest);
  cmd.inherit_fd = InheritFdNumber(p.inherit_fd);
  cmd.env = p.env;
  Result<std::string> out = cmd.CombinedOutput();
  EXPECT_TRUE(out.ok()) << cmd.Stdout();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("s/f")));
}

TEST(WrapTest, ProtectedSymlinkRefusesToWrap) {
  if (!Available()) GTEST_SKIP() << "bwrap cannot create user namespaces on this machine";
  tw::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("w/real"));
  std::filesystem::create_directory_symlink("real", dir.Join("w/.git"));
  WrappedArgs w = CommandArgs({"/bin/true"}, Confinement{.mode = "enforce", .write_roots = {dir.Join("w")}});
  EXPECT_FALSE(w.sandboxed);
  EXPECT_THAT(w.args, ElementsAre("/bin/true"));
}

}  // namespace
}  // namespace tw::sandbox
