// Measuring, cutting, wrapping and padding terminal text.

#include <algorithm>
#include <limits>
#include <string>

#include "termtext/scan.h"
#include "termtext/termtext.h"

namespace tw::termtext {

using internal::Piece;
using internal::Scanner;

size_t EscapeLength(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const size_t n = s.size();
  if (pos >= n) return 0;
  size_t i = pos;
  bool csi = false;
  if (at(i) == 0x9B) {
    csi = true;
    i += 1;
  } else if (at(i) == 0x1B) {
    if (i + 1 >= n) return 1;
    const unsigned char k = at(i + 1);
    if (k == '[') {
      csi = true;
      i += 2;
    } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
      // A string: to BEL (commands) or the string terminator ESC "\".
      i += 2;
      while (i < n) {
        if (at(i) == 0x07) return i + 1 - pos;
        if (at(i) == 0x1B && i + 1 < n && at(i + 1) == '\\') return i + 2 - pos;
        if (at(i) == 0x1B) return i - pos;  // a new sequence ends an unterminated string
        ++i;
      }
      return n - pos;
    } else {
      i += 1;
      while (i < n && at(i) >= 0x20 && at(i) <= 0x2F) ++i;
      if (i < n && at(i) >= 0x30 && at(i) <= 0x7E) ++i;
      return i - pos;
    }
  } else {
    return 0;
  }
  if (csi) {
    while (i < n && at(i) >= 0x30 && at(i) <= 0x3F) ++i;
    while (i < n && at(i) >= 0x20 && at(i) <= 0x2F) ++i;
    if (i < n && at(i) >= 0x40 && at(i) <= 0x7E) ++i;
  }
  return i - pos;
}

int CodePointWidth(char32_t cp) {
  return internal::cpWidth(cp);
}

namespace {

// The width of text, or a width past limit once the count passes it.
int widthUpTo(std::string_view text, int limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  int total = 0;
  // Printable ASCII is most text: count it a byte at a time and hand
  // anything else to the cluster walk from the last ASCII character on, so a
  // combining mark after it joins its cluster.
  while (i < n) {
    // Past limit - total + 1 plain characters the count is over the limit.
    const size_t room = static_cast<size_t>(limit - total) + 1;
    const size_t stop = n - i > room ? i + room : n;
    size_t j = i;
    while (j < stop && p[j] >= 0x20 && p[j] < 0x7F) ++j;
    if (j == n || j == stop) return total + static_cast<int>(j - i);
    if (j > i && p[j] < 0x80) {
      total += static_cast<int>(j - i);
      i = j;
    } else if (j > i + 1) {
      total += static_cast<int>(j - i - 1);
      i = j - 1;
    }
    if (p[i] == 0x1B) {
      // An escape sequence (the styles of rendered text) takes no cell.
      i += EscapeLength(text, i);
      continue;
    }
    // One piece from i on, then back to the fast loop.
    Scanner sc(text.substr(i));
    Piece piece{};
    sc.Next(&piece);
    total += piece.width;
    i += piece.len;
    if (total > limit) return total;
  }
  return total;
}

}  // namespace

int Width(std::string_view text) {
  return widthUpTo(text, std::numeric_limits<int>::max());
}

bool FitsWidth(std::string_view text, int width) {
  if (width < 0) return false;
  return widthUpTo(text, width) <= width;
}

std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (size_t e = EscapeLength(text, i)) {
      i += e;
      continue;
    }
    // Whole UTF-8 sequences: a 0x9B inside one (as in "␛", E2 90 9B) is
    // a continuation byte, not the start of a control sequence.
    const auto step = [&](size_t k) {
      size_t m = k + 1;
      if (static_cast<unsigned char>(text[k]) >= 0xC0) {
        while (m < text.size() && m < k + 4 && (static_cast<unsigned char>(text[m]) & 0xC0) == 0x80) ++m;
      }
      return m;
    };
    size_t j = step(i);
    while (j < text.size() && text[j] != '\x1b' && static_cast<unsigned char>(text[j]) != 0x9B) j = step(j);
    out.append(text, i, j - i);
    i = j;
  }
  return out;
}

size_t CellOffset(std::string_view line, int col) {
  if (col <= 0) return 0;
  Scanner sc(line);
  Piece p{};
  int at = 0;
  while (sc.Next(&p)) {
    if (p.escape) continue;
    if (at >= col) return p.start;
    at += p.width;
  }
  return line.size();
}

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (Width(text) <= width) return std::string(text);
  const int tail_w = Width(tail);
  const int room = width - tail_w;
  std::string out;
  if (room < 0) return std::string(tail);
  Scanner sc(text);
  Piece p{};
  int used = 0;
  bool cut = false;
  std::string after;  // escape sequences behind the cut
  while (sc.Next(&p)) {
    std::string_view piece = text.substr(p.start, p.len);
    if (p.escape) {
      (cut ? after : out).append(piece);
      continue;
    }
    if (cut) continue;
    if (used + p.width > room) {
      cut = true;
      continue;
    }
    used += p.width;
    out.append(piece);
  }
  out.append(tail);
  out.append(after);
  return out;
}

std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  int col = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\t') {
      const int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    if (text[i] == '\n') {
      out += '\n';
      col = 0;
      ++i;
      continue;
    }
    internal::Decoded d = internal::decode(text, i);
    // Tab stops are cells: a wide character takes two, a combining mark
    // none, so columns of output line up however they are written.
    col += Width(text.substr(i, d.len));
    out.append(text, i, d.len);
    i += d.len;
  }
  return out;
}

std::string clampPlain(std::string_view line, int width) {
  return Truncate(expandTabs(line), width < 1 ? 1 : width, "");
}

std::string padRight(std::string_view text, int width) {
  std::string out(text);
  const int w = Width(text);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

bool isSGR(std::string_view esc) {
  return esc.size() >= 3 && esc[0] == '\x1b' && esc[1] == '[' && esc.back() == 'm';
}

bool isReset(std::string_view esc) {
  return esc == "\x1b[0m" || esc == "\x1b[m";
}

// Greedy word wrapping of one line (no line feeds) into out.
class LineWrapper {
 public:
  LineWrapper(std::string* out, int width) : out_(out), width_(width) {}

  void Run(std::string_view line) {
    const auto* b = reinterpret_cast<const unsigned char*>(line.data());
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
      // Printable ASCII is most text: a run of it is taken whole. The last
      // character of a run before a non-ASCII byte may start a cluster with
      // what follows, so it goes the cluster walk.
      const bool asciiNext = i + 1 == n || b[i + 1] < 0x80;
      if (b[i] == ' ' && asciiNext) {
        flushWord();
        ++spaces_;
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && b[j] > 0x20 && b[j] < 0x7F) ++j;
      if (j < n && b[j] >= 0x80 && j > i) --j;
      if (j > i) {
        word_.append(line.substr(i, j - i));
        word_w_ += static_cast<int>(j - i);
        i = j;
        continue;
      }
      Scanner sc(line.substr(i));
      Piece p{};
      sc.Next(&p);
      std::string_view piece = line.substr(i, p.len);
      i += p.len;
      if (p.escape) {
        if (word_.empty()) {
          pending_.append(piece);
        } else {
          word_.append(piece);
          word_esc_ = true;
        }
        continue;
      }
      if (piece == " ") {
        flushWord();
        ++spaces_;
        continue;
      }
      word_.append(piece);
      word_w_ += p.width;
    }
    flushWord();
    if (spaces_ > 0 && line_w_ + spaces_ <= width_) out_->append(static_cast<size_t>(spaces_), ' ');
    write(pending_);
  }

 private:
  // Appends to the output and follows the style that is open there.
  void write(std::string_view s) { write(s, true); }
  // has_escape false: s is known to hold no escape sequence.
  void write(std::string_view s, bool has_escape) {
    out_->append(s);
    if (!has_escape) return;
    for (size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
      size_t n = EscapeLength(s, i);
      std::string_view esc = s.substr(i, n);
      if (!isSGR(esc)) continue;
      if (isReset(esc)) {
        active_.clear();
      } else {
        active_.append(esc);
      }
    }
  }

  void breakLine() {
    if (!active_.empty()) out_->append("\x1b[0m");
    out_->push_back('\n');
    out_->append(active_);
    line_w_ = 0;
  }

  void flushWord() {
    if (word_.empty()) return;
    if (line_w_ > 0 && line_w_ + spaces_ + word_w_ > width_) {
      write(pending_, !pending_.empty());
      breakLine();
    } else if (line_w_ == 0 && spaces_ + word_w_ > width_) {
      // Leading spaces that would push the word over are dropped.
      write(pending_, !pending_.empty());
    } else {
      out_->append(static_cast<size_t>(spaces_), ' ');
      line_w_ += spaces_;
      write(pending_, !pending_.empty());
    }
    pending_.clear();
    spaces_ = 0;
    if (line_w_ + word_w_ <= width_) {
      // The word fits on the line: written whole.
      write(word_, word_esc_);
      line_w_ += word_w_;
      word_.clear();
      word_w_ = 0;
      word_esc_ = false;
      return;
    }
    // A word longer than a line is broken where it reaches the width.
    Scanner sc(word_);
    Piece p{};
    while (sc.Next(&p)) {
      std::string_view piece = std::string_view(word_).substr(p.start, p.len);
      if (!p.escape && line_w_ > 0 && line_w_ + p.width > width_) breakLine();
      write(piece, p.escape);
      line_w_ += p.width;
    }
    word_.clear();
    word_w_ = 0;
    word_esc_ = false;
  }

  std::string* out_;
  int width_;
  int line_w_ = 0;
  std::string word_;
  int word_w_ = 0;
  bool word_esc_ = false;  // word_ holds an escape sequence
  int spaces_ = 0;
  std::string pending_;  // escape sequences met between words
  std::string active_;   // the SGR sequences in effect at the end of the output
};

// The width of a line of printable ASCII and SGR sequences only (most
// rendered text), where every character is one cell and PlainLineWrapper
// wraps it as LineWrapper would; -1 for any other line.
int plainStyledWidth(std::string_view line) {
  const auto* b = reinterpret_cast<const unsigned char*>(line.data());
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    if (b[i] >= 0x20 && b[i] < 0x7F) {
      ++w;
      ++i;
      continue;
    }
    if (b[i] != 0x1B) return -1;
    const size_t n = EscapeLength(line, i);
    if (n < 3 || b[i + 1] != '[' || b[i + n - 1] != 'm') return -1;
    i += n;
  }
  return w;
}

// LineWrapper for a line plainStyledWidth measures: the same greedy breaks, with the words
// taken as slices of the line. Where the output goes on exactly as the line
// does (words on the same output line, separated by the line's own spaces)
// nothing is copied until the run ends: one append per output line.
class PlainLineWrapper {
 public:
  PlainLineWrapper(std::string* out, int width) : out_(out), width_(width) {}

  void Run(std::string_view line) {
    line_ = line;
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
      const char c = line[i];
      if (c == ' ') {
        flushWord();
        ++spaces_;
        ++i;
        continue;
      }
      if (c == '\x1b') {
        const size_t len = EscapeLength(line, i);
        if (word_end_ == word_start_) {
          pending_.append(line.substr(i, len));
        } else {
          word_end_ = i + len;
          word_esc_ = true;
        }
        i += len;
        continue;
      }
      if (word_end_ == word_start_) word_start_ = i;
      size_t j = i + 1;
      while (j < n && line[j] != ' ' && line[j] != '\x1b') ++j;
      word_w_ += static_cast<int>(j - i);
      word_end_ = j;
      i = j;
    }
    flushWord();
    flushRun();
    if (spaces_ > 0 && line_w_ + spaces_ <= width_) out_->append(static_cast<size_t>(spaces_), ' ');
    writeEscapes(pending_);
  }

 private:
  // The run so far goes out; what follows is written explicitly.
  void flushRun() {
    if (prev_end_ > run_start_) out_->append(line_.substr(run_start_, prev_end_ - run_start_));
    run_start_ = prev_end_;
  }

  void trackEscapes(std::string_view s) {
    for (size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
      const std::string_view esc = s.substr(i, EscapeLength(s, i));
      if (isReset(esc)) {
        active_.clear();
      } else {
        active_.append(esc);
      }
    }
  }

  void writeEscapes(std::string_view s) {
    out_->append(s);
    trackEscapes(s);
  }

  void breakLine() {
    if (!active_.empty()) out_->append("\x1b[0m");
    out_->push_back('\n');
    out_->append(active_);
    line_w_ = 0;
  }

  // Whether the line holds exactly spaces_ spaces between the last placed
  // word and this one.
  bool spacesAsInLine() const {
    if (!pending_.empty() || word_start_ - prev_end_ != static_cast<size_t>(spaces_)) return false;
    for (size_t k = prev_end_; k < word_start_; ++k) {
      if (line_[k] != ' ') return false;
    }
    return true;
  }

  void flushWord() {
    if (word_end_ == word_start_) return;
    if (line_w_ > 0 && line_w_ + spaces_ + word_w_ > width_) {
      flushRun();
      writeEscapes(pending_);
      breakLine();
      run_start_ = word_start_;
    } else if (line_w_ == 0 && spaces_ + word_w_ > width_) {
      // Leading spaces that would push the word over are dropped.
      flushRun();
      writeEscapes(pending_);
      run_start_ = word_start_;
    } else {
      if (!spacesAsInLine()) {
        flushRun();
        out_->append(static_cast<size_t>(spaces_), ' ');
        writeEscapes(pending_);
        run_start_ = word_start_;
      }
      line_w_ += spaces_;
    }
    pending_.clear();
    spaces_ = 0;
    const std::string_view word = line_.substr(word_start_, word_end_ - word_start_);
    if (line_w_ + word_w_ <= width_) {
      // The word joins the run.
      if (word_esc_) trackEscapes(word);
      line_w_ += word_w_;
    } else {
      // A word longer than a line is broken where it reaches the width.
      prev_end_ = word_start_;
      flushRun();
      for (size_t k = 0; k < word.size();) {
        if (word[k] == '\x1b') {
          const size_t len = EscapeLength(word, k);
          writeEscapes(word.substr(k, len));
          k += len;
          continue;
        }
        if (line_w_ > 0 && line_w_ + 1 > width_) breakLine();
        size_t j = k + 1;
        const size_t room = static_cast<size_t>(std::max(1, width_ - line_w_));
        while (j < word.size() && word[j] != '\x1b' && j - k < room) ++j;
        out_->append(word.substr(k, j - k));
        line_w_ += static_cast<int>(j - k);
        k = j;
      }
      run_start_ = word_end_;
    }
    prev_end_ = word_end_;
    word_start_ = word_end_ = 0;
    word_w_ = 0;
    word_esc_ = false;
  }

  std::string* out_;
  int width_;
  std::string_view line_;
  int line_w_ = 0;
  size_t run_start_ = 0;                  // the line's bytes from here to prev_end_ are output not yet copied
  size_t prev_end_ = 0;                   // the end of the last placed word
  size_t word_start_ = 0, word_end_ = 0;  // the word being read, a slice of the line
  int word_w_ = 0;
  bool word_esc_ = false;
  int spaces_ = 0;
  std::string pending_;  // escape sequences met between words
  std::string active_;   // the SGR sequences in effect at the end of the output
};

}  // namespace

std::string Wrap(std::string_view text, int width) {
  if (width < 1) width = 1;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool first = true;
  for (std::string_view line : Lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    // No cell takes less than one byte.
    if (line.size() <= static_cast<size_t>(width)) {
      out.append(line);
      continue;
    }
    if (const int w = plainStyledWidth(line); w >= 0) {
      if (w <= width) {
        out.append(line);
      } else {
        PlainLineWrapper(&out, width).Run(line);
      }
      continue;
    }
    if (FitsWidth(line, width)) {
      out.append(line);
      continue;
    }
    LineWrapper(&out, width).Run(line);
  }
  return out;
}

namespace internal {
std::string wrapLineGeneral(std::string_view line, int width) {
  std::string out;
  LineWrapper(&out, std::max(1, width)).Run(line);
  return out;
}
}  // namespace internal

namespace {
// The East Asian Width property "A" (Unicode 14), marks, format and
// private-use characters left out: they take no cell or are drawn as the
// font says.
struct cpRange {
  char32_t first, last;
};
constexpr cpRange kAmbiguous[] = {
    {0xA1, 0xA1},       {0xA4, 0xA4},       {0xA7, 0xA8},       {0xAA, 0xAA},       {0xAE, 0xAE},
    {0xB0, 0xB4},       {0xB6, 0xBA},       {0xBC, 0xBF},       {0xC6, 0xC6},       {0xD0, 0xD0},
    {0xD7, 0xD8},       {0xDE, 0xE1},       {0xE6, 0xE6},       {0xE8, 0xEA},       {0xEC, 0xED},
    {0xF0, 0xF0},       {0xF2, 0xF3},       {0xF7, 0xFA},       {0xFC, 0xFC},       {0xFE, 0xFE},
    {0x101, 0x101},     {0x111, 0x111},     {0x113, 0x113},     {0x11B, 0x11B},     {0x126, 0x127},
    {0x12B, 0x12B},     {0x131, 0x133},     {0x138, 0x138},     {0x13F, 0x142},     {0x144, 0x144},
    {0x148, 0x14B},     {0x14D, 0x14D},     {0x152, 0x153},     {0x166, 0x167},     {0x16B, 0x16B},
    {0x1CE, 0x1CE},     {0x1D0, 0x1D0},     {0x1D2, 0x1D2},     {0x1D4, 0x1D4},     {0x1D6, 0x1D6},
    {0x1D8, 0x1D8},     {0x1DA, 0x1DA},     {0x1DC, 0x1DC},     {0x251, 0x251},     {0x261, 0x261},
    {0x2C4, 0x2C4},     {0x2C7, 0x2C7},     {0x2C9, 0x2CB},     {0x2CD, 0x2CD},     {0x2D0, 0x2D0},
    {0x2D8, 0x2DB},     {0x2DD, 0x2DD},     {0x2DF, 0x2DF},     {0x391, 0x3A1},     {0x3A3, 0x3A9},
    {0x3B1, 0x3C1},     {0x3C3, 0x3C9},     {0x401, 0x401},     {0x410, 0x44F},     {0x451, 0x451},
    {0x2010, 0x2010},   {0x2013, 0x2016},   {0x2018, 0x2019},   {0x201C, 0x201D},   {0x2020, 0x2022},
    {0x2024, 0x2027},   {0x2030, 0x2030},   {0x2032, 0x2033},   {0x2035, 0x2035},   {0x203B, 0x203B},
    {0x203E, 0x203E},   {0x2074, 0x2074},   {0x207F, 0x207F},   {0x2081, 0x2084},   {0x20AC, 0x20AC},
    {0x2103, 0x2103},   {0x2105, 0x2105},   {0x2109, 0x2109},   {0x2113, 0x2113},   {0x2116, 0x2116},
    {0x2121, 0x2122},   {0x2126, 0x2126},   {0x212B, 0x212B},   {0x2153, 0x2154},   {0x215B, 0x215E},
    {0x2160, 0x216B},   {0x2170, 0x2179},   {0x2189, 0x2189},   {0x2190, 0x2199},   {0x21B8, 0x21B9},
    {0x21D2, 0x21D2},   {0x21D4, 0x21D4},   {0x21E7, 0x21E7},   {0x2200, 0x2200},   {0x2202, 0x2203},
    {0x2207, 0x2208},   {0x220B, 0x220B},   {0x220F, 0x220F},   {0x2211, 0x2211},   {0x2215, 0x2215},
    {0x221A, 0x221A},   {0x221D, 0x2220},   {0x2223, 0x2223},   {0x2225, 0x2225},   {0x2227, 0x222C},
    {0x222E, 0x222E},   {0x2234, 0x2237},   {0x223C, 0x223D},   {0x2248, 0x2248},   {0x224C, 0x224C},
    {0x2252, 0x2252},   {0x2260, 0x2261},   {0x2264, 0x2267},   {0x226A, 0x226B},   {0x226E, 0x226F},
    {0x2282, 0x2283},   {0x2286, 0x2287},   {0x2295, 0x2295},   {0x2299, 0x2299},   {0x22A5, 0x22A5},
    {0x22BF, 0x22BF},   {0x2312, 0x2312},   {0x2460, 0x24E9},   {0x24EB, 0x254B},   {0x2550, 0x2573},
    {0x2580, 0x258F},   {0x2592, 0x2595},   {0x25A0, 0x25A1},   {0x25A3, 0x25A9},   {0x25B2, 0x25B3},
    {0x25B6, 0x25B7},   {0x25BC, 0x25BD},   {0x25C0, 0x25C1},   {0x25C6, 0x25C8},   {0x25CB, 0x25CB},
    {0x25CE, 0x25D1},   {0x25E2, 0x25E5},   {0x25EF, 0x25EF},   {0x2605, 0x2606},   {0x2609, 0x2609},
    {0x260E, 0x260F},   {0x261C, 0x261C},   {0x261E, 0x261E},   {0x2640, 0x2640},   {0x2642, 0x2642},
    {0x2660, 0x2661},   {0x2663, 0x2665},   {0x2667, 0x266A},   {0x266C, 0x266D},   {0x266F, 0x266F},
    {0x269E, 0x269F},   {0x26BF, 0x26BF},   {0x26C6, 0x26CD},   {0x26CF, 0x26D3},   {0x26D5, 0x26E1},
    {0x26E3, 0x26E3},   {0x26E8, 0x26E9},   {0x26EB, 0x26F1},   {0x26F4, 0x26F4},   {0x26F6, 0x26F9},
    {0x26FB, 0x26FC},   {0x26FE, 0x26FF},   {0x273D, 0x273D},   {0x2776, 0x277F},   {0x2B56, 0x2B59},
    {0x3248, 0x324F},   {0xFFFD, 0xFFFD},   {0x1F100, 0x1F10A}, {0x1F110, 0x1F12D}, {0x1F130, 0x1F169},
    {0x1F170, 0x1F18D}, {0x1F18F, 0x1F190}, {0x1F19B, 0x1F1AC}};
}  // namespace

bool AmbiguousWidth(char32_t cp) {
  if (cp < 0xA1) return false;
  const cpRange* end = kAmbiguous + sizeof kAmbiguous / sizeof kAmbiguous[0];
  const cpRange* it = std::upper_bound(kAmbiguous, end, cp, [](char32_t c, const cpRange& r) { return c < r.first; });
  return it != kAmbiguous && cp <= (it - 1)->last;
}

}  // namespace tw::termtext
