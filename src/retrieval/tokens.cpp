// The tokenisers and the character classes behind them.

#include <unicode/utf8.h>

#include <array>

#include "base/icu_library.h"
#include "retrieval/retrieval.h"

namespace tw::retrieval {

namespace {

// Classes of the ASCII characters, so that plain text never reaches ICU.
enum : uint8_t { kOther = 0, kWord = 1, kDigit = 2, kUpper = 4, kSpace = 8 };

// Builds the table at compile time. The classes are bits, so one entry can carry two: '7' gets
// kWord | kDigit = 3 and 'A' gets kWord | kUpper = 5, and a test for kWord accepts both.
constexpr std::array<uint8_t, 128> asciiClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kWord | kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord | kUpper;
  t['_'] = kWord;
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = kSpace;
  return t;
}
constexpr std::array<uint8_t, 128> kAscii = asciiClasses();

// Has no ASCII shortcut because classify settles ASCII from the table before it calls this.
// Combining marks are not in the list, so a separate accent such as U+0301 is classified kOther
// and ends the word before it.
bool isLetter(char32_t c) {
  switch (Icu().charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool isDigit(char32_t c) {
  if (c < 0x80) return (kAscii[c] & kDigit) != 0;
  return Icu().charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isUpper(char32_t c) {
  if (c < 0x80) return (kAscii[c] & kUpper) != 0;
  return Icu().charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(Icu().tolower(static_cast<UChar32>(c)));
}

// A surrogate or a value above U+10FFFF sets err, and nothing is appended.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

// The next code point of s at i (advancing i); an ill-formed sequence gives
// U+FFFD and moves past one byte or a maximal bad prefix.
inline char32_t next(std::string_view s, size_t& i) {
  // The caller must have checked that i < s.size(), as this byte is read without a test.
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  // U8_NEXT marks an ill-formed sequence with a negative value. U+FFFD is a symbol and no letter,
  // so the tokenisers treat bad bytes as a separator.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

enum class Class { kCJK, kWord, kOther };

inline Class classify(char32_t c) {
  if (c < 0x80) return (kAscii[c] & kWord) ? Class::kWord : Class::kOther;
  // Must come before the letter test: Han, kana and Hangul characters are letters to ICU too and
  // would otherwise be joined into words.
  if (IsCJK(c)) return Class::kCJK;
  if (isLetter(c) || isDigit(c)) return Class::kWord;
  return Class::kOther;
}

}  // namespace

bool IsCJK(char32_t c) {
  if (c < 0x80) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = Icu().getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL;
}

bool IsWordChar(char32_t c) {
  return classify(c) == Class::kWord;
}

bool IsSpace(char32_t c) {
  if (c < 0x80) return (kAscii[c] & kSpace) != 0;
  return Icu().isUWhiteSpace(static_cast<UChar32>(c));
}

// Works in one forward pass: start is fixed at the first character that is not space, and end
// moves past each later one. "  a b " gives start 2, end 5 and the view "a b". The result points
// into s, so it lives no longer than those bytes.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos;
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    if (IsSpace(next(s, i))) continue;
    if (start == std::string_view::npos) start = at;
    end = i;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string CompactWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whitespace is only remembered here and written as one space before the next visible character,
  // so leading and trailing runs vanish: " a \n b " gives "a b".
  bool gap = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next(text, i);
    if (IsSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::string LowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next(text, i);
    const char32_t l = lower(c);
    if (l == c) {
      out.append(text.substr(at, i - at));  // keeps invalid bytes as they are
    } else {
      appendUTF8(out, l);
    }
  }
  return out;
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    next(text, i);
    ++n;
  }
  return n;
}

namespace {

// The plain tokeniser's walk: emit(token) for each token in order. `word`
// is the caller's scratch; a token handed to emit is only valid during the
// call.
template <class Emit>
void plainTokens(std::string_view text, Emit&& emit) {
  std::string word;
  std::string prev_cjk;  // the last CJK character, encoded
  std::string pair;
  // Length of the current run of CJK characters. A run of one is emitted as that character; a
  // longer run gives overlapping pairs, so X, Y, Z give XY and YZ.
  int run = 0;
  auto flushWord = [&] {
    if (!word.empty()) {
      emit(word);
      word.clear();
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next(text, i);
    switch (classify(c)) {
      case Class::kCJK: {
        flushWord();
        std::string_view ch = text.substr(at, i - at);
        if (run >= 1) {
          pair.assign(prev_cjk).append(ch);
          emit(pair);
        }
        prev_cjk.assign(ch);
        ++run;
        break;
      }
      case Class::kWord:
        // Tested before run is reset, so a lone character goes out once and ahead of the word that
        // follows it.
        if (run == 1) emit(prev_cjk);
        appendUTF8(word, lower(c));
        run = 0;
        break;
      case Class::kOther:
        flushWord();
        if (run == 1) emit(prev_cjk);
        run = 0;
        break;
    }
  }
  // The end of the text acts like a separator. At most one of these two emits, since a CJK
  // character flushes the word and a word character resets run.
  flushWord();
  if (run == 1) emit(prev_cjk);
}

}  // namespace

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  // Each token given is scratch the walk assigns again before reading it.
  plainTokens(text, [&](std::string& t) { out.push_back(std::move(t)); });
  return out;
}

// The space depends on out having content, so repeated calls on one string build a single joined
// list. The count covers this call's tokens alone.
size_t AppendJoinedTokens(std::string_view text, std::string& out) {
  size_t n = 0;
  plainTokens(text, [&](const std::string& t) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
    ++n;
  });
  return n;
}

// Splits at '_', before an upper-case letter that follows another kind, and where digits begin or
// end. "getHTTPServer2" gives "get" and "httpserver"; the part "2" is dropped for having fewer
// than two characters.
std::vector<std::string> SplitCodeSymbol(std::string_view word) {
  std::vector<std::string> parts;
  std::string part;
  size_t part_chars = 0;
  auto close = [&] {
    if (part_chars >= 2) parts.push_back(part);
    part.clear();
    part_chars = 0;
  };
  char32_t prev = 0;
  bool first = true;
  size_t i = 0;
  while (i < word.size()) {
    const char32_t c = next(word, i);
    const bool boundary =
        c == '_' || (!first && isUpper(c) && !isUpper(prev)) || (!first && (isDigit(c) != isDigit(prev)));
    if (boundary) close();
    if (c != '_') {
      appendUTF8(part, lower(c));
      ++part_chars;
    }
    prev = c;
    first = false;
  }
  close();
  // One part alone is not a split: "utf8" leaves just "utf", so the result is empty.
  if (parts.size() < 2) parts.clear();
  return parts;
}

std::vector<std::string> TokensV2(std::string_view text) {
  std::vector<std::string> out;
  size_t word_start = std::string_view::npos;
  bool prev_cjk = false;
  std::string_view prev_char;
  auto flushWord = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    const std::string_view w = text.substr(word_start, end - word_start);
    word_start = std::string_view::npos;
    std::string lowered = LowerSimple(w);
    // Split from the original w, because the case boundaries are gone from lowered.
    std::vector<std::string> parts = SplitCodeSymbol(w);
    out.push_back(lowered);
    for (std::string& p : parts) {
      if (p != lowered) out.push_back(std::move(p));
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next(text, i);
    switch (classify(c)) {
      case Class::kWord:
        if (word_start == std::string_view::npos) word_start = at;
        prev_cjk = false;
        break;
      case Class::kCJK: {
        flushWord(at);
        const std::string_view ch = text.substr(at, i - at);
        // Unlike plainTokens, this emits the characters themselves as well as the pairs: X, Y, Z
        // give X, Y, XY, Z, YZ.
        out.emplace_back(ch);
        if (prev_cjk) out.push_back(std::string(prev_char) + std::string(ch));
        prev_cjk = true;
        prev_char = ch;
        break;
      }
      case Class::kOther:
        flushWord(at);
        prev_cjk = false;
        break;
    }
  }
  flushWord(text.size());
  return out;
}

}  // namespace tw::retrieval
