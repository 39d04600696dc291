/*
 * Builds a temporary tree with two allowed directories, one outside them and links between them,
 * then checks which paths resolve opens and which reason it gives for the others. The last part
 * changes the working directory of the whole process for a moment.
 */
#include "browser/cdp/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::browser::cdp {
namespace {

namespace fs = std::filesystem;

TEST(UploadRootsTest, OnlyRegularFilesBelowARootPass) {
  tw::testing::TempDir dir;
  const std::string work = JoinPath(dir.path(), "work");
  const std::string artifacts = JoinPath(dir.path(), "artifacts");
  const std::string outside = JoinPath(dir.path(), "outside");
  dir.WriteFile("work/a.txt", "a");
  dir.WriteFile("work/sub/b.txt", "b");
  dir.WriteFile("artifacts/downloads/report.pdf", "pdf");
  dir.WriteFile("outside/secret", "secret");
  fs::create_directory_symlink(work, JoinPath(dir.path(), "link-to-work"));
  fs::create_symlink(JoinPath(outside, "secret"), JoinPath(work, "flip"));
  const UploadRoots roots({"  ", JoinPath(dir.path(), "link-to-work")}, artifacts);
  // The blank root is gone and the link is followed by its target. The artifact directory appears
  // once because its resolved form is the same, which relies on the temporary path itself
  // containing no links.
  EXPECT_EQ(roots.roots(), (std::vector<std::string>{JoinPath(dir.path(), "link-to-work"), work, artifacts}));

  for (const std::string& ok : {JoinPath(work, "a.txt"), JoinPath(dir.path(), "link-to-work/sub/b.txt"),
                                JoinPath(artifacts, "downloads/report.pdf"), JoinPath(work, "sub/../a.txt")}) {
    SCOPED_TRACE(ok);
    Result<UploadFile> f = roots.resolve(ok);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    // The path comes back cleaned but with links kept: link-to-work stays in it, while
    // sub/../a.txt becomes a.txt.
    EXPECT_EQ(f->path, CleanPath(ok));
    char c = 0;
    EXPECT_EQ(::read(f->fd.get(), &c, 1), 1);
  }
  struct Case {
    std::string path;
    std::string want;
  };
  // The path with .. is cleaned before the comparison and so counts as outside. The link flip lies
  // below work by its text, so it gets as far as the open and fails there. A directory does open,
  // and is turned down by its type.
  const std::vector<Case> cases = {
      {JoinPath(outside, "secret"), "file " + JoinPath(outside, "secret") +
                                        " is outside this task's directories, so it cannot be attached to a page"},
      {JoinPath(work, "../outside/secret"), "file " + JoinPath(work, "../outside/secret") +
                                                " is outside this task's directories, so it cannot be attached to a "
                                                "page"},
      {JoinPath(work, "sub"), JoinPath(work, "sub") + " is not a regular file"},
      {JoinPath(work, "flip"), "file " + JoinPath(work, "flip") + " is not readable: "},
      {JoinPath(work, "missing"), "file " + JoinPath(work, "missing") + " is not readable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<UploadFile> f = roots.resolve(c.path);
    ASSERT_FALSE(f.ok());
    // Only the start is compared, because the open adds its own error text after the colon.
    EXPECT_EQ(f.error().Message().substr(0, c.want.size()), c.want);
  }

  // A relative path counts from the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(work);
  Result<UploadFile> relative = roots.resolve("sub/b.txt");
  // Restored before the assertion, so a failure cannot leave later tests in the temporary
  // directory.
  fs::current_path(before);
  ASSERT_TRUE(relative.ok()) << relative.error().Message();
  EXPECT_EQ(relative->path, JoinPath(work, "sub/b.txt"));
}

}  // namespace
}  // namespace tw::browser::cdp
