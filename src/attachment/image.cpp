/*
 * Decides whether bytes are an acceptable image, and normalises the media types and display names
 * that come with them. ValidateImage goes from cheap to costly checks: byte size, leading
 * signature, declared type, header, pixel count and finally a full decode, returning at the first
 * failure. The type found from the signature is the reference that the declared type, the header's
 * format and the decoder's format must all equal. Nothing is kept between calls.
 */
#include "attachment/image.h"

#include <utf8proc.h>

#include "attachment/error.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "imagecodec/imagecodec.h"

namespace tw::attachment {
namespace {

// Adds the name when err carries an attachment error whose name is still blank; an existing name
// or a different kind of error passes through unchanged.
tw::Error Named(tw::Error err, std::string_view name) {
  if (name.empty()) return err;
  const Error* e = AsAttachmentError(err);
  if (e == nullptr || !e->name.empty()) return err;
  Error copy = *e;
  copy.name = std::string(name);
  return copy.ToError();
}

}  // namespace

Policy Policy::WithDefaults() const {
  Policy p = *this;
  if (p.max_bytes <= 0) p.max_bytes = kDefaultMaxImageBytes;
  if (p.max_pixels <= 0) p.max_pixels = kDefaultMaxImagePixels;
  if (p.max_count <= 0) p.max_count = kDefaultMaxImageCount;
  if (p.max_batch_bytes <= 0) p.max_batch_bytes = kDefaultMaxBatchBytes;
  return p;
}

std::string DetectMIME(std::string_view data) {
  return imagecodec::DetectMIME(data);
}

std::string ImageMIME(std::string_view format) {
  if (format == "png") return "image/png";
  if (format == "jpeg") return "image/jpeg";
  if (format == "gif") return "image/gif";
  if (format == "webp") return "image/webp";
  return "";
}

std::string NormalizeDeclaredMIME(std::string_view type) {
  const size_t semi = type.find(';');
  if (semi != std::string_view::npos) type = type.substr(0, semi);
  // Parameters are cut before trimming and lowering, so "IMAGE/JPG ; q=1" becomes "image/jpg" and
  // is then mapped to "image/jpeg".
  std::string t = ToLowerASCII(TrimSpace(type));
  if (t == "image/jpg") return "image/jpeg";
  if (t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp") return t;
  return "";
}

std::string NormalizeDisplayName(std::string_view name) {
  std::string slashed(name);
  // Turning backslashes into slashes lets one search handle both styles: "C:\pics\cat.png" yields
  // "cat.png". A name ending in a slash leaves nothing and falls back to "image".
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const size_t slash = slashed.rfind('/');
  std::string_view last(slashed);
  if (slash != std::string::npos) last = last.substr(slash + 1);
  std::string kept;
  while (!last.empty()) {
    DecodedRune r = DecodeRune(last);
    last.remove_prefix(r.size);
    const char32_t cp = r.rune;
    // Drops the ASCII controls; the categories below also cover U+0080 to U+009F and invisible
    // format characters such as direction overrides, which could make a name display misleadingly.
    if (cp < 0x20 || cp == 0x7f) continue;
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CO ||
        cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CN) {
      continue;
    }
    AppendRune(kept, cp);
  }
  // Trimming comes last because removing a character can expose a space at either end.
  std::string out(TrimSpace(kept));
  return out.empty() ? "image" : out;
}

std::string DataURL(std::string_view media_type, std::string_view data) {
  std::string out = "data:";
  out += media_type.empty() ? std::string_view("application/octet-stream") : media_type;
  out += ";base64,";
  out += Base64Encode(data);
  return out;
}

Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const Policy& policy) {
  const Policy p = policy.WithDefaults();
  // Empty data shares the code of oversized data. The limits come from p, since a zero in policy
  // means the default.
  if (data.empty() || static_cast<int64_t>(data.size()) > p.max_bytes) return Fail(kCodeSizeLimit);
  const std::string detected = DetectMIME(data);
  if (detected.empty()) return Fail(kCodeUnsupportedFormat);
  const std::string declared = NormalizeDeclaredMIME(declared_type);
  if (!declared.empty() && declared != detected) {
    return Fail(kCodeUnsupportedFormat, "declared MIME does not match image bytes");
  }
  auto header = imagecodec::ReadHeader(data);
  if (!header.ok()) return Fail(kCodeCorrupt, "is damaged", false, header.error());
  if (ImageMIME(header->format) != detected) {
    return Fail(kCodeUnsupportedFormat, "decoded format does not match image bytes");
  }
  if (header->width <= 0 || header->height <= 0) return Fail(kCodeCorrupt, "is damaged");
  // Widened before multiplying, because 60000 x 60000 is 3,600,000,000 and overflows a 32-bit int.
  // Testing here keeps a small file that declares huge dimensions from reaching the full decode.
  if (static_cast<int64_t>(header->width) * header->height > p.max_pixels) {
    return Fail(kCodeSizeLimit, "exceeds the allowed pixel count");
  }
  // Finds damage beyond the header, such as a file cut off halfway. The pixels are dropped
  // afterwards; the result needs just the type and the header's size.
  auto image = imagecodec::Decode(data, p.max_pixels);
  if (!image.ok()) return Fail(kCodeCorrupt, "is damaged", false, image.error());
  if (ImageMIME(image->format) != detected || image->width <= 0 || image->height <= 0) {
    return Fail(kCodeCorrupt, "is damaged");
  }
  return ImageInfo{detected, header->width, header->height};
}

Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const Policy& policy,
                                std::string_view name) {
  auto info = ValidateImage(data, declared_type, policy);
  if (!info.ok()) return Named(info.error(), name);
  return info;
}

}  // namespace tw::attachment
