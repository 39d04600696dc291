#pragma once

// The small XML reader and writer of pinned context revisions. The writer
// escapes text so that a value always stays on one line; the reader is a
// bounded tokenizer for stored, untrusted documents: no DTD, no external or
// custom entity (only the five predefined entities and character
// references), and every limit is checked while tokenizing, before any
// record is filled. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::agent {

// Text with &, <, >, ", ' and tab, line feed, carriage return written as
// character references; every other byte as it is.
std::string xmlEscape(std::string_view text);

struct xmlToken {
  enum Kind { kStart, kEnd, kText };
  Kind kind = kText;
  std::string name;                                        // element name
  std::vector<std::pair<std::string, std::string>> attrs;  // start elements, decoded values
  std::string text;                                        // character data, decoded
};

struct xmlLimits {
  size_t max_tokens = 0;  // the token after this many fails
  int max_depth = 0;      // a start element deeper than this fails
  std::string too_many_tokens;
  std::string too_deep;
  std::string unbalanced;
};

// The tokens of a document. Comments and processing instructions are
// counted as tokens and then dropped; a self-closing element gives a start
// and an end token. Fails on a document type declaration, an unknown entity,
// a malformed tag, mismatched tags, invalid UTF-8 or characters outside the
// XML character set, and on the limits with their messages.
Result<std::vector<xmlToken>> xmlTokenize(std::string_view doc, const xmlLimits& limits);

// Whether r is a character XML 1.0 allows in a document.
bool isXMLChar(char32_t r);

}  // namespace tw::agent
