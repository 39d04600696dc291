// The HTML tokenizer over any bytes: its own invariants hold (the walk ends,
// names are lower case, no carriage return from the input survives, valid
// UTF-8 stays valid); the tokens written back as HTML tokenize to the same
// tokens; markup-free text tokenizes to what UnescapeString makes of it.

#include <string>
#include <vector>

#include "fuzz.h"
#include "htmltok/htmltok.h"

namespace tw::fuzz {
namespace {

using htmltok::Token;
using htmltok::TokenType;

// The tokens with adjacent texts joined.
std::vector<Token> tokens(std::string_view input) {
  htmltok::Tokenizer tz(input);
  std::vector<Token> out;
  for (size_t guard = 0; guard <= input.size() + 1; ++guard) {
    Token t = tz.Next();
    if (t.type == TokenType::kEnd) break;
    if (t.type == TokenType::kText && !out.empty() && out.back().type == TokenType::kText) {
      out.back().data += t.data;
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string escape(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '\r') {
      out += "&#13;";
    } else if (quote && c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

bool isRaw(std::string_view name) {
  return name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript" || name == "plaintext" ||
         name == "script" || name == "style" || name == "xmp";
}

std::string write(const std::vector<Token>& toks) {
  std::string out;
  std::string raw;  // the raw-text element whose text comes next
  for (const Token& t : toks) {
    switch (t.type) {
      case TokenType::kText:
        // Script-like elements do not decode their text, so it goes back
        // as it came; title and textarea decode it, like ordinary text.
        out += isRaw(raw) ? t.data : escape(t.data, false);
        break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag:
        out += "<" + t.data;
        for (const auto& a : t.attrs) out += " " + a.name + "=\"" + escape(a.value, true) + "\"";
        out += t.type == TokenType::kSelfClosingTag ? "/>" : ">";
        break;
      case TokenType::kEndTag:
        out += "</" + t.data + ">";
        break;
      case TokenType::kComment:
        out += "<!--" + t.data + "-->";
        break;
      case TokenType::kDoctype:
        out += "<!DOCTYPE " + t.data + ">";
        break;
      case TokenType::kEnd:
        break;
    }
    if (raw != "plaintext") raw = t.type == TokenType::kStartTag ? t.data : "";
  }
  return out;
}

std::string show(const std::vector<Token>& toks) {
  std::string out;
  for (const Token& t : toks) {
    out += std::to_string(static_cast<int>(t.type)) + "(" + t.data;
    for (const auto& a : t.attrs) out += " " + a.name + "=" + a.value;
    out += ")";
  }
  return out;
}

TW_FUZZ_TARGET(htmltok) {
  const std::string_view input = in.Text();
  if (Error err = htmltok::CheckTokenizerProperties(input)) {
    TW_FUZZ_CHECK(false, err.Message() + " for " + Show(input));
  }

  const std::vector<Token> first = tokens(input);
  const std::string again = write(first);
  const std::vector<Token> second = tokens(again);
  TW_FUZZ_CHECK_EQ(show(second), show(first), "tokens written back read differently: " + Show(again));

  if (input.find_first_of(std::string_view("<\r\0", 3)) == std::string_view::npos) {
    const std::string text = first.empty() ? "" : first[0].data;
    TW_FUZZ_CHECK(first.size() <= 1, "markup-free text gave several tokens");
    TW_FUZZ_CHECK_EQ(text, htmltok::UnescapeString(input), "text and UnescapeString disagree");
  }
}

}  // namespace
}  // namespace tw::fuzz
