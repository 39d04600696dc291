/*
 * Builds the texts under which one secret value may turn up once a writer has quoted or escaped
 * it. Spellings runs the value through JSONBody, QueryEscape and PathEscape, then adds variants
 * for invalid UTF-8, unescaped HTML characters and long control escapes. Each result passes
 * through one add step that drops repeats, so the order of the calls is the order of the list.
 */
#include "secrets/spellings.h"

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"

namespace tw::secrets::internal {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isUnreservedURLByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// c is unsigned, so both halves index 0 to 15: byte 0xC3 gives "%C3". A negative char would shift
// to a negative index.
void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}

}  // namespace

std::string JSONBody(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  json::AppendQuoted(out, value);
  return out.substr(1, out.size() - 2);
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreservedURLByte(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Unlike in QueryEscape, a space becomes "%20" and "+" stays: "a b+c" gives "a%20b+c" here and
// "a+b%2Bc" there.
std::string PathEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreservedURLByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::vector<std::string> Spellings(std::string_view value) {
  std::vector<std::string> forms;
  auto add = [&](std::string f) {
    // Every form of an empty value is empty, so the returned list is then empty too.
    if (f.empty() || std::find(forms.begin(), forms.end(), f) != forms.end()) return;
    forms.push_back(std::move(f));
  };
  add(std::string(value));
  add(JSONBody(value));
  add(QueryEscape(value));
  add(PathEscape(value));
  // A value with invalid UTF-8 reaches a JSON reader with those bytes
  // replaced by U+FFFD; its structured masking sees that text.
  if (!ValidUTF8(value)) {
    std::string decoded;
    for (size_t i = 0; i < value.size();) {
      const DecodedRune r = DecodeRune(value.substr(i));
      // A real U+FFFD in the value is three bytes long, so size 1 marks an invalid byte.
      if (r.rune == kRuneError && r.size == 1) {
        decoded += "\xEF\xBF\xBD";
      } else {
        decoded.append(value.substr(i, r.size));
      }
      i += r.size;
    }
    add(std::move(decoded));
  }
  // The JSON writer with HTML escaping off leaves "<", ">" and "&" alone.
  {
    std::string quoted;
    json::AppendQuoted(quoted, value, false);
    add(quoted.substr(1, quoted.size() - 2));
  }
  // Documents written before the writer spelled backspace and form feed as
  // \b and \f (and other writers still) carry them as \u0008 and \u000c.
  if (value.find_first_of("\b\f") != std::string_view::npos) {
    for (bool html : {true, false}) {
      std::string body;
      size_t start = 0;
      for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != '\b' && value[i] != '\f') continue;
        std::string quoted;
        json::AppendQuoted(quoted, value.substr(start, i - start), html);
        body.append(quoted, 1, quoted.size() - 2);
        if (i < value.size()) body += value[i] == '\b' ? "\\u0008" : "\\u000c";
        start = i + 1;
      }
      add(std::move(body));
    }
  }
  return forms;
}

}  // namespace tw::secrets::internal
