// The display-text functions over any bytes: sanitised text is one clean
// line without escapes or controls; Visible leaves nothing that can drive a
// terminal and is idempotent; compaction never exceeds its width; wrapped
// lines fit.

#include <string>

#include "fuzz.h"
#include "termtext/termtext.h"

namespace tw::termtext::internal {
// The general word wrapper of one line, without the fast paths.
std::string wrapLineGeneral(std::string_view line, int width);
}  // namespace tw::termtext::internal

namespace tw::fuzz {
namespace {

// Whether the text holds a control code point (C0, DEL, C1; TAB and LF
// allowed when asked). A byte that does not begin a valid sequence counts as
// the code point of its value, so a lone 0x9B is the C1 CSI.
bool hasControl(std::string_view s, bool allow_tab_lf) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    uint32_t cp = c;
    if (valid && len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    if (!valid) len = 1;
    i += len;
    if (allow_tab_lf && (cp == '\t' || cp == '\n')) continue;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return true;
  }
  return false;
}

TW_FUZZ_TARGET(termtext) {
  const int width = static_cast<int>(in.Below(100)) - 5;
  const std::string_view text = in.TakeRest();

  const std::string clean = termtext::sanitizeExternalDisplayText(text);
  TW_FUZZ_CHECK(!hasControl(clean, false), "a control character after sanitising: " + Show(clean));
  TW_FUZZ_CHECK(clean.empty() || (clean.front() != ' ' && clean.back() != ' '), "space at an end: " + Show(clean));
  TW_FUZZ_CHECK(clean.find("  ") == std::string::npos, "a run of spaces: " + Show(clean));
  TW_FUZZ_CHECK_EQ(termtext::sanitizeExternalDisplayText(clean), clean, "sanitising twice changes the text");

  const std::string vis = termtext::Visible(text);
  TW_FUZZ_CHECK(!hasControl(vis, true), "a control character after Visible: " + Show(vis));
  TW_FUZZ_CHECK_EQ(termtext::Visible(vis), vis, "Visible twice changes the text");

  if (width > 0) {
    TW_FUZZ_CHECK(termtext::Width(termtext::compactEnd(clean, width)) <= width, "compactEnd too wide");
    TW_FUZZ_CHECK(termtext::Width(termtext::compactMiddle(clean, width)) <= width, "compactMiddle too wide");
    TW_FUZZ_CHECK(termtext::Width(termtext::Truncate(vis, width)) <= width, "Truncate too wide");
    if (width >= 2) {
      const std::string wrapped = termtext::Wrap(vis, width);
      for (std::string_view line : termtext::Lines(wrapped)) {
        TW_FUZZ_CHECK(termtext::Width(line) <= width, "a wrapped line too wide: " + Show(line));
      }
    }
  }
  // Every line breaks as the general word wrapper breaks it, whichever
  // path Wrap takes for it.
  if (width >= 1) {
    for (std::string_view line : termtext::Lines(text)) {
      const std::string want =
          termtext::FitsWidth(line, width) ? std::string(line) : termtext::internal::wrapLineGeneral(line, width);
      TW_FUZZ_CHECK(termtext::Wrap(line, width) == want, "a line broken unlike the general wrapper: " + Show(line));
    }
  }
  TW_FUZZ_CHECK(termtext::Width(text) >= 0, "a negative width");
}

}  // namespace
}  // namespace tw::fuzz
