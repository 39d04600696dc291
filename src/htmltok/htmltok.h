#pragma once

// An HTML5 tokenizer: the tokenization rules of the HTML standard, run
// without a tree builder and without a context element. It hands out text,
// start, end and self-closing tags, comments and doctypes one by one, with
// tag and attribute names in lower case, character references decoded in
// text and attribute values, and every "\r\n" or lone "\r" turned into "\n".
// After a start tag of script, style, iframe, noembed, noframes, noscript,
// plaintext, textarea, title or xmp everything up to the matching end tag is
// text (references decoded only for textarea and title); after plaintext,
// everything is.
//
// The tokenizer never fails: malformed markup is tokenized as the standard
// says, and the end of input gives a kEnd token (then kEnd forever).
// A Tokenizer is used by one thread; it keeps a view of the input, which
// must outlive it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::htmltok {

enum class TokenType { kEnd, kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

struct Attribute {
  std::string name;   // lower case
  std::string value;  // references decoded
};

struct Token {
  TokenType type = TokenType::kEnd;
  // The text of kText and kComment; the lower-case name of tags; the
  // doctype's text for kDoctype.
  std::string data;
  std::vector<Attribute> attrs;  // start and self-closing tags, in order
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}
  Token Next();

 private:
  Token readText();
  Token readRawText();
  // At "<": a tag, comment or doctype token, or false when the "<" is text.
  bool readMarkup(Token& tok);
  void readTagBody(Token& tok);
  Token readComment();
  Token readBogusComment();

  std::string_view in_;
  size_t pos_ = 0;
  std::string raw_tag_;  // the open raw-text element, or empty
};

// s with its character references decoded as in text.
std::string UnescapeString(std::string_view s);

// Checks the tokenizer's invariants on input: the walk ends, tag and
// attribute names are lower case and non-empty, no text or value holds
// "\r", and the decoded output is valid UTF-8 when the input is. For
// fuzzing and its replay test; gives the first violation.
Error CheckTokenizerProperties(std::string_view input);

}  // namespace tw::htmltok
