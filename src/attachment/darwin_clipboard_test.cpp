/*
 * Runs the clipboard saving end to end against a shell script named osascript placed first on
 * PATH, then checks the script text and the result classification directly. The fixture steers the
 * fake through environment variables: FAKE_CLIP_PNG and FAKE_CLIP_JPEG name the file served for
 * each class, FAKE_CLIP_FAIL makes it fail, and FAKE_CLIP_LOG names the file that receives the
 * script. The child must therefore inherit these variables along with PATH.
 */
#include "attachment/darwin_clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/strings.h"
#include "imagecodec/imagecodec.h"
#include "testing/temp_home.h"

namespace tw::attachment {
namespace {

namespace fs = std::filesystem;

// A stand-in "osascript" on PATH: it reads the class and output path out of
// the script, prints the marker for a class it has no file for, and copies
// the file of the class it has (FAKE_CLIP_<class>) to the output path.
class FakeOsascriptTest : public ::testing::Test {
 protected:
  // The old PATH and TMPDIR are kept for TearDown, because setenv changes the whole process and
  // would otherwise affect later tests.
  void SetUp() override {
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    const char* tmp = getenv("TMPDIR");
    had_tmp_ = tmp != nullptr;
    saved_tmp_ = tmp ? tmp : "";
    // A TMPDIR of its own lets the test check at the end that no folder was left behind.
    fs::create_directories(dir_.Join("tmp"));
    setenv("TMPDIR", dir_.Join("tmp").c_str(), 1);
    // $2 is the script text, since the arguments are "-e" and the script. The log is overwritten
    // on each run, so it shows the last script. The failure switch is tested before the marker and
    // so wins when no file is set.
    dir_.WriteFile("bin/osascript",
                   "#!/bin/sh\n"
                   "script=\"$2\"\n"
                   "echo \"$script\" > \"$FAKE_CLIP_LOG\"\n"
                   "case \"$script\" in *PNGf*) file=\"$FAKE_CLIP_PNG\" ;; *) file=\"$FAKE_CLIP_JPEG\" ;; esac\n"
                   "if [ -n \"$FAKE_CLIP_FAIL\" ]; then echo 'execution error: no access' >&2; exit 1; fi\n"
                   "if [ -z \"$file\" ]; then echo __TARNWICK_NO_CLIPBOARD_IMAGE__; exit 0; fi\n"
                   "out=$(printf '%s\\n' \"$script\" | sed -n 's/.*POSIX file \"\\(.*\\)\" with write.*/\\1/p')\n"
                   "cp \"$file\" \"$out\"\n",
                   0755);
    // The real PATH stays behind the fake's folder because the script itself needs sed and cp.
    setenv("PATH", (dir_.Join("bin") + ":" + saved_path_).c_str(), 1);
    setenv("FAKE_CLIP_LOG", dir_.Join("log").c_str(), 1);
    unsetenv("FAKE_CLIP_PNG");
    unsetenv("FAKE_CLIP_JPEG");
    unsetenv("FAKE_CLIP_FAIL");
    fs::create_directories(dir_.Join("ws"));
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    // A TMPDIR that was unset before is unset again, not left as an empty value.
    if (had_tmp_) {
      setenv("TMPDIR", saved_tmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    unsetenv("FAKE_CLIP_PNG");
    unsetenv("FAKE_CLIP_JPEG");
    unsetenv("FAKE_CLIP_FAIL");
    unsetenv("FAKE_CLIP_LOG");
  }
  std::string Image(std::string name, bool jpeg) {
    imagecodec::Image img;
    img.width = img.height = 3;
    // 3 x 3 pixels of 4 bytes each make 36 bytes.
    img.rgba.assign(36, 0xcc);
    dir_.WriteFile(name, jpeg ? *imagecodec::EncodeJPEG(img, 85) : *imagecodec::EncodePNG(img));
    return dir_.Join(name);
  }

  tw::testing::TempDir dir_;
  std::string saved_path_;
  std::string saved_tmp_;
  bool had_tmp_ = false;
};

// The steps build on each other: with both files set PNG wins, without the PNG the JPEG is used,
// and without either the sentinel error comes back.
TEST_F(FakeOsascriptTest, PngFirstThenJpegThenNothing) {
  setenv("FAKE_CLIP_PNG", Image("clip.png", false).c_str(), 1);
  setenv("FAKE_CLIP_JPEG", Image("clip.jpg", true).c_str(), 1);
  auto png = SaveDarwinClipboardImageInRoot(dir_.Join("ws"));
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_TRUE(HasSuffix(*png, ".png"));

  unsetenv("FAKE_CLIP_PNG");
  auto jpg = SaveDarwinClipboardImageInRoot(dir_.Join("ws"));
  ASSERT_TRUE(jpg.ok()) << jpg.error().Message();
  EXPECT_TRUE(HasSuffix(*jpg, ".jpg"));
  // Finding the JPEG class in the log shows that the second attempt ran after the PNG one had
  // returned the marker.
  EXPECT_NE(dir_.ReadFile("log").find("\xc2\xab"
                                      "class JPEG\xc2\xbb"),
            std::string::npos);

  unsetenv("FAKE_CLIP_JPEG");
  auto none = SaveDarwinClipboardImageInRoot(dir_.Join("ws"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), kErrNoClipboardImage));

  setenv("FAKE_CLIP_FAIL", "1", 1);
  auto failed = SaveDarwinClipboardImageInRoot(dir_.Join("ws"));
  ASSERT_FALSE(failed.ok());
  // The message joins the trimmed stderr text and the exit status, which shows that stderr was
  // captured.
  EXPECT_EQ(failed.error().Message(), "read clipboard image: execution error: no access: exit status 1");
  // The temporary folders are gone.
  EXPECT_TRUE(fs::is_empty(dir_.Join("tmp")));
}

TEST(DarwinClipboardTest, ScriptQuotesItsStringsAndResultsAreClassified) {
  const std::string script = DarwinClipboardScript("PNGf", "/tmp/a \"b\"\\c/image.bin");
  EXPECT_NE(script.find("POSIX file \"/tmp/a \\\"b\\\"\\\\c/image.bin\" with write permission"), std::string::npos)
      << script;
  EXPECT_NE(script.find("return \"__TARNWICK_NO_CLIPBOARD_IMAGE__\""), std::string::npos);
  // The surrounding space and newline must not hide the marker.
  EXPECT_TRUE(Is(ClassifyDarwinClipboardResult(" __TARNWICK_NO_CLIPBOARD_IMAGE__\n", Error()), kErrNoClipboardImage));
  // An empty Error tests as false, so this is the success case.
  EXPECT_FALSE(ClassifyDarwinClipboardResult("", Error()));
  EXPECT_EQ(ClassifyDarwinClipboardResult("  ", Error::New("exit status 1")).Message(),
            "read clipboard image: exit status 1");
}

}  // namespace
}  // namespace tw::attachment
