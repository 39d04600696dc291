#pragma once

// Checking image bytes before they are sent to a model: the format is
// recognised from the leading bytes, the header gives the dimensions (tested
// against the pixel limit before any full decode), and the whole image must
// then decode. Failures are attachment::Error values (error.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::attachment {

// Limits of one check; a limit of zero or less takes the default (64 MiB
// per image, 50,000,000 pixels). MaxCount and MaxBatchBytes concern batches
// and are carried for callers that check several images.
struct ImageLimits {
  int64_t max_bytes = 0;
  int64_t max_pixels = 0;
  int64_t max_count = 0;
  int64_t max_batch_bytes = 0;
};

inline constexpr int64_t kDefaultMaxImageBytes = 64LL << 20;
inline constexpr int64_t kDefaultMaxImagePixels = 50'000'000;

struct ImageInfo {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif", "image/webp"
  int width = 0;
  int height = 0;
};

// The media type and size of data, or an attachment error ("size_limit",
// "unsupported_format" or "corrupt") whose text names the image `name`
// ("image" when blank). A non-empty declared_type must equal the type found.
// Thread-safe.
Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const ImageLimits& limits,
                                std::string_view name = "");

}  // namespace tw::attachment
