/*
 * Builds small images in memory and checks which ones ValidateImage accepts, with what type and
 * size, and which failure code the others get. PNG and JPEG samples come from stb, WebP from
 * libwebp, and the GIF is a fixed byte string. The failing inputs are mostly derived from the
 * valid samples, so each case breaks a single property.
 */
#include "attachment/image.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "attachment/error.h"

namespace tw::attachment {
namespace {

// stb may deliver its output in several pieces, so each call appends to the string passed as ctx.
void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Png(int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), 0x7f);
  std::string out;
  // Rows are packed without padding, so the stride is 3 bytes times the width.
  stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

std::string Jpeg(int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w * h * 3), 0x40);
  std::string out;
  stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 90);
  return out;
}

std::string Webp(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w * h * 4), 0x90);
  uint8_t* data = nullptr;
  // libwebp allocates the output buffer, so it is copied into the string before being released
  // with WebPFree.
  size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &data);
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

// The length is given because the data contains zero bytes, at which a plain C string would end.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01"
    "\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Blank when the error is not an attachment error, so a wrong error type fails the comparison.
std::string CodeOf(const Result<ImageInfo>& r) {
  const auto* e = As<Error>(r.error());
  return e ? e->code : "";
}

TEST(ValidateImageTest, RecognisesEachFormat) {
  struct Case {
    std::string data;
    std::string type;
    int w, h;
  } cases[] = {{Png(10, 20), "image/png", 10, 20},
               {Jpeg(7, 5), "image/jpeg", 7, 5},
               {kGif, "image/gif", 1, 1},
               {Webp(3, 4), "image/webp", 3, 4}};
  for (const Case& c : cases) {
    // Without a declared type the signature alone decides; the last check repeats the call with
    // the matching type declared.
    auto r = ValidateImage(c.data, "", {});
    ASSERT_TRUE(r.ok()) << c.type << ": " << r.error().Message();
    EXPECT_EQ(r->media_type, c.type);
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_TRUE(ValidateImage(c.data, c.type, {}).ok());
  }
}

TEST(ValidateImageTest, Failures) {
  const std::string png = Png(10, 20);
  std::string truncated = png.substr(0, png.size() / 2);
  std::string bad_header = png;
  // The name follows the 8 signature bytes and a 4-byte length. The signature stays intact, so the
  // case gets past format detection and fails in the decoder.
  bad_header[12] = 'X';  // the IHDR chunk name
  // The image has 10 x 20 = 200 pixels, so a limit of 199 must fail, while the final check shows
  // that 200 passes. The GIF cuts at 19 and 38 of 43 bytes keep the leading signature and so count
  // as corrupt, not unsupported.
  struct Case {
    std::string name;
    std::string data;
    std::string declared;
    ImageLimits limits;
    std::string code;
  } cases[] = {
      {"empty", "", "", {}, "size_limit"},
      {"too many bytes", png, "", {.max_bytes = static_cast<int64_t>(png.size()) - 1}, "size_limit"},
      {"text", "hello, this is not an image", "", {}, "unsupported_format"},
      {"declared differs", png, "image/jpeg", {}, "unsupported_format"},
      {"too many pixels", png, "", {.max_pixels = 199}, "size_limit"},
      {"header", bad_header, "", {}, "corrupt"},
      {"truncated", truncated, "", {}, "corrupt"},
      {"gif without its frame", kGif.substr(0, 19), "", {}, "corrupt"},
      {"gif cut in its frame", kGif.substr(0, 38), "", {}, "corrupt"},
      {"riff without webp", std::string("RIFF\0\0\0\0WAVE", 12), "", {}, "unsupported_format"},
  };
  for (const Case& c : cases) {
    auto r = ValidateImage(c.data, c.declared, c.limits);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r), c.code) << c.name << ": " << r.error().Message();
  }
  // No name was passed, so the text falls back to "image".
  auto r = ValidateImage("plain text", "", {});
  EXPECT_EQ(r.error().Message(),
            "image attachment \"image\" is not an image or uses an unsupported format (unsupported_format)");
  EXPECT_TRUE(ValidateImage(png, "", {.max_pixels = 200}).ok());
}

}  // namespace
}  // namespace tw::attachment
