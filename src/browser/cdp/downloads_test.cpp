/*
 * Checks the cleaning of suggested names on its own, then real renames in a temporary directory.
 * The rename cases share that directory and run in order, so the files left by earlier cases are
 * what force the numbered names of later ones.
 */
#include "browser/cdp/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "base/read_file.h"
#include "testing/temp_home.h"

namespace tw::browser::cdp {
namespace {

namespace fs = std::filesystem;

TEST(DownloadsTest, SuggestedNamesAreMadeSafe) {
  struct Case {
    std::string suggested;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\x.txt", "x.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {" tab\there.txt ", "tab_here.txt"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"dir/", ""},
      {std::string(300, 'a'), std::string(180, 'a')},
      // 179 ASCII bytes and a two-byte character: the cut backs off to 179.
      {std::string(179, 'a') + "\xc3\xa9" + "b", std::string(179, 'a')},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, since the cases share one expectation.
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(safeFilename(c.suggested), c.want);
  }
}

TEST(DownloadsTest, FinishedDownloadsTakeTheFirstFreeName) {
  tw::testing::TempDir dir;
  // Creates a file under its GUID, as the browser would leave it. The body passed in is the GUID
  // as well, so the contents later prove which download ended up under a name.
  auto download = [&](const std::string& guid, const std::string& body) {
    const std::string path = JoinPath(dir.path(), guid);
    std::ofstream(path) << body;
    return path;
  };
  struct Case {
    std::string suggested;
    std::string want;  // file name; "" keeps the GUID name
  };
  // Only the last dot starts the extension: "archive.tar.gz" splits into "archive.tar" and ".gz",
  // and ".bashrc" into an empty stem and ".bashrc", hence " (1).bashrc".
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (1).pdf"},
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".bashrc", ".bashrc"},
      {".bashrc", " (1).bashrc"},
      {"..", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested + " -> " + c.want);
    const std::string guid = "guid-" + std::to_string(n++);
    const std::string path = download(guid, guid);
    Result<std::string> renamed = renameDownload(path, c.suggested);
    ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
    EXPECT_EQ(*renamed, JoinPath(dir.path(), c.want.empty() ? guid : c.want));
    EXPECT_EQ(ReadWholeFile(*renamed).value(), guid);
  }
  // The first download is still whole under its name.
  EXPECT_EQ(ReadWholeFile(JoinPath(dir.path(), "report.pdf")).value(), "guid-0");

  // Whatever holds a name, a link to nowhere included, is never replaced.
  fs::create_symlink(JoinPath(dir.path(), "nowhere"), JoinPath(dir.path(), "notes.txt"));
  // The link's target does not exist, so a check that followed links would take "notes.txt" for
  // free.
  Result<std::string> beside = renameDownload(download("guid-link", "data"), "notes.txt");
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(*beside, JoinPath(dir.path(), "notes (1).txt"));
  EXPECT_TRUE(fs::is_symlink(JoinPath(dir.path(), "notes.txt")));
}

}  // namespace
}  // namespace tw::browser::cdp
