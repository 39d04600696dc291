/*
 * Turns file bytes and command output in UTF-8, UTF-16, GB18030 or GBK into UTF-8 text, and
 * encodes text back into the kind a file had. Detection tries byte order marks, then UTF-16
 * without a mark, then UTF-8, then the two Chinese charsets, which are accepted when a decode and
 * re-encode reproduces the input. UTF-16 units are the common middle form: the legacy paths go
 * from bytes to units to UTF-8, and Encode goes the other way. The ICU converters carry state
 * between calls, so they are reset before each new conversion. Whole buffers use converters cached
 * per thread, while a stream decoder owns its own and keeps the bytes of a cut character until the
 * next piece.
 */
#include "textenc/textenc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/icu_library.h"
#include "base/strings.h"

namespace tw::textenc {

// Encode attaches this to its typed error, next to the payload that carries the charset, the
// character and its byte offset.
const Error kErrUnencodable = Error::Sentinel("character not representable in the file's encoding");

namespace {

// ---------------------------------------------------------------------------
// UTF-8.

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Full validation with an ASCII fast path: detection runs over whole files.
bool ValidUTF8Fast(std::string_view s) {
  // Sixteen bytes at a time are skipped while no high bit is set. Otherwise one character is
  // checked against the range its lead byte allows for the second byte. The narrowed ranges reject
  // overlong forms (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90); leads C0,
  // C1 and F5 upward fall through to the final else.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 16) {
      uint64_t a;
      uint64_t b;
      // memcpy reads the words without requiring p to be aligned, which it need not be after a
      // multi-byte character.
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) == 0) {
        p += 16;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!IsContinuation(p[k])) return false;
    }
    p += len;
  }
  return true;
}

// Drops a UTF-8 character cut off at the end of b, if there is one.
std::string_view TrimPartialRune(std::string_view b) {
  // Looks back at most three bytes for a lead, since a cut character has three bytes at most. For
  // "a" E4 BD the lead E4 needs three bytes and two are present, so "a" remains. A tail that could
  // not begin a valid character, such as E0 80, is left in place so that the validation afterwards
  // still rejects it.
  const size_t n = b.size();
  size_t i = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    if (!IsContinuation(static_cast<unsigned char>(b[n - back]))) {
      i = n - back;
      break;
    }
  }
  if (i == n) return b;
  const unsigned char lead = static_cast<unsigned char>(b[i]);
  size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return b;
  }
  const size_t present = n - i;
  if (len <= present) return b;
  if (present >= 2) {
    const unsigned char second = static_cast<unsigned char>(b[i + 1]);
    if (second < lo || second > hi) return b;
  }
  if (present >= 3 && !IsContinuation(static_cast<unsigned char>(b[i + 2]))) return b;
  return b.substr(0, i);
}

// UTF-8 to UTF-16 units; each invalid byte becomes one U+FFFD.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(s);
    if (r.rune >= 0x10000) {
      // A surrogate pair: U+1F600 gives v = F600, whose upper ten bits 3D make D83D and whose
      // lower ten bits 200 make DE00.
      const char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.rune));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// The UTF-8 byte offset of UTF-16 unit `units` of ToUTF16(s).
size_t Utf8OffsetOfUnit(std::string_view s, size_t units) {
  // Counts units the way ToUTF16 produces them, two for a character from U+10000 up. In "a😀b" unit
  // 3 is the "b", at byte 1 + 4 = 5. Encode uses this to turn a converter's unit index into a
  // position in its input.
  size_t offset = 0;
  size_t seen = 0;
  while (offset < s.size() && seen < units) {
    DecodedRune r = DecodeRune(s.substr(offset));
    seen += r.rune >= 0x10000 ? 2 : 1;
    offset += r.size;
  }
  return offset;
}

// ---------------------------------------------------------------------------
// UTF-16.

// Decodes whole units of `bytes`; joins surrogate pairs and turns unpaired
// surrogates into U+FFFD. With `hold` set, a high surrogate or a lone byte at
// the very end is not decoded; without it a lone last byte becomes U+FFFD.
// The number of bytes consumed is returned.
size_t DecodeUTF16Into(std::string_view bytes, bool little, bool hold, std::string& out) {
  const size_t units = bytes.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto unit = [&](size_t i) -> char16_t {
    return little ? static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8))
                  : static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  };
  size_t i = 0;
  while (i < units) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      // Stopping here leaves i on the high surrogate, so the returned count excludes it and the
      // caller can offer it again together with the next bytes.
      if (i + 1 == units && hold) break;
      if (i + 1 < units) {
        const char16_t v = unit(i + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      // Just the high surrogate is replaced. The unit after it was no low surrogate and is decoded
      // on its own in the next round.
      AppendRune(out, kRuneError);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendRune(out, kRuneError);
      ++i;
    } else {
      AppendRune(out, u);
      ++i;
    }
  }
  // An odd trailing byte is damage, not padding: it stays visible as U+FFFD
  // instead of vanishing from the text.
  if (!hold && i == units && bytes.size() % 2 == 1) {
    AppendRune(out, kRuneError);
    return bytes.size();
  }
  // With hold set, an odd last byte is not part of this count, so the caller keeps it as the first
  // half of the next unit.
  return 2 * i;
}

std::string DecodeUTF16(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size());
  DecodeUTF16Into(bytes, little, false, out);
  return out;
}

void AppendUnit(std::string& out, char16_t u, bool little) {
  const char a = static_cast<char>(u & 0xFF);
  const char b = static_cast<char>(u >> 8);
  if (little) {
    out.push_back(a);
    out.push_back(b);
  } else {
    out.push_back(b);
    out.push_back(a);
  }
}

std::string EncodeUTF16(std::string_view text, bool little) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t u : ToUTF16(text)) AppendUnit(out, u, little);
  return out;
}

// ---------------------------------------------------------------------------
// GB18030 and GBK through ICU converters.

struct Legacy {
  Kind kind;
  const char* display;
  const char* icu_name;
};
// The order matters: Sniff tries the entries from first to last, so bytes that round-trip in both
// charsets are reported as GB18030. LegacyOf indexes the same array.
constexpr std::array<Legacy, 2> kLegacy = {{
    {Kind::kGB18030, "GB18030", "gb18030"},
    // GBK is GB18030 without its four-byte sequences, plus the euro sign as
    // the single byte 0x80. ICU's own "GBK" (Windows code page 936) also
    // accepts 0xFF and other bytes that GBK does not define.
    {Kind::kGBK, "GBK", "gb18030"},
}};

// Any kind other than kGBK yields the GB18030 entry, so callers check for a legacy kind first. The
// reference points into static storage, which lets LegacyStream keep it.
const Legacy& LegacyOf(Kind kind) {
  return kind == Kind::kGBK ? kLegacy[1] : kLegacy[0];
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { Icu().close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterDeleter>;

// Strict replaces ICU's default callbacks, which substitute bad input, by ones that stop with an
// error. Returns null when ICU cannot open the converter or set the callbacks; the smart pointer
// closes it in the latter case.
ConverterPtr OpenConverter(const Legacy& cs, bool strict) {
  UErrorCode st = U_ZERO_ERROR;
  const IcuLibrary& icu = Icu();
  ConverterPtr c(icu.open(cs.icu_name, &st));
  if (U_FAILURE(st)) return nullptr;
  if (strict) {
    icu.setToUCallBack(c.get(), icu.toUCallbackStop, nullptr, nullptr, nullptr, &st);
    icu.setFromUCallBack(c.get(), icu.fromUCallbackStop, nullptr, nullptr, nullptr, &st);
  }
  if (U_FAILURE(st)) return nullptr;
  return c;
}

// Converters are stateful and not thread-safe: one set per thread.
UConverter* CachedConverter(const Legacy& cs, bool strict) {
  thread_local std::array<ConverterPtr, 4> cache;
  // The four slots are GB18030 lenient and strict, then GBK lenient and strict. The cache keeps
  // ownership, and a later call for the same slot on this thread resets the converter, so no
  // conversion may be under way in it then. A failed open leaves the slot empty and is tried again
  // on the next call.
  ConverterPtr& slot = cache[(cs.kind == Kind::kGBK ? 2 : 0) + (strict ? 1 : 0)];
  if (!slot) slot = OpenConverter(cs, strict);
  if (slot) Icu().reset(slot.get());
  return slot.get();
}

// Decodes to UTF-16 with the converter (strict or lenient by its callbacks).
// Complete input must decode entirely; a fragment may end inside a
// character, and *covered tells how many bytes were decoded.
bool Gb18030ToUnits(UConverter* cnv, std::string_view bytes, bool complete, std::u16string& units, size_t* covered) {
  // Output is appended after the units already present, because GbkToUnits calls this once for
  // each run. One unit per input byte is enough room, and the string is cut back to what was
  // written afterwards.
  const size_t start = units.size();
  units.resize(start + bytes.size() + 16);
  const char* src = bytes.data();
  UChar* const base = reinterpret_cast<UChar*>(units.data()) + start;
  UChar* tgt = base;
  UErrorCode st = U_ZERO_ERROR;
  Icu().toUnicode(cnv, &tgt, tgt + bytes.size() + 16, &src, src + bytes.size(), nullptr, static_cast<UBool>(complete),
                  &st);
  if (U_FAILURE(st)) return false;
  units.resize(start + static_cast<size_t>(tgt - base));
  size_t used = static_cast<size_t>(src - bytes.data());
  if (!complete) {
    // The converter takes in the bytes of a cut character and moves src past them. Subtracting the
    // pending count gives them back to the caller: for D6 D0 C4 src has advanced by 3, one byte is
    // pending, and covered is 2.
    UErrorCode pst = U_ZERO_ERROR;
    const int32_t pending = Icu().toUCountPending(cnv, &pst);
    if (U_SUCCESS(pst) && pending > 0) used -= static_cast<size_t>(pending);
  }
  *covered = used;
  return true;
}

// GBK through the GB18030 converter: runs of one- and two-byte sequences go
// to the converter; 0x80 is the euro sign; 0xFF, A2 E3 and four-byte
// sequences are not GBK (U+FFFD when lenient).
bool GbkToUnits(UConverter* cnv, std::string_view bytes, bool complete, bool strict, std::u16string& units,
                size_t* covered) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Bytes from run up to i are scanned but not yet converted. For 41 80 D6 D0 the euro byte first
  // flushes "A", adds U+20AC and sets run to 2; the flush at the end then converts D6 D0. Whoever
  // flushes in the middle must move run forward, or the same bytes would be converted twice.
  size_t run = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    size_t used;
    // A run is passed as complete input even for a fragment, since i moves over whole sequences
    // and a cut lead byte never gets into the run.
    if (end > run && !Gb18030ToUnits(cnv, bytes.substr(run, end - run), true, units, &used)) return false;
    Icu().reset(cnv);
    return true;
  };
  auto bad = [&](size_t at, size_t len = 1) {
    // The flush comes first so that the text before the bad bytes is in units ahead of the U+FFFD.
    // In strict mode the bad bytes end the whole conversion.
    if (!flush(at) || strict) return false;
    units.push_back(0xFFFD);
    run = at + len;
    return true;
  };
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
    } else if (c == 0x80) {
      if (!flush(i)) return false;
      units.push_back(0x20AC);
      run = ++i;
    } else if (c == 0xFF) {
      if (!bad(i)) return false;
      ++i;
    } else if (i + 1 >= n) {
      // In a fragment the lone lead byte stays out of covered, so the caller can supply its second
      // byte later.
      if (!complete) break;
      if (!bad(i)) return false;
      ++i;
    } else if (b[i + 1] >= 0x30 && b[i + 1] <= 0x39) {
      // A digit as second byte marks a four-byte sequence. Only the lead is replaced and the digit
      // is then read as ASCII, so a lenient 81 30 81 30 becomes U+FFFD, "0", U+FFFD, "0".
      if (!bad(i)) return false;
      ++i;
    } else if (c == 0xA2 && b[i + 1] == 0xE3) {
      // GB18030's euro sign; in GBK the euro is 0x80 and A2 E3 is undefined.
      // Reading both as the euro would rewrite A2 E3 as 80 on save.
      if (!bad(i, 2)) return false;
      i += 2;
    } else {
      // The pair is not judged here. An undefined one is caught when its run is flushed, as a
      // failure in strict mode or a substitution in lenient mode.
      i += 2;
    }
  }
  if (!flush(i)) return false;
  *covered = i;
  return true;
}

bool LegacyToUnits(const Legacy& cs, UConverter* cnv, std::string_view bytes, bool complete, bool strict,
                   std::u16string& units, size_t* covered) {
  units.clear();
  if (cs.kind == Kind::kGBK) return GbkToUnits(cnv, bytes, complete, strict, units, covered);
  return Gb18030ToUnits(cnv, bytes, complete, units, covered);
}

// Encodes units with a strict converter, handing each produced chunk to sink.
// On an unencodable character returns false with its unit index and value.
template <class Sink>
bool UnitsToLegacy(const Legacy& cs, UConverter* cnv, const std::u16string& units, Sink&& sink, size_t* bad_unit,
                   char32_t* bad_rune) {
  // The converter is fed at most kUnitsPerCall units at a time into a buffer
  // of four bytes per unit (the most GB18030 needs), so it never has to split
  // a character's bytes between two calls: the GBK pass below looks at whole
  // sequences only.
  constexpr size_t kUnitsPerCall = 16 * 1024;
  constexpr size_t kChunk = 4 * kUnitsPerCall;
  char buf[kChunk];
  int32_t offsets[kChunk];
  const bool gbk = cs.kind == Kind::kGBK;
  const UChar* src = reinterpret_cast<const UChar*>(units.data());
  const UChar* const begin = src;
  // Expects the index of a character's first unit, and joins a surrogate pair so that the error
  // names the full code point.
  auto rune_at = [&](size_t unit) -> char32_t {
    char32_t r = units[unit];
    if (r >= 0xD800 && r <= 0xDBFF && unit + 1 < units.size()) {
      r = 0x10000 + ((r - 0xD800) << 10) + (units[unit + 1] - 0xDC00);
    }
    return r;
  };
  std::string gbk_out;
  while (true) {
    char* tgt = buf;
    const size_t chunk_start = static_cast<size_t>(src - begin);
    size_t take = std::min(kUnitsPerCall, units.size() - chunk_start);
    const bool last = chunk_start + take == units.size();
    // Never end a call between the two halves of a surrogate pair.
    if (!last && units[chunk_start + take - 1] >= 0xD800 && units[chunk_start + take - 1] <= 0xDBFF) --take;
    UErrorCode st = U_ZERO_ERROR;
    // Offsets are requested for GBK alone: for each output byte they give the source unit within
    // this call, and adding chunk_start makes that an index into units. The converter is flushed
    // on the last call only, as its state must carry over between the earlier ones.
    Icu().fromUnicode(cnv, &tgt, buf + kChunk, &src, src + take, gbk ? offsets : nullptr, static_cast<UBool>(last),
                      &st);
    const size_t produced = static_cast<size_t>(tgt - buf);
    if (gbk) {
      // Four-byte sequences are not GBK; the euro sign is 0x80.
      gbk_out.clear();
      for (size_t k = 0; k < produced;) {
        const auto c = static_cast<unsigned char>(buf[k]);
        if (c < 0x80) {
          gbk_out.push_back(buf[k++]);
          continue;
        }
        const size_t unit = chunk_start + static_cast<size_t>(offsets[k]);
        if (k + 1 < produced && static_cast<unsigned char>(buf[k + 1]) >= 0x30 &&
            static_cast<unsigned char>(buf[k + 1]) <= 0x39) {
          // What precedes the bad character goes to the sink before the failure is reported. A
          // sink that itself returns false leaves bad_unit and bad_rune unset.
          if (!sink(gbk_out)) return false;
          *bad_unit = unit;
          *bad_rune = rune_at(unit);
          return false;
        }
        // The source unit is checked because the GB18030 converter writes the euro as A2 E3, which
        // GbkToUnits refuses when the file is read again.
        if (units[unit] == 0x20AC) {
          gbk_out.push_back('\x80');
        } else {
          gbk_out.append(buf + k, 2);
        }
        k += 2;
      }
      if (!sink(gbk_out)) return false;
    } else if (!sink(std::string_view(buf, produced))) {
      return false;
    }
    // Checked after the sink has received the output that came before the failure. At this point
    // src is past the offending character, and the invalid units number two for a surrogate pair,
    // so stepping back by len finds its first unit.
    if (U_FAILURE(st)) {
      UChar invalid[8];
      int8_t len = 8;
      UErrorCode ist = U_ZERO_ERROR;
      Icu().getInvalidUChars(cnv, invalid, &len, &ist);
      if (U_FAILURE(ist) || len <= 0) len = 1;
      *bad_unit = static_cast<size_t>(src - begin) - static_cast<size_t>(len);
      *bad_rune = rune_at(*bad_unit);
      return false;
    }
    if (last) return true;
  }
}

// The units are viewed as raw bytes in the machine's own byte order, so DecodeUTF16Into can join
// the pairs and replace stray surrogates here too.
std::string UnitsToUTF8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size() * 3 / 2);
  DecodeUTF16Into(std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2),
                  /*little=*/std::endian::native == std::endian::little, false, out);
  return out;
}

// covered and text mean something only when ok is true; a failed trial returns the defaults.
struct RoundTrip {
  bool ok = false;
  size_t covered = 0;
  std::string text;
};

// Accepts bytes as a legacy charset when decoding and encoding back gives
// exactly the same bytes.
RoundTrip LegacyRoundTrip(const Legacy& cs, std::string_view bytes, bool complete) {
  RoundTrip rt;
  UConverter* cnv = CachedConverter(cs, /*strict=*/true);
  if (cnv == nullptr) return rt;
  std::u16string units;
  size_t covered = 0;
  if (!LegacyToUnits(cs, cnv, bytes, complete, /*strict=*/true, units, &covered)) return rt;
  // Decoding and encoding share one converter, so state left by the decode must go before the
  // encode starts.
  Icu().reset(cnv);
  std::string_view expect = bytes.substr(0, covered);
  size_t pos = 0;
  size_t bad_unit;
  char32_t bad_rune;
  auto compare = [&](std::string_view chunk) {
    // Each chunk is compared as it is produced, so a mismatch ends the encoding early and no
    // second copy of the input is built.
    if (expect.substr(pos, chunk.size()) != chunk) return false;
    pos += chunk.size();
    return true;
  };
  // The position check catches output that matched so far but came out shorter than the input.
  if (!UnitsToLegacy(cs, cnv, units, compare, &bad_unit, &bad_rune) || pos != expect.size()) return rt;
  rt.ok = true;
  rt.covered = covered;
  rt.text = UnitsToUTF8(units);
  return rt;
}

// Lenient decoding: undecodable sequences become U+FFFD.
std::optional<std::string> LegacyDecode(const Legacy& cs, std::string_view bytes) {
  UConverter* cnv = CachedConverter(cs, /*strict=*/false);
  if (cnv == nullptr) return std::nullopt;
  std::u16string units;
  size_t covered;
  if (!LegacyToUnits(cs, cnv, bytes, true, /*strict=*/false, units, &covered)) return std::nullopt;
  return UnitsToUTF8(units);
}

// ---------------------------------------------------------------------------
// Detection.

struct Sniffed {
  Kind kind = Kind::kUnknown;
  size_t covered = 0;
  std::optional<std::string> decoded;  // set when a legacy round trip decoded it
};

// The order decides ambiguous cases. UTF-16 without a mark comes before UTF-8 because ASCII text
// stored as UTF-16 ("h", 0, "i", 0) is also valid UTF-8 full of NULs. The legacy charsets come
// last, as their conversions cost most. If nothing matches, kind stays kUnknown and covered is the
// whole input.
Sniffed Sniff(std::string_view bytes, bool complete) {
  Sniffed s;
  s.covered = bytes.size();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    s.kind = Kind::kUTF8BOM;
    return s;
  }
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    s.kind = Kind::kUTF16LEBOM;
    return s;
  }
  if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    s.kind = Kind::kUTF16BEBOM;
    return s;
  }
  if (auto k = DetectUTF16NoBOM(bytes)) {
    s.kind = *k;
    return s;
  }
  std::string_view text = complete ? bytes : TrimPartialRune(bytes);
  if (ValidUTF8Fast(text)) {
    s.kind = Kind::kUTF8;
    s.covered = text.size();
    return s;
  }
  for (const Legacy& cs : kLegacy) {
    RoundTrip rt = LegacyRoundTrip(cs, bytes, complete);
    if (rt.ok) {
      s.kind = cs.kind;
      s.covered = rt.covered;
      s.decoded = std::move(rt.text);
      return s;
    }
  }
  return s;
}

// The two quote characters are handled first because single quotes reverse which of them needs a
// backslash. For the rest, the outer quotes of Quote's result are exchanged for single ones,
// keeping its escapes.
std::string QuoteRune(char32_t r) {
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, r);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---------------------------------------------------------------------------
// Streaming decoders.

class UTF16Stream : public StreamDecoder {
 public:
  UTF16Stream(bool little, bool expect_bom) : little_(little), expect_bom_(expect_bom) {}

  Result<std::string> Feed(std::string_view piece) override {
    pending_.append(piece);
    std::string_view data = pending_;
    if (expect_bom_) {
      if (data.size() < 2) return std::string();
      const auto b0 = static_cast<unsigned char>(data[0]);
      const auto b1 = static_cast<unsigned char>(data[1]);
      if (b0 == 0xFF && b1 == 0xFE) {
        little_ = true;
      } else if (b0 == 0xFE && b1 == 0xFF) {
        little_ = false;
      } else {
        return Error::New("missing byte order mark");
      }
      expect_bom_ = false;
      data.remove_prefix(2);
    }
    std::string out;
    const size_t used = DecodeUTF16Into(data, little_, /*hold=*/true, out);
    // Between pieces at most three bytes remain: a high surrogate and the first half of the next
    // unit. The new string is built before the assignment, since data is a view into pending_.
    pending_ = std::string(data.substr(used));
    return out;
  }

  std::string Finish() override {
    std::string out;
    // If the mark is still expected, no text has been decoded and whatever is pending is dropped.
    if (!expect_bom_) DecodeUTF16Into(pending_, little_, false, out);
    pending_.clear();
    return out;
  }

 private:
  bool little_;
  bool expect_bom_;
  std::string pending_;
};

class LegacyStream : public StreamDecoder {
 public:
  explicit LegacyStream(const Legacy& cs) : cs_(cs), cnv_(OpenConverter(cs, /*strict=*/false)) {}

  Result<std::string> Feed(std::string_view piece) override {
    pending_.append(piece);
    return Convert(false);
  }
  std::string Finish() override { return Convert(true); }

 private:
  // Decodes the pending bytes, keeping a character cut at the end unless
  // this is the end of the input.
  std::string Convert(bool complete) {
    if (!cnv_) return std::exchange(pending_, std::string());
    // A cut character stays in pending_ and is fed again in full, so the converter must not also
    // remember its first bytes from the previous call.
    Icu().reset(cnv_.get());
    std::u16string units;
    size_t covered = 0;
    if (!LegacyToUnits(cs_, cnv_.get(), pending_, complete, /*strict=*/false, units, &covered)) {
      covered = pending_.size();
    }
    pending_.erase(0, covered);
    if (complete) pending_.clear();
    return UnitsToUTF8(units);
  }

  const Legacy& cs_;
  ConverterPtr cnv_;
  std::string pending_;
};

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int code = errno;
      ::close(fd);
      return ErrnoError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Kind Detect(std::string_view bytes) {
  return Sniff(bytes, true).kind;
}

Fragment DetectFragment(std::string_view bytes) {
  Sniffed s = Sniff(bytes, false);
  return Fragment{s.kind, bytes.substr(0, s.covered)};
}

// Looks at marks alone and answers UTF-8 for everything else, including UTF-16 without a mark and
// the legacy charsets; Detect tells those apart.
Kind DetectQuick(std::string_view head) {
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return Kind::kUTF8BOM;
  if (head.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return Kind::kUTF16LEBOM;
  if (head.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return Kind::kUTF16BEBOM;
  return Kind::kUTF8;
}

std::optional<Kind> DetectUTF16NoBOM(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  // Either answer needs zero bytes in at least 30% of the units.
  if (std::memchr(bytes.data(), 0, bytes.size()) == nullptr) return std::nullopt;
  const size_t units = bytes.size() / 2;
  size_t even = 0;
  size_t odd = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Latin text in UTF-16 has a zero high byte, which is the odd byte in little endian and the even
  // one in big endian. One side needs zeros in 30% of the units and the other may have them in 5%
  // at most. With the minimum of 8 units that means three zeros on one side and none on the other.
  // An odd last byte is not counted.
  for (size_t i = 0; i < units; ++i) {
    even += p[2 * i] == 0;
    odd += p[2 * i + 1] == 0;
  }
  if (odd * 10 >= units * 3 && units >= even * 20) return Kind::kUTF16LE;
  if (even * 10 >= units * 3 && units >= odd * 20) return Kind::kUTF16BE;
  return std::nullopt;
}

Decoded DetectAndDecode(std::string_view bytes) {
  Sniffed s = Sniff(bytes, true);
  // A legacy round trip has already produced the text, so a second conversion is avoided.
  if (s.decoded) return Decoded{s.kind, std::move(*s.decoded)};
  return Decoded{s.kind, Decode(bytes, s.kind)};
}

std::string DecodeToUTF8(std::string_view bytes) {
  return DetectAndDecode(bytes).text;
}

Result<std::string> ReadFileUTF8(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadWhole(std::string(path)));
  return DecodeToUTF8(data);
}

// The mark is removed by length without a look at the bytes, so kind must be the one detected for
// them; the min keeps shorter input in range. UTF-8 and unknown bytes come back unchanged, as do
// legacy bytes when no converter can be opened.
std::string Decode(std::string_view bytes, Kind kind) {
  switch (kind) {
    case Kind::kUTF8BOM:
      return std::string(bytes.substr(std::min<size_t>(3, bytes.size())));
    case Kind::kUTF16LEBOM:
      return DecodeUTF16(bytes.substr(std::min<size_t>(2, bytes.size())), true);
    case Kind::kUTF16BEBOM:
      return DecodeUTF16(bytes.substr(std::min<size_t>(2, bytes.size())), false);
    case Kind::kUTF16LE:
      return DecodeUTF16(bytes, true);
    case Kind::kUTF16BE:
      return DecodeUTF16(bytes, false);
    case Kind::kGB18030:
    case Kind::kGBK: {
      auto text = LegacyDecode(LegacyOf(kind), bytes);
      return text ? std::move(*text) : std::string(bytes);
    }
    default:
      return std::string(bytes);
  }
}

// Null means the kind has no stream decoder, as for UTF-8 with or without a mark and for kUnknown,
// so callers must check for it.
std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  switch (kind) {
    case Kind::kUTF16LEBOM:
      return std::make_unique<UTF16Stream>(true, true);
    case Kind::kUTF16BEBOM:
      return std::make_unique<UTF16Stream>(false, true);
    case Kind::kUTF16LE:
      return std::make_unique<UTF16Stream>(true, false);
    case Kind::kUTF16BE:
      return std::make_unique<UTF16Stream>(false, false);
    case Kind::kGB18030:
    case Kind::kGBK:
      return std::make_unique<LegacyStream>(LegacyOf(kind));
    default:
      return nullptr;
  }
}

Result<std::string> Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::kUTF8BOM:
      return "\xEF\xBB\xBF" + std::string(text);
    case Kind::kUTF16LEBOM:
      return "\xFF\xFE" + EncodeUTF16(text, true);
    case Kind::kUTF16BEBOM:
      return "\xFE\xFF" + EncodeUTF16(text, false);
    case Kind::kUTF16LE:
      return EncodeUTF16(text, true);
    case Kind::kUTF16BE:
      return EncodeUTF16(text, false);
    case Kind::kGB18030:
    case Kind::kGBK:
      break;
    default:
      return std::string(text);
  }
  const Legacy& cs = LegacyOf(kind);
  UConverter* cnv = CachedConverter(cs, /*strict=*/true);
  if (cnv == nullptr) return Errorf("open %s converter", cs.display);
  std::string out;
  out.reserve(text.size());
  size_t bad_unit = 0;
  char32_t bad_rune = 0;
  auto append = [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
  if (!UnitsToLegacy(cs, cnv, ToUTF16(text), append, &bad_unit, &bad_rune)) {
    // The failing unit is mapped back to a byte of the input. For "中😀" in GBK the bad unit is 1,
    // which is byte 3, and the message names U+1F600.
    UnencodableError payload{cs.display, bad_rune, Utf8OffsetOfUnit(text, bad_unit)};
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(bad_rune));
    std::string msg = Sprintf("%s (U+%s) at byte %d cannot be written in %s, the file's encoding", QuoteRune(bad_rune),
                              hex, static_cast<unsigned long long>(payload.offset), cs.display);
    return Error::Typed(std::move(payload), std::move(msg), {kErrUnencodable});
  }
  return out;
}

std::string DecodeOutput(std::string_view bytes, Cut cut) {
  std::string_view b = bytes;
  if (cut.start) {
    // A character has at most three continuation bytes, so a longer series is not the remainder of
    // one cut character and stays in the text.
    for (int k = 0; k < 3 && !b.empty() && IsContinuation(static_cast<unsigned char>(b[0])); ++k) b.remove_prefix(1);
  }
  if (cut.end) b = TrimPartialRune(b);
  if (ValidUTF8Fast(b)) return std::string(b);
  std::string_view rest = TrimPartialRune(b);
  // The cut tail is dropped only if a multi-byte character before it shows that the text is UTF-8.
  // After plain ASCII the same tail could just as well belong to a legacy charset, so detection
  // decides.
  if (rest.size() < b.size() && ValidUTF8Fast(rest) && RuneCount(rest) < rest.size()) return std::string(rest);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    // Invalid bytes after a UTF-8 mark: the rest is handled as output without
    // a mark, which would come here again for each further mark in a row.
    while (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return DecodeOutput(bytes, Cut{.start = false, .end = cut.end});
  }
  // Works on bytes and not on the trimmed b, because in a legacy charset the bytes that look like
  // continuations may be real characters.
  Sniffed s = Sniff(bytes, true);
  if (s.decoded) return std::move(*s.decoded);
  if (s.kind == Kind::kUnknown) return Decode(bytes, Kind::kGB18030);
  return Decode(bytes, s.kind);
}

}  // namespace tw::textenc
