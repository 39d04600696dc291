#include "imagecodec/imagecodec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/allocator.h"
#include "base/strings.h"
#include "imagecodec/codec_library.h"

namespace tw::imagecodec {
namespace {

using internal::GifLibrary;
using internal::StbLibrary;
using internal::WebpLibrary;

bool HasPrefix(std::string_view d, std::string_view p) {
  return d.size() >= p.size() && d.substr(0, p.size()) == p;
}

const stbi_uc* Bytes(std::string_view d) {
  return reinterpret_cast<const stbi_uc*>(d.data());
}

void AppendTo(void* ctx, void* data, int size) {
  if (size > 0) static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Pictures pass through the allocator as blocks of megabytes, inside the
// codec libraries too. glibc maps such a block on its own and unmaps it when
// it is freed, but that first free raises its thresholds (mapping up to
// 32 MiB, giving back the top of an arena only beyond twice that), and from
// then on freed pictures stay in the arena of the thread that decoded them:
// each transform thread kept tens of megabytes after it ended. So before the
// first picture the thresholds are fixed, once for the process: blocks of
// 1 MiB and more are mapped on their own, and an arena gives back free memory
// at its top beyond 128 KiB (glibc's own starting value). Limits the program
// fixed at its start, or set through the environment, are left as they are.
void KeepPictureMemoryReturnable() {
  FixAllocatorLimits({.mmap_threshold = 1 << 20, .trim_threshold = 128 << 10});
}

bool ValidImage(const Image& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

struct GifSource {
  std::string_view data;
  size_t pos = 0;
};

int ReadGif(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t take = std::min<size_t>(static_cast<size_t>(n), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  decltype(GifLibrary::close_file) close_file;
  void operator()(GifFileType* g) const {
    int err = 0;
    close_file(g, &err);
  }
};

// Whether the first frame of a GIF is whole: every line of its LZW data is
// there. The pixel decoder fills a cut frame with zeros instead of failing,
// so this pass runs first. Only that frame is read, line by line: every
// frame of an animation at once would hold them all in memory.
bool WholeFirstGifFrame(const GifLibrary& lib, std::string_view data, int64_t max_pixels) {
  GifSource src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(lib.open(&src, ReadGif, &err), GifCloser{lib.close_file});
  if (!gif) return false;
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (lib.get_record_type(gif.get(), &record) != GIF_OK) return false;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (lib.get_extension(gif.get(), &code, &ext) != GIF_OK) return false;
      while (ext != nullptr) {
        if (lib.get_extension_next(gif.get(), &ext) != GIF_OK) return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (lib.get_image_desc(gif.get()) != GIF_OK) return false;
    const int w = gif->Image.Width;
    const int h = gif->Image.Height;
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > max_pixels) return false;
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      if (lib.get_line(gif.get(), line.data(), w) != GIF_OK) return false;
    }
    return true;
  }
}

}  // namespace

std::string DetectMIME(std::string_view data) {
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return "image/gif";
  if (HasPrefix(data, "RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") return "image/webp";
  if (HasPrefix(data, "\xff\xd8\xff")) return "image/jpeg";
  return "";
}

std::string SniffImageMIME(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  if (HasPrefix(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (HasPrefix(data, std::string_view("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (HasPrefix(data, "BM")) return "image/bmp";
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return "image/gif";
  if (HasPrefix(data, "RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (HasPrefix(data, "\xff\xd8\xff")) return "image/jpeg";
  return "";
}

std::string FormatOf(std::string_view data) {
  const std::string mime = DetectMIME(data);
  if (!mime.empty()) return mime.substr(6);
  if (HasPrefix(data, "BM")) return "bmp";
  return "";
}

Result<Header> ReadHeader(std::string_view data) {
  Header h;
  h.format = FormatOf(data);
  if (h.format.empty()) return Error::New("unknown image format");
  bool ok = false;
  if (h.format == "webp") {
    TW_ASSIGN_OR_RETURN(const WebpLibrary* webp, internal::LoadWebp());
    ok = webp->get_info(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &h.width, &h.height) != 0;
  } else if (data.size() <= static_cast<size_t>(INT_MAX)) {
    TW_ASSIGN_OR_RETURN(const StbLibrary* stb, internal::LoadStb());
    int comp = 0;
    ok = stb->info_from_memory(Bytes(data), static_cast<int>(data.size()), &h.width, &h.height, &comp) != 0;
  }
  if (!ok || h.width <= 0 || h.height <= 0) return Errorf("invalid %s image header", h.format);
  return h;
}

Result<Image> Decode(std::string_view data, int64_t max_pixels) {
  KeepPictureMemoryReturnable();
  TW_ASSIGN_OR_RETURN(Header h, ReadHeader(data));
  if (max_pixels <= 0 || static_cast<int64_t>(h.width) * h.height > max_pixels) {
    return Error::New("image exceeds the pixel limit");
  }
  Image out;
  out.format = h.format;
  if (h.format == "webp") {
    TW_ASSIGN_OR_RETURN(const WebpLibrary* webp, internal::LoadWebp());
    WebPBitstreamFeatures features;
    if (webp->get_features_internal(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features,
                                    WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK) {
      return Error::New("invalid webp image");
    }
    int w = 0, hh = 0;
    uint8_t* px = webp->decode_rgba(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &hh);
    if (px == nullptr) return Error::New("invalid webp image");
    if (w != h.width || hh != h.height) {
      webp->free(px);
      return Error::New("invalid webp image");
    }
    out.width = w;
    out.height = hh;
    out.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(hh) * 4);
    webp->free(px);
    out.alpha_layout = features.has_alpha != 0;
    return out;
  }
  if (h.format == "gif") {
    TW_ASSIGN_OR_RETURN(const GifLibrary* gif, internal::LoadGif());
    if (!WholeFirstGifFrame(*gif, data, max_pixels)) return Error::New("invalid gif image");
  }
  TW_ASSIGN_OR_RETURN(const StbLibrary* stb, internal::LoadStb());
  int w = 0, hh = 0, comp = 0;
  stbi_uc* px = stb->load_from_memory(Bytes(data), static_cast<int>(data.size()), &w, &hh, &comp, 4);
  if (px == nullptr) return Errorf("invalid %s image", h.format);
  if (w != h.width || hh != h.height) {
    stb->image_free(px);
    return Errorf("invalid %s image", h.format);
  }
  out.width = w;
  out.height = hh;
  out.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(hh) * 4);
  stb->image_free(px);
  // The codec expands a palette with transparency to four channels, so a
  // PNG or GIF with transparent pixels is found by the scan in HasAlpha.
  out.alpha_layout = (comp == 2 || comp == 4) && h.format != "gif";
  return out;
}

bool HasAlpha(const Image& image) {
  if (image.alpha_layout) return true;
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 0xff) return true;
  }
  return false;
}

namespace {

// The Catmull-Rom cubic (B = 0, C = 1/2) at distance x.
float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// The source taps of every output position along one axis: first index,
// count and normalised weights; indices past the edges are clamped.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int> index;
  std::vector<float> weight;
  int widest = 0;
};

Taps AxisTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(scale, 1.0);  // the kernel widens when shrinking
  const double support = 2.0 * stretch;
  t.first.resize(static_cast<size_t>(dst));
  t.count.resize(static_cast<size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::floor(center - support)) + 1;
    const int hi = static_cast<int>(std::floor(center + support));
    t.first[static_cast<size_t>(i)] = static_cast<int>(t.index.size());
    float sum = 0.0f;
    const size_t begin = t.weight.size();
    for (int j = lo; j <= hi; ++j) {
      const float w = CatmullRom(static_cast<float>((j - center) / stretch));
      if (w == 0.0f) continue;
      t.index.push_back(std::clamp(j, 0, src - 1));
      t.weight.push_back(w);
      sum += w;
    }
    if (t.weight.size() == begin) {  // a degenerate kernel: take the nearest pixel
      t.index.push_back(std::clamp(static_cast<int>(std::lround(center)), 0, src - 1));
      t.weight.push_back(1.0f);
      sum = 1.0f;
    }
    for (size_t k = begin; k < t.weight.size(); ++k) t.weight[k] /= sum;
    t.count[static_cast<size_t>(i)] = static_cast<int>(t.weight.size() - begin);
    t.widest = std::max(t.widest, t.count[static_cast<size_t>(i)]);
  }
  return t;
}

}  // namespace

Result<Image> Resize(const Image& image, int width, int height) {
  if (!ValidImage(image) || width <= 0 || height <= 0) return Error::New("invalid image size for scaling");
  KeepPictureMemoryReturnable();
  Image out;
  out.format = image.format;
  out.width = width;
  out.height = height;
  out.alpha_layout = image.alpha_layout;
  out.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  const Taps htaps = AxisTaps(image.width, width);
  const Taps vtaps = AxisTaps(image.height, height);
  const size_t src_row = static_cast<size_t>(image.width) * 4;
  const size_t dst_row = static_cast<size_t>(width) * 4;
  // Source rows are premultiplied and scaled horizontally once each, into a
  // ring that holds the rows one output row needs; the vertical pass then
  // combines them. Memory stays a few rows wide whatever the source size.
  const int ring = vtaps.widest + 1;
  std::vector<float> rows(static_cast<size_t>(ring) * dst_row);
  std::vector<int> row_in_slot(static_cast<size_t>(ring), -1);
  std::vector<float> premul(src_row);
  std::vector<float> acc(dst_row);
  auto scaled_row = [&](int y) -> const float* {
    float* slot = &rows[static_cast<size_t>(y % ring) * dst_row];
    if (row_in_slot[static_cast<size_t>(y % ring)] == y) return slot;
    const uint8_t* px = &image.rgba[static_cast<size_t>(y) * src_row];
    for (size_t x = 0; x < src_row; x += 4) {
      const float a = px[x + 3] * (1.0f / 255.0f);
      premul[x] = px[x] * a;
      premul[x + 1] = px[x + 1] * a;
      premul[x + 2] = px[x + 2] * a;
      premul[x + 3] = px[x + 3];
    }
    for (int x = 0; x < width; ++x) {
      const int first = htaps.first[static_cast<size_t>(x)];
      const int n = htaps.count[static_cast<size_t>(x)];
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < n; ++k) {
        const float w = htaps.weight[static_cast<size_t>(first + k)];
        const float* p = &premul[static_cast<size_t>(htaps.index[static_cast<size_t>(first + k)]) * 4];
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        a += w * p[3];
      }
      float* o = &slot[static_cast<size_t>(x) * 4];
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
    row_in_slot[static_cast<size_t>(y % ring)] = y;
    return slot;
  };
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const int first = vtaps.first[static_cast<size_t>(y)];
    const int n = vtaps.count[static_cast<size_t>(y)];
    for (int k = 0; k < n; ++k) {
      const float w = vtaps.weight[static_cast<size_t>(first + k)];
      const float* src = scaled_row(vtaps.index[static_cast<size_t>(first + k)]);
      for (size_t i = 0; i < dst_row; ++i) acc[i] += w * src[i];
    }
    uint8_t* o = &out.rgba[static_cast<size_t>(y) * dst_row];
    for (size_t i = 0; i < dst_row; i += 4) {
      const float a = std::clamp(acc[i + 3], 0.0f, 255.0f);
      const float unmul = a > 0.0f ? 255.0f / a : 0.0f;
      for (int c = 0; c < 3; ++c) {
        o[i + c] = static_cast<uint8_t>(std::clamp(acc[i + c] * unmul, 0.0f, 255.0f) + 0.5f);
      }
      o[i + 3] = static_cast<uint8_t>(a + 0.5f);
    }
  }
  return out;
}

Result<std::string> EncodePNG(const Image& image) {
  if (!ValidImage(image)) return Error::New("encode png: invalid image");
  KeepPictureMemoryReturnable();
  TW_ASSIGN_OR_RETURN(const StbLibrary* stb, internal::LoadStb());
  std::string out;
  if (stb->write_png_to_func(AppendTo, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4) == 0) {
    return Error::New("encode png: write failed");
  }
  return out;
}

Result<std::string> EncodeJPEG(const Image& image, int quality) {
  if (!ValidImage(image)) return Error::New("encode jpeg: invalid image");
  if (quality < 1 || quality > 100) return Error::New("encode jpeg: quality out of range");
  KeepPictureMemoryReturnable();
  // The encoder reads the first three of each pixel's four bytes.
  TW_ASSIGN_OR_RETURN(const StbLibrary* stb, internal::LoadStb());
  std::string out;
  if (stb->write_jpg_to_func(AppendTo, &out, image.width, image.height, 4, image.rgba.data(), quality) == 0) {
    return Error::New("encode jpeg: write failed");
  }
  return out;
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tw::imagecodec
