/*
 * Splits HTML into tokens in one forward walk over the input, decoding character references on the
 * way. Next tries raw text first, then markup, then plain text; the read functions share pos_ and
 * move it past what they take. A start tag such as "<script>" sets raw_tag_, which makes the next
 * call take the content up to the matching end tag without looking for other markup. Inside the
 * tokenizer a kEnd token means that there is nothing to deliver; when Next returns it, the input
 * is used up.
 */
#include "htmltok/htmltok.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/strings.h"

namespace tw::htmltok {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// Must be sorted by name in byte order, since findEntity does a binary search. A name written with
// ";" is looked up with the ";" included, so the entry has to carry it; a legacy form needs its
// own entry without.
constexpr Entity kEntities[] = {
#include "htmltok/entities.inc"
};
constexpr size_t kLongestEntity = 32;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The characters that numeric references to 0x80..0x9F stand for
// (windows-1252); 0 where the code point stays as it is.
constexpr std::array<uint16_t, 32> kC1 = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                          0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

const Entity* findEntity(std::string_view name) {
  const Entity* end = std::end(kEntities);
  const Entity* it = std::lower_bound(std::begin(kEntities), end, name,
                                      [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != end && it->name == name) return it;
  return nullptr;
}

// Decodes the reference that begins at s[i] == '&' into out and gives the
// position after it; a text that is no reference gives i + 1 with "&"
// appended. In an attribute, a legacy name without ";" followed by "=" or a
// letter or digit stays as written.
size_t decodeReference(std::string_view s, size_t i, bool in_attribute, std::string& out) {
  size_t p = i + 1;
  if (p < s.size() && s[p] == '#') {
    size_t q = p + 1;
    bool hex = false;
    if (q < s.size() && (s[q] == 'x' || s[q] == 'X')) {
      hex = true;
      ++q;
    }
    const size_t digits_start = q;
    uint64_t value = 0;
    while (q < s.size() && (hex ? isHex(s[q]) : isDigit(s[q]))) {
      const char c = s[q];
      const uint64_t d = isDigit(c) ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(lower(c) - 'a' + 10);
      // Held at 0x110000, one past the last code point, so that a long run of digits cannot
      // overflow; the value then stays there and becomes U+FFFD below.
      value = std::min<uint64_t>(value * (hex ? 16 : 10) + d, 0x110000);
      ++q;
    }
    if (q == digits_start) {
      out += '&';
      return i + 1;
    }
    if (q < s.size() && s[q] == ';') ++q;
    // Zero, surrogates and values past the last code point give U+FFFD. Between 0x80 and 0x9F,
    // "&#128;" becomes U+20AC through kC1[0], while "&#129;" finds 0 and stays U+0081.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out += kReplacement;
    } else if (value >= 0x80 && value <= 0x9F && kC1[value - 0x80] != 0) {
      AppendRune(out, kC1[value - 0x80]);
    } else {
      AppendRune(out, static_cast<char32_t>(value));
    }
    return q;
  }
  size_t q = p;
  while (q < s.size() && q - p < kLongestEntity && isAlnum(s[q])) ++q;
  if (q == p) {
    out += '&';
    return i + 1;
  }
  if (q < s.size() && s[q] == ';') {
    if (const Entity* e = findEntity(s.substr(p, q + 1 - p))) {
      out += e->text;
      return q + 1;
    }
  }
  // With no match that includes the ";", the longest listed prefix wins. If "amp" is listed,
  // "&ampx" gives "&x" in text; in an attribute the "x" after it stops the search and the "&"
  // stays as written.
  for (size_t len = q - p; len > 0; --len) {
    const Entity* e = findEntity(s.substr(p, len));
    if (e == nullptr) continue;
    const size_t after = p + len;
    if (in_attribute && after < s.size() && (s[after] == '=' || isAlnum(s[after]))) break;
    out += e->text;
    return after;
  }
  out += '&';
  return i + 1;
}

// Appends s[from, to) to out with "\r\n" and "\r" as "\n", NUL as U+FFFD,
// and references decoded when `refs`.
void appendText(std::string_view s, size_t from, size_t to, bool refs, bool in_attribute, std::string& out) {
  size_t i = from;
  while (i < to) {
    const char c = s[i];
    if (c == '\r') {
      out += '\n';
      i += (i + 1 < to && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\0') {
      out += kReplacement;
      ++i;
    } else if (c == '&' && refs) {
      // Cutting s at `to` keeps a reference from reading past the range, for instance beyond an
      // attribute's closing quote, while i still counts from the start of s.
      i = decodeReference(s.substr(0, to), i, in_attribute, out);
    } else {
      out += c;
      ++i;
    }
  }
}

bool isRawTag(std::string_view name) {
  static constexpr std::string_view kRaw[] = {"iframe", "noembed", "noframes", "noscript", "plaintext",
                                              "script", "style",   "textarea", "title",    "xmp"};
  return std::find(std::begin(kRaw), std::end(kRaw), name) != std::end(kRaw);
}

}  // namespace

std::string UnescapeString(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      i = decodeReference(s, i, false, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

Token Tokenizer::Next() {
  while (pos_ < in_.size()) {
    if (!raw_tag_.empty()) {
      Token t = readRawText();
      // Empty content, as in "<script></script>", gives kEnd with raw_tag_ cleared, so the loop
      // goes on and reads the end tag as markup.
      if (t.type != TokenType::kEnd) return t;
      continue;
    }
    if (in_[pos_] == '<') {
      Token tok;
      const size_t start = pos_;
      if (readMarkup(tok)) {
        // kEnd here is markup that yields no token ("</>", a tag cut off by
        // the end of input).
        if (tok.type == TokenType::kEnd) continue;
        return tok;
      }
      pos_ = start;
    }
    return readText();
  }
  return Token{};
}

Token Tokenizer::readText() {
  // A "<" that begins no markup is text; so is everything up to the next one
  // that does.
  size_t end = pos_ + 1;
  while (end < in_.size()) {
    // These conditions mirror the cases in which readMarkup returns true. Were they looser, text
    // such as "a < b" would fall into two tokens.
    if (in_[end] == '<' && end + 1 < in_.size()) {
      const char c = in_[end + 1];
      if (isAlpha(c) || c == '!' || c == '?' || (c == '/' && end + 2 < in_.size())) break;
    }
    ++end;
  }
  Token t;
  t.type = TokenType::kText;
  appendText(in_, pos_, end, true, false, t.data);
  pos_ = end;
  return t;
}

Token Tokenizer::readRawText() {
  size_t end = in_.size();
  if (raw_tag_ != "plaintext") {
    size_t i = pos_;
    while ((i = in_.find("</", i)) != std::string_view::npos) {
      // A delimiter must follow the name, so neither "</scripts>" nor a "</script" at the very end
      // closes a script. Without a closing tag the content runs to the end of the input.
      const size_t name_end = i + 2 + raw_tag_.size();
      if (name_end < in_.size() && EqualFoldASCII(in_.substr(i + 2, raw_tag_.size()), raw_tag_) &&
          (isSpace(in_[name_end]) || in_[name_end] == '/' || in_[name_end] == '>')) {
        end = i;
        break;
      }
      i += 2;
    }
    if (end == pos_) {
      raw_tag_.clear();
      return Token{};
    }
  }
  Token t;
  t.type = TokenType::kText;
  // References are decoded in title and textarea only; in a script "&lt;" stays four characters.
  appendText(in_, pos_, end, raw_tag_ == "title" || raw_tag_ == "textarea", false, t.data);
  pos_ = end;
  if (raw_tag_ != "plaintext") raw_tag_.clear();
  return t;
}

// Expects pos_ on a "<". False means that this "<" is plain text, which Next then hands to
// readText; true with type kEnd means that markup was consumed but yields no token.
bool Tokenizer::readMarkup(Token& tok) {
  if (pos_ + 1 >= in_.size()) return false;
  const char c = in_[pos_ + 1];
  if (c == '!') {
    pos_ += 2;
    if (in_.substr(pos_, 2) == "--") {
      pos_ += 2;
      tok = readComment();
      return true;
    }
    if (pos_ + 7 <= in_.size() && EqualFoldASCII(in_.substr(pos_, 7), "doctype")) {
      pos_ += 7;
      // "<!DOCTYPE html>" gives "html". Without a ">" gt is the input's size, and the min below
      // keeps pos_ from passing the end.
      size_t gt = in_.find('>', pos_);
      if (gt == std::string_view::npos) gt = in_.size();
      tok.type = TokenType::kDoctype;
      appendText(in_, pos_, gt, false, false, tok.data);
      tok.data = std::string(TrimSpace(tok.data));
      pos_ = std::min(gt + 1, in_.size());
      return true;
    }
    tok = readBogusComment();
    return true;
  }
  if (c == '?') {
    // Moves past the "<" only, so the "?" belongs to the comment: "<?xml?>" gives "?xml?".
    ++pos_;
    tok = readBogusComment();
    return true;
  }
  if (c == '/') {
    if (pos_ + 2 >= in_.size()) return false;
    const char d = in_[pos_ + 2];
    if (d == '>') {
      // "</>" is dropped.
      pos_ += 3;
      tok = Token{};
      return true;
    }
    if (!isAlpha(d)) {
      pos_ += 2;
      tok = readBogusComment();
      return true;
    }
    pos_ += 2;
    tok.type = TokenType::kEndTag;
    readTagBody(tok);
    if (tok.type == TokenType::kEnd) return true;
    tok.type = TokenType::kEndTag;
    // Attributes of an end tag are parsed so that a ">" inside quotes does not end the tag, and
    // then dropped.
    tok.attrs.clear();
    return true;
  }
  if (!isAlpha(c)) return false;
  ++pos_;
  tok.type = TokenType::kStartTag;
  readTagBody(tok);
  if (tok.type == TokenType::kStartTag && isRawTag(tok.data)) raw_tag_ = tok.data;
  return true;
}

// Reads from the first letter of the name past the closing ">", filling tok.data and tok.attrs. If
// the input ends first, tok is reset to kEnd and what was read of the tag is discarded.
void Tokenizer::readTagBody(Token& tok) {
  const size_t n = in_.size();
  auto appendLower = [](std::string& out, char ch) {
    if (ch == '\0') {
      out += kReplacement;
    } else {
      out += lower(ch);
    }
  };
  // Tag name.
  while (pos_ < n && !isSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') appendLower(tok.data, in_[pos_++]);
  bool self_closing = false;
  while (true) {
    // Before an attribute name.
    while (pos_ < n && isSpace(in_[pos_])) ++pos_;
    if (pos_ >= n) {
      tok = Token{};
      return;
    }
    if (in_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (in_[pos_] == '/') {
      ++pos_;
      if (pos_ < n && in_[pos_] == '>') {
        ++pos_;
        self_closing = true;
        break;
      }
      // A "/" with no ">" right after it only separates: "<a/b>" has the attribute b.
      continue;
    }
    Attribute attr;
    appendLower(attr.name, in_[pos_++]);  // a leading "=" belongs to the name
    while (pos_ < n && !isSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' && in_[pos_] != '=') {
      appendLower(attr.name, in_[pos_++]);
    }
    while (pos_ < n && isSpace(in_[pos_])) ++pos_;
    if (pos_ < n && in_[pos_] == '=') {
      ++pos_;
      while (pos_ < n && isSpace(in_[pos_])) ++pos_;
      if (pos_ < n && (in_[pos_] == '"' || in_[pos_] == '\'')) {
        const char q = in_[pos_++];
        const size_t close = in_.find(q, pos_);
        if (close == std::string_view::npos) {
          tok = Token{};
          pos_ = n;
          return;
        }
        appendText(in_, pos_, close, true, true, attr.value);
        pos_ = close + 1;
      } else {
        // An unquoted value ends at white space or ">" but not at "/": "<a href=x/>" gives the
        // value "x/" and a plain start tag.
        const size_t from = pos_;
        while (pos_ < n && !isSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
        appendText(in_, from, pos_, true, true, attr.value);
      }
    }
    // The first of two equal names wins: "a=1 A=2" keeps a with the value 1, as both names are
    // already in lower case.
    const bool duplicate =
        std::any_of(tok.attrs.begin(), tok.attrs.end(), [&](const Attribute& a) { return a.name == attr.name; });
    if (!duplicate) tok.attrs.push_back(std::move(attr));
  }
  if (self_closing && tok.type == TokenType::kStartTag) tok.type = TokenType::kSelfClosingTag;
}

Token Tokenizer::readComment() {
  Token t;
  t.type = TokenType::kComment;
  // "<!-->" and "<!--->" are empty comments.
  if (pos_ < in_.size() && in_[pos_] == '>') {
    ++pos_;
    return t;
  }
  if (in_.substr(pos_, 2) == "->") {
    pos_ += 2;
    return t;
  }
  // Without an end mark the comment takes the rest of the input. Otherwise the earlier mark
  // counts: for "x--!>y-->" b is 1 and a is 6, counted from pos_, so the comment is "x" and
  // reading goes on at "y".
  size_t end = in_.size();
  size_t after = in_.size();
  const size_t a = in_.find("-->", pos_);
  const size_t b = in_.find("--!>", pos_);
  if (a != std::string_view::npos && (b == std::string_view::npos || a <= b)) {
    end = a;
    after = a + 3;
  } else if (b != std::string_view::npos) {
    end = b;
    after = b + 4;
  }
  appendText(in_, pos_, end, false, false, t.data);
  pos_ = after;
  return t;
}

Token Tokenizer::readBogusComment() {
  Token t;
  t.type = TokenType::kComment;
  size_t gt = in_.find('>', pos_);
  if (gt == std::string_view::npos) gt = in_.size();
  appendText(in_, pos_, gt, false, false, t.data);
  pos_ = std::min(gt + 1, in_.size());
  return t;
}

// Walks the whole input and returns the first broken rule as an error, or an empty Error when
// names, line ends and encoding hold for each token.
Error CheckTokenizerProperties(std::string_view input) {
  Tokenizer tz(input);
  // Invalid bytes are copied through, so valid output is demanded only for valid input. There the
  // tokenizer cuts at ASCII characters, which never split a longer sequence.
  const bool valid = ValidUTF8(input);
  // A numeric reference to 13 ("&#13;") stands for a carriage return that
  // stays, as the standard says; only those of the input text go.
  const bool cr_refs = input.find("&#") != std::string_view::npos;
  // Every token consumes input, so the walk ends within size + 1 tokens.
  for (size_t count = 0; count <= input.size() + 1; ++count) {
    Token t = tz.Next();
    if (t.type == TokenType::kEnd) return Error();
    auto lowerName = [](std::string_view s) {
      return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    if (t.type == TokenType::kStartTag || t.type == TokenType::kEndTag || t.type == TokenType::kSelfClosingTag) {
      if (!lowerName(t.data)) return Errorf("tag name %q is empty or not lower case", t.data);
      for (const Attribute& a : t.attrs) {
        if (!lowerName(a.name)) return Errorf("attribute name %q is empty or not lower case", a.name);
        if (!cr_refs && a.value.find('\r') != std::string::npos) {
          return Error::New("attribute value holds a carriage return");
        }
        if (valid && !ValidUTF8(a.value)) return Error::New("attribute value is not valid UTF-8");
      }
    }
    if (!cr_refs && t.data.find('\r') != std::string::npos) return Error::New("token holds a carriage return");
    if (valid && !ValidUTF8(t.data)) return Errorf("token %q is not valid UTF-8", t.data);
  }
  // Reached when size + 2 calls brought no kEnd, which means that some token consumed nothing.
  return Error::New("the tokenizer did not reach the end of its input");
}

}  // namespace tw::htmltok
