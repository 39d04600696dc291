/*
 * Parses, checks, lays out and writes JSON. Parser walks the text by recursive descent and, when
 * given a Doc, records each value as a Node with its source span; a Value is a shared handle on a
 * Doc plus a node index. Writer builds output in the order of its calls, with BeforeValue and Key
 * placing the separators, and keeps the first error it meets. The text-level functions combine the
 * two, and the read helpers at the end turn a Value into C++ types, with errors that gain their
 * path level by level.
 */
#include "base/json.h"
#include "base/crypto.h"
#include "base/json_canonical.h"
#include "base/json_kind.h"
#include "base/json_pieces.h"
#include "base/json_skip.h"
#include "base/strings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Nesting deeper than this is refused; the readers and writers recurse.
constexpr int kMaxDepth = 1000;

// Decodes one UTF-8 sequence at s[0..n) with the rules of Go's
// utf8.DecodeRune: overlong forms, surrogates and values above U+10FFFF are
// invalid, and an invalid sequence counts as one byte. Returns the length,
// and sets rune (-1 when invalid).
size_t DecodeRune(const unsigned char* s, size_t n, int32_t& rune) {
  // Reads the first byte unchecked, so n must be at least 1.
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  rune = -1;
  size_t len;
  // lo and hi bound the second byte alone, because that is where the forbidden ranges show: after
  // E0 it must be at least A0 (shorter forms exist below), after ED at most 9F (surrogates
  // follow), after F0 at least 90 and after F4 at most 8F. C0 and C1 could start only overlong
  // forms, so the two-byte leads begin at C2.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (n < len) return 1;
  if (s[1] < lo || s[1] > hi) return 1;
  for (size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 1;
  }
  if (len == 2) {
    rune = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
  } else if (len == 3) {
    // For E2 98 BA this is 0x2000 | 0x600 | 0x3A = 0x263A.
    rune = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  } else {
    rune = ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
  return len;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A character for an error text, like Go's quoteChar: 'x', '\n', '\x80'.
std::string QuoteChar(char c) {
  // Between single quotes it is ' that needs the backslash and not ", so these two do not go
  // through Quote. For the others the outer quotes of its result are replaced by single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = tw::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// ---------------------------------------------------------------------------
// The parsed document.

namespace internal {

// One parsed value. Nodes refer to the text and to each other by 32-bit numbers, which is why
// longer texts are refused before parsing. A node is appended before its children, so the root is
// always node 0.
struct Node {
  Value::Kind kind = Value::Kind::kNull;
  bool flag = false;   // the boolean; for strings: decoded text kept in Doc::strings
  uint32_t begin = 0;  // source span [begin, end)
  uint32_t end = 0;
  uint32_t first = 0;  // containers: first index in links; decoded strings: index in strings
  uint32_t count = 0;  // containers: elements or members
};

// A parsed text as flat vectors instead of a tree of allocations. The links of one container are
// contiguous: an array of two elements takes two of them, an object with two members four.
struct Doc {
  // The source: owned, or the caller's bytes for ParseBorrowed. A Doc is
  // never copied or moved once text is set (it lives behind a shared_ptr).
  std::string owned;
  // For an owned text this points into owned. A short std::string keeps its bytes inside the
  // object itself, so moving the Doc would leave this view dangling.
  std::string_view text;
  std::vector<Node> nodes;
  // Arrays: the element nodes; objects: key node, value node, pairwise.
  std::vector<uint32_t> links;
  std::vector<std::string> strings;

  std::string_view Span(const Node& n) const { return text.substr(n.begin, n.end - n.begin); }
  std::string_view StringOf(const Node& n) const {
    // Only strings with an escape or invalid UTF-8 have an entry in strings; the others are read
    // from the source between their quotes.
    if (n.flag) return strings[n.first];
    return text.substr(n.begin + 1, n.end - n.begin - 2);
  }
  static Value Make(std::shared_ptr<const Doc> doc, uint32_t node) { return Value(std::move(doc), node); }
};

}  // namespace internal

namespace {

using internal::Doc;
using internal::Node;
using Kind = Value::Kind;

// A recursive-descent parser with Go's error texts. With doc == nullptr it
// only validates.
class Parser {
 public:
  Parser(std::string_view text, Doc* doc) : s_(text), doc_(doc) {}

  Error Run() {
    SkipSpace();
    uint32_t root = 0;
    TW_TRY(ParseValue(root, 0));
    SkipSpace();
    // Only whitespace may follow the value here, while RunPrefix leaves the remainder to its
    // caller.
    if (pos_ < s_.size()) return Syntax("after top-level value");
    return Error();
  }

  // Parses the first value only; *end is the offset just after it.
  Error RunPrefix(size_t* end) {
    SkipSpace();
    uint32_t root = 0;
    TW_TRY(ParseValue(root, 0));
    *end = pos_;
    return Error();
  }

 private:
  Error Syntax(std::string_view context) const {
    // At the end of the text there is no character to name, so the context gives way to the
    // end-of-input error. Callers must leave pos_ on the offending byte, since the message quotes
    // it and gives its offset.
    if (pos_ >= s_.size()) return Error::New("json: unexpected end of JSON input");
    return Error::New("json: invalid character " + QuoteChar(s_[pos_]) + " " + std::string(context) + " (offset " +
                      std::to_string(pos_) + ")");
  }
  Error Eof() const { return Error::New("json: unexpected end of JSON input"); }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Takes the current position as the start of the span, so it must run before the first byte of
  // the value is consumed. When only validating it returns 0, a number that is not used then,
  // because each access to the nodes is guarded by doc_.
  uint32_t NewNode(Kind kind) {
    if (!doc_) return 0;
    doc_->nodes.push_back(Node{kind, false, static_cast<uint32_t>(pos_), 0, 0, 0});
    return static_cast<uint32_t>(doc_->nodes.size() - 1);
  }
  // Expects pos_ just past the value. It takes an index and not a reference because nodes may have
  // been reallocated while children were added.
  void EndNode(uint32_t n) {
    if (doc_) doc_->nodes[n].end = static_cast<uint32_t>(pos_);
  }

  // depth is the number of containers around the value, 0 for the root. The container parsers get
  // one more, so 1000 nested arrays pass and the 1001st is refused.
  Error ParseValue(uint32_t& node, int depth) {
    if (pos_ >= s_.size()) return Eof();
    switch (s_[pos_]) {
      case '{':
        return ParseObject(node, depth + 1);
      case '[':
        return ParseArray(node, depth + 1);
      case '"':
        return ParseString(node);
      case 't':
        return ParseLiteral(node, "true", Kind::kBool, true);
      case 'f':
        return ParseLiteral(node, "false", Kind::kBool, false);
      case 'n':
        return ParseLiteral(node, "null", Kind::kNull, false);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return ParseNumber(node);
        return Syntax("looking for beginning of value");
    }
  }

  // Compares byte by byte so that the error names the first wrong character: "trux" stops at x
  // with e expected, and "tru" is reported as ended input. What follows the word is left to the
  // caller.
  Error ParseLiteral(uint32_t& node, std::string_view word, Kind kind, bool flag) {
    node = NewNode(kind);
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) {
        return Syntax("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    if (doc_) doc_->nodes[node].flag = flag;
    EndNode(node);
    return Error();
  }

  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Checks the grammar only and converts nothing. The node keeps the span, so a number of any
  // length or precision survives as it was written. The caller has already seen a minus sign or a
  // digit at pos_.
  Error ParseNumber(uint32_t& node) {
    node = NewNode(Kind::kNumber);
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!Digit()) return Syntax("in numeric literal");
    }
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then
    // reports the 1 as unexpected.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!Digit()) return Syntax("after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!Digit()) return Syntax("in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    EndNode(node);
    return Error();
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" at pos_; -1 with pos_ at the bad
  // character when they are not hex.
  int ReadHex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      // -2 stands for the end of the text, which the callers report as ended input and not as a
      // bad character. On success pos_ is past the fourth digit; "00e9" gives 14 * 16 + 9 = 233.
      if (pos_ >= s_.size()) return -2;
      const int h = HexValue(s_[pos_]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Skips bytes of which none is a quote, a backslash or a control byte
  // (nor, with ascii_only, a byte of 0x80 or more), many at a time; it stops
  // at or a few bytes before the first such byte, never after it.
  void SkipPlainWords(size_t& pos, bool ascii_only) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (pos + 16 <= s_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + pos));
      // A control byte is one that its unsigned minimum with 0x1F leaves.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      // Bit k of the mask belongs to byte k, so the count of trailing zeros is the distance to the
      // first stop byte.
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      // Taken from v itself, movemask collects the top bits, which are set just for bytes of 0x80
      // or more.
      if (ascii_only) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask != 0) {
        pos += static_cast<size_t>(__builtin_ctz(mask));
        return;
      }
      pos += 16;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint64_t high_mask = ascii_only ? kHigh : 0;
    while (pos + 8 <= s_.size()) {
      uint64_t v;
      // memcpy because pos need not be aligned for a 64-bit read.
      std::memcpy(&v, s_.data() + pos, 8);
      const uint64_t quote = v ^ (kOnes * '"');
      const uint64_t slash = v ^ (kOnes * '\\');
      // The XOR above makes a matching byte zero, and (x - 1) & ~x sets the top bit of a zero
      // byte; the last term does the same for bytes below 0x20. A borrow may also flag a byte
      // above a real match, but it never starts without one. So the test is right for the word as
      // a whole, and the word is left unread for the caller to go through.
      const uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((v - kOnes * 0x20) & ~v);
      if (((special & kHigh) | (v & high_mask)) != 0) return;
      pos += 8;
    }
  }

  // The rest of a string after its opening quote, checked without decoding
  // it: all that Valid needs.
  Error ValidateStringRest(uint32_t node) {
    // UTF-8 is not checked here. Invalid bytes are replaced when a string is decoded and are no
    // error, so validation and parsing accept the same texts.
    while (true) {
      SkipPlainWords(pos_, false);
      if (pos_ >= s_.size()) return Eof();
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return Syntax("in string literal");
      // The word scan may stop some bytes early and leaves the tail of the text alone, so a plain
      // byte can still turn up and is stepped over singly.
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      switch (s_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          continue;
        case 'u':
          break;
        default:
          return Syntax("in string escape code");
      }
      ++pos_;
      // The value itself is dropped: an unpaired surrogate is no error when decoding either.
      const int r = ReadHex4();
      if (r == -2) return Eof();
      if (r < 0) return Syntax("in \\u hexadecimal character escape");
    }
    ++pos_;
    EndNode(node);
    return Error();
  }

  // The offset of the closing quote of the string whose bytes go on at
  // `from` (the input's end when it has none).
  size_t EncodedStringEnd(size_t from) const {
    while (from < s_.size()) {
      const void* found = std::memchr(s_.data() + from, '"', s_.size() - from);
      if (found == nullptr) break;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - s_.data());
      // A quote is escaped when an odd number of backslashes stands before it: one in \" and two
      // in \\", where the quote does end the string.
      size_t slashes = 0;
      while (quote - slashes > from && s_[quote - slashes - 1] == '\\') ++slashes;
      // A backslash before `from` belongs to an escape already read.
      if (slashes % 2 == 0) return quote;
      from = quote + 1;
    }
    return s_.size();
  }

  // A string that decodes to itself costs no copy, as its node is only a span. An escape or an
  // invalid UTF-8 byte ends the fast scan, and the string is then built in decoded, beginning with
  // the part already scanned.
  Error ParseString(uint32_t& node) {
    node = NewNode(Kind::kString);
    ++pos_;  // opening quote
    if (!doc_) return ValidateStringRest(node);
    const size_t start = pos_;
    bool plain = true;
    // Fast scan: stops at the closing quote, or at the first byte that needs decoding.
    while (pos_ < s_.size()) {
      // Bytes of 0x80 or more must stop the scan here, unlike in ValidateStringRest, because an
      // invalid one means that the text has to be rewritten.
      SkipPlainWords(pos_, true);
      if (pos_ >= s_.size()) break;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        break;
      }
      if (c < 0x20) return Syntax("in string literal");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      int32_t r;
      const size_t n = DecodeRune(reinterpret_cast<const unsigned char*>(s_.data() + pos_), s_.size() - pos_, r);
      if (r < 0) {
        plain = false;
        break;
      }
      pos_ += n;
    }
    if (plain) {
      // The loop also ends when the text runs out, so a missing closing quote is caught before
      // pos_ is moved past it.
      if (pos_ >= s_.size()) return Eof();
      ++pos_;
      EndNode(node);
      return Error();
    }
    std::string decoded;
    // Room for the string's encoded length up to its closing quote (the
    // decoded text is rarely longer), so that a long text is not copied
    // into a fresh block each time it outgrows the last one.
    decoded.reserve(EncodedStringEnd(pos_) - start);
    // These bytes passed the fast scan and go over unchanged.
    decoded.append(s_.data() + start, pos_ - start);
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return Syntax("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Eof();
        const char e = s_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            decoded += e;
            ++pos_;
            continue;
          case 'b':
            decoded += '\b';
            ++pos_;
            continue;
          case 'f':
            decoded += '\f';
            ++pos_;
            continue;
          case 'n':
            decoded += '\n';
            ++pos_;
            continue;
          case 'r':
            decoded += '\r';
            ++pos_;
            continue;
          case 't':
            decoded += '\t';
            ++pos_;
            continue;
          case 'u':
            break;
          default:
            return Syntax("in string escape code");
        }
        ++pos_;
        const int r = ReadHex4();
        if (r == -2) return Eof();
        if (r < 0) return Syntax("in \\u hexadecimal character escape");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with an immediately following low one;
          // anything else leaves it unpaired.
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const size_t save = pos_;
            pos_ += 2;
            const int r2 = ReadHex4();
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              AppendRune(decoded, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              continue;
            }
            pos_ = save;
          }
          decoded += kReplacement;
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A low surrogate met here has no high one before it, since a proper pair is consumed as
          // a whole above.
          decoded += kReplacement;
        } else {
          AppendRune(decoded, static_cast<char32_t>(r));
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII up to the next byte that needs a look is
        // copied at once (a long text with escapes used to grow by the byte).
        size_t end = pos_ + 1;
        // The word scan may stop short of the run's end, so the loop after it finishes the run
        // byte by byte.
        SkipPlainWords(end, true);
        while (end < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        decoded.append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      int32_t r;
      const size_t n = DecodeRune(reinterpret_cast<const unsigned char*>(s_.data() + pos_), s_.size() - pos_, r);
      if (r < 0) {
        // One bad byte becomes three, so the decoded text can outgrow the room reserved for it;
        // the string then simply grows.
        decoded += kReplacement;
      } else {
        decoded.append(s_.data() + pos_, n);
      }
      pos_ += n;
    }
    ++pos_;
    // Escapes made the text much shorter than the room kept for it.
    if (decoded.capacity() > 64 && decoded.capacity() - decoded.size() > decoded.size() / 4) decoded.shrink_to_fit();
    if (doc_) {
      Node& nd = doc_->nodes[node];
      nd.flag = true;
      // Taken before the push, so it is the index of the new entry.
      nd.first = static_cast<uint32_t>(doc_->strings.size());
      doc_->strings.push_back(std::move(decoded));
    }
    EndNode(node);
    return Error();
  }

  Error TooDeep() const { return Error::New("json: exceeded max depth (offset " + std::to_string(pos_) + ")"); }

  // Moves the children of a finished container from scratch_ into one contiguous run of links.
  // Inner containers close first: for [1,[2,3],4] links receives the two entries of the inner
  // array and then the three of the outer one, whose first is therefore 2. count is in members for
  // an object, while scratch_ holds two entries for each.
  void Close(uint32_t node, size_t mark, uint32_t count) {
    if (!doc_) return;
    Node& nd = doc_->nodes[node];
    nd.first = static_cast<uint32_t>(doc_->links.size());
    nd.count = count;
    doc_->links.insert(doc_->links.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark), scratch_.end());
    scratch_.resize(mark);
  }

  Error ParseArray(uint32_t& node, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    node = NewNode(Kind::kArray);
    ++pos_;
    // Entries below mark belong to the enclosing containers and must stay in place until those
    // close.
    const size_t mark = scratch_.size();
    uint32_t count = 0;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        SkipSpace();
        uint32_t child = 0;
        TW_TRY(ParseValue(child, depth));
        if (doc_) scratch_.push_back(child);
        ++count;
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        if (s_[pos_] == ',') {
          // A comma demands another element, so [1,] fails in ParseValue at the bracket.
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        return Syntax("after array element");
      }
    }
    Close(node, mark, count);
    EndNode(node);
    return Error();
  }

  Error ParseObject(uint32_t& node, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    node = NewNode(Kind::kObject);
    ++pos_;
    const size_t mark = scratch_.size();
    uint32_t count = 0;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        // This also refuses a closing brace after a comma, as in {"a":1,}.
        if (s_[pos_] != '"') return Syntax("looking for beginning of object key string");
        uint32_t key = 0;
        TW_TRY(ParseString(key));
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        if (s_[pos_] != ':') return Syntax("after object key");
        ++pos_;
        SkipSpace();
        uint32_t value = 0;
        TW_TRY(ParseValue(value, depth));
        if (doc_) {
          // Repeated keys are all kept in source order; Find and SortedMembers choose the last
          // one.
          scratch_.push_back(key);
          scratch_.push_back(value);
        }
        ++count;
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') {
          ++pos_;
          break;
        }
        return Syntax("after object key:value pair");
      }
    }
    Close(node, mark, count);
    EndNode(node);
    return Error();
  }

  std::string_view s_;
  Doc* doc_;
  size_t pos_ = 0;
  // Node indices of finished children whose containers are still open, used as a stack. It stays
  // empty when only validating.
  std::vector<uint32_t> scratch_;
};

Result<std::shared_ptr<const Doc>> ParseDoc(std::string_view text, bool borrow = false) {
  // Node offsets are 32-bit, so a longer text could not be addressed.
  if (text.size() >= UINT32_MAX) return Error::New("json: document too large");
  auto doc = std::make_shared<Doc>();
  // With borrow the caller's bytes must outlive the document and the Values made from it.
  // Otherwise the view is taken only once owned has its final content, and the parser reads that
  // copy, so the spans refer to it.
  if (borrow) {
    doc->text = text;
  } else {
    doc->owned.assign(text);
    doc->text = doc->owned;
  }
  Parser p(doc->text, doc.get());
  TW_TRY(p.Run());
  return std::shared_ptr<const Doc>(std::move(doc));
}

// Writes node n of d laid out compactly or indented, with strings and numbers
// as their source text (Go's Compact and Indent).
struct Layout {
  const Doc& d;
  bool indented;
  std::string_view prefix;
  std::string_view indent;
  std::string& out;

  void Newline(size_t depth) {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  }

  // depth is the nesting level of node n. Children go on lines one level deeper and the closing
  // bracket returns to depth; an empty container gets no line break and stays {} or [].
  void Emit(uint32_t n, size_t depth) {
    const Node& nd = d.nodes[n];
    switch (nd.kind) {
      case Kind::kArray:
      case Kind::kObject: {
        const bool obj = nd.kind == Kind::kObject;
        out += obj ? '{' : '[';
        const uint32_t step = obj ? 2 : 1;
        for (uint32_t i = 0; i < nd.count; ++i) {
          if (i > 0) out += ',';
          if (indented) Newline(depth + 1);
          // Members take two links each: with first at 10 and i at 3 the key is at 16 and the
          // value at 17.
          const uint32_t at = nd.first + i * step;
          if (obj) {
            out += d.Span(d.nodes[d.links[at]]);
            out += indented ? ": " : ":";
            Emit(d.links[at + 1], depth + 1);
          } else {
            Emit(d.links[at], depth + 1);
          }
        }
        if (indented && nd.count > 0) Newline(depth);
        out += obj ? '}' : ']';
        return;
      }
      default:
        out += d.Span(nd);
    }
  }
};

// The members of object node n as (key, value node) pairs sorted bytewise by
// key, keeping only the last of repeated keys.
std::vector<std::pair<std::string_view, uint32_t>> SortedMembers(const Doc& d, const Node& nd) {
  std::vector<std::pair<std::string_view, uint32_t>> members;
  members.reserve(nd.count);
  for (uint32_t i = 0; i < nd.count; ++i) {
    members.emplace_back(d.StringOf(d.nodes[d.links[nd.first + 2 * i]]), d.links[nd.first + 2 * i + 1]);
  }
  // The sort must be stable: equal keys then stay in source order, and the loop below, which drops
  // an entry when the next has the same key, keeps the one written last.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, uint32_t>> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

// Re-encodes node n through w (our escaping), members sorted when `sorted`.
void Reencode(Writer& w, const Doc& d, uint32_t n, bool sorted, bool shortest_numbers = false) {
  const Node& nd = d.nodes[n];
  switch (nd.kind) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(nd.flag);
      return;
    case Kind::kNumber:
      // Going through a double turns 1.0 into 1 and rounds integers that a double cannot hold,
      // while Raw below keeps the digits as written.
      if (shortest_numbers) {
        // Double fails for a value out of range (an infinity).
        w.Double(std::strtod(std::string(d.Span(nd)).c_str(), nullptr));
        return;
      }
      w.Raw(d.Span(nd));
      return;
    case Kind::kString:
      w.String(d.StringOf(nd));
      return;
    case Kind::kArray:
      w.BeginArray();
      for (uint32_t i = 0; i < nd.count; ++i) Reencode(w, d, d.links[nd.first + i], sorted, shortest_numbers);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      if (sorted) {
        for (const auto& [key, value] : SortedMembers(d, nd)) {
          w.Key(key);
          Reencode(w, d, value, sorted, shortest_numbers);
        }
      } else {
        for (uint32_t i = 0; i < nd.count; ++i) {
          w.Key(d.StringOf(d.nodes[d.links[nd.first + 2 * i]]));
          Reencode(w, d, d.links[nd.first + 2 * i + 1], sorted, shortest_numbers);
        }
      }
      w.EndObject();
      return;
  }
}

std::string TypeErrorText(const UnmarshalTypeError& e) {
  if (e.field.empty()) return "json: cannot unmarshal " + e.value + " into value of type " + e.type;
  return "json: cannot unmarshal " + e.value + " into field " + e.field + " of type " + e.type;
}

// The path starts out empty. PrependPath fills it as the error travels outwards and renews the
// text each time.
Error MakeTypeError(std::string value, std::string type) {
  UnmarshalTypeError e{std::move(value), "", std::move(type)};
  std::string text = TypeErrorText(e);
  return Error::Typed(std::move(e), std::move(text));
}

// A non-type error met while reading a member, kept with its member path.
struct FieldError {
  std::string field;
  Error cause;
};

// An index joins without a dot: "items" and "[2]" give "items[2]", while "a" and "b" give "a.b".
std::string JoinPath(std::string head, const std::string& rest) {
  if (rest.empty()) return head;
  if (rest[0] != '[') head += '.';
  return head + rest;
}

// Puts head in front of the path that err already carries; the enclosing levels call it in turn,
// innermost first. A type error keeps its payload and gets a new text with the longer path. Other
// errors are wrapped in a FieldError, and a second call lengthens the path of that wrapper instead
// of adding another around it.
Error PrependPath(const Error& err, std::string head) {
  if (const auto* uf = err.Payload<UnknownFieldError>()) {
    // With strict_paths set, an unknown field goes on to the FieldError branch below, whose text
    // shows the whole path.
    const internal::DecodeState* st = internal::CurrentDecode();
    if (!st || !st->strict_paths) {
      // Go's text: the member's name alone, however deep it sits.
      UnknownFieldError e{uf->name, JoinPath(std::move(head), uf->path)};
      std::string text = err.Message();
      return Error::Typed(std::move(e), std::move(text));
    }
  }
  if (const auto* te = err.Payload<UnmarshalTypeError>()) {
    UnmarshalTypeError e = *te;
    e.field = JoinPath(std::move(head), e.field);
    std::string text = TypeErrorText(e);
    return Error::Typed(std::move(e), std::move(text));
  }
  FieldError fe;
  if (const auto* prev = err.Payload<FieldError>()) {
    fe = FieldError{JoinPath(std::move(head), prev->field), prev->cause};
  } else {
    fe = FieldError{std::move(head), err};
  }
  std::string text = "json: field " + fe.field + ": " + fe.cause.Message();
  // Copied beforehand because the next statement moves fe, and the order in which function
  // arguments are evaluated is not fixed.
  Error cause = fe.cause;
  return Error::Typed(std::move(fe), std::move(text), {std::move(cause)});
}

// Whether a number literal that from_chars found out of range is too small
// (it then reads as zero, as in Go) rather than too large.
bool Underflows(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long magnitude = 0;
  bool seen_nonzero = false;
  long leading_zeros = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    const char c = lit[i];
    if (c == '.') continue;
    if (!seen_nonzero) {
      if (c == '0') {
        ++leading_zeros;
        continue;
      }
      seen_nonzero = true;
    }
  }
  // Without a nonzero digit in the mantissa the value is zero whatever the exponent.
  if (!seen_nonzero) return true;
  const size_t dot = lit.find('.');
  const size_t exp_at = lit.find_first_of("eE");
  // find gives npos when nothing is found, which is the largest size_t, so the minimum ignores it.
  const size_t int_end = std::min({dot, exp_at, lit.size()});
  const long int_digits = static_cast<long>(int_end - (lit[0] == '-' ? 1 : 0));
  // The position of the first nonzero digit relative to the point, to which the exponent is added.
  // 0.001e-400 gives 1 - 3 - 400 = -402, too small; 123e400 gives 3 + 400, too large. The caller
  // already knows the number to be out of range, so the sign of the sum is enough.
  magnitude = int_digits - leading_zeros;
  if (exp_at != std::string_view::npos) {
    long e = 0;
    std::string_view es = lit.substr(exp_at + 1);
    // from_chars accepts a minus sign but no plus.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto [p, ec] = std::from_chars(es.data(), es.data() + es.size(), e);
    if (ec == std::errc::result_out_of_range) return !es.empty() && es[0] == '-';
    // Saturate: past the range of long, the exponent's sign alone decides.
    if (__builtin_add_overflow(magnitude, e, &magnitude)) return e < 0;
  }
  return magnitude <= 0;
}

// Writes out only on success. A number too small for F becomes a zero with the sign of the
// literal, so -1e-400 reads as -0; one too large, such as 1e999, is a type error that quotes it.
template <class F>
Error ParseFloating(const Value& j, F& out, std::string_view want) {
  const std::string_view lit = j.NumberText();
  F v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec == std::errc::result_out_of_range && Underflows(lit)) {
    v = (!lit.empty() && lit[0] == '-') ? -F(0) : F(0);
  } else if (ec != std::errc() || p != lit.data() + lit.size()) {
    return MakeTypeError("number " + std::string(lit), std::string(want));
  }
  out = v;
  return Error();
}

std::string Describe(const Value& v) {
  if (v.kind() == Kind::kNumber) return "number " + std::string(v.NumberText());
  return std::string(KindName(v));
}

}  // namespace

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Strings and numbers.

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether some byte of w is below n (n at most 0x80).
constexpr bool anyByteBelow(uint64_t w, unsigned n) {
  // A byte below n borrows when n is subtracted, which sets its top bit, and ~w excludes bytes
  // that had that bit from the start. A borrow begins only at a byte that really is below n, so
  // the answer is exact for the word although the flagged position may not be.
  return ((w - kEachByte * n) & ~w & kHighBits) != 0;
}

// The XOR turns a byte equal to c into zero, the one value below 1.
constexpr bool anyByteIs(uint64_t w, unsigned char c) {
  return anyByteBelow(w ^ (kEachByte * c), 1);
}

// Whether eight bytes are printable ASCII that a JSON string keeps as they are.
bool plainWord(const unsigned char* p, bool escape_html) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if ((w & kHighBits) != 0 || anyByteBelow(w, 0x20) || anyByteIs(w, '"') || anyByteIs(w, '\\')) return false;
  return !escape_html || (!anyByteIs(w, '<') && !anyByteIs(w, '>') && !anyByteIs(w, '&'));
}

// From byte i of p[0..n), past every byte a JSON string keeps as it is, up
// to the first that needs a look (or n).
[[gnu::always_inline]] inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n, bool escape_html) {
#if defined(__SSE2__)
  // Sixteen bytes at a time up to the first that is not kept as it is.
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                  _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      if (escape_html) {
        stop = _mm_or_si128(
            stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp)));
      }
      // The top bits of v add the bytes of 0x80 and up, which must go through DecodeRune.
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop) | _mm_movemask_epi8(v));
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
      i += 16;
    }
  }
#endif
  while (i + 8 <= n && plainWord(p + i, escape_html)) i += 8;
  // The byte at i can still be a plain one, when fewer than eight remain or when the byte to stop
  // at lies further on in the word. Callers therefore have to handle plain bytes too.
  return i;
}

// The escaped form of s (without quotes) appended to out.
void EscapeInto(std::string& out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // start marks the first byte not yet copied. Kept bytes are appended as one run when an escape
  // interrupts them, and the last run after the loop.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    i = SkipPlain(p, i, n, escape_html);
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && (!escape_html || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    int32_t r;
    const size_t len = DecodeRune(p + i, n - i, r);
    if (r < 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two line separators are escaped whatever escape_html says; their last hex digit, 8 or
    // 9, completes the text.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

}  // namespace

size_t internal::KeptBytesEnd(std::string_view s, size_t i, bool escape_html) {
  return SkipPlain(reinterpret_cast<const unsigned char*>(s.data()), i, s.size(), escape_html);
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  EscapeInto(out, s, escape_html);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  EscapeInto(out, s, escape_html);
}

// Must agree with EscapeInto case by case, so a change to the escaping there needs the same change
// here. It starts from the raw length plus the two quotes and adds only what each escape adds: a,
// newline and b take 3 + 2 + 1 = 6 bytes.
size_t QuotedLength(std::string_view s, bool escape_html) {
  // What each ASCII byte adds to its own length: \" \\ \n \r \t \b \f
  // one, other control bytes five (\u00xx).
  static constexpr std::array<uint8_t, 128> kExtra = [] {
    std::array<uint8_t, 128> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = 5;
    // Overwrites the 5 of those control bytes that have a short form, and sets the quote and the
    // backslash, which had none.
    for (char c : std::string_view("\"\\\n\r\t\b\f")) t[static_cast<unsigned char>(c)] = 1;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t len = n + 2;
  size_t i = 0;
  while (i < n) {
    i = SkipPlain(p, i, n, escape_html);
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      len += kExtra[b];
      if (escape_html && (b == '<' || b == '>' || b == '&')) len += 5;
      ++i;
      continue;
    }
    int32_t r;
    const size_t width = DecodeRune(p + i, n - i, r);
    if (r < 0) {
      len += 5;  // one byte as \ufffd
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) len += 3;  // three bytes as \u2028
    i += width;
  }
  return len;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Go's float formatting: shortest digits, exponent form outside
// [1e-6, 1e21), exponent without a leading zero ("1e-7", "1e+21").
// The digits come from the scientific form in both cases: fixed-form
// to_chars would print a large value's exact trailing digits
// (12345678901234567168) where Go pads the shortest digits with zeros
// (12345678901234567000).
template <class F>
std::string FormatFloating(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_at = sci.find('e');
  const bool negative = sci[0] == '-';
  // The digits without their point, while exp is the power of ten of the first one: 1234.5 arrives
  // as 1.2345e+03 and gives "12345" and 3.
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e_at + 1);
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  const F a = std::fabs(v);
  std::string out;
  if (negative) out += '-';
  // Zero is kept out of the exponent form, which its size would otherwise select, and prints as 0,
  // or as -0 when it carries the sign.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10 && exp > 0) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // The point falls before, after or among the digits. 0.000015 has digits "15" and point -4, so
  // four zeros follow "0."; 12000 has "12" and point 5, so three zeros are appended; 1234.5 has
  // point 4 and is split there.
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

// Gives the value of a literal that denotes a whole number in the range of int64_t, however it is
// spelled: 1.5e1 is 15 and 100e-2 is 1, while 1.5 gives nothing. It works on the decimal digits
// and not through a double, so large values stay exact. Text that is not a JSON number gives
// nothing either.
std::optional<int64_t> IntegralValue(std::string_view lit) {
  size_t i = 0;
  const bool negative = i < lit.size() && lit[i] == '-';
  if (negative) ++i;
  // The digits of the mantissa without its point, and how many of them
  // stand before the point.
  std::string digits;
  long before_point = 0;
  const size_t int_start = i;
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') digits += lit[i++];
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || (int_digits > 1 && lit[int_start] == '0')) return std::nullopt;
  before_point = static_cast<long>(int_digits);
  if (i < lit.size() && lit[i] == '.') {
    const size_t frac_start = ++i;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') digits += lit[i++];
    if (i == frac_start) return std::nullopt;
  }
  long exponent = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) exp_negative = lit[i++] == '-';
    const size_t exp_start = i;
    // Saturated: an exponent past a million moves any digit out of range or
    // below the point.
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (lit[i] - '0');
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != lit.size()) return std::nullopt;
  // Leading zeros move the point left, trailing zeros say nothing.
  size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  // Zero needs no range check, and the search for the last nonzero digit below relies on there
  // being one.
  if (first == digits.size()) return int64_t{0};
  // For 0.05e2 the digits are 005 with one before the point; two leading zeros make that -1, the
  // exponent 2 makes it 1, and the result is 5.
  before_point -= static_cast<long>(first);
  size_t last = digits.size();
  while (digits[last - 1] == '0') --last;
  const std::string_view significant = std::string_view(digits).substr(first, last - first);
  const long places = before_point + exponent;  // digits of the value before its point
  // Fewer places than significant digits means that a fraction is left over. The int64_t range
  // ends at 19 digits, so more cannot fit.
  if (places < static_cast<long>(significant.size()) || places > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (long d = 0; d < places; ++d) {
    const uint64_t digit = d < static_cast<long>(significant.size()) ? significant[d] - '0' : 0;
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // 2^63 is allowed here, as it is the magnitude of the smallest int64_t. The negation is done
    // unsigned because that magnitude has no positive int64_t.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string FormatDouble(double v) {
  return FormatFloating(v);
}
std::string FormatFloat(float v) {
  return FormatFloating(v);
}

// ---------------------------------------------------------------------------
// Writer.

Writer::Writer() = default;
Writer::Writer(WriteOptions options) : opts_(std::move(options)) {}

// Only the first error is kept, since later ones often follow from it. Writing goes on, so callers
// have to look at error() before they use the text. Neither Take nor TakePieces clears it.
void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_ += opts_.prefix;
  for (size_t i = 0; i < depth; ++i) out_ += opts_.indent;
}

// Comes before the text of each value and puts what must precede it. In an array that is the comma
// and the line break; in an object Key has already written both, so only the key is marked as
// used. At the top level a second value before Take is an error.
void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (done_) Fail(Error::New("json: writer: more than one top-level value"));
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) Fail(Error::New("json: writer: object member without a key"));
    after_key_ = false;
    return;
  }
  if (top.has_items) out_ += ',';
  top.has_items = true;
  if (opts_.indented) Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Level{true, false});
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Level{false, false});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error::New("json: writer: EndObject without a matching BeginObject"));
    // A key left without a value gets null, so that the output keeps its form although the error
    // is recorded. If an object is open, it is then closed as usual.
    if (after_key_) {
      out_ += "null";
      after_key_ = false;
    }
    if (stack_.empty() || !stack_.back().object) return *this;
  }
  const bool had_items = stack_.back().has_items;
  stack_.pop_back();
  // The level is already popped, so the bracket is indented like the line that opened the object.
  if (opts_.indented && had_items) Newline(stack_.size());
  out_ += '}';
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    Fail(Error::New("json: writer: EndArray without a matching BeginArray"));
    return *this;
  }
  const bool had_items = stack_.back().has_items;
  stack_.pop_back();
  if (opts_.indented && had_items) Newline(stack_.size());
  out_ += ']';
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  // Nothing is written for a misplaced key: a member without a value would spoil the text after
  // it.
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Error::New("json: writer: Key outside an object or after another key"));
    return *this;
  }
  Level& top = stack_.back();
  if (top.has_items) out_ += ',';
  top.has_items = true;
  if (opts_.indented) Newline(stack_.size());
  AppendQuoted(out_, name, opts_.escape_html);
  out_ += opts_.indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  // A long text sent to the model has its quoted form made once for the
  // requests (a tool's output, written again in every checkpoint): the
  // bytes of that form are copied rather than quoted again.
  if (s.size() >= kSpilledTextMin) {
    // An empty form means that none is at hand, and the string is quoted in the ordinary way
    // below.
    if (const SharedText form = MadeSpilledQuotedForm(s, opts_.escape_html); !form.empty()) {
      const size_t from = out_.size();
      out_.resize(from + form.size());
      // When the read fails, out_ is cut back to its old length first, so that no half-filled room
      // stays in front of the appended copy.
      if (!ReadSpilledBytes(form.view(), out_.data() + from)) {
        out_.resize(from);
        out_.append(form.view());
      }
      if (stack_.empty()) done_ = true;
      return *this;
    }
  }
  AppendQuoted(out_, s, opts_.escape_html);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Base64String(std::string_view bytes) {
  BeforeValue();
  // The alphabet and the padding need no escaping, HTML or otherwise.
  out_.reserve(out_.size() + 2 + (bytes.size() + 2) / 3 * 4);
  out_ += '"';
  AppendBase64(out_, bytes);
  out_ += '"';
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::StringRef(std::string_view s) {
  // A threshold of 0 turns references off. Short strings and indented output are written directly.
  if (opts_.refer_strings_from == 0 || s.size() < opts_.refer_strings_from || opts_.indented) return String(s);
  BeforeValue();
  // Only the place in out_ is noted with the string, and out_ itself gets nothing. The separators
  // around it are written as for other values, and Take or TakePieces puts the parts together.
  pieces_.push_back(StringPiece{out_.size(), s});
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, end);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, end);
  if (stack_.empty()) done_ = true;
  return *this;
}

namespace {
Error Unsupported(double v) {
  return Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
}
}  // namespace

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Unsupported(v));
    // JSON has no form for NaN or infinities; null keeps the output well formed while the error
    // tells the caller.
    out_ += "null";
  } else {
    out_ += FormatDouble(v);
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Unsupported(v));
    out_ += "null";
  } else {
    out_ += FormatFloat(v);
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  if (json_text.empty()) return Null();
  // Indenting needs the parsed nodes. Otherwise a validating pass without a document is enough,
  // and the text goes in as written, with its own whitespace.
  if (opts_.indented) {
    auto doc = ParseDoc(json_text);
    if (!doc.ok()) {
      Fail(doc.error().Wrap("json: raw value"));
      return Null();
    }
    BeforeValue();
    // Starting at the current depth lines the inserted value up with what surrounds it.
    Layout{**doc, true, opts_.prefix, opts_.indent, out_}.Emit(0, stack_.size());
  } else {
    Parser p(json_text, nullptr);
    if (Error err = p.Run()) {
      Fail(err.Wrap("json: raw value"));
      return Null();
    }
    // Called only after the check: on failure Null makes this call itself, and two calls would
    // write two commas.
    BeforeValue();
    out_ += json_text;
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

std::string Writer::Take() {
  // With references pending, out_ alone lacks their text, so the pieces must be joined.
  if (!pieces_.empty()) return TakePieces().Join();
  if (!stack_.empty()) Fail(Error::New("json: writer: unclosed object or array"));
  if (opts_.trailing_newline) out_ += '\n';
  std::string out = std::move(out_);
  // A moved-from string has no specified content, so it is cleared to make the writer ready for
  // another value.
  out_.clear();
  stack_.clear();
  after_key_ = false;
  done_ = false;
  return out;
}

PiecedText Writer::TakePieces() {
  if (!stack_.empty()) Fail(Error::New("json: writer: unclosed object or array"));
  if (opts_.trailing_newline) out_ += '\n';
  PiecedText out(std::move(out_), std::move(pieces_), opts_.escape_html);
  out_.clear();
  pieces_.clear();
  stack_.clear();
  after_key_ = false;
  done_ = false;
  return out;
}

// ---------------------------------------------------------------------------
// Value.

Result<Value> Value::Parse(std::string_view text) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const internal::Doc> doc, ParseDoc(text));
  return internal::Doc::Make(std::move(doc), 0);
}

Result<Value> Value::ParseBorrowed(std::string_view text) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const internal::Doc> doc, ParseDoc(text, true));
  return internal::Doc::Make(std::move(doc), 0);
}

Result<std::string> ParseStringLiteral(std::string_view text) {
  if (text.size() >= UINT32_MAX) return Error::New("json: document too large");
  // A document over the caller's bytes: its nodes are offsets into text,
  // and only a string that needed decoding is copied.
  Doc doc;
  Parser p(text, &doc);
  TW_TRY(p.Run());
  const Node& root = doc.nodes.front();
  if (root.kind != Kind::kString) return Error::New("json: not a string literal");
  // The document is local to this function, so its decoded string can be moved out.
  if (root.flag) return std::move(doc.strings[root.first]);
  return std::string(text.substr(root.begin + 1, root.end - root.begin - 2));
}

Result<Value> ParseSingle(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return Error::New("unexpected EOF");
  size_t end = 0;
  {
    // The first pass only finds where the value ends; the document is built at the end, once the
    // remainder is known to be blank.
    Parser first(text, nullptr);
    TW_TRY(first.RunPrefix(&end));
  }
  size_t rest = end;
  while (rest < text.size() && IsSpace(text[rest])) ++rest;
  if (rest < text.size()) {
    // Another whole value is a second document; anything else is a syntax
    // error of the remainder.
    size_t ignored = 0;
    Parser second(text.substr(rest), nullptr);
    // The remainder decides the error: "1 2" gives "multiple JSON values" and "1 x" the syntax
    // error of x, whose offset counts from the start of the remainder.
    if (Error err = second.RunPrefix(&ignored); err) return err;
    return Error::New("multiple JSON values");
  }
  return Value::Parse(text.substr(0, end));
}

Result<FirstValue> ParseFirst(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return Error::New("unexpected EOF");
  if (text.size() >= UINT32_MAX) return Error::New("json: document too large");
  // One pass over the caller's text; the document keeps only the value's bytes.
  auto doc = std::make_shared<Doc>();
  size_t end = 0;
  {
    Parser p(text, doc.get());
    TW_TRY(p.RunPrefix(&end));
  }
  // The nodes hold offsets from the start of text. The copy begins at the same byte, leading
  // whitespace included, so the offsets hold for it as well.
  doc->owned.assign(text.substr(0, end));
  doc->text = doc->owned;
  return FirstValue{internal::Doc::Make(std::move(doc), 0), end};
}

namespace {

// Reads the members or elements of one object or array a value at a time:
// open at the opening bracket, then Next until it gives false.
class containerReader {
 public:
  explicit containerReader(std::string_view text) : s_(text) {}

  bool Open(char open, char close) {
    close_ = close;
    Space();
    if (i_ >= s_.size() || s_[i_] != open) return false;
    ++i_;
    Space();
    // An empty container is finished at once, so the first Next gives false with ok_ still true.
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      done_ = true;
    }
    return true;
  }

  // The next member's decoded name into *key (for an object), its value's
  // exact text into *value; false at the end, and with ok() false when the
  // text is not one valid container.
  bool Next(std::string* key, std::string_view* value) {
    // A true result vouches only for the item just read. The text may still turn out to be
    // malformed later, so Finish has to be asked before the items are used.
    if (done_ || !ok_) return false;
    if (key) {
      if (i_ >= s_.size() || s_[i_] != '"') return fail();
      // Parsed and not just cut out, so that escapes in the name are decoded. The end offset
      // counts from the opening quote, where i_ stands.
      Result<FirstValue> name = ParseFirst(s_.substr(i_));
      if (!name.ok()) return fail();
      *key = std::string(name->value.AsString());
      i_ += name->end;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail();
      ++i_;
      Space();
    }
    // Checks the value without building nodes, so that its exact text can be handed out as a view.
    Result<size_t> end = SkipFirst(s_.substr(i_));
    if (!end.ok()) return fail();
    *value = s_.substr(i_, *end);
    i_ += *end;
    Space();
    if (i_ < s_.size() && s_[i_] == ',') {
      // done_ stays false after a comma, so the next call must find another item and a trailing
      // comma fails there.
      ++i_;
      Space();
    } else if (i_ < s_.size() && s_[i_] == close_) {
      ++i_;
      done_ = true;
    } else {
      return fail();
    }
    return true;
  }

  // After Next gave false: whether the container was valid and nothing but
  // whitespace follows it.
  bool Finish() {
    Space();
    return ok_ && done_ && i_ == s_.size();
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  void Space() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  char close_ = 0;
  bool done_ = false;
  bool ok_ = true;
};

}  // namespace

// The offset counts from the start of text, leading whitespace included, so a caller can add it to
// its own position.
Result<size_t> SkipFirst(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return Error::New("unexpected EOF");
  size_t end = 0;
  Parser p(text, nullptr);
  TW_TRY(p.RunPrefix(&end));
  return end;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(
    std::string_view text, const std::function<bool(std::string_view)>& wanted) {
  containerReader r(text);
  if (!r.Open('{', '}')) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  std::string key;
  std::string_view value;
  while (r.Next(&key, &value)) {
    // key may be moved away because Next assigns it anew before it is read again.
    if (wanted(key)) out.emplace_back(std::move(key), value);
  }
  // A fault anywhere in the text discards the members gathered so far.
  if (!r.Finish()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::string_view, std::less<>>> StringMemberTexts(
    std::string_view text, std::initializer_list<std::string_view> names) {
  auto wanted = [&](std::string_view name) {
    for (std::string_view n : names) {
      if (n == name) return true;
    }
    return false;
  };
  std::optional<std::vector<std::pair<std::string, std::string_view>>> members = ObjectMembers(text, wanted);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view, std::less<>> out;
  for (auto& [name, raw] : *members) {
    // A wanted member that is not a string fails the whole call, while members that were not asked
    // for may hold anything.
    if (raw.empty() || raw.front() != '"') return std::nullopt;
    // Of repeated names the last one wins. The text keeps its quotes and escapes.
    out[std::move(name)] = raw;
  }
  return out;
}

std::optional<std::string> StringMember(std::string_view text, std::string_view name) {
  const auto members = StringMemberTexts(text, {name});
  if (!members) return std::nullopt;
  auto it = members->find(name);
  // An absent member gives an empty string, while a malformed text or a member that is not a
  // string gives no value.
  if (it == members->end()) return std::string();
  Result<Value> v = Value::Parse(it->second);
  if (!v.ok() || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

Remainder ClassifyRemainder(std::string_view rest, Error* syntax) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (i == rest.size()) return Remainder::kNone;
  size_t ignored = 0;
  Parser second(rest, nullptr);
  Error err = second.RunPrefix(&ignored);
  // One whole value is enough for kValue; what comes after it is not looked at. syntax may be null
  // and is written only for kInvalid.
  if (!err) return Remainder::kValue;
  if (syntax) *syntax = std::move(err);
  return Remainder::kInvalid;
}

// Whether the path of step s, spelled out, is path.
bool Presence::Spells(const Step& s, std::string_view path) const {
  // Compares from the end of path backwards, following the parents up to the root, so no path has
  // to be built. For items[2].name it takes off name, the dot, [2] and then items, which has no
  // parent, and the path must be empty by then.
  const Step* at = &s;
  while (true) {
    std::string_view segment;
    char digits[24];
    switch (at->kind) {
      case Step::Kind::kMember:
        segment = at->name;
        break;
      case Step::Kind::kKey:
        segment = std::string_view(keys_).substr(at->at, at->size);
        break;
      case Step::Kind::kIndex: {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, at->at);
        const std::string_view number(digits, static_cast<size_t>(end - digits));
        // The length is tested first because the other conditions index from the end of path. The
        // 2 stands for the brackets.
        if (path.size() < number.size() + 2 || path.back() != ']' ||
            path.substr(path.size() - 1 - number.size(), number.size()) != number ||
            path[path.size() - 2 - number.size()] != '[') {
          return false;
        }
        path.remove_suffix(number.size() + 2);
        if (at->parent < 0) return path.empty();
        at = &steps_[static_cast<size_t>(at->parent)];
        // An index follows its parent without a dot, so the dot check below must be passed over.
        continue;
      }
    }
    if (!path.ends_with(segment)) return false;
    path.remove_suffix(segment.size());
    if (at->parent < 0) return path.empty();
    // A member or key below another step follows a dot.
    if (path.empty() || path.back() != '.') return false;
    path.remove_suffix(1);
    at = &steps_[static_cast<size_t>(at->parent)];
  }
}

Presence::State Presence::Of(std::string_view path) const {
  // Searches from the last step back, so the later of two equal members decides. Steps for keys
  // and indices only form part of a path and have no state of their own.
  for (size_t i = steps_.size(); i > 0; --i) {
    const Step& s = steps_[i - 1];
    if (s.kind == Step::Kind::kMember && Spells(s, path)) return s.null ? State::kNull : State::kGiven;
  }
  return State::kAbsent;
}

// Builds the tree of steps while a value is decoded. Push makes the new step a child of the
// current one, makes it current, and returns the previous one as a mark, from which st.step can be
// restored.
struct PresenceAccess {
  static size_t Push(Presence& p, internal::DecodeState& st, Presence::Step step) {
    const int32_t mark = st.step;
    step.parent = mark;
    p.steps_.push_back(step);
    st.step = static_cast<int32_t>(p.steps_.size() - 1);
    // A negative mark, which means no step, turns into a large 32-bit number; cast back to int32_t
    // it is the same mark again.
    return static_cast<size_t>(static_cast<uint32_t>(mark));
  }
  static size_t Member(Presence& p, internal::DecodeState& st, std::string_view name, bool null) {
    ++p.members_;
    return Push(p, st, Presence::Step{Presence::Step::Kind::kMember, null, -1, name, 0, 0});
  }
  static size_t Index(Presence& p, internal::DecodeState& st, size_t index) {
    return Push(p, st, Presence::Step{Presence::Step::Kind::kIndex, false, -1, {}, index, 0});
  }
  static size_t Key(Presence& p, internal::DecodeState& st, std::string_view key) {
    // Keys are collected in one growing string, so a step stores an offset and a size, which stay
    // right when that string is reallocated.
    const size_t at = p.keys_.size();
    p.keys_ += key;
    return Push(p, st, Presence::Step{Presence::Step::Kind::kKey, false, -1, {}, at, key.size()});
  }
};

namespace internal {

namespace {
// One per thread, so decodes on different threads do not see each other's state.
thread_local DecodeState* current_decode = nullptr;
}  // namespace

DecodeState* CurrentDecode() {
  return current_decode;
}

// Saves the outer state and restores it on destruction, so that a decode started within another
// one hands back to it. Scopes must therefore end in the reverse order of their start.
DecodeScope::DecodeScope(DecodeState* state) : saved_(current_decode) {
  current_decode = state;
}
DecodeScope::~DecodeScope() {
  current_decode = saved_;
}

Error UnknownField(std::string_view key) {
  // Go's %q of the name, not a JSON string: "a<b" stays as it is.
  return Error::Typed(UnknownFieldError{std::string(key), std::string(key)}, "json: unknown field " + tw::Quote(key));
}

bool Recoverable(const Error& err) {
  return err.Payload<UnmarshalTypeError>() != nullptr || err.Payload<UnknownFieldError>() != nullptr;
}

// Dereferences options.presence without a check, as do the two functions below, so it must be set
// before they are called.
size_t NoteMember(DecodeState& st, std::string_view name, const Value& v) {
  return PresenceAccess::Member(*st.options.presence, st, name, v.IsNull());
}

size_t PushIndex(DecodeState& st, size_t index) {
  return PresenceAccess::Index(*st.options.presence, st, index);
}

size_t PushKey(DecodeState& st, std::string_view key) {
  return PresenceAccess::Key(*st.options.presence, st, key);
}

// Folds only A to Z; bytes of other letters must be identical. Such folding keeps the length, so
// unequal sizes settle the answer at once.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace internal

Value::Kind Value::kind() const {
  // A Value without a document counts as null, which lets the accessors below test the kind before
  // they touch doc_.
  return doc_ ? doc_->nodes[node_].kind : Kind::kNull;
}

bool Value::AsBool() const {
  return doc_ && doc_->nodes[node_].kind == Kind::kBool && doc_->nodes[node_].flag;
}

std::string_view Value::AsString() const {
  if (!IsString()) return {};
  return doc_->StringOf(doc_->nodes[node_]);
}

std::string_view Value::NumberText() const {
  if (!IsNumber()) return {};
  return doc_->Span(doc_->nodes[node_]);
}

std::string_view Value::Raw() const {
  if (!doc_) return "null";
  return doc_->Span(doc_->nodes[node_]);
}

Result<int64_t> Value::AsInt64() const {
  int64_t v = 0;
  // ReadInteger accepts null without an error, so without this check null would come back as 0.
  if (!IsNumber()) return TypeMismatch(*this, "integer");
  TW_TRY(internal::ReadInteger(*this, v, INT64_MIN, INT64_MAX));
  return v;
}

Result<uint64_t> Value::AsUint64() const {
  uint64_t v = 0;
  if (!IsNumber()) return TypeMismatch(*this, "unsigned integer");
  TW_TRY(internal::ReadUnsigned(*this, v, UINT64_MAX));
  return v;
}

Result<double> Value::AsDouble() const {
  double v = 0;
  if (!IsNumber()) return TypeMismatch(*this, "number");
  TW_TRY(internal::ReadDouble(*this, v));
  return v;
}

size_t Value::size() const {
  const Kind k = kind();
  if (k != Kind::kArray && k != Kind::kObject) return 0;
  return doc_->nodes[node_].count;
}

Value Value::At(size_t i) const {
  // A wrong kind or an index past the end gives a null Value and no error. An element shares doc_,
  // so it keeps the whole document alive.
  if (!IsArray() || i >= size()) return Value();
  return Value(doc_, doc_->links[doc_->nodes[node_].first + i]);
}

std::string_view Value::KeyAt(size_t i) const {
  if (!IsObject() || i >= size()) return {};
  return doc_->StringOf(doc_->nodes[doc_->links[doc_->nodes[node_].first + 2 * i]]);
}

Value Value::ValueAt(size_t i) const {
  if (!IsObject() || i >= size()) return Value();
  return Value(doc_, doc_->links[doc_->nodes[node_].first + 2 * i + 1]);
}

std::optional<Value> Value::Find(std::string_view key) const {
  // Runs backwards so that the last of repeated keys wins. The search is linear, and the IsObject
  // test keeps it away from arrays, which have a size too.
  for (size_t i = size(); i > 0 && IsObject(); --i) {
    if (KeyAt(i - 1) == key) return ValueAt(i - 1);
  }
  return std::nullopt;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  if (!IsArray()) return out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(At(i));
  return out;
}

std::vector<std::pair<std::string_view, Value>> Value::Members() const {
  std::vector<std::pair<std::string_view, Value>> out;
  if (!IsObject()) return out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.emplace_back(KeyAt(i), ValueAt(i));
  return out;
}

Error TypeMismatch(const Value& got, std::string_view want) {
  return MakeTypeError(Describe(got), std::string(want));
}

// ---------------------------------------------------------------------------
// Text-level functions.

bool Valid(std::string_view text) {
  Parser p(text, nullptr);
  return !p.Run();
}

void CompactEscapedTo(std::string_view in, void (*out)(void* arg, std::string_view piece), void* arg) {
  // The bytes inside a string that may need a look; every other one stays.
  static constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    // E2 is the first byte of U+2028 and U+2029, and also of many characters that stay as they
    // are.
    for (char c : std::string_view("\\\"<>&\xE2")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  // Passes over the bytes from `at` of which none may need a look, many at
  // a time, stopping at or a few bytes before the first that may.
  const auto skip_plain = [&](size_t at) {
#if defined(__SSE2__)
    const __m128i stops[] = {_mm_set1_epi8('\\'), _mm_set1_epi8('"'), _mm_set1_epi8('<'),
                             _mm_set1_epi8('>'),  _mm_set1_epi8('&'), _mm_set1_epi8(static_cast<char>(0xE2))};
    while (at + 16 <= in.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + at));
      __m128i hit = _mm_cmpeq_epi8(v, stops[0]);
      for (size_t k = 1; k < std::size(stops); ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, stops[k]));
      if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) {
        return at + static_cast<size_t>(__builtin_ctz(mask));
      }
      at += 16;
    }
#endif
    for (; at + 8 <= in.size(); at += 8) {
      uint64_t w;
      std::memcpy(&w, in.data() + at, sizeof w);
      if (anyByteIs(w, '\\') || anyByteIs(w, '"') || anyByteIs(w, '<') || anyByteIs(w, '>') || anyByteIs(w, '&') ||
          anyByteIs(w, 0xE2)) {
        break;
      }
    }
    return at;
  };
  size_t run = 0;  // start of the bytes not handed out yet
  auto flush = [&](size_t end) {
    if (end > run) out(arg, in.substr(run, end - run));
  };
  bool in_string = false;
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    if (in_string) {
      // Jumps ahead in blocks and then goes byte by byte to the exact stop; i is still inside the
      // string afterwards.
      i = skip_plain(i);
      while (i < n && !kStringStop[static_cast<unsigned char>(in[i])]) ++i;
      if (i == n) break;
    }
    const char c = in[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        flush(i);
        run = i + 1;
        continue;
      }
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '\\') {
      // Steps over the escaped byte, so that \" does not end the string. Both bytes stay in the
      // current run.
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    std::string_view replacement;
    size_t width = 1;
    if (c == '<') {
      replacement = "\\u003c";
    } else if (c == '>') {
      replacement = "\\u003e";
    } else if (c == '&') {
      replacement = "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // E2 80 A8 is U+2028 and E2 80 A9 is U+2029, three bytes replaced as one.
      replacement = in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;
    }
    flush(i);
    out(arg, replacement);
    // The loop adds the last step itself, so i moves by width in all.
    i += width - 1;
    run = i + 1;
  }
  flush(in.size());
}

std::string CompactEscaped(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  CompactEscapedTo(in, [](void* to, std::string_view piece) { static_cast<std::string*>(to)->append(piece); }, &out);
  return out;
}

Result<std::string> Compact(std::string_view text) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Doc> doc, ParseDoc(text));
  std::string out;
  // The compact form holds only bytes of the source and cannot be longer, so this one reservation
  // is enough.
  out.reserve(text.size());
  Layout{*doc, false, {}, {}, out}.Emit(0, 0);
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Doc> doc, ParseDoc(text));
  std::string out;
  out.reserve(text.size() * 2);
  Layout{*doc, true, prefix, indent, out}.Emit(0, 0);
  return out;
}

Result<std::string> Canonical(std::string_view text, CanonicalNumbers numbers) {
  // Arguments as models write them need no decoding: their strings are
  // escaped as ours are.
  if (numbers == CanonicalNumbers::kAsWritten) {
    // No result here is no error yet: the text then goes through the re-encoding, which handles
    // the general case and reports invalid input.
    if (std::optional<std::string> out = internal::CanonicalFromSpans(text)) return std::move(*out);
  }
  return internal::CanonicalByReencoding(text, numbers);
}

Result<std::string> internal::CanonicalByReencoding(std::string_view text, CanonicalNumbers numbers) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Doc> doc, ParseDoc(text));
  Writer w;
  Reencode(w, *doc, 0, true, numbers == CanonicalNumbers::kShortest);
  std::string out = w.Take();
  // Read after Take, which can record an error itself. With shortest numbers a literal such as
  // 1e999 becomes an infinity and fails here.
  if (w.error()) return w.error();
  return out;
}

// ---------------------------------------------------------------------------
// Helpers of the templates in json.h.

namespace internal {

void WriteQuotedScalar(Writer& w, bool v) {
  w.String(v ? "true" : "false");
}
void WriteQuotedScalar(Writer& w, int64_t v) {
  w.String(std::to_string(v));
}
void WriteQuotedScalar(Writer& w, uint64_t v) {
  w.String(std::to_string(v));
}
void WriteQuotedScalar(Writer& w, double v) {
  // Passed on to Double for its error and its null; quoted directly, the value would become an
  // ordinary string and no error would be recorded.
  if (!std::isfinite(v)) {
    w.Double(v);
    return;
  }
  w.String(FormatDouble(v));
}
void WriteQuotedScalar(Writer& w, float v) {
  if (!std::isfinite(v)) {
    w.Float(v);
    return;
  }
  w.String(FormatFloat(v));
}

void WriteValue(Writer& w, const Value& v) {
  if (!v.doc_) {
    w.Null();
    return;
  }
  // Not sorted: members keep their source order, and repeated keys are written each time they
  // occur.
  Reencode(w, *v.doc_, v.node_, false);
}

Error ReadScalar(const Value& j, bool& out) {
  // null leaves out untouched and is no error, so a default set beforehand survives. The other
  // Read functions below follow the same rule.
  if (j.IsNull()) return Error();
  if (!j.IsBool()) return TypeMismatch(j, "boolean");
  out = j.AsBool();
  return Error();
}

Error ReadInteger(const Value& j, int64_t& out, int64_t min, int64_t max) {
  if (j.IsNull()) return Error();
  if (!j.IsNumber()) return TypeMismatch(j, "integer");
  const std::string_view lit = j.NumberText();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars stops at a point or an exponent, so 1.0 and 1e3 are refused as integers. min and
  // max narrow the range for smaller types, and out keeps its old value on failure.
  if (ec != std::errc() || p != lit.data() + lit.size() || v < min || v > max) {
    return MakeTypeError("number " + std::string(lit), "integer");
  }
  out = v;
  return Error();
}

Error ReadUnsigned(const Value& j, uint64_t& out, uint64_t max) {
  if (j.IsNull()) return Error();
  if (!j.IsNumber()) return TypeMismatch(j, "unsigned integer");
  const std::string_view lit = j.NumberText();
  uint64_t v = 0;
  // For an unsigned type from_chars takes no minus sign, so -1 ends in the error below and does
  // not wrap around.
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size() || v > max) {
    return MakeTypeError("number " + std::string(lit), "unsigned integer");
  }
  out = v;
  return Error();
}

Error ReadDouble(const Value& j, double& out) {
  if (j.IsNull()) return Error();
  if (!j.IsNumber()) return TypeMismatch(j, "number");
  return ParseFloating(j, out, "number");
}

Error ReadFloat(const Value& j, float& out) {
  if (j.IsNull()) return Error();
  if (!j.IsNumber()) return TypeMismatch(j, "number");
  return ParseFloating(j, out, "number");
}

Error ReadString(const Value& j, std::string& out) {
  if (j.IsNull()) return Error();
  if (!j.IsString()) return TypeMismatch(j, "string");
  out.assign(j.AsString());
  return Error();
}

// Parses the content of the string as JSON of its own and accepts null or the wanted kind: a bool
// when want is "boolean", a number for any other want. The result owns a new document and does not
// depend on j.
Result<Value> Unquote(const Value& j, std::string_view want) {
  const std::string wanted = "string-encoded " + std::string(want);
  if (!j.IsString()) return TypeMismatch(j, wanted);
  auto inner = Value::Parse(j.AsString());
  const bool is_bool = want == "boolean";
  if (!inner.ok() || !(inner->IsNull() || (is_bool ? inner->IsBool() : inner->IsNumber()))) {
    return MakeTypeError("string " + tw::Quote(j.AsString()), wanted);
  }
  return *inner;
}

Error AtField(const Error& err, std::string_view name) {
  return PrependPath(err, std::string(name));
}

// Applied from the inside out: index 2 and then the field items give items[2].
Error AtIndex(const Error& err, size_t index) {
  return PrependPath(err, "[" + std::to_string(index) + "]");
}

}  // namespace internal

}  // namespace tw::json
