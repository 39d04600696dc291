// The history page cursor reader: any text either decodes or fails with the
// one cursor error, and a decoded cursor encodes to unpadded URL-safe text
// that decodes to the same cursor.

#include <string>

#include "fuzz.h"
#include "session/history_locator.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(history_cursor) {
  const std::string_view text = in.Text();
  auto c = session::decodeHistoryCursor(text);
  if (!c.ok()) {
    TW_FUZZ_CHECK(c.error().Message() == "session: invalid history cursor",
                  "an unexpected cursor error: " + Show(c.error().Message()));
    return;
  }
  auto encoded = session::encodeHistoryCursor(*c);
  TW_FUZZ_CHECK(encoded.ok(), "a decoded cursor does not encode");
  TW_FUZZ_CHECK(encoded->find_first_of("=+/") == std::string::npos,
                "a cursor encodes outside the unpadded URL-safe alphabet: " + Show(*encoded));
  auto back = session::decodeHistoryCursor(*encoded);
  TW_FUZZ_CHECK(back.ok(), "an encoded cursor does not decode: " + Show(*encoded));
  TW_FUZZ_CHECK(*back == *c, "a cursor changed on its way through its text: " + Show(*encoded));
}

}  // namespace
}  // namespace tw::fuzz
