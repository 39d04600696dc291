/*
 * Tests format recognition, the pixel limit, encoding and decoding, and scaling on small images
 * built in memory, with no picture files. Damaged and oversized inputs are made by hand or by
 * cutting an encoded image short. The WebP sample comes straight from libwebp's encoder, since the
 * layer under test writes only PNG and JPEG.
 */
#include "imagecodec/imagecodec.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>

namespace tw::imagecodec {
namespace {

// The format stays empty and alpha_layout stays false, so HasAlpha on such an image depends on its
// pixels alone.
Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  }
  return img;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table.
uint32_t Crc(std::string_view d) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : d) {
    c ^= ch;
    // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, as PNG stores its numbers: 13 becomes 00 00 00 0D.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and header chunk declaring w x h, with no image data.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
  // The last five bytes give 8 bits per channel, RGBA, and zero for compression, filter and
  // interlace. Their count is passed because a plain literal would end at the first zero byte.
  // With two sizes of 4 bytes they make the 13 declared below; the CRC covers the chunk name too,
  // but not the length.
  std::string body = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n") + Be32(13) + body + Be32(Crc(body));
}

TEST(ImageCodecTest, SniffTablesFollowTheirOwnRows) {
  struct Case {
    // A plain literal stops at its first zero byte, so the BM row arrives as just two bytes, while
    // the icon row passes its length to keep its zeros.
    std::string data, detect, sniff;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", "image/png", "image/png"},
      {"GIF87a..", "image/gif", "image/gif"},
      {"GIF89a..", "image/gif", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp", "image/webp"},
      // The accepted formats need only "WEBP"; the sniffing table "WEBPVP".
      {"RIFF\x01\x02\x03\x04WEBPxx", "image/webp", ""},
      {"RIFF\x01\x02\x03\x04WAVE", "", ""},
      {"RIFF", "", ""},
      {"\xff\xd8\xff\xe0", "image/jpeg", "image/jpeg"},
      {"BM\x00\x00", "", "image/bmp"},
      {std::string("\x00\x00\x01\x00", 4), "", "image/x-icon"},
      {"<svg/>", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectMIME(c.data), c.detect) << c.data;
    EXPECT_EQ(SniffImageMIME(c.data), c.sniff) << c.data;
  }
  // Sniffing looks at the first 512 bytes only.
  EXPECT_EQ(SniffImageMIME(std::string(512, 'x') + "\x89PNG\r\n\x1a\n"), "");
}

// 10000 x 5001 is 50,010,000 pixels, just over the limit of 50,000,000, while 10000 x 5000 meets
// it exactly and is let through.
TEST(ImageCodecTest, HeaderGivesTheSizeAndDecodeRefusesLargeImagesBeforeTheData) {
  auto header = ReadHeader(PngHeaderOnly(10000, 5001));
  ASSERT_TRUE(header.ok()) << header.error().Message();
  EXPECT_EQ(header->format, "png");
  EXPECT_EQ(header->width, 10000);
  EXPECT_EQ(header->height, 5001);
  auto refused = Decode(PngHeaderOnly(10000, 5001), 50'000'000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "image exceeds the pixel limit");
  // At the limit the header passes, and the missing data is found damaged.
  auto damaged = Decode(PngHeaderOnly(10000, 5000), 50'000'000);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().Message(), "invalid png image");
  EXPECT_EQ(ReadHeader("not an image").error().Message(), "unknown image format");
  // The eight signature bytes are enough to name the format, so the missing header chunk is
  // reported as a bad png header, not as an unknown format.
  EXPECT_EQ(ReadHeader("\x89PNG\r\n\x1a\n").error().Message(), "invalid png image header");
}

TEST(ImageCodecTest, EncodedImagesDecodeBackWithTheirSizeAndAlpha) {
  Image opaque = Solid(6, 4, 200, 10, 30, 255);
  auto png = EncodePNG(opaque);
  ASSERT_TRUE(png.ok());
  auto back = Decode(*png, 1000);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->format, "png");
  EXPECT_EQ(back->width, 6);
  EXPECT_EQ(back->height, 4);
  // PNG is lossless, so the bytes must match exactly; the JPEG below is lossy and is compared
  // within a tolerance of 8.
  EXPECT_EQ(back->rgba, opaque.rgba);
  // RGBA PNG: alpha by its layout, even when every pixel is opaque.
  EXPECT_TRUE(HasAlpha(*back));

  auto jpeg = EncodeJPEG(opaque, 85);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(DetectMIME(*jpeg), "image/jpeg");
  auto jback = Decode(*jpeg, 1000);
  ASSERT_TRUE(jback.ok());
  EXPECT_EQ(jback->format, "jpeg");
  EXPECT_FALSE(HasAlpha(*jback));
  EXPECT_NEAR(jback->rgba[0], 200, 8);

  Image clear = Solid(3, 3, 0, 0, 0, 0);
  uint8_t* webp_data = nullptr;
  // The stride of 12 is 3 pixels of 4 bytes. The encoder allocates the output, so it is copied
  // into a string and then freed with WebPFree.
  size_t n = WebPEncodeLosslessRGBA(clear.rgba.data(), 3, 3, 12, &webp_data);
  std::string webp(reinterpret_cast<char*>(webp_data), n);
  WebPFree(webp_data);
  auto wback = Decode(webp, 100);
  ASSERT_TRUE(wback.ok()) << wback.error().Message();
  EXPECT_EQ(wback->format, "webp");
  EXPECT_TRUE(HasAlpha(*wback));

  EXPECT_FALSE(Decode(png->substr(0, png->size() / 2), 1000).ok());
  EXPECT_FALSE(EncodeJPEG(opaque, 0).ok());
  // A default Image has no width or height, which the encoder refuses before writing anything.
  EXPECT_FALSE(EncodePNG(Image{}).ok());
}

TEST(ImageCodecTest, CatmullRomScalingKeepsFlatColourAndDoesNotBleedTransparentPixels) {
  // Both axes shrink by 2.5. Each output pixel's weights are normalised to sum to 1, so a flat
  // colour must come back exactly after rounding, despite the kernel's negative parts.
  auto scaled = Resize(Solid(40, 20, 10, 120, 250, 255), 16, 8);
  ASSERT_TRUE(scaled.ok());
  EXPECT_EQ(scaled->width, 16);
  EXPECT_EQ(scaled->height, 8);
  for (size_t i = 0; i < scaled->rgba.size(); i += 4) {
    ASSERT_EQ(scaled->rgba[i], 10);
    ASSERT_EQ(scaled->rgba[i + 1], 120);
    ASSERT_EQ(scaled->rgba[i + 2], 250);
    ASSERT_EQ(scaled->rgba[i + 3], 255);
  }
  // Left half opaque red, right half transparent green: in premultiplied
  // space no green reaches the visible pixels.
  Image half = Solid(20, 2, 255, 0, 0, 255);
  half.alpha_layout = true;
  for (int y = 0; y < 2; ++y) {
    for (int x = 10; x < 20; ++x) {
      uint8_t* p = &half.rgba[(static_cast<size_t>(y) * 20 + x) * 4];
      p[0] = 0;
      p[1] = 255;
      p[2] = 0;
      p[3] = 0;
    }
  }
  auto down = Resize(half, 10, 1);
  ASSERT_TRUE(down.ok());
  for (int x = 0; x < 10; ++x) {
    const uint8_t* p = &down->rgba[static_cast<size_t>(x) * 4];
    // Nearly clear pixels are passed over, as their colour hardly shows. In the others green stays
    // at 0, because a green of 255 times an alpha of 0 adds nothing to the sum; averaging plain
    // colour values would mix it in where the halves meet.
    if (p[3] > 16) {
      EXPECT_LT(p[1], 16) << "pixel " << x;
    }
  }
  EXPECT_FALSE(Resize(half, 0, 1).ok());
}

}  // namespace
}  // namespace tw::imagecodec
