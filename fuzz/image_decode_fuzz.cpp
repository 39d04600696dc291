// Image bytes from a paste, a file or a tool: what the attachment check
// accepts decodes and has its signature's type; the header either gives a
// positive size or fails; a decode never passes the pixel cap, agrees with
// the header and holds exactly width x height RGBA pixels; what is decoded
// scales and encodes, and the encoded PNG decodes back to the same pixels.

#include <string>

#include "attachment/image.h"
#include "fuzz.h"
#include "imagecodec/imagecodec.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(image_decode) {
  const std::string_view data = in.Text();
  const std::string mime = imagecodec::DetectMIME(data);
  // The attachment check accepts only what the decoder decodes, within its limits.
  attachment::Policy policy;
  policy.max_pixels = 1 << 16;
  auto checked = attachment::ValidateImage(data, "", policy);
  if (checked.ok()) {
    TW_FUZZ_CHECK_EQ(checked->media_type, mime, "accepted type differs from the signature");
    TW_FUZZ_CHECK(imagecodec::Decode(data, policy.max_pixels).ok(), "accepted bytes that do not decode");
  }
  auto header = imagecodec::ReadHeader(data);
  if (!header.ok()) {
    TW_FUZZ_CHECK(!imagecodec::Decode(data, 1 << 20).ok(), "decoded without a header");
    return;
  }
  TW_FUZZ_CHECK(header->width > 0 && header->height > 0, "header of an empty size");
  if (!mime.empty()) TW_FUZZ_CHECK_EQ("image/" + header->format, mime, "header format differs from the signature");
  // A small cap keeps the fuzzer fast and checks that the cap holds.
  const int64_t cap = 1 << 16;
  auto image = imagecodec::Decode(data, cap);
  if (!image.ok()) return;
  TW_FUZZ_CHECK(static_cast<int64_t>(image->width) * image->height <= cap, "decode passed the pixel cap");
  TW_FUZZ_CHECK_EQ(image->width, header->width, "decoded width differs from the header");
  TW_FUZZ_CHECK_EQ(image->height, header->height, "decoded height differs from the header");
  TW_FUZZ_CHECK_EQ(image->rgba.size(), static_cast<size_t>(image->width) * image->height * 4, "pixel buffer size");
  (void)imagecodec::HasAlpha(*image);
  auto scaled = imagecodec::Resize(*image, (image->width + 1) / 2, (image->height + 1) / 2);
  TW_FUZZ_CHECK(scaled.ok(), "scaling a decoded image failed");
  TW_FUZZ_CHECK(imagecodec::EncodeJPEG(*scaled, 85).ok(), "jpeg encoding failed");
  auto png = imagecodec::EncodePNG(*scaled);
  TW_FUZZ_CHECK(png.ok(), "png encoding failed");
  auto back = imagecodec::Decode(*png, cap);
  TW_FUZZ_CHECK(back.ok(), "our own png does not decode");
  TW_FUZZ_CHECK(back->rgba == scaled->rgba, "png round trip changed the pixels");
}

}  // namespace
}  // namespace tw::fuzz
