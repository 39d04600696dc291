#pragma once

// Image references as plain text: base64 data URLs, web image URLs and the
// identifiers of images uploaded to a provider's file service.

#include <string>
#include <string_view>
#include <vector>

#include "attachment/types.h"

namespace tw::provider {

// The kind of an image reference.
enum class ImageKind : int { kNone = 0, kDataURL = 1, kHTTPURL = 2, kFileID = 3 };

// The kind of the trimmed text, tested as data URL, uploaded-file id, then web
// image URL; kNone for anything else.
ImageKind ClassifyImage(std::string_view ref);

// "file-api-" followed by 1 to 128 ASCII letters, digits, "-" or "_" (after trimming).
bool IsImageFileID(std::string_view text);

// An http or https URL (any case) without user information, with a host, at
// most 8192 code points long, whose escaped path ends in .png, .jpg, .jpeg,
// .gif or .webp (any case); the query does not count.
bool IsImageHTTPURL(std::string_view text);

// A base64 data URL split into its media type and payload: ok only when text
// begins with "data:" and the part up to the first "," ends in ";base64" with
// a non-empty media type before it. The payload is not decoded.
struct DataURL {
  std::string media_type;
  std::string payload;
  bool ok = false;
};
DataURL ParseImageDataURL(std::string_view text);

// A copy of the inputs that shares nothing mutable with them (the one of
// package attachment).
using attachment::CloneImageInputs;

}  // namespace tw::provider
