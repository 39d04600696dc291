// The secret mask: masking a text streamed in pieces cut anywhere gives
// what masking the whole text gives; a text that may contain no secret
// comes back unchanged; the stream never holds back more than it was given.

#include "fuzz.h"
#include "secrets/mask.h"
#include "secrets/stream.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(secret_mask) {
  std::vector<secrets::Labeled> pairs;
  // Up to three values, each ended by a NUL byte, then the text.
  for (size_t i = 0; i < 3; ++i) {
    std::string_view value = in.Field();
    if (value.size() > 48) value = value.substr(0, 48);
    if (value.size() < 4) continue;
    pairs.push_back({"s" + std::to_string(i), std::string(value)});
  }
  const std::string_view text = in.TakeRest();
  const secrets::Mask mask = secrets::BuildMaskForTesting(pairs);
  const std::string whole = mask.String(text);
  if (!mask.MayContain(text)) TW_FUZZ_CHECK_EQ(whole, std::string(text), "a text without secrets was changed");
  TW_FUZZ_CHECK(mask.Cut(text) <= text.size(), "Cut beyond the buffer");

  Rng rng(in.Text());
  std::string streamed;
  secrets::Stream stream([&](std::string_view s) {
    streamed += s;
    return Error();
  });
  size_t given = 0;
  for (std::string_view piece : RandomSplit(rng, text, 24)) {
    Result<size_t> wrote = stream.WriteWith(mask, piece);
    TW_FUZZ_CHECK(wrote.ok() && *wrote == piece.size(), "Write did not take the whole piece");
    given += piece.size();
    TW_FUZZ_CHECK(stream.Held().size() <= given, "the stream holds more than it was given");
  }
  TW_FUZZ_CHECK(!stream.FlushWith(mask), "Flush failed");
  TW_FUZZ_CHECK(stream.Held().empty(), "bytes held after Flush");
  TW_FUZZ_CHECK_EQ(streamed, whole, "streamed masking differs from whole-text masking");
}

}  // namespace
}  // namespace tw::fuzz
