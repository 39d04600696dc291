#include "base/strings.h"

#include <algorithm>
#include <cstring>

#include <utf8proc.h>

namespace tw {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1};
  return {cp, need};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return {last, 1};
  // Walk back over at most three continuation bytes to the start byte.
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  if (start + r.size != s.size()) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& dst, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    dst.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    dst.push_back(static_cast<char>(0xC0 | (r >> 6)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    dst.push_back(static_cast<char>(0xE0 | (r >> 12)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    dst.push_back(static_cast<char>(0xF0 | (r >> 18)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    dst.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// The length of the run of ASCII bytes s starts with, read eight at a time.
size_t asciiPrefix(std::string_view s) {
  size_t ascii = 0;
  while (ascii + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + ascii, sizeof word);
    if (word & 0x8080808080808080ULL) break;
    ascii += 8;
  }
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  return ascii;
}
}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Runs of ASCII are counted a byte each without decoding.
    const size_t ascii = asciiPrefix(s);
    n += ascii;
    s.remove_prefix(ascii);
    if (s.empty()) break;
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

namespace {
// True when the decoded rune is a genuine U+FFFD rather than an error marker.
bool IsInvalid(const DecodedRune& r) {
  return r.rune == kRuneError && r.size == 1;
}
}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Runs of ASCII are valid as they are.
    s.remove_prefix(asciiPrefix(s));
    if (s.empty()) break;
    DecodedRune r = DecodeRune(s);
    if (IsInvalid(r)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (IsInvalid(r)) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(0, r.size));
      in_invalid = false;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
bool IsSpaceAt(const DecodedRune& r) {
  return !IsInvalid(r) && IsSpaceRune(r.rune);
}
}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts begin and end with a printable ASCII byte: nothing to decode.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!IsSpaceAt(r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    DecodedRune r = DecodeLastRune(s);
    if (!IsSpaceAt(r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  const size_t limit = n < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(n);
  if (sep.empty()) {
    while (!s.empty() && out.size() + 1 < limit) {
      size_t size = DecodeRune(s).size;
      out.emplace_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  while (out.size() + 1 < limit) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (IsSpaceAt(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (IsInvalid(r)) {
      out.push_back(s[0]);
    } else if (r.rune < 0x80) {
      char c = static_cast<char>(r.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The ASCII character ToLower makes of the code point at the front of s, or
// -1 when it makes none; `size` is the code point's bytes. Beyond ASCII only
// two code points lower-case to an ASCII letter (the tests check every code
// point against utf8proc), so nothing here needs utf8proc's tables.
int LowerASCIIAt(std::string_view s, size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    size = 1;
    return b0 >= 'A' && b0 <= 'Z' ? b0 - 'A' + 'a' : b0;
  }
  const DecodedRune r = DecodeRune(s);
  size = r.size;
  if (IsInvalid(r)) return -1;
  if (r.rune == 0x130) return 'i';   // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (r.rune == 0x212A) return 'k';  // KELVIN SIGN
  return -1;
}

// How many bytes of s lower-case to exactly `ascii`, or npos when its
// lowered form does not begin with it.
size_t LowerPrefixBytes(std::string_view s, std::string_view ascii) {
  size_t at = 0;
  for (char want : ascii) {
    if (at >= s.size()) return std::string_view::npos;
    size_t size = 0;
    if (LowerASCIIAt(s.substr(at), size) != static_cast<unsigned char>(want)) return std::string_view::npos;
    at += size;
  }
  return at;
}

}  // namespace

size_t LastIndex(std::string_view s, std::string_view sub) {
  if (sub.empty()) return s.size();
  if (sub.size() > s.size()) return std::string_view::npos;
  // A match starts before `end`; each candidate is found by its first byte.
  size_t end = s.size() - sub.size() + 1;
  while (end > 0) {
    const void* hit = ::memrchr(s.data(), static_cast<unsigned char>(sub.front()), end);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (std::memcmp(s.data() + at + 1, sub.data() + 1, sub.size() - 1) == 0) return at;
    end = at;
  }
  return std::string_view::npos;
}

bool LowerContains(std::string_view s, std::string_view sub) {
  if (!IsASCII(sub)) return ToLower(s).find(sub) != std::string::npos;
  if (sub.empty()) return true;
  // An ASCII match in the lowered text starts at a code point that lowers
  // to sub's first character: that character itself, its capital, or the
  // one code point beyond ASCII that lowers to it ("i": U+0130, lead byte
  // 0xC4; "k": U+212A, lead byte 0xE2). None of these bytes continues a
  // code point, so a scan of the bytes for them finds every start a walk
  // by code points would try, without trying the others.
  const auto first = static_cast<unsigned char>(sub[0]);
  if (first >= 'A' && first <= 'Z') return false;  // the lowered text has no capital
  const unsigned char capital = first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first;
  const unsigned char beyond = first == 'i' ? 0xC4 : first == 'k' ? 0xE2 : first;
  for (size_t at = 0; at < s.size(); ++at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b != first && b != capital && b != beyond) continue;
    if (LowerPrefixBytes(s.substr(at), sub) != std::string_view::npos) return true;
  }
  return false;
}

bool LowerHasPrefix(std::string_view s, std::string_view prefix) {
  if (!IsASCII(prefix)) return HasPrefix(ToLower(s), prefix);
  return LowerPrefixBytes(s, prefix) != std::string_view::npos;
}

bool LowerEquals(std::string_view s, std::string_view t) {
  if (!IsASCII(t)) return ToLower(s) == t;
  return LowerPrefixBytes(s, t) == s.size();
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  if (sub.empty()) return true;
  return ToLower(s).find(ToLower(sub)) != std::string::npos;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    out.reserve(s.size() + new_text.size() * (s.size() + 1));
    out.append(new_text);
    while (!s.empty()) {
      size_t size = DecodeRune(s).size;
      out.append(s.substr(0, size));
      out.append(new_text);
      s.remove_prefix(size);
    }
    return out;
  }
  out.reserve(s.size());
  while (true) {
    size_t pos = s.find(old_text);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(0, pos));
    out.append(new_text);
    s.remove_prefix(pos + old_text.size());
  }
  out.append(s);
  return out;
}

std::vector<std::string> DistinctTrimmed(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t(TrimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tw
