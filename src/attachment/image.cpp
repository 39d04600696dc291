#include "attachment/image.h"

#include <gif_lib.h>
#include <stb_image.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <vector>

#include "attachment/error.h"

namespace tw::attachment {
namespace {

tw::Error Fail(std::string_view code, std::string_view name) {
  Error e;
  e.code = std::string(code);
  e.name = std::string(name);
  return e.ToError();
}

std::string Sniff(std::string_view d) {
  auto starts = [&](std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && d.size() >= 12 && d.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

struct GifSource {
  std::string_view data;
  size_t pos = 0;
};

int ReadGif(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t take = std::min<size_t>(static_cast<size_t>(n), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Header dimensions of the image; false when the header does not decode.
bool Header(std::string_view type, std::string_view data, int& w, int& h) {
  if (type == "image/webp") {
    return WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h) != 0;
  }
  if (type == "image/gif") {
    GifSource src{data};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, ReadGif, &err));
    if (!gif) return false;
    w = gif->SWidth;
    h = gif->SHeight;
    return true;
  }
  int comp = 0;
  if (data.size() > static_cast<size_t>(INT32_MAX)) return false;
  return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w, &h,
                               &comp) != 0;
}

// Whether the first frame of a GIF decodes with a non-empty area within the
// pixel limit. Only that frame is decoded, line by line: slurping every
// frame of an animation would hold them all in memory, and a few megabytes
// of LZW data can expand to far more.
bool DecodesFirstGifFrame(std::string_view data, int64_t max_pixels) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, ReadGif, &err));
  if (!gif) return false;
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return false;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return false;
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return false;
    const int w = gif->Image.Width;
    const int h = gif->Image.Height;
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > max_pixels) return false;
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      if (DGifGetLine(gif.get(), line.data(), w) != GIF_OK) return false;
    }
    return true;
  }
}

// Whether the whole image decodes with a non-empty area.
bool Decodes(std::string_view type, std::string_view data, int64_t max_pixels) {
  if (type == "image/webp") {
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h);
    if (px == nullptr) return false;
    WebPFree(px);
    return w > 0 && h > 0;
  }
  if (type == "image/gif") return DecodesFirstGifFrame(data, max_pixels);
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w,
                                      &h, &comp, 0);
  if (px == nullptr) return false;
  stbi_image_free(px);
  return w > 0 && h > 0;
}

}  // namespace

Result<ImageInfo> ValidateImage(std::string_view data, std::string_view declared_type, const ImageLimits& limits,
                                std::string_view name) {
  const int64_t max_bytes = limits.max_bytes > 0 ? limits.max_bytes : kDefaultMaxImageBytes;
  const int64_t max_pixels = limits.max_pixels > 0 ? limits.max_pixels : kDefaultMaxImagePixels;
  if (data.empty() || static_cast<int64_t>(data.size()) > max_bytes) return Fail(kCodeSizeLimit, name);
  std::string type = Sniff(data);
  if (type.empty() || (!declared_type.empty() && declared_type != type)) return Fail(kCodeUnsupportedFormat, name);
  int w = 0, h = 0;
  if (!Header(type, data, w, h) || w <= 0 || h <= 0) return Fail(kCodeCorrupt, name);
  if (static_cast<int64_t>(w) * static_cast<int64_t>(h) > max_pixels) return Fail(kCodeSizeLimit, name);
  if (!Decodes(type, data, max_pixels)) return Fail(kCodeCorrupt, name);
  return ImageInfo{type, w, h};
}

}  // namespace tw::attachment
