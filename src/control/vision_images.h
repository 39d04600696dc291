#pragma once

// Image references made into the image strings sent to a model: a data URL
// of the image shrunk for vision, the image address itself, or a provider
// file identifier after an upload of an image too large to inline
// (vision_images.cpp).

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "control/refs.h"

namespace tw::control {

// Decoded sizes above this are uploaded; above the inline ceiling a failed
// upload fails the image.
inline constexpr size_t kVisionUploadThreshold = 33'554'432;
inline constexpr size_t kVisionInlineCeiling = 33'554'432;
inline constexpr int64_t kVisionMaxImageBytes = 67'108'864;
inline constexpr int kVisionMaxSide = 1568;

// The upload of decoded image bytes under a path; gives the file identifier.
using visionUploadFunc = std::function<Result<std::string>(std::string_view path, std::string_view bytes)>;

// Bytes scaled to 1568 pixels on their longer side (PNG and GIF as PNG,
// JPEG and WebP as JPEG of quality 85); anything else, or an image that
// needs no shrinking or cannot be handled, comes back unchanged.
std::pair<std::string, std::string> compressForVision(std::string bytes, std::string mime);
// An image read from an open file (at most 64 MiB) as a shrunk data URL.
Result<std::string> dataURLFromImageReader(int fd, std::string_view name);
// An image file under the root, checked for identity across the open.
Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root);
// A stored image of the workspace attachment folder.
Result<std::string> visionImageDataURLInRoot(std::string_view root, std::string_view rel_path);
Result<std::string> maybeUploadDataURL(std::string_view path, std::string data_url, const visionUploadFunc& upload);
Result<std::string> visionLocalImageValue(std::string_view path, std::string_view root, const visionUploadFunc& upload);
Result<std::string> visionRefImageValue(std::string_view root, const ref& r, const visionUploadFunc& upload);

// Whether a base URL names the official endpoint of the DeepSeek service.
bool isOfficialVisionUploadEndpoint(std::string_view base_url);
// The name an uploaded file gets: the last element of the path.
std::string visionUploadFileName(std::string_view path);

// Runs between the status check and the open of an image file (tests).
void setVisionOpenHookForTest(std::function<void()> hook);

}  // namespace tw::control
