#pragma once

// The image layer: recognising image formats from their leading bytes,
// reading an image's header for its size, decoding it into 8-bit RGBA,
// scaling it with Catmull-Rom resampling and encoding PNG and baseline JPEG.
//
// Decoding hostile bytes is the dangerous step, so Decode itself first reads
// the header and refuses more than `max_pixels` pixels before the image data
// is looked at. Errors carry this layer's own texts (the codecs' failure
// reasons are process-wide and not safe to read from several threads).
// The codec libraries are loaded when an image first needs one; when one
// cannot be, the functions that need it fail with "<codec> is unavailable:
// <reason>". Every function is thread-safe.
//
// Decoded pictures are given back to the system when they are freed: the
// first decode, scale or encode fixes the process allocator's thresholds so
// that blocks of 1 MiB and more are mapped on their own and free memory at
// the top of a thread's arena is returned (unless the environment set them).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::imagecodec {

// The media type of the four accepted image formats from the leading bytes:
// "image/png", "image/gif" (GIF87a, GIF89a), "image/webp" ("RIFF" with
// "WEBP" at bytes 8 to 11) or "image/jpeg" (FF D8 FF), first match wins;
// empty for anything else.
std::string DetectMIME(std::string_view data);

// The image rows of the standard MIME-sniffing table over at most the first
// 512 bytes: "image/x-icon", "image/bmp", "image/gif", "image/webp" (which
// here needs "WEBPVP"), "image/png", "image/jpeg"; empty when none matches.
std::string SniffImageMIME(std::string_view data);

// The decoder's name of the format the bytes are in: "png", "jpeg", "gif",
// "webp", "bmp"; empty when none is recognised.
std::string FormatOf(std::string_view data);

struct Header {
  std::string format;  // as FormatOf
  int width = 0;
  int height = 0;
};

// The format and pixel size from the image header alone; nothing else of
// the image is decoded. Fails with "unknown image format" or "invalid <format>
// image header".
Result<Header> ReadHeader(std::string_view data);

// A decoded image: 8-bit RGBA rows, not premultiplied, top row first.
struct Image {
  std::string format;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
  // The source carried an alpha channel in its pixel layout (RGBA, grey with
  // alpha, WebP with alpha); paletted and opaque layouts do not.
  bool alpha_layout = false;
};

// Decodes the whole image (the first frame of an animation). The header is
// read first: an image whose width * height exceeds max_pixels (which must
// be positive) fails with "image exceeds the pixel limit" before its data is
// decoded. Other failures: "invalid <format> image".
Result<Image> Decode(std::string_view data, int64_t max_pixels);

// Whether the image carries transparency: at once for an alpha layout,
// otherwise when some pixel is less than fully opaque.
bool HasAlpha(const Image& image);

// The image scaled onto a canvas of width x height with Catmull-Rom
// resampling (in premultiplied alpha, so transparent pixels do not bleed
// their colour). Both sides must be positive.
Result<Image> Resize(const Image& image, int width, int height);

// PNG with the default compression.
Result<std::string> EncodePNG(const Image& image);
// Baseline JPEG of the colour channels at quality 1..100; alpha is dropped.
Result<std::string> EncodeJPEG(const Image& image, int quality);

// Gives the free memory of every allocator arena back to the system, for a
// thread that has just dropped its pictures (a no-op where the allocator has
// no such call).
void ReleaseFreedMemory();

}  // namespace tw::imagecodec
