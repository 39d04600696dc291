/*
 * Checks saving attachments and pasted images under .tarnwick/attachments of a workspace root, and
 * reading them back. The fixture gives each test a new temporary root and sets the time zone to
 * UTC. A save returns a path relative to that root, which is why the tests join "ws/" or root_ in
 * front of it before looking at the file. Failures are checked by their exact message where the
 * code has a fixed one, and by counting the files left in the folder.
 */
#include "attachment/workspace_files.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>

#include "base/crypto.h"
#include "imagecodec/imagecodec.h"
#include "testing/temp_home.h"

namespace tw::attachment {
namespace {

namespace fs = std::filesystem;

// Builds a real PNG, since images are recognised by their bytes: 2 x 2 pixels at 4 bytes each give
// the 16 bytes of rgba.
std::string Png() {
  imagecodec::Image img;
  img.width = img.height = 2;
  img.rgba.assign(16, 0xaa);
  return *imagecodec::EncodePNG(img);
}

// TZ belongs to the whole process, so SetUp keeps the old value and TearDown puts it back for
// whatever test runs next.
class WorkspaceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string before setenv, which may overwrite or free the text that getenv pointed
    // to.
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = dir_.Join("ws");
    fs::create_directories(root_);
  }
  void TearDown() override {
    // An unset TZ is removed again rather than set to "": an empty TZ means UTC, while an unset
    // one means the system's local time.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Counts every entry of the folder, so a partly written file left by a failed save would show up
  // too. A missing folder counts as 0, because directory_iterator would throw on it.
  size_t FileCount() const {
    const std::string folder = root_ + "/.tarnwick/attachments";
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  tw::testing::TempDir dir_;
  std::string root_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(WorkspaceFilesTest, FilesGetUniqueNamesAndTheirExtension) {
  auto a = SaveAttachmentBytesInRoot(root_, "REPORT.PDF", "%PDF-1.4");
  // The same name and bytes are saved twice on purpose: neither may decide the path alone, or the
  // second save would land on the first.
  auto b = SaveAttachmentBytesInRoot(root_, "REPORT.PDF", "%PDF-1.4");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().Message();
  EXPECT_NE(*a, *b);
  // The name holds two digit groups of 8 and 6, a 6-digit fraction and a number of at least 6
  // digits. Nothing of "REPORT" survives but the extension, in lower case. The full match also
  // proves that the path comes back relative.
  const RE2 name(R"(\.tarnwick/attachments/clipboard-\d{8}-\d{6}\.\d{6}-\d{6,}\.pdf)");
  EXPECT_TRUE(RE2::FullMatch(*a, name)) << *a;
  EXPECT_EQ(dir_.ReadFile("ws/" + *a), "%PDF-1.4");
  // The mask drops bits beyond the nine permission bits; what remains must be 0644.
  EXPECT_EQ(fs::status(root_ + "/" + *a).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Each of these names lacks a usable extension: none at all, 13 letters, a hyphen inside, and
  // nothing after the dot. They fall back to ".bin".
  for (std::string file_name : {"notes", "x.abcdefghijklm", "x.t-t", "x."}) {
    auto r = SaveAttachmentBytesInRoot(root_, file_name, "data");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(HasSuffix(*r, ".bin")) << file_name << " -> " << *r;
  }
  // Twelve letters are still kept, which together with the 13-letter case above puts the limit at
  // exactly 12.
  EXPECT_TRUE(HasSuffix(*SaveAttachmentBytesInRoot(root_, "x.abcdefghijkl", "d"), ".abcdefghijkl"));
}

TEST_F(WorkspaceFilesTest, SizeLimitsAreExactAndFailuresLeaveNoFile) {
  // The limit itself is accepted, and one byte more is refused with the same message as empty
  // input.
  EXPECT_TRUE(SaveAttachmentBytesInRoot(root_, "a.bin", std::string(kMaxAttachmentFileBytes, 'x')).ok());
  EXPECT_EQ(SaveAttachmentBytesInRoot(root_, "a.bin", std::string(kMaxAttachmentFileBytes + 1, 'x')).error().Message(),
            "attachment must be between 1 byte and 25 MB");
  EXPECT_EQ(SaveAttachmentBytesInRoot(root_, "a.bin", "").error().Message(),
            "attachment must be between 1 byte and 25 MB");
  std::string big = Png();
  // Zero bytes after the end of the PNG do not stop it from being recognised, so padding can bring
  // a valid image to exactly the limit; the next push_back goes one byte over.
  big.resize(kMaxAttachmentImageBytes, '\0');
  EXPECT_TRUE(SaveImageBytesInRoot(root_, "", big).ok());
  big.push_back('\0');
  EXPECT_EQ(SaveImageBytesInRoot(root_, "", big).error().Message(), "pasted image must be between 1 byte and 64 MB");
  // The two files are the attachment and the image saved at their limits; the refused saves in
  // between added none.
  EXPECT_EQ(FileCount(), 2u);

  // The bytes and the name are fine here, so only the check can refuse. Its error must come back
  // unchanged, and the file count must stay at 2.
  CompletionChecks refuse{nullptr, [](std::string_view) { return tw::Error::New("target changed"); }};
  EXPECT_EQ(SaveAttachmentBytesInRoot(root_, "a.txt", "x", refuse).error().Message(), "target changed");
  EXPECT_EQ(FileCount(), 2u);

  sessioncontent::BytesReader empty("");
  EXPECT_EQ(SaveAttachmentStreamInRoot(Background(), root_, "a.txt", &empty).error().Message(), "attachment is empty");
  auto [ctx, cancel] = WithCancel(Background());
  // Each read cancels the context yet still fills the buffer, and no read reports an end. The save
  // therefore has to stop by itself, and must remove what it had written by then.
  struct CancellingReader : sessioncontent::Reader {
    std::function<void()> cancel;
    Result<size_t> Read(char* buf, size_t n) override {
      cancel();
      std::memset(buf, 'x', n);
      return n;
    }
  } endless;
  endless.cancel = cancel;
  EXPECT_FALSE(SaveAttachmentStreamInRoot(ctx, root_, "a.txt", &endless).ok());
  EXPECT_EQ(FileCount(), 2u);
  sessioncontent::BytesReader some("stream body");
  auto streamed = SaveAttachmentStreamInRoot(Background(), root_, "log.TXT", &some);
  ASSERT_TRUE(streamed.ok());
  EXPECT_TRUE(HasSuffix(*streamed, ".txt"));
  EXPECT_EQ(dir_.ReadFile("ws/" + *streamed), "stream body");
}

TEST_F(WorkspaceFilesTest, ImagesAreTypedByTheirContent) {
  const std::string png = Png();
  // The declared type is JPEG but the bytes are PNG: the content decides the extension.
  auto saved = SaveImageBytesInRoot(root_, "image/jpeg", png);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(HasSuffix(*saved, ".png"));
  // A declared type must still be a supported one, even when the bytes are a good PNG. "image/jpg"
  // is refused as well; only the spelling "image/jpeg" passes.
  EXPECT_EQ(SaveImageBytesInRoot(root_, "image/heic", png).error().Message(), "unsupported image type: image/heic");
  EXPECT_EQ(SaveImageBytesInRoot(root_, "image/jpg", png).error().Message(), "unsupported image type: image/jpg");
  // With no declared type the bytes alone decide, and "GIF8" is only the start of a GIF signature.
  EXPECT_EQ(SaveImageBytesInRoot(root_, "", "GIF8").error().Message(), "pasted data is not a supported image");
  // A data URL without a media type is refused as an image but accepted by the general attachment
  // save below.
  EXPECT_EQ(SaveImageDataURLInRoot(root_, "data:;base64," + Base64Encode(png)).error().Message(),
            "unsupported pasted image");
  EXPECT_TRUE(SaveAttachmentDataURLInRoot(root_, "x.png", "data:;base64," + Base64Encode(png)).ok());
  // Only the prefix is compared, because the decoder's own cause follows it.
  EXPECT_TRUE(
      HasPrefix(SaveImageDataURLInRoot(root_, "data:image/png;base64,@@").error().Message(), "decode pasted image: "));
  // The media type is matched without regard to case, and the URL read back carries it in lower
  // case with the same bytes.
  auto from_url = SaveImageDataURLInRoot(root_, "data:IMAGE/PNG;base64," + Base64Encode(png));
  ASSERT_TRUE(from_url.ok()) << from_url.error().Message();
  auto url = ImageDataURLInRoot(root_, *from_url);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "data:image/png;base64," + Base64Encode(png));

  // The source image may lie outside the workspace, since its bytes are copied in. A symlink to
  // that same good file is refused, and a directory fails with the size message.
  dir_.WriteFile("outside/shot.png", png);
  auto copied = SaveImageFileInRoot(root_, dir_.Join("outside/shot.png"));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(dir_.ReadFile("ws/" + *copied), png);
  fs::create_symlink(dir_.Join("outside/shot.png"), dir_.Join("outside/link.png"));
  EXPECT_EQ(SaveImageFileInRoot(root_, dir_.Join("outside/link.png")).error().Message(),
            "pasted image path must not be a symlink");
  EXPECT_EQ(SaveImageFileInRoot(root_, dir_.Join("outside")).error().Message(),
            "pasted image must be between 1 byte and 64 MB");
}

TEST_F(WorkspaceFilesTest, ALinkedOrMisplacedFolderRefusesSavesAndReads) {
  auto saved = SaveImageBytesInRoot(root_, "", Png());
  ASSERT_TRUE(saved.ok());
  // In order: a path that climbs out, an absolute path, the folder itself, the root, a path that
  // enters the folder and leaves it again through "..", and a file that does not exist.
  for (std::string bad : {"../x.png", "/etc/passwd", ".tarnwick/attachments", ".", ".tarnwick/attachments/../a.png",
                          ".tarnwick/attachments/none.png"}) {
    EXPECT_FALSE(ReadAttachmentImageInRoot(root_, bad).ok()) << bad;
  }
  // "/x" is both absolute and outside the folder; the message about being absolute wins.
  EXPECT_EQ(CleanAttachmentPathInRoot(root_, "/x").error().Message(), "attachment path must be relative");
  EXPECT_EQ(CleanAttachmentPathInRoot(root_, "x.png").error().Message(),
            "attachment path is outside .tarnwick/attachments");

  // The real folder moves away and a link takes its place, so the saved image could still be
  // reached through it. Saves and reads must both refuse, which means the folder is checked on
  // each call and not just when it is created.
  fs::rename(root_ + "/.tarnwick", dir_.Join("elsewhere"));
  fs::create_symlink(dir_.Join("elsewhere"), root_ + "/.tarnwick");
  EXPECT_EQ(SaveImageBytesInRoot(root_, "", Png()).error().Message(), "attachment path must not contain symlinks");
  EXPECT_EQ(ReadAttachmentImageInRoot(root_, *saved).error().Message(), "attachment path must not contain symlinks");
  // Removes the link only, not the folder it points to, to make room for a plain file of the same
  // name.
  fs::remove(root_ + "/.tarnwick");
  dir_.WriteFile("ws/.tarnwick", "a file");
  EXPECT_EQ(SaveAttachmentBytesInRoot(root_, "a.txt", "x").error().Message(),
            "attachment path exists but is not a directory");
}

}  // namespace
}  // namespace tw::attachment
