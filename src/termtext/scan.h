#pragma once

// The walk over terminal text shared by the measuring and cutting functions:
// escape sequences and grapheme clusters, one piece at a time.

#include <utf8proc.h>

#include <cstddef>
#include <string_view>

namespace tw::termtext {

size_t EscapeLength(std::string_view text, size_t pos);

namespace internal {

// One code point at pos: its value and byte length; an invalid byte gives
// U+FFFD and length 1 with `valid` false.
struct Decoded {
  char32_t cp;
  size_t len;
  bool valid;
};

inline Decoded decode(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {c, 1, true};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

inline int cpWidth(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return 0;
  if (cp < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

// A piece of text: an escape sequence (width 0) or one grapheme cluster.
struct Piece {
  size_t start;
  size_t len;
  int width;
  bool escape;
};

// Yields the pieces of a text in order. A cluster ends at a grapheme break,
// at an escape sequence and at an invalid byte (which is a cluster of one
// cell on its own).
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Next(Piece* p) {
    if (pos_ >= s_.size()) return false;
    const auto c0 = static_cast<unsigned char>(s_[pos_]);
    // Printable ASCII followed by ASCII is a cluster of its own.
    if (c0 >= 0x20 && c0 < 0x7F && (pos_ + 1 == s_.size() || static_cast<unsigned char>(s_[pos_ + 1]) < 0x80)) {
      *p = {pos_, 1, 1, false};
      ++pos_;
      return true;
    }
    if (size_t n = EscapeLength(s_, pos_)) {
      *p = {pos_, n, 0, true};
      pos_ += n;
      return true;
    }
    const size_t start = pos_;
    Decoded d = decode(s_, pos_);
    pos_ += d.len;
    int width = d.valid ? cpWidth(d.cp) : 1;
    if (d.valid) {
      utf8proc_int32_t state = 0;
      char32_t prev = d.cp;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == 0x1B || c == 0x9B) break;
        Decoded n = decode(s_, pos_);
        if (!n.valid) break;
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(n.cp),
                                             &state)) {
          break;
        }
        const int w = cpWidth(n.cp);
        if (w > width) width = w;
        prev = n.cp;
        pos_ += n.len;
      }
    }
    *p = {start, pos_ - start, width, false};
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace internal
}  // namespace tw::termtext
