#include "imagecodec/codec_library.h"

#include "base/sharedlib.h"

namespace tw::imagecodec::internal {

namespace {

// The sonames of the library ABIs the headers describe.
constexpr const char* kStbSoname = "libstb.so.0";
constexpr const char* kGifSoname = "libgif.so.7";
constexpr const char* kWebpSoname = "libwebp.so.7";

template <class Table>
struct CodecLoad {
  Table lib{};
  Error err;
};

CodecLoad<StbLibrary> loadStbLibrary() {
  CodecLoad<StbLibrary> out;
  Result<SharedLibrary> so = SharedLibrary::Open(kStbSoname, "image coding");
  if (!so) {
    out.err = so.error();
    return out;
  }
  StbLibrary& t = out.lib;
  Error& e = out.err;
  (void)(so->Resolve("stbi_info_from_memory", t.info_from_memory, e) &&
         so->Resolve("stbi_load_from_memory", t.load_from_memory, e) &&
         so->Resolve("stbi_image_free", t.image_free, e) &&
         so->Resolve("stbi_write_png_to_func", t.write_png_to_func, e) &&
         so->Resolve("stbi_write_jpg_to_func", t.write_jpg_to_func, e));
  return out;
}

CodecLoad<GifLibrary> loadGifLibrary() {
  CodecLoad<GifLibrary> out;
  Result<SharedLibrary> so = SharedLibrary::Open(kGifSoname, "gif decoding");
  if (!so) {
    out.err = so.error();
    return out;
  }
  GifLibrary& t = out.lib;
  Error& e = out.err;
  (void)(so->Resolve("DGifOpen", t.open, e) && so->Resolve("DGifCloseFile", t.close_file, e) &&
         so->Resolve("DGifGetRecordType", t.get_record_type, e) &&
         so->Resolve("DGifGetExtension", t.get_extension, e) &&
         so->Resolve("DGifGetExtensionNext", t.get_extension_next, e) &&
         so->Resolve("DGifGetImageDesc", t.get_image_desc, e) && so->Resolve("DGifGetLine", t.get_line, e));
  return out;
}

CodecLoad<WebpLibrary> loadWebpLibrary() {
  CodecLoad<WebpLibrary> out;
  Result<SharedLibrary> so = SharedLibrary::Open(kWebpSoname, "webp decoding");
  if (!so) {
    out.err = so.error();
    return out;
  }
  WebpLibrary& t = out.lib;
  Error& e = out.err;
  (void)(so->Resolve("WebPGetInfo", t.get_info, e) &&
         so->Resolve("WebPGetFeaturesInternal", t.get_features_internal, e) &&
         so->Resolve("WebPDecodeRGBA", t.decode_rgba, e) && so->Resolve("WebPFree", t.free, e));
  return out;
}

template <class Table>
Result<const Table*> loaded(const CodecLoad<Table>& once) {
  if (once.err) return once.err;
  return &once.lib;
}

}  // namespace

Result<const StbLibrary*> LoadStb() {
  static const CodecLoad<StbLibrary> once = loadStbLibrary();
  return loaded(once);
}

Result<const GifLibrary*> LoadGif() {
  static const CodecLoad<GifLibrary> once = loadGifLibrary();
  return loaded(once);
}

Result<const WebpLibrary*> LoadWebp() {
  static const CodecLoad<WebpLibrary> once = loadWebpLibrary();
  return loaded(once);
}

}  // namespace tw::imagecodec::internal
