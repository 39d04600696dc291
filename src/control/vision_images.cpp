/*
 * Turns an image reference into the value a model request carries: an inline data URL, the id an
 * upload returned, or the reference's own text for URLs and file ids. visionRefImageValue chooses
 * by kind; local images are read from the attachments or the workspace, scaled down if too large,
 * and then uploaded or kept inline by size. Scaling is best effort and falls back to the original
 * bytes, whereas reading refuses what it cannot accept. The only shared state is the test hook,
 * guarded by its mutex.
 */
#include "control/vision_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "attachment/workspace_files.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "imagecodec/imagecodec.h"
#include "provider/image.h"

namespace tw::control {

namespace {

// An image of 10000 by 5000 pixels just reaches this limit and may still be scaled; a larger one
// is passed on undecoded.
constexpr int64_t kMaxVisionPixels = 50'000'000;
// Settings of the official endpoint test.
constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
constexpr std::string_view kDeepSeekDomain = "deepseek.com";

std::mutex hook_mu;
std::function<void()> open_hook;  // guarded by hook_mu

Error sizeError() {
  return Error::New("image must be between 1 byte and 64 MB");
}

std::string dataURL(const std::string& mime, std::string_view bytes) {
  return "data:" + mime + ";base64," + Base64Encode(bytes);
}

}  // namespace

void setVisionOpenHookForTest(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  open_hook = std::move(hook);
}

// Callers must use the returned type with the returned bytes, as scaling can change it: a GIF
// becomes PNG and a WebP becomes JPEG.
std::pair<std::string, std::string> compressForVision(std::string bytes, std::string mime) {
  if (mime != "image/gif" && mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") {
    return {std::move(bytes), std::move(mime)};
  }
  Result<imagecodec::Header> h = imagecodec::ReadHeader(bytes);
  // The header gives the dimensions before anything is decoded, so an oversized image costs no
  // pixel memory.
  if (!h.ok() || h->width <= 0 || h->height <= 0) return {std::move(bytes), std::move(mime)};
  const int64_t w = h->width, hh = h->height;
  if (w * hh > kMaxVisionPixels || (w <= kVisionMaxSide && hh <= kVisionMaxSide)) {
    return {std::move(bytes), std::move(mime)};
  }
  Result<imagecodec::Image> img = imagecodec::Decode(bytes, kMaxVisionPixels);
  if (!img.ok()) return {std::move(bytes), std::move(mime)};
  int64_t nw = kVisionMaxSide, nh = kVisionMaxSide;
  // The longer side becomes kVisionMaxSide and the other follows in proportion, rounded down: an
  // image twice as wide as high gets half of kVisionMaxSide as its height.
  if (w >= hh) {
    nh = hh * kVisionMaxSide / w;
  } else {
    nw = w * kVisionMaxSide / hh;
  }
  // For a very thin image the division can give 0, so each side is kept at one pixel or more.
  if (nw < 1) nw = 1;
  if (nh < 1) nh = 1;
  Result<imagecodec::Image> scaled = imagecodec::Resize(*img, static_cast<int>(nw), static_cast<int>(nh));
  if (!scaled.ok()) return {std::move(bytes), std::move(mime)};
  if (mime == "image/png" || mime == "image/gif") {
    Result<std::string> png = imagecodec::EncodePNG(*scaled);
    if (!png.ok()) return {std::move(bytes), std::move(mime)};
    return {std::move(*png), "image/png"};
  }
  Result<std::string> jpeg = imagecodec::EncodeJPEG(*scaled, 85);
  if (!jpeg.ok()) return {std::move(bytes), std::move(mime)};
  return {std::move(*jpeg), "image/jpeg"};
}

// Reads up to one byte more than allowed, which tells a file of exactly the maximum size
// (accepted) from a longer one (refused) without reading the rest. The descriptor stays open and
// belongs to the caller.
Result<std::string> dataURLFromImageReader(int fd, std::string_view name) {
  const size_t cap = static_cast<size_t>(kVisionMaxImageBytes) + 1;
  std::string buf;
  char chunk[65536];
  while (buf.size() < cap) {
    size_t want = std::min(sizeof chunk, cap - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", name, errno);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (buf.empty() || buf.size() == cap) return sizeError();
  // The type comes from the content; the name serves only for error messages.
  std::string mime = attachment::DetectedImageMime(buf);
  if (mime.empty()) return Errorf("%s is not a supported image", std::string(name));
  auto [out, out_mime] = compressForVision(std::move(buf), std::move(mime));
  return dataURL(out_mime, out);
}

Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root) {
  std::optional<absRef> a = resolveAbsRef(path, root);
  if (!a) return ErrnoError("open", path, ENOENT);
  if (TrimSpace(root).empty()) return Error::New("workspace root is required for file image references");
  TW_ASSIGN_OR_RETURN(confinedRoot h, confinedRoot::Open(a->root));
  TW_ASSIGN_OR_RETURN(std::string rel, RelPath(a->root, a->abs));
  TW_ASSIGN_OR_RETURN(struct stat before, h.Lstat(rel));
  if (S_ISLNK(before.st_mode)) return Error::New("image path must not be a symlink");
  if (S_ISDIR(before.st_mode) || before.st_size < 1 || before.st_size > kVisionMaxImageBytes) return sizeError();
  {
    // Runs between the Lstat and the open, so a test can replace the file at exactly that point.
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mu);
      hook = open_hook;
    }
    if (hook) hook();
  }
  // O_NOFOLLOW makes the open fail if the last path component has become a symlink, and O_NONBLOCK
  // keeps it from waiting on a FIFO that has no writer.
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, h.OpenAt(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat after{};
  if (::fstat(fd.get(), &after) != 0) return ErrnoError("stat", a->abs, errno);
  // Device and inode together identify a file, so one replaced since the Lstat is refused. A file
  // that has grown in place is caught by the reader's own limit.
  if (before.st_dev != after.st_dev || before.st_ino != after.st_ino) {
    return Error::New("image changed while opening");
  }
  return dataURLFromImageReader(fd.get(), path);
}

Result<std::string> visionImageDataURLInRoot(std::string_view root, std::string_view rel_path) {
  TW_ASSIGN_OR_RETURN(attachment::AttachmentImage img, attachment::ReadAttachmentImageInRoot(root, rel_path));
  auto [out, mime] = compressForVision(std::move(img.bytes), std::move(img.mime));
  return dataURL(mime, out);
}

// Sizes are those of the decoded bytes, not the longer base64 text. Up to kVisionUploadThreshold
// the image stays inline; above it an upload is tried, and a missing upload function counts as a
// failed one. After a failure the image still goes inline up to kVisionInlineCeiling, and beyond
// that the upload's error is returned.
Result<std::string> maybeUploadDataURL(std::string_view path, std::string data_url, const visionUploadFunc& upload) {
  provider::DataURL d = provider::ParseImageDataURL(data_url);
  if (!d.ok) return data_url;
  Result<std::string> bytes = Base64Decode(d.payload);
  if (!bytes.ok() || bytes->size() <= kVisionUploadThreshold) return data_url;
  Result<std::string> id = upload ? upload(path, *bytes) : Result<std::string>(Error::New("files api: no session"));
  if (id.ok()) return *id;
  if (bytes->size() > kVisionInlineCeiling) return id.error();
  return data_url;
}

Result<std::string> visionLocalImageValue(std::string_view path, std::string_view root,
                                          const visionUploadFunc& upload) {
  Result<std::string> url =
      HasPrefix(path, kAttachmentRefPrefix) ? visionImageDataURLInRoot(root, path) : visionFileImageDataURL(path, root);
  if (!url.ok()) return url.error();
  return maybeUploadDataURL(path, std::move(*url), upload);
}

Result<std::string> visionRefImageValue(std::string_view root, const ref& r, const visionUploadFunc& upload) {
  switch (r.kind) {
    case refFile:
    case refImageAttachment:
      return visionLocalImageValue(r.path, root, upload);
    case refImageURL:
    case refImageFileID:
      return r.path;
    default:
      return Error::New("reference is not an image");
  }
}

bool isOfficialVisionUploadEndpoint(std::string_view base_url) {
  Result<url::URL> u = url::Parse(TrimSpace(base_url));
  if (!u.ok()) return false;
  std::string host = ToLowerASCII(u->Hostname());
  // The added dot demands a true subdomain: "eu.deepseek.com" matches, "notdeepseek.com" does not.
  return host == kDeepSeekAPIHost || HasSuffix(host, "." + std::string(kDeepSeekDomain));
}

// Gives the last path component without trailing slashes: "a/b.png/" gives "b.png", "//" gives "/"
// and an empty path gives ".".
std::string visionUploadFileName(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace tw::control
