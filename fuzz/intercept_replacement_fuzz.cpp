// The decoding of the replacement an extension sends for an interception
// point. The input is the point's name, a NUL, then the raw replacement.
// Properties: a replacement is either decoded and checked or refused,
// never both and never an abort; trailing white space changes nothing; a
// decoded record writes JSON that decodes again at the same point and
// writes the same bytes.

#include <string>

#include "extension/dispatch/dispatch.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(intercept_replacement) {
  using extension::dispatch::decodePayload;
  using extension::dispatch::EncodePayload;
  using extension::dispatch::Payload;
  const std::string point(in.Field());
  const std::string raw(in.TakeRest());

  tw::Result<Payload> got = decodePayload(point, raw);
  tw::Result<Payload> padded = decodePayload(point, raw + " \n\t");
  TW_FUZZ_CHECK_EQ(got.ok(), padded.ok(), "trailing white space changed the outcome");
  if (!got.ok()) {
    TW_FUZZ_CHECK_EQ(got.error().Message(), padded.error().Message(), "trailing white space changed the failure");
    return;
  }
  tw::Result<std::string> written = EncodePayload(*got);
  TW_FUZZ_CHECK(written.ok(), "a decoded replacement does not write");
  tw::Result<Payload> again = decodePayload(point, *written);
  TW_FUZZ_CHECK(again.ok(), "written JSON does not decode again: " + *written + " (" +
                                (again.ok() ? std::string() : again.error().Message()) + ")");
  tw::Result<std::string> rewritten = EncodePayload(*again);
  TW_FUZZ_CHECK(rewritten.ok(), "a record decoded again does not write");
  TW_FUZZ_CHECK_EQ(*written, *rewritten, "writing is not stable");
}

}  // namespace tw::fuzz
