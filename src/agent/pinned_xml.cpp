// A bounded XML tokenizer and the escaping of the revision writer.

#include "agent/pinned_xml.h"

#include "base/error.h"
#include "base/strings.h"

namespace tw::agent {

// Leaves out the surrogates D800 to DFFF, FFFE and FFFF, and the control characters below 0x20
// other than tab, line feed and carriage return.
bool isXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

namespace {

// Takes any byte from 0x80 up, so that names in other scripts pass byte by byte; name() then
// checks the whole name as UTF-8.
bool isNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the document once: run() hands each piece to markup() or text(), which either moves pos_
// past it or fails, so the loop ends. An object serves for one run, since the tokens are moved out
// at the end.
class tokenizer {
 public:
  tokenizer(std::string_view doc, const xmlLimits& limits) : s_(doc), lim_(limits) {}

  Result<std::vector<xmlToken>> run() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<') {
        TW_TRY(markup());
      } else {
        TW_TRY(text());
      }
    }
    // Catches elements still open at the end. A single root is not required: an empty document
    // gives no tokens, and text outside any element is passed on.
    if (depth_ != 0) return Error::New(lim_.unbalanced);
    return std::move(out_);
  }

 private:
  Error count() {
    // With max_tokens 3 the fourth token fails. Callers count before they push, so the list does
    // not grow past the limit.
    if (++tokens_ > lim_.max_tokens) return Error::New(lim_.too_many_tokens);
    return Error();
  }

  // The reported byte is where pos_ stands, which for text and attribute values is the start of
  // the run and not the offending character.
  Error syntax(std::string_view what) const { return Errorf("XML syntax error at byte %d: %s", pos_, what); }

  // Checks the characters of raw text (before entity decoding).
  Error checkChars(std::string_view raw) const {
    for (size_t i = 0; i < raw.size();) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c < 0x80) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return syntax("illegal character code");
        ++i;
        continue;
      }
      DecodedRune r = DecodeRune(raw.substr(i));
      // Size 1 tells a decoding failure from a real U+FFFD in the text, which takes three bytes
      // and is allowed.
      if (r.rune == kRuneError && r.size == 1) return syntax("invalid UTF-8");
      if (!isXMLChar(r.rune)) return syntax("illegal character code");
      i += r.size;
    }
    return Error();
  }

  // Decodes the five predefined entities and character references.
  Result<std::string> decode(std::string_view raw) const {
    TW_TRY(checkChars(raw));
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      size_t amp = raw.find('&', i);
      // Copies everything up to the next ampersand in one go; below this block, i stands on an
      // ampersand.
      if (amp != i) {
        size_t stop = amp == std::string_view::npos ? raw.size() : amp;
        out.append(raw.substr(i, stop - i));
        i = stop;
        continue;
      }
      size_t semi = raw.find(';', i + 1);
      // Leaves room for 11 characters between & and ;, enough for #x and the eight digits allowed
      // below. A bare ampersand in text fails here or as an unknown name.
      if (semi == std::string_view::npos || semi - i > 12) return syntax("invalid character entity");
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") {
        out.push_back('&');
      } else if (ent == "lt") {
        out.push_back('<');
      } else if (ent == "gt") {
        out.push_back('>');
      } else if (ent == "quot") {
        out.push_back('"');
      } else if (ent == "apos") {
        out.push_back('\'');
      } else if (ent.size() >= 2 && ent[0] == '#') {
        // Only a lower-case x marks hexadecimal. In &#X41; the X is read as a decimal digit and
        // refused.
        bool hex = ent[1] == 'x';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return syntax("invalid character entity");
        uint32_t v = 0;
        for (char d : digits) {
          int dv = -1;
          if (d >= '0' && d <= '9') dv = d - '0';
          if (hex && d >= 'a' && d <= 'f') dv = d - 'a' + 10;
          if (hex && d >= 'A' && d <= 'F') dv = d - 'A' + 10;
          if (dv < 0) return syntax("invalid character entity");
          v = v * (hex ? 16 : 10) + static_cast<uint32_t>(dv);
          // Checked after each digit, so v is at most 0x10FFFF before the next multiplication and
          // cannot overflow 32 bits. For &#x41; v goes 4, then 4 * 16 + 1 = 65, the letter A.
          if (v > 0x10FFFF) return syntax("invalid character entity");
        }
        // Keeps a reference such as &#0; from bringing in a character that raw text may not hold.
        if (!isXMLChar(v)) return syntax("invalid character entity");
        AppendRune(out, v);
      } else {
        return syntax("invalid character entity");
      }
      // Goes on after the semicolon, so decoded output is not decoded again: &amp;lt; gives the
      // text &lt; and not a bracket.
      i = semi + 1;
    }
    return out;
  }

  // Adjacent text is not joined: a<!--x-->b gives two text tokens, and a CDATA section gives one
  // of its own, so a reader of element content must be ready for several in a row.
  Error text() {
    size_t end = s_.find('<', pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view raw = s_.substr(pos_, end - pos_);
    TW_TRY(count());
    TW_ASSIGN_OR_RETURN(std::string decoded, decode(raw));
    pos_ = end;
    xmlToken t;
    t.kind = xmlToken::kText;
    t.text = std::move(decoded);
    out_.push_back(std::move(t));
    return Error();
  }

  Result<std::string> name() {
    size_t start = pos_;
    if (pos_ >= s_.size() || !isNameStart(static_cast<unsigned char>(s_[pos_]))) return syntax("expected name");
    while (pos_ < s_.size() && isNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    std::string n(s_.substr(start, pos_ - start));
    if (!ValidUTF8(n)) return syntax("invalid UTF-8");
    return n;
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // The order of the prefix tests matters: comments and CDATA also begin with <! and would be
  // refused as type declarations if that test came first.
  Error markup() {
    std::string_view rest = s_.substr(pos_);
    if (HasPrefix(rest, "<!--")) {
      // Starts behind the opening four characters, so their dashes cannot also serve as the end:
      // <!--> stays open.
      size_t end = s_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return syntax("unexpected EOF in comment");
      TW_TRY(count());
      TW_TRY(checkChars(s_.substr(pos_ + 4, end - pos_ - 4)));
      pos_ = end + 3;
      return Error();
    }
    if (HasPrefix(rest, "<![CDATA[")) {
      size_t end = s_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return syntax("unexpected EOF in CDATA section");
      TW_TRY(count());
      std::string_view raw = s_.substr(pos_ + 9, end - pos_ - 9);
      TW_TRY(checkChars(raw));
      xmlToken t;
      t.kind = xmlToken::kText;
      // CDATA is taken literally, so &amp; inside it stays five characters.
      t.text = std::string(raw);
      out_.push_back(std::move(t));
      pos_ = end + 3;
      return Error();
    }
    if (HasPrefix(rest, "<!")) return syntax("document type declarations are not accepted");
    if (HasPrefix(rest, "<?")) {
      size_t end = s_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) return syntax("unexpected EOF in processing instruction");
      TW_TRY(count());
      TW_TRY(checkChars(s_.substr(pos_ + 2, end - pos_ - 2)));
      pos_ = end + 2;
      return Error();
    }
    if (HasPrefix(rest, "</")) {
      pos_ += 2;
      TW_ASSIGN_OR_RETURN(std::string n, name());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '>') return syntax("invalid characters between </ and >");
      ++pos_;
      TW_TRY(count());
      // Must come before open_.back(), which is undefined on an empty vector.
      if (depth_ == 0) return Error::New(lim_.unbalanced);
      if (open_.back() != n) return syntax("element <" + open_.back() + "> closed by </" + n + ">");
      open_.pop_back();
      --depth_;
      xmlToken t;
      t.kind = xmlToken::kEnd;
      t.name = std::move(n);
      out_.push_back(std::move(t));
      return Error();
    }
    ++pos_;
    xmlToken t;
    t.kind = xmlToken::kStart;
    TW_ASSIGN_OR_RETURN(t.name, name());
    bool self_closing = false;
    for (;;) {
      // Remembers where the last name or value ended, so that a missing space shows: a="1"b="2" is
      // refused, while > and /> may follow directly.
      size_t before = pos_;
      skipSpace();
      if (pos_ >= s_.size()) return syntax("unexpected EOF in element");
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (s_[pos_] == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') return syntax("expected /> in element");
        pos_ += 2;
        self_closing = true;
        break;
      }
      if (pos_ == before) return syntax("expected space before attribute");
      TW_ASSIGN_OR_RETURN(std::string an, name());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return syntax("attribute name without = in element");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return syntax("unquoted attribute value");
      char q = s_[pos_++];
      size_t end = s_.find(q, pos_);
      if (end == std::string_view::npos) return syntax("unexpected EOF in attribute value");
      std::string_view raw = s_.substr(pos_, end - pos_);
      // Tested on the raw text, so &lt; in a value is still accepted.
      if (raw.find('<') != std::string_view::npos) return syntax("unescaped < inside quoted string");
      TW_ASSIGN_OR_RETURN(std::string value, decode(raw));
      pos_ = end + 1;
      for (const auto& [k, v] : t.attrs) {
        if (k == an) return syntax("duplicate attribute " + an);
      }
      t.attrs.emplace_back(std::move(an), std::move(value));
    }
    TW_TRY(count());
    // The depth is raised before self-closing is considered, so with max_depth 2 a <c/> inside
    // <a><b> fails just like <c>.
    if (++depth_ > lim_.max_depth) return Error::New(lim_.too_deep);
    std::string n = t.name;
    out_.push_back(std::move(t));
    if (self_closing) {
      // The end token of a self-closing element is counted too, so <a/> uses two of the allowed
      // tokens.
      TW_TRY(count());
      --depth_;
      xmlToken e;
      e.kind = xmlToken::kEnd;
      e.name = std::move(n);
      out_.push_back(std::move(e));
    } else {
      open_.push_back(std::move(n));
    }
    return Error();
  }

  std::string_view s_;
  // Held by reference, so the limits must outlive the tokenizer.
  const xmlLimits& lim_;
  size_t pos_ = 0;
  size_t tokens_ = 0;
  // Equals open_.size() between calls of markup(); a self-closing element raises and lowers it
  // without touching open_.
  int depth_ = 0;
  std::vector<std::string> open_;
  std::vector<xmlToken> out_;
};

}  // namespace

// Works in a single pass, so the ampersands it writes are not escaped again. The text a<b plus a
// line feed becomes a&lt;b&#xA;, which decode() turns back.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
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
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<xmlToken>> xmlTokenize(std::string_view doc, const xmlLimits& limits) {
  return tokenizer(doc, limits).run();
}

}  // namespace tw::agent
