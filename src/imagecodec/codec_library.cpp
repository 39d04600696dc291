/*
 * Loads each image library on first use and hands out a table of its function pointers. The three
 * loaders share one pattern: a function-local static keeps the outcome of LoadTable, which gets a
 * soname, a label naming the codec and a resolver that fills the table.
 */
#include "imagecodec/codec_library.h"

#include "base/sharedlib.h"

namespace tw::imagecodec::internal {

namespace {

// The sonames of the library ABIs the headers describe.
constexpr const char* kStbSoname = "libstb.so.0";
constexpr const char* kGifSoname = "libgif.so.7";
constexpr const char* kWebpSoname = "libwebp.so.7";

// The && chain stops at the first function that cannot be found, so no later lookup touches e. The
// pointers after it are then not filled in, and the table may be used only when the result is
// true.
bool resolveStb(const SharedLibrary& so, StbLibrary& t, Error& e) {
  return so.Resolve("stbi_info_from_memory", t.info_from_memory, e) &&
         so.Resolve("stbi_load_from_memory", t.load_from_memory, e) && so.Resolve("stbi_image_free", t.image_free, e) &&
         so.Resolve("stbi_write_png_to_func", t.write_png_to_func, e) &&
         so.Resolve("stbi_write_jpg_to_func", t.write_jpg_to_func, e);
}

bool resolveGif(const SharedLibrary& so, GifLibrary& t, Error& e) {
  return so.Resolve("DGifOpen", t.open, e) && so.Resolve("DGifCloseFile", t.close_file, e) &&
         so.Resolve("DGifGetRecordType", t.get_record_type, e) && so.Resolve("DGifGetExtension", t.get_extension, e) &&
         so.Resolve("DGifGetExtensionNext", t.get_extension_next, e) &&
         so.Resolve("DGifGetImageDesc", t.get_image_desc, e) && so.Resolve("DGifGetLine", t.get_line, e);
}

bool resolveWebp(const SharedLibrary& so, WebpLibrary& t, Error& e) {
  return so.Resolve("WebPGetInfo", t.get_info, e) &&
         so.Resolve("WebPGetFeaturesInternal", t.get_features_internal, e) &&
         so.Resolve("WebPDecodeRGBA", t.decode_rgba, e) && so.Resolve("WebPFree", t.free, e);
}

}  // namespace

// C++ runs the initialiser of a local static once even when threads race to it; the others wait. A
// failure is kept as well, so a library installed later is not noticed until the program restarts.
Result<const StbLibrary*> LoadStb() {
  static const LoadedTable<StbLibrary> once = LoadTable<StbLibrary>(kStbSoname, "image coding", resolveStb);
  return once.Get();
}

Result<const GifLibrary*> LoadGif() {
  static const LoadedTable<GifLibrary> once = LoadTable<GifLibrary>(kGifSoname, "gif decoding", resolveGif);
  return once.Get();
}

Result<const WebpLibrary*> LoadWebp() {
  static const LoadedTable<WebpLibrary> once = LoadTable<WebpLibrary>(kWebpSoname, "webp decoding", resolveWebp);
  return once.Get();
}

}  // namespace tw::imagecodec::internal
