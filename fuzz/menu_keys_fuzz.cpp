// The line-mode menus over any keys: the input is cut into reads of 1 to 8
// bytes, each handled as one key, on a menu of a size and terminal taken from
// the input. After every key the filtered list is the filter of the query,
// the query holds printable ASCII only, the cursor and top lie inside the
// list, ticks stay on entries of the full list, and a frame is exactly its
// fixed lines plus the visible rows.

#include <string>
#include <vector>

#include "cli/menu/menu_frame.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

int frameLines(const std::string& frame) {
  int n = 0;
  for (size_t at = frame.find("\r\n"); at != std::string::npos; at = frame.find("\r\n", at + 2)) ++n;
  return n;
}

}  // namespace

TW_FUZZ_TARGET(menu_keys) {
  const bool many = in.Bool();
  const int count = static_cast<int>(in.Below(40));
  const int rows = static_cast<int>(in.Below(30));
  const int cols = static_cast<int>(in.Below(100));
  std::vector<cli::menu::menuItem> items;
  for (int i = 0; i < count; ++i) {
    items.push_back({"opt" + std::to_string(i), i % 3 == 0 ? "Model " + std::to_string(i) : "choice"});
  }
  cli::menu::menuState st(items, many);
  std::string frame;
  while (!in.empty()) {
    size_t len = 1 + in.Below(8);
    std::string read;
    for (size_t i = 0; i < len && !in.empty(); ++i) read.push_back(static_cast<char>(in.Byte()));
    cli::menu::handleMenuKey(st, read);
    TW_FUZZ_CHECK(st.positions == cli::menu::filterIndices(st.items, st.query), "the filtered list is the filter");
    TW_FUZZ_CHECK_EQ(st.positions.size(), st.filtered.size(), "one position per filtered entry");
    for (char c : st.query) TW_FUZZ_CHECK(c >= 32 && c <= 126, "the query holds printable ASCII");
    TW_FUZZ_CHECK(st.search || st.query.empty(), "a query only in search mode");
    TW_FUZZ_CHECK(
        st.cursor >= 0 && (st.filtered.empty() ? st.cursor == 0 : st.cursor < static_cast<int>(st.filtered.size())),
        "the cursor lies in the list");
    TW_FUZZ_CHECK_EQ(st.ticked.size(), st.items.size(), "a tick per entry");
    if (!many) {
      for (bool t : st.ticked) TW_FUZZ_CHECK(!t, "selectOne ticks nothing");
    }
    frame.clear();
    cli::menu::drawMenu(st, "Title", cols, rows, frame);
    const int fixed = st.search ? 5 : 4;
    const int visible = std::min(static_cast<int>(st.filtered.size()), std::max(1, rows - fixed));
    TW_FUZZ_CHECK_EQ(frameLines(frame), fixed + visible, "a frame is its fixed lines and the visible rows");
    TW_FUZZ_CHECK(st.top >= 0 && st.top <= st.cursor && st.cursor <= st.top + std::max(visible, 1) - 1,
                  "the cursor is shown: top " + std::to_string(st.top) + " cursor " + std::to_string(st.cursor) +
                      " visible " + std::to_string(visible));
  }
}

}  // namespace tw::fuzz
