/*
 * Follows an image from raw bytes or a reference to the string a model receives, building real
 * pictures in memory instead of loading fixtures. Shrinking is checked on bytes alone, file
 * reading against a temporary workspace, and uploading through callbacks that stand in for a
 * provider. The last test enters where the reference kind decides the route. The open hook
 * outlives the call that sets it, so the test using it has to clear it again.
 */
#include "control/vision_images.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "imagecodec/imagecodec.h"
#include "provider/image.h"
#include "testing/temp_home.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;

// Same size, same bytes: the file test compares a stored picture with a second encoding of it.
std::string png(int w, int h) {
  imagecodec::Image img;
  img.format = "png";
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0x7f);
  return *imagecodec::EncodePNG(img);
}

// The encoder allocates the buffer behind data, so the bytes are copied out before WebPFree
// releases it.
std::string webp(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 4), 0x90);
  uint8_t* data = nullptr;
  size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &data);
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

TEST(CompressForVision, ShrinksLongSidesAndKeepsSmallImages) {
  // The longer side sets the scale: 1568 / 2000 = 0.784, and 1000 * 0.784 = 784.
  auto [p, pm] = compressForVision(png(2000, 1000), "image/png");
  EXPECT_EQ(pm, "image/png");
  Result<imagecodec::Header> ph = imagecodec::ReadHeader(p);
  ASSERT_TRUE(ph.ok());
  EXPECT_EQ(ph->width, 1568);
  EXPECT_EQ(ph->height, 784);

  // Here the height is the longer side. The type changes along with the bytes, so callers must use
  // the returned MIME type, not the one they passed.
  auto [w, wm] = compressForVision(webp(1000, 2000), "image/webp");
  EXPECT_EQ(wm, "image/jpeg");
  Result<imagecodec::Header> wh = imagecodec::ReadHeader(w);
  ASSERT_TRUE(wh.ok());
  EXPECT_EQ(wh->width, 784);
  EXPECT_EQ(wh->height, 1568);

  // Exactly 1568 is still within the limit, and the bytes come back identical instead of being
  // encoded again.
  const std::string square = png(1568, 1568);
  EXPECT_EQ(compressForVision(square, "image/png").first, square);
  EXPECT_EQ(compressForVision(square, "image/x-png").second, "image/x-png");
}

TEST(VisionFileImage, ChecksSizeLinksAndIdentity) {
  TempDir ws;
  ws.WriteFile("empty.png", "");
  ws.WriteFile("a.png", png(4, 4));
  ws.WriteFile("b.png", png(5, 5));
  ws.WriteFile("notes.txt", "plain");
  fs::create_symlink(ws.Join("a.png"), ws.Join("link.png"));
  EXPECT_EQ(visionFileImageDataURL("empty.png", ws.path()).error().Message(), "image must be between 1 byte and 64 MB");
  // The link points at a valid image inside the root, so only the link itself can cause the
  // refusal.
  EXPECT_EQ(visionFileImageDataURL("link.png", ws.path()).error().Message(), "image path must not be a symlink");
  EXPECT_EQ(visionFileImageDataURL("notes.txt", ws.path()).error().Message(), "notes.txt is not a supported image");
  EXPECT_EQ(visionFileImageDataURL("a.png", "").error().Message(),
            "workspace root is required for file image references");
  Result<std::string> ok = visionFileImageDataURL("a.png", ws.path());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "data:image/png;base64," + Base64Encode(png(4, 4)));

  // Renaming b.png over a.png keeps the path valid but puts another file behind it, and both are
  // good images, so only an identity check can notice the swap.
  setVisionOpenHookForTest([&] { fs::rename(ws.Join("b.png"), ws.Join("a.png")); });
  Result<std::string> swapped = visionFileImageDataURL("a.png", ws.path());
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave a hook
  // that refers to the destroyed ws.
  setVisionOpenHookForTest(nullptr);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().Message(), "image changed while opening");
}

TEST(VisionUpload, ThresholdAndCeiling) {
  auto url = [](size_t n) { return "data:image/png;base64," + Base64Encode(std::string(n, 'x')); };
  int uploads = 0;
  std::string uploaded_name;
  visionUploadFunc ok = [&](std::string_view path, std::string_view bytes) -> Result<std::string> {
    ++uploads;
    uploaded_name = visionUploadFileName(path);
    EXPECT_EQ(bytes.size(), kVisionUploadThreshold + 1);
    return std::string("file-api-abc");
  };
  // The limit counts decoded bytes: 33,554,432 of them take 44,739,244 base64 characters, and the
  // URL still stays inline.
  const std::string at = url(kVisionUploadThreshold);
  EXPECT_EQ(*maybeUploadDataURL("a.png", at, ok), at);
  EXPECT_EQ(uploads, 0);
  EXPECT_EQ(*maybeUploadDataURL("dir/big.png", url(kVisionUploadThreshold + 1), ok), "file-api-abc");
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(uploaded_name, "big.png");
  // Threshold and ceiling are equal, so an image large enough to upload has no inline fallback and
  // the callback's error comes through unchanged.
  visionUploadFunc refuse = [](std::string_view, std::string_view) -> Result<std::string> {
    return Error::New("files api requires official DeepSeek");
  };
  EXPECT_EQ(maybeUploadDataURL("big.png", url(kVisionUploadThreshold + 1), refuse).error().Message(),
            "files api requires official DeepSeek");

  EXPECT_EQ(visionUploadFileName("a/b/"), "b");
  EXPECT_EQ(visionUploadFileName(""), ".");
  EXPECT_EQ(visionUploadFileName("///"), "/");
  EXPECT_TRUE(isOfficialVisionUploadEndpoint("https://api.deepseek.com/v1"));
  EXPECT_TRUE(isOfficialVisionUploadEndpoint("https://eu.deepseek.com:443"));
  // The service's domain appears in this host but not at its end, so a substring match would not
  // be enough.
  EXPECT_FALSE(isOfficialVisionUploadEndpoint("https://deepseek.com.evil.example"));
  EXPECT_FALSE(isOfficialVisionUploadEndpoint("https://example.com"));
}

TEST(VisionRefImageValue, KindsAndAttachmentImages) {
  TempDir ws;
  ws.WriteFile(".tarnwick/attachments/a.png", png(3, 3));
  ref att;
  att.kind = refImageAttachment;
  att.path = ".tarnwick/attachments/a.png";
  // A null upload callback is fine here because a 3x3 image stays far below the threshold.
  Result<std::string> v = visionRefImageValue(ws.path(), att, nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(HasPrefix(*v, "data:image/png;base64,"));
  ref url;
  url.kind = refImageURL;
  url.path = "https://e.com/a.png";
  EXPECT_EQ(*visionRefImageValue(ws.path(), url, nullptr), "https://e.com/a.png");
  ref mcp;
  mcp.kind = refMCPResource;
  EXPECT_EQ(visionRefImageValue(ws.path(), mcp, nullptr).error().Message(), "reference is not an image");
}

}  // namespace
}  // namespace tw::control
