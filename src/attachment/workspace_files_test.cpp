#include "attachment/workspace_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace tw::attachment {
namespace {

namespace fs = std::filesystem;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'x');

class WorkspaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) /
           ("tw-wsfiles-" + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string read(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root;
};

TEST_F(WorkspaceFiles, SavesDataURLs) {
  auto rel = SaveImageDataURLInRoot(root.string(), "data:image/png;base64," + Base64Encode(kPNG));
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_TRUE(rel->starts_with(".tarnwick/attachments/clipboard-"));
  EXPECT_TRUE(rel->ends_with(".png"));
  EXPECT_EQ(rel->find(' '), std::string::npos);
  EXPECT_EQ(read(*rel), kPNG);
  // The content decides the extension.
  auto second = SaveImageDataURLInRoot(root.string(), "data:image/jpeg;base64," + Base64Encode(kPNG));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->ends_with(".png"));
  EXPECT_NE(*second, *rel);

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"image/png;base64,AAAA", "unsupported pasted image"},
      {"data:;base64,AAAA", "unsupported pasted image"},
      {"data:image/png,AAAA", "unsupported pasted image"},
      {"data:image/png;base64,", "pasted image must be between 1 byte and 64 MB"},
      {"data:image/png;base64,!!!!", "decode pasted image: illegal base64 data at input byte 0"},
      {"data:image/png;base64," + Base64Encode("plain text"), "pasted data is not a supported image"},
      {"data:image/bmp;base64," + Base64Encode(kPNG), "unsupported image type: image/bmp"},
  };
  for (const Case& c : cases) {
    auto r = SaveImageDataURLInRoot(root.string(), c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message(), c.error) << c.url;
  }
}

TEST_F(WorkspaceFiles, CopiesImageFilesButNotThroughLinks) {
  fs::path src = root / "shot.png";
  std::ofstream(src, std::ios::binary) << kPNG;
  auto rel = SaveImageFileInRoot(root.string(), src.string());
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ(read(*rel), kPNG);

  fs::create_symlink(src, root / "link.png");
  EXPECT_EQ(SaveImageFileInRoot(root.string(), (root / "link.png").string()).error().Message(),
            "pasted image path must not be a symlink");
  EXPECT_EQ(SaveImageFileInRoot(root.string(), root.string()).error().Message(),
            "pasted image must be between 1 byte and 64 MB");
  std::ofstream(root / "notes.txt") << "text";
  EXPECT_EQ(SaveImageFileInRoot(root.string(), (root / "notes.txt").string()).error().Message(),
            "pasted data is not a supported image");

  // A check that fails removes the new file.
  auto refused = SaveImageFileInRoot(root.string(), src.string(),
                                     {[](const std::string&) { return tw::Error::New("target changed"); }});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "target changed");
  int files = 0;
  for (auto& e : fs::directory_iterator(root / ".tarnwick" / "attachments")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(WorkspaceFiles, RefusesALinkedAttachmentFolder) {
  fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "ws");
  fs::create_symlink(outside, root / "ws" / ".tarnwick");
  auto r = SaveImageDataURLInRoot((root / "ws").string(), "data:image/png;base64," + Base64Encode(kPNG));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "attachment path must not contain symlinks");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace tw::attachment
