// A scanner for the static subset of bash: words made of bare characters,
// backslash escapes, single-quoted and double-quoted strings. Anything that
// would make bash do more than split and unquote is reported instead.

#include "shellparse/shellparse.h"

#include <string>

#include "base/strings.h"

namespace tw::shellparse {
namespace {

constexpr std::string_view kExpansion = "shell expansion";
constexpr std::string_view kControl = "shell control syntax";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// Words that open a compound command or a declaration when they stand first.
bool IsReservedFirstWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "if",     "then",    "else",   "elif",     "fi",       "for",     "while", "until",  "do", "done",
      "case",   "esac",    "select", "function", "{",        "}",       "[[",    "]]",     "!",  "time",
      "coproc", "declare", "local",  "export",   "readonly", "typeset", "let",   "nameref"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

struct Word {
  std::string value;
  std::string raw;  // as written, for the first-word checks
  bool quoted = false;
};

// Scans one word starting at text[i]; returns a message on failure.
std::string ScanWord(std::string_view text, size_t& i, Word& word) {
  const size_t start = i;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c) || c == '\n') break;
    if (c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')') {
      return std::string(kControl);
    }
    if (c == '`') return std::string(kExpansion);
    if (c == '$') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        // $'...': taken as written, escapes not interpreted.
        size_t close = text.find('\'', i + 2);
        if (close == std::string_view::npos) return "reached EOF without closing quote '";
        word.value.append(text.substr(i + 2, close - i - 2));
        word.quoted = true;
        i = close + 1;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;  // $"...": like "..."
        continue;
      }
      if (i + 1 < text.size() &&
          (IsNameChar(text[i + 1]) || text[i + 1] == '{' || text[i + 1] == '(' || text[i + 1] == '[' ||
           std::string_view("@*#?$!-").find(text[i + 1]) != std::string_view::npos)) {
        return std::string(kExpansion);
      }
      word.value.push_back('$');
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        word.value.push_back('\\');
        ++i;
        continue;
      }
      if (text[i + 1] != '\n') word.value.push_back(text[i + 1]);
      word.quoted = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return "reached EOF without closing quote '";
      word.value.append(text.substr(i + 1, close - i - 1));
      word.quoted = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '`') return std::string(kExpansion);
        if (d == '$' && i + 1 < text.size() &&
            (IsNameChar(text[i + 1]) || text[i + 1] == '{' || text[i + 1] == '(' || text[i + 1] == '[' ||
             std::string_view("@*#?$!-").find(text[i + 1]) != std::string_view::npos)) {
          return std::string(kExpansion);
        }
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word.value.push_back(e);
          } else {
            word.value.push_back('\\');
            word.value.push_back(e);
          }
          i += 2;
          continue;
        }
        word.value.push_back(d);
        ++i;
      }
      if (!closed) return "reached EOF without closing quote \"";
      word.quoted = true;
      continue;
    }
    word.value.push_back(c);
    ++i;
  }
  word.raw = std::string(text.substr(start, i - start));
  return "";
}

}  // namespace

StaticFieldsResult StaticFields(std::string_view text) {
  StaticFieldsResult out;
  if (TrimSpace(text).empty()) return out;
  std::vector<Word> words;
  size_t i = 0;
  bool seen_newline_after_word = false;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '\n') {
      if (!words.empty()) seen_newline_after_word = true;
      ++i;
      continue;
    }
    if (c == '#') {
      // A comment runs to the end of the line.
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (seen_newline_after_word) return {{}, std::string(kControl)};
    Word w;
    std::string msg = ScanWord(text, i, w);
    if (!msg.empty()) {
      if (msg == kControl && text.substr(i, 2) == "<<" && text.substr(i, 3) != "<<<") return {{}, "here document"};
      return {{}, msg};
    }
    words.push_back(std::move(w));
  }
  if (words.empty()) return out;
  const Word& first = words[0];
  if (IsReservedFirstWord(first.raw)) return {{}, std::string(kControl)};
  // Leading NAME=value assignments are not allowed.
  size_t eq = first.raw.find('=');
  if (eq != std::string::npos && eq > 0 && IsNameStart(first.raw[0])) {
    bool name = true;
    for (size_t k = 1; k < eq; ++k) name = name && (IsNameChar(first.raw[k]) || first.raw[k] == '[');
    if (name || first.raw[eq - 1] == '+') return {{}, std::string(kControl)};
  }
  for (Word& w : words) out.fields.push_back(std::move(w.value));
  return out;
}

}  // namespace tw::shellparse
