#pragma once

// The image codec libraries (stb for PNG, JPEG, GIF and BMP pixels and for
// encoding, giflib for checking GIF frames, libwebp), each loaded when an
// image first needs it rather than when the program starts: most runs never
// touch an image. Only imagecodec.cpp calls them, and only through these
// tables.

#include <gif_lib.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include "base/result.h"

namespace tw::imagecodec::internal {

struct StbLibrary {
  decltype(&::stbi_info_from_memory) info_from_memory;
  decltype(&::stbi_load_from_memory) load_from_memory;
  decltype(&::stbi_image_free) image_free;
  decltype(&::stbi_write_png_to_func) write_png_to_func;
  decltype(&::stbi_write_jpg_to_func) write_jpg_to_func;
};

struct GifLibrary {
  decltype(&::DGifOpen) open;
  decltype(&::DGifCloseFile) close_file;
  decltype(&::DGifGetRecordType) get_record_type;
  decltype(&::DGifGetExtension) get_extension;
  decltype(&::DGifGetExtensionNext) get_extension_next;
  decltype(&::DGifGetImageDesc) get_image_desc;
  decltype(&::DGifGetLine) get_line;
};

struct WebpLibrary {
  decltype(&::WebPGetInfo) get_info;
  // WebPGetFeatures is an inline wrapper that passes the header's ABI version.
  decltype(&::WebPGetFeaturesInternal) get_features_internal;
  decltype(&::WebPDecodeRGBA) decode_rgba;
  decltype(&::WebPFree) free;
};

// Each loads its library once (thread-safe); every later call returns the
// same table, or the same error ("<codec> is unavailable: ...") when the
// library or one of its functions could not be found.
Result<const StbLibrary*> LoadStb();
Result<const GifLibrary*> LoadGif();
Result<const WebpLibrary*> LoadWebp();

}  // namespace tw::imagecodec::internal
