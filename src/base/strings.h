#pragma once

// Text helpers over UTF-8 byte strings, with the semantics of Go's strings
// and unicode/utf8 packages. Functions returning std::string_view return a
// view into their argument; the caller keeps the argument alive.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The replacement character U+FFFD, which the decoders return for invalid input.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest valid code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 0;
};

// Decodes the first code point of s. Empty s gives {kRuneError, 0}; an invalid
// or truncated sequence (overlong forms, surrogates and values above U+10FFFF
// included) gives {kRuneError, 1}, so that callers always make progress.
DecodedRune DecodeRune(std::string_view s);
// Decodes the last code point of s, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 encoding of r; invalid code points (surrogates, values
// above U+10FFFF) are written as U+FFFD.
void AppendRune(std::string& dst, char32_t r);
// The number of code points in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every run of invalid bytes replaced by `replacement` (which may be empty).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Unicode white space as Go's unicode.IsSpace defines it: \t \n \v \f \r,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpaceRune(char32_t r);

// Whether r is printable as Go's unicode.IsPrint defines it: a letter, mark,
// number, punctuation mark or symbol (Unicode general categories L, M, N, P
// and S, as utf8proc knows them), or the ASCII space. Other spaces, control
// and format characters, surrogates, private-use and unassigned code points
// are not. The one test behind Go-style quoting (tw::Quote), log values and
// TOML strings.
bool IsPrintRune(char32_t r);

// s with the five characters that are special in HTML replaced as Go's
// html.EscapeString does: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string EscapeHTML(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s without the given prefix (suffix) when it has it; s unchanged otherwise.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
inline bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
// Where the last occurrence of sub in s starts, as s.rfind(sub) answers
// (npos when there is none, s.size() for an empty sub), found by looking for
// sub's first byte instead of comparing sub at every position from the end.
size_t LastIndex(std::string_view s, std::string_view sub);

// Splits s around every occurrence of sep. An empty s gives one empty element
// (like Go); an empty sep splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Like Split with at most n elements, the last one holding the unsplit rest;
// n == 0 gives no elements and n < 0 means no limit.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits s around runs of Unicode white space; never yields empty elements.
std::vector<std::string> Fields(std::string_view s);

// The texts of in with surrounding white space trimmed, the empty ones and
// repeats dropped, in their first order.
std::vector<std::string> DistinctTrimmed(const std::vector<std::string>& in);

// Concatenates the elements of parts (anything iterable whose elements
// convert to std::string_view) with sep between them.
template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    out.append(std::string_view(part));
    first = false;
  }
  return out;
}

// ASCII-only case mapping; other bytes are left alone.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// True when a and b are equal ignoring ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Unicode lower-casing, code point by code point (simple case mapping, so the
// length in code points never changes). Invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// True when s contains sub ignoring letter case (Unicode simple case mapping,
// as with ToLower). An empty sub is always contained.
bool ContainsFold(std::string_view s, std::string_view sub);
// The same answers as Contains, HasPrefix and == on ToLower(s), without
// making the lowered copy when the other text is ASCII (it is compared as
// given: an upper-case letter in it matches nothing).
bool LowerContains(std::string_view s, std::string_view sub);
bool LowerHasPrefix(std::string_view s, std::string_view prefix);
bool LowerEquals(std::string_view s, std::string_view t);

// s repeated n times; n <= 0 gives the empty string.
std::string Repeat(std::string_view s, int n);
// s with every non-overlapping occurrence of old_text replaced by new_text,
// left to right. An empty old_text inserts new_text at the start and after
// each UTF-8 sequence, like Go.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

}  // namespace tw
