#include "evidence/write_scope.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "gtest/gtest.h"
#include "testing/temp_home.h"

namespace tw::evidence {
namespace {

TEST(WriteScopeTest, Classify) {
  testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string scratch = tmp.Join("scratch");
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(scratch);
  std::optional<std::string> old;
  if (const char* t = std::getenv("TMPDIR")) old = t;
  ::setenv("TMPDIR", scratch.c_str(), 1);

  EXPECT_EQ(ClassifyWriteScope("  ", ws), kScopeWorkspace);
  EXPECT_EQ(ClassifyWriteScope("a/b", ""), kScopeWorkspace);
  EXPECT_EQ(ClassifyWriteScope("a/b", ws), kScopeWorkspace);
  EXPECT_EQ(ClassifyWriteScope(ws + "/x", ws), kScopeWorkspace);
  EXPECT_EQ(ClassifyWriteScope(scratch + "/new/file", ws), kScopeScratch);
  EXPECT_EQ(ClassifyWriteScope("/tmp/whatever-x", ws), kScopeScratch);
  EXPECT_EQ(ClassifyWriteScope("/etc/hosts", ws), kScopeExternal);
  EXPECT_EQ(ClassifyWriteScope("/opt/extra/f", ws, {"/opt/EXTRA", "/opt/extra"}), kScopeExternal);
  std::filesystem::create_directories(tmp.Join("extra"));
  EXPECT_EQ(ClassifyWriteScope(tmp.Join("extra") + "/f", "/nowhere", {tmp.Join("extra")}), kScopeScratch);
  // A scratch link that leads into the workspace is not scratch.
  std::filesystem::create_directory_symlink(ws, scratch + "/into-ws");
  EXPECT_EQ(ClassifyWriteScope(scratch + "/into-ws/f", ws), kScopeExternal);

  if (old)
    ::setenv("TMPDIR", old->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tw::evidence
