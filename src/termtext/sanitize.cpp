// Outside text made fit for display: one clean line, shortened lines, and
// the visible form of control characters.

#include <string>

#include "termtext/scan.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"

namespace tw::termtext {

namespace {

using internal::decode;
using internal::Decoded;

void appendUTF8(std::string* out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isSanitizeSpace(char32_t cp) {
  return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The width of a growing prefix, one code point at a time, with the grapheme
// rules: a code point that joins the last cluster adds only what makes it
// wider than the cluster's widest so far.
class WidthMeter {
 public:
  int With(const Decoded& d) const {
    WidthMeter m = *this;
    return m.Add(d);
  }
  int Add(const Decoded& d) {
    const int w = d.valid ? internal::cpWidth(d.cp) : 1;
    const bool joins = d.valid && has_prev_ &&
                       !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                                         static_cast<utf8proc_int32_t>(d.cp), &state_);
    if (joins) {
      if (w > cluster_) cluster_ = w;
    } else {
      done_ += cluster_;
      cluster_ = w;
      state_ = 0;
    }
    has_prev_ = d.valid;
    prev_ = d.cp;
    return done_ + cluster_;
  }

 private:
  int done_ = 0;
  int cluster_ = 0;
  char32_t prev_ = 0;
  bool has_prev_ = false;
  utf8proc_int32_t state_ = 0;
};

}  // namespace

std::string sanitizeExternalDisplayText(std::string_view text) {
  const std::string plain = Strip(text);
  std::string out;
  out.reserve(plain.size());
  bool space = false;  // a space is owed before the next character
  for (size_t i = 0; i < plain.size();) {
    Decoded d = decode(plain, i);
    i += d.len;
    char32_t cp = d.cp;
    if (cp == '\t' || cp == '\n' || cp == '\r') cp = ' ';
    if (d.valid && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))) continue;
    if (isSanitizeSpace(cp)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    if (d.valid) {
      out.append(plain, i - d.len, d.len);
    } else {
      appendUTF8(&out, 0xFFFD);
    }
  }
  return out;
}

std::string takeLeftWidth(std::string_view text, int max) {
  WidthMeter m;
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    if (m.With(d) > max) break;
    m.Add(d);
    i += d.len;
  }
  return std::string(text.substr(0, i));
}

std::string takeRightWidth(std::string_view text, int max) {
  // Code point starts, walked from the end.
  size_t start = text.size();
  int sum = 0;
  size_t i = text.size();
  while (i > 0) {
    size_t j = i - 1;
    // Back over continuation bytes to a lead byte, at most three.
    size_t k = j;
    while (k > 0 && j - k < 3 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    Decoded d = decode(text, k);
    if (k + d.len != i) {
      d = {0xFFFD, 1, false};
      k = j;
    }
    sum += d.valid ? internal::cpWidth(d.cp) : 1;
    if (sum > max) break;
    start = k;
    i = k;
  }
  return std::string(text.substr(start));
}

std::string compactEnd(std::string_view text, int max) {
  if (max <= 0 || Width(text) <= max) return std::string(text);
  if (max == 1) return "…";
  WidthMeter m;
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    if (m.With(d) + 1 > max) break;
    m.Add(d);
    i += d.len;
  }
  return std::string(text.substr(0, i)) + "…";
}

std::string compactMiddle(std::string_view text, int max) {
  if (max <= 0 || Width(text) <= max) return std::string(text);
  if (max <= 3) return compactEnd(text, max);
  const int left = (max - 1) / 2;
  const int right = max - left - 1;
  return takeLeftWidth(text, left) + "…" + takeRightWidth(text, right);
}

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Plain runs are copied whole.
    size_t j = i;
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) break;
      ++j;
    }
    out.append(text, i, j - i);
    i = j;
    if (i >= text.size()) break;
    Decoded d = decode(text, i);
    if (!d.valid) {
      appendUTF8(&out, 0xFFFD);
    } else if (d.cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // A line end written as CR LF is a line end.
    } else if (d.cp < 0x20) {
      appendUTF8(&out, 0x2400 + d.cp);
    } else if (d.cp == 0x7F) {
      appendUTF8(&out, 0x2421);
    } else if (d.cp >= 0x80 && d.cp <= 0x9F) {
      appendUTF8(&out, 0x241B);
      out.push_back(static_cast<char>(d.cp - 0x40));
    } else {
      out.append(text, i, d.len);
    }
    i += d.len;
  }
  return out;
}

std::string VisibleLine(std::string_view text) {
  std::string out = Visible(text);
  if (out.find_first_of("\n\t") == std::string::npos) return out;
  std::string line;
  line.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\n' || c == '\t') {
      appendUTF8(&line, 0x2400 + static_cast<unsigned char>(c));
    } else {
      line.push_back(c);
    }
  }
  return line;
}

}  // namespace tw::termtext
