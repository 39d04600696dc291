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

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}

}  // namespace

std::string JSONBody(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(value.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(value.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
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
      if (r.rune == kRuneError && r.size == 1) {
        decoded += "\xEF\xBF\xBD";
      } else {
        decoded.append(value.substr(i, r.size));
      }
      i += r.size;
    }
    add(std::move(decoded));
  }
  // The project's JSON writer differs from the JSON body above in a few
  // escapes (backspace and form feed as \u0008 and \u000c; "<", ">" and "&"
  // left alone when HTML escaping is off). Its spellings are searched too, so
  // that no document it writes carries a secret in clear.
  for (bool html : {true, false}) {
    std::string quoted;
    json::AppendQuoted(quoted, value, html);
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
      add(quoted.substr(1, quoted.size() - 2));
    }
  }
  return forms;
}

}  // namespace tw::secrets::internal
