// Text encodings: detection never fails and its decoding is valid UTF-8;
// decoding then encoding gives the bytes back wherever nothing was replaced;
// encoding valid text then decoding gives the text back; the stream decoder
// cut anywhere gives what the whole decode gives; command output always
// comes back as valid UTF-8.

#include "fuzz.h"
#include "textenc/textenc.h"

namespace tw::fuzz {
namespace {

using textenc::Kind;

constexpr Kind kAll[] = {Kind::kUTF8,    Kind::kUTF8BOM, Kind::kUTF16LEBOM, Kind::kUTF16BEBOM, Kind::kGB18030,
                         Kind::kUnknown, Kind::kUTF16LE, Kind::kUTF16BE,    Kind::kGBK};

bool Transcoded(Kind k) {
  return k == Kind::kUTF16LEBOM || k == Kind::kUTF16BEBOM || k == Kind::kUTF16LE || k == Kind::kUTF16BE ||
         k == Kind::kGB18030 || k == Kind::kGBK;
}

std::string KindName(Kind k) {
  return "kind " + std::to_string(static_cast<int>(k));
}

TW_FUZZ_TARGET(textenc) {
  const std::string_view bytes = in.Text();
  Rng rng(bytes);

  const Kind detected = textenc::Detect(bytes);
  const textenc::Decoded decoded = textenc::DetectAndDecode(bytes);
  TW_FUZZ_CHECK(decoded.kind == detected, "DetectAndDecode and Detect disagree");
  if (detected == Kind::kUTF8) TW_FUZZ_CHECK(ValidUTF8(bytes), "invalid UTF-8 detected as UTF-8");
  if (detected == Kind::kUnknown) TW_FUZZ_CHECK(decoded.text == bytes, "unknown data was changed");
  if (detected != Kind::kUnknown && detected != Kind::kUTF8BOM) {
    TW_FUZZ_CHECK(ValidUTF8(decoded.text), "the decoding of a detected " + KindName(detected) + " is not UTF-8");
  }
  const textenc::Fragment fragment = textenc::DetectFragment(bytes);
  TW_FUZZ_CHECK(fragment.covered.size() <= bytes.size() && fragment.covered.data() == bytes.data(),
                "a fragment that is not a prefix");

  for (Kind k : kAll) {
    const std::string text = textenc::Decode(bytes, k);
    if (Transcoded(k)) TW_FUZZ_CHECK(ValidUTF8(text), "Decode as " + KindName(k) + " is not UTF-8");

    // Whatever decoded without a replacement character encodes back to the
    // same bytes, for the kinds whose bytes detection says they are.
    if (k == detected && Transcoded(k) && text.find("\xEF\xBF\xBD") == std::string::npos) {
      Result<std::string> back = textenc::Encode(text, k);
      TW_FUZZ_CHECK(back.ok(), "a decoded " + KindName(k) + " text does not encode");
      if (back.ok()) TW_FUZZ_CHECK_EQ(*back, std::string(bytes), "decode then encode as " + KindName(k));
    }

    std::unique_ptr<textenc::StreamDecoder> dec = textenc::Decoder(k);
    if (dec != nullptr) {
      const bool needs_mark = k == Kind::kUTF16LEBOM || k == Kind::kUTF16BEBOM;
      const std::string_view mark = k == Kind::kUTF16LEBOM ? "\xFF\xFE" : "\xFE\xFF";
      if (!needs_mark || bytes.substr(0, 2) == mark) {
        std::string streamed;
        bool failed = false;
        for (std::string_view piece : RandomSplit(rng, bytes, 12)) {
          Result<std::string> got = dec->Feed(piece);
          if (!got.ok()) {
            failed = true;
            break;
          }
          streamed += *got;
        }
        TW_FUZZ_CHECK(!failed, "the stream decoder refused " + KindName(k) + " data");
        streamed += dec->Finish();
        TW_FUZZ_CHECK_EQ(streamed, text, "streamed and whole decoding of " + KindName(k) + " differ");
      }
    }
  }

  if (ValidUTF8(bytes)) {
    for (Kind k : kAll) {
      Result<std::string> enc = textenc::Encode(bytes, k);
      if (!enc.ok()) {
        TW_FUZZ_CHECK(k == Kind::kGBK || k == Kind::kGB18030, "Encode failed for " + KindName(k));
        TW_FUZZ_CHECK(As<textenc::UnencodableError>(enc.error()) != nullptr, "an encode failure without its record");
        continue;
      }
      TW_FUZZ_CHECK_EQ(textenc::Decode(*enc, k), std::string(bytes), "encode then decode as " + KindName(k));
    }
  }

  // Command output.
  {
    for (int cut = 0; cut < 4; ++cut) {
      const std::string out = textenc::DecodeOutput(bytes, textenc::Cut{(cut & 1) != 0, (cut & 2) != 0});
      TW_FUZZ_CHECK(ValidUTF8(out), "DecodeOutput returned invalid UTF-8");
      if (cut == 0 && ValidUTF8(bytes)) TW_FUZZ_CHECK_EQ(out, std::string(bytes), "valid UTF-8 output changed");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
