#include "tool/builtin/html_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "htmltok/htmltok.h"

namespace tw::tool::builtin {
namespace {

bool isUnicodeSpace(uint32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The code point of the UTF-8 sequence at s[i] and its length; an invalid
// byte reads as U+FFFD of length 1.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = 0;
  uint32_t r = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    r = b & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, len};
}

// The last whole character of a non-empty s (U+FFFD when s ends in a broken
// sequence).
uint32_t lastRune(std::string_view s) {
  size_t start = s.size() - 1;
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) --start;
  auto [r, len] = decodeAt(s, start);
  if (start + len != s.size()) return 0xFFFD;
  return r;
}

bool allSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeAt(s, i);
    if (!isUnicodeSpace(r)) return false;
    i += len;
  }
  return true;
}

std::string collapseHTMLInlineText(std::string_view s) {
  if (s.empty()) return "";
  std::string out;
  bool first_space = false;
  bool last_space = false;
  bool any_word = false;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeAt(s, i);
    const bool space = isUnicodeSpace(r);
    if (i == 0) first_space = space;
    if (space) {
      pending_space = true;
    } else {
      if (any_word && pending_space) out += ' ';
      out.append(s.substr(i, len));
      any_word = true;
      pending_space = false;
    }
    last_space = space;
    i += len;
  }
  if (!any_word) return " ";
  if (first_space) out.insert(out.begin(), ' ');
  if (last_space) out += ' ';
  return out;
}

bool startsWithSpaceOrPunct(std::string_view s) {
  if (s.empty()) return false;
  auto [r, len] = decodeAt(s, 0);
  return isUnicodeSpace(r) ||
         (r < 0x80 && std::string_view(".,;:!?)]}").find(static_cast<char>(r)) != std::string_view::npos);
}

bool isBlock(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {
      "p",       "h1",      "h2",       "h3",         "h4",        "h5",     "h6",      "ol",      "ul",
      "li",      "dl",      "dt",       "dd",         "tr",        "td",     "th",      "div",     "nav",
      "pre",     "head",    "main",     "html",       "form",      "body",   "aside",   "tfoot",   "thead",
      "table",   "tbody",   "figure",   "footer",     "dialog",    "header", "caption", "details", "section",
      "address", "article", "fieldset", "blockquote", "figcaption"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

class htmlTextWriter {
 public:
  void StartTag(std::string_view name) {
    if (name == "h1" || name == "title") {
      blankThen("# ");
    } else if (name == "h2") {
      blankThen("## ");
    } else if (name == "h3") {
      blankThen("### ");
    } else if (name == "h4" || name == "h5" || name == "h6") {
      blankThen("#### ");
    } else if (name == "blockquote") {
      blankThen("> ");
    } else if (name == "pre") {
      blankThen("```\n");
    } else if (name == "li") {
      lineBreakIfNeeded();
      out_ += "- ";
    } else if (name == "td" || name == "th") {
      ensureCellBoundary();
    } else if (name == "br" || name == "hr" || isBlock(name)) {
      lineBreakIfNeeded();
    }
  }

  void SelfClosingTag(std::string_view name) {
    if (name == "br" || name == "hr" || isBlock(name)) lineBreakIfNeeded();
  }

  void EndTag(std::string_view name) {
    if (name == "a") {
      EndLink();
    } else if (name == "td" || name == "th") {
    } else if (name == "p" || name == "li" || name == "tr") {
      lineBreakIfNeeded();
    } else if ((name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') || name == "title" ||
               name == "blockquote") {
      ensureBlankLine();
    } else if (name == "pre") {
      lineBreakIfNeeded();
      out_ += "```\n";
      ensureBlankLine();
    } else if (isBlock(name)) {
      lineBreakIfNeeded();
    }
  }

  void PushLink(std::string target) { links_.push_back(std::move(target)); }

  void EndLink() {
    if (links_.empty()) return;
    std::string target = std::move(links_.back());
    links_.pop_back();
    if (!target.empty()) out_ += " (" + target + ")";
  }

  void Text(std::string_view raw, bool in_pre) {
    std::string text = htmltok::UnescapeString(raw);
    text = ReplaceAll(text, "\xC2\xA0", " ");
    if (in_pre) {
      out_ += text;
      return;
    }
    text = collapseHTMLInlineText(text);
    if (text.empty() || allSpace(text)) {
      if (!lastIsSpace()) out_ += ' ';
      return;
    }
    if (!out_.empty() && !lastIsSpace() && !startsWithSpaceOrPunct(text)) out_ += ' ';
    out_ += text;
  }

  // Whether the output ends in a white-space character. The last whole
  // character is decoded: a multi-byte character whose last byte happens to
  // be 0x85 or 0xA0 ("à" is C3 A0) is not white space.
  bool lastIsSpace() const { return !out_.empty() && isUnicodeSpace(lastRune(out_)); }

  const std::string& out() const { return out_; }

 private:
  void lineBreakIfNeeded() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  void ensureBlankLine() {
    if (out_.empty() || HasSuffix(out_, "\n\n")) return;
    if (out_.back() != '\n') out_ += '\n';
    out_ += '\n';
  }
  void blankThen(std::string_view mark) {
    ensureBlankLine();
    out_ += mark;
  }
  void ensureCellBoundary() {
    if (out_.empty() || out_.back() == '\n' || HasSuffix(out_, " | ")) return;
    out_ += " | ";
  }

  std::string out_;
  std::vector<std::string> links_;
};

std::string htmlAttr(const htmltok::Token& tok, std::string_view name) {
  for (const htmltok::Attribute& a : tok.attrs) {
    if (EqualFoldASCII(a.name, name)) return htmltok::UnescapeString(a.value);
  }
  return "";
}

}  // namespace

std::string normalizeHTMLText(std::string_view text) {
  std::string s = ReplaceAll(text, "\r\n", "\n");
  // Blanks before a line break go; then runs of three or more line breaks
  // (blank lines are empty by now) become one empty line.
  std::string a;
  a.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
    }
    a += c;
  }
  std::string b;
  b.reserve(a.size());
  size_t run = 0;
  for (char c : a) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    b += c;
  }
  return std::string(TrimSpace(b));
}

std::string htmlToText(std::string_view html) {
  htmltok::Tokenizer tz(html);
  htmlTextWriter w;
  int skip = 0;
  int pre = 0;
  for (htmltok::Token t = tz.Next(); t.type != htmltok::TokenType::kEnd; t = tz.Next()) {
    switch (t.type) {
      case htmltok::TokenType::kText:
        if (skip == 0) w.Text(t.data, pre > 0);
        break;
      case htmltok::TokenType::kStartTag:
        if (t.data == "script" || t.data == "style") {
          ++skip;
        } else if (skip > 0) {
        } else if (t.data == "a") {
          w.PushLink(std::string(TrimSpace(htmlAttr(t, "href"))));
        } else {
          w.StartTag(t.data);
          if (t.data == "pre") ++pre;
        }
        break;
      case htmltok::TokenType::kEndTag:
        if (skip > 0) {
          if (t.data == "script" || t.data == "style") --skip;
          break;
        }
        if (t.data == "pre" && pre > 0) --pre;
        w.EndTag(t.data);
        break;
      case htmltok::TokenType::kSelfClosingTag:
        w.SelfClosingTag(t.data);
        break;
      default:
        break;
    }
  }
  return normalizeHTMLText(w.out());
}

}  // namespace tw::tool::builtin
