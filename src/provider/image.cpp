/*
 * Sorts an image reference by its spelling alone, with nothing fetched or decoded. ClassifyImage
 * trims the text and offers it to the data URL parser, which does no trimming of its own, then to
 * the two predicates, which trim again and so also accept untrimmed text when called directly.
 */
#include "provider/image.h"

#include "base/strings.h"
#include "base/url.h"

namespace tw::provider {

DataURL ParseImageDataURL(std::string_view text) {
  if (!HasPrefix(text, "data:")) return {};
  std::string_view rest = text.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return {};
  std::string_view head = rest.substr(0, comma);
  // A head of exactly 7 characters is ";base64" with no media type. "data:image/png;base64,AAAA"
  // yields "image/png" and "AAAA".
  if (!HasSuffix(head, ";base64") || head.size() == 7) return {};
  return DataURL{std::string(head.substr(0, head.size() - 7)), std::string(rest.substr(comma + 1)), true};
}

bool IsImageFileID(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!HasPrefix(t, "file-api-")) return false;
  std::string_view rest = t.substr(9);
  if (rest.empty() || rest.size() > 128) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsImageHTTPURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || RuneCount(t) > 8192) return false;
  Result<url::URL> parsed = url::Parse(t);
  if (!parsed.ok() || parsed->user.has_value() || parsed->host.empty()) return false;
  std::string scheme = ToLowerASCII(parsed->scheme);
  if (scheme != "http" && scheme != "https") return false;
  std::string path = parsed->EscapedPath();
  // The suffix runs from the path's last dot to its end, so "/a.png/b" gives ".png/b" and is
  // refused.
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLower(std::string_view(path).substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

ImageKind ClassifyImage(std::string_view ref) {
  std::string_view t = TrimSpace(ref);
  if (t.empty()) return ImageKind::kNone;
  if (ParseImageDataURL(t).ok) return ImageKind::kDataURL;
  if (IsImageFileID(t)) return ImageKind::kFileID;
  if (IsImageHTTPURL(t)) return ImageKind::kHTTPURL;
  return ImageKind::kNone;
}

}  // namespace tw::provider
