#include "base/dotenv.h"

#include "base/strings.h"

namespace tw::dotenv {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// What may follow a closing quote: nothing but blanks, then optionally a comment.
bool ValidTail(std::string_view tail) {
  tail = TrimBlanks(tail);
  return tail.empty() || tail[0] == '#';
}

// Parses the value part of an assignment; on failure sets *reason.
bool ParseValue(std::string_view raw, std::string* value, std::string* reason) {
  std::string_view s = raw;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  if (s.empty()) {
    value->clear();
    return true;
  }
  if (s[0] == '\'') {
    size_t close = s.find('\'', 1);
    if (close == std::string_view::npos) {
      *reason = "unterminated single-quoted value";
      return false;
    }
    if (!ValidTail(s.substr(close + 1))) {
      *reason = "unexpected text after quoted value";
      return false;
    }
    *value = std::string(s.substr(1, close - 1));
    return true;
  }
  if (s[0] == '"') {
    std::string out;
    size_t i = 1;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < s.size()) {
        const char next = s[i + 1];
        if (next == 'n') {
          out.push_back('\n');
          ++i;
          continue;
        }
        if (next == '"' || next == '\\') {
          out.push_back(next);
          ++i;
          continue;
        }
      }
      out.push_back(c);
    }
    if (i >= s.size()) {
      *reason = "unterminated double-quoted value";
      return false;
    }
    if (!ValidTail(s.substr(i + 1))) {
      *reason = "unexpected text after quoted value";
      return false;
    }
    *value = std::move(out);
    return true;
  }
  // Unquoted: a "#" after white space starts a comment.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' && i > 0 && IsBlank(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  *value = std::string(TrimBlanks(raw));
  return true;
}

Error LineError(int line, std::string reason) {
  std::string message = "dotenv: line " + std::to_string(line) + ": " + reason;
  return Error::Typed(ParseError{line, std::move(reason)}, std::move(message));
}

}  // namespace

Result<std::vector<Entry>> Parse(std::string_view text) {
  text = TrimPrefix(text, "\xEF\xBB\xBF");
  std::vector<Entry> entries;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::string_view line;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    }
    line = TrimSuffix(line, "\r");
    std::string_view s = TrimBlanks(line);
    if (s.empty() || s[0] == '#') continue;
    if (s.starts_with("export") && s.size() > 6 && IsBlank(s[6])) s = TrimBlanks(s.substr(6));

    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return LineError(line_no, "missing \"=\"");
    const std::string_view key = TrimBlanks(s.substr(0, eq));
    if (!ValidKey(key)) return LineError(line_no, "invalid key");
    Entry entry;
    entry.key = std::string(key);
    entry.line = line_no;
    std::string reason;
    if (!ParseValue(s.substr(eq + 1), &entry.value, &reason)) {
      return LineError(line_no, reason);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tw::dotenv
