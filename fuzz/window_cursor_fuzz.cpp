// The opaque cursors of history windows and history searches, as front ends
// hand them back: a decoder accepts or refuses, never aborts; what it
// accepts encodes and decodes to the same record; an encoding never carries
// padding.

#include <string>

#include "fuzz.h"
#include "session/history_window.h"
#include "session/search_index.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(window_cursor) {
  const std::string_view text = in.Text();
  if (auto w = session::decodeHistoryWindowCursor(text); w.ok()) {
    auto encoded = session::encodeHistoryWindowCursor(*w);
    TW_FUZZ_CHECK(encoded.ok(), "an accepted window cursor does not encode");
    TW_FUZZ_CHECK(encoded->find('=') == std::string::npos, "a padded window cursor");
    auto again = session::decodeHistoryWindowCursor(*encoded);
    TW_FUZZ_CHECK(again.ok(), "a window cursor of ours is refused: " + Show(*encoded));
    TW_FUZZ_CHECK(*json::Marshal(*again) == *json::Marshal(*w), "a window cursor changed on the way back");
  } else {
    TW_FUZZ_CHECK(!w.error().Message().empty(), "a refusal without a message");
  }
  if (auto s = session::decodeSearchHistoryCursor(text); s.ok()) {
    auto encoded = session::encodeSearchHistoryCursor(*s);
    TW_FUZZ_CHECK(encoded.ok(), "an accepted search cursor does not encode");
    auto again = session::decodeSearchHistoryCursor(*encoded);
    TW_FUZZ_CHECK(again.ok(), "a search cursor of ours is refused: " + Show(*encoded));
    TW_FUZZ_CHECK(*json::Marshal(*again) == *json::Marshal(*s), "a search cursor changed on the way back");
  } else {
    TW_FUZZ_CHECK(Is(s.error(), session::ErrInvalidSearchCursor), "a refusal of another kind");
  }
}

}  // namespace
}  // namespace tw::fuzz
