#pragma once

// Checking image bytes before they are stored or sent to a model: the format
// is recognised from the leading bytes, must agree with a declared media type
// and with the decoder, the header gives the dimensions (tested against the
// pixel limit before any full decode), and the whole image must then decode.
// Failures are attachment::Error values (error.h). Also the small image
// helpers of the package: display names and data URLs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::attachment {

inline constexpr int64_t kDefaultMaxImageBytes = 64LL << 20;
inline constexpr int64_t kDefaultMaxImagePixels = 50'000'000;
inline constexpr int kDefaultMaxImageCount = 20;
inline constexpr int64_t kDefaultMaxBatchBytes = 200LL << 20;

// The limits of one attachment service; a limit of zero or less takes its
// default (64 MiB per image, 50,000,000 pixels, 20 images and 200 MiB per batch).
struct Policy {
  int64_t max_bytes = 0;
  int64_t max_pixels = 0;
  int max_count = 0;
  int64_t max_batch_bytes = 0;

  Policy WithDefaults() const;
};
using ImageLimits = Policy;

struct ImageInfo {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif", "image/webp"
  int width = 0;
  int height = 0;
};

// The media type and header size of data, or an attachment error without
// name: "size_limit" (bytes, or "exceeds the allowed pixel count"),
// "unsupported_format" (no accepted signature, "declared MIME does not match
// image bytes", "decoded format does not match image bytes") or "corrupt". A
// declared type counts only when it normalises to one of the four types.
// Thread-safe.
Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const Policy& policy);
// The same, naming the image `name` in the error.
Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const Policy& policy,
                                std::string_view name);

// The media type of the four accepted formats from the leading bytes, or empty.
std::string DetectMIME(std::string_view data);
// The media type of a decoder's format name ("png", "jpeg", "gif", "webp"), or empty.
std::string ImageMIME(std::string_view format);
// The part before ";", trimmed and lowered, when it is one of the four types
// ("image/jpg" counts as "image/jpeg"); otherwise empty.
std::string NormalizeDeclaredMIME(std::string_view type);
// The last element of a path-like name (either slash), without control,
// format, private-use, unassigned or surrogate characters, trimmed; "image"
// when nothing is left. Invalid UTF-8 bytes become U+FFFD.
std::string NormalizeDisplayName(std::string_view name);
// "data:" + media type ("application/octet-stream" when empty) + ";base64,"
// + the standard base64 of data.
std::string DataURL(std::string_view media_type, std::string_view data);

}  // namespace tw::attachment
