/*
 * Turns the text of an ".env" file into a list of assignments, or into an error for the first bad
 * line. Parse cuts the text into lines, splits each assignment at its first "=" and hands the rest
 * to ParseValue, which chooses between single-quoted, double-quoted and unquoted by the first
 * character that is not blank. The latter two pass their "$" references to ExpandReference, which
 * asks a callback made in Parse. That callback looks first in the map of values assigned so far,
 * so the lines must be handled in order.
 */
#include "base/dotenv.h"

#include <map>

#include "base/environment.h"
#include "base/strings.h"

namespace tw::dotenv {
namespace {

using Expander = std::function<std::string(std::string_view name)>;

// Narrower than ValidKey: lower-case letters, "." and "-" end a name, so "$BASEx" is the value of
// BASE followed by "x".
bool IsRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// At s[i] == '$': appends the expansion of a $NAME or ${NAME} reference and
// returns the index after it, or appends the "$" alone when none starts here.
size_t ExpandReference(std::string_view s, size_t i, const Expander& expand, std::string* out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '{') {
    size_t k = j + 1;
    while (k < s.size() && IsRefChar(s[k])) ++k;
    // The first test refuses "${}", the others an unclosed brace. For "${AB}c" with i = 0, j is 1
    // and k stops at 4, so the name is the 2 characters from index 2 and the result is 5, the
    // index of "c".
    if (k > j + 1 && k < s.size() && s[k] == '}') {
      out->append(expand(s.substr(j + 1, k - j - 1)));
      return k + 1;
    }
  } else {
    size_t k = j;
    while (k < s.size() && IsRefChar(s[k])) ++k;
    if (k > j) {
      out->append(expand(s.substr(j, k - j)));
      return k;
    }
  }
  // Just the "$" is consumed, and the caller copies what follows as ordinary text. The returned
  // index is past i on each path, which keeps the callers' loops moving.
  out->push_back('$');
  return i + 1;
}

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
  // After a closing quote the "#" needs no blank in front of it, unlike in an unquoted value.
  tail = TrimBlanks(tail);
  return tail.empty() || tail[0] == '#';
}

// Parses the value part of an assignment; on failure sets *reason.
bool ParseValue(std::string_view raw, const Expander& expand, std::string* value, std::string* reason) {
  // Only s loses its leading blanks. The unquoted branch needs them in raw to tell " # note", a
  // comment, from "#x", a value.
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
        if (next == 'n' || next == 'r') {
          out.push_back(next == 'n' ? '\n' : '\r');
          ++i;
          continue;
        }
        if (next == '"' || next == '\\' || next == '$' || next == '!' || next == '`') {
          out.push_back(next);
          ++i;
          continue;
        }
      }
      // A backslash that starts no known escape also ends up below: it is copied, and the next
      // character gets its own turn, so "\t" stays two characters.
      if (c == '$') {
        // The minus one makes up for the ++i of the loop. The expansion goes straight to out, so a
        // "$" inside it is not expanded again.
        i = ExpandReference(s, i, expand, &out) - 1;
        continue;
      }
      out.push_back(c);
    }
    // Reaching the end means that no unescaped quote was met, as in "open \" where the last quote
    // belongs to an escape.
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
  raw = TrimBlanks(raw);
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '$') {
      out.push_back('$');
      i += 2;
    } else if (raw[i] == '$') {
      i = ExpandReference(raw, i, expand, &out);
    } else {
      out.push_back(raw[i++]);
    }
  }
  *value = std::move(out);
  return true;
}

Error LineError(int line, std::string reason) {
  // Built before the next line moves reason into the payload.
  std::string message = "dotenv: line " + std::to_string(line) + ": " + reason;
  return Error::Typed(ParseError{line, std::move(reason)}, std::move(message));
}

}  // namespace

Result<std::vector<Entry>> Parse(std::string_view text, const Lookup& lookup) {
  text = TrimPrefix(text, "\xEF\xBB\xBF");
  std::vector<Entry> entries;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> assigned;
  const Expander expand = [&](std::string_view name) -> std::string {
    if (auto it = assigned.find(name); it != assigned.end()) return it->second;
    std::optional<std::string> v = lookup ? lookup(name) : env::Lookup(name);
    return v.value_or("");
  };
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
    // CR is not a blank here, so left in place it would become part of an unquoted value or count
    // as text after a closing quote.
    line = TrimSuffix(line, "\r");
    std::string_view s = TrimBlanks(line);
    if (s.empty() || s[0] == '#') continue;
    // The blank at index 6 is required, so "exporter=1" keeps its whole key and "export=1" assigns
    // a key named export.
    if (s.starts_with("export") && s.size() > 6 && IsBlank(s[6])) s = TrimBlanks(s.substr(6));

    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return LineError(line_no, "missing \"=\"");
    const std::string_view key = TrimBlanks(s.substr(0, eq));
    if (!ValidKey(key)) return LineError(line_no, "invalid key");
    Entry entry;
    entry.key = std::string(key);
    entry.line = line_no;
    std::string reason;
    if (!ParseValue(s.substr(eq + 1), expand, &entry.value, &reason)) {
      return LineError(line_no, reason);
    }
    // Must come before entry is moved from. A repeated key overwrites the older value, which later
    // references then no longer see.
    assigned[entry.key] = entry.value;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tw::dotenv
