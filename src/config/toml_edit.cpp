/*
 * Edits TOML as text, line by line, instead of parsing and printing the document, so text outside
 * the edited range is copied over with its comments. The text is cut into line spans, and a small
 * lexer marks the structural lines, those that do not start inside a multi-line string, array or
 * inline table. Headers and keys are looked for on structural lines, and an edit joins the text
 * before a span, the new lines and the text after it. Before adding or replacing, the editors
 * refuse changes that would define a name both as a table and as a value. Offsets fit just the
 * text they were computed from, so loops that edit repeatedly split the text again on each pass.
 */
#include "config/toml_edit.h"

#include <algorithm>

#include "base/strings.h"
#include "config/paths.h"
#include "config/toml_values.h"
#include "fileutil/atomic_write.h"

namespace tw::config {
namespace {

using Mode = TOMLLexState::Mode;

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Unlike TrimNewlines this leaves a carriage return alone: "a\r\n" becomes "a\r".
std::string TrimTrailingLF(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

size_t QuoteRun(std::string_view line, size_t i, char q) {
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == q) ++n;
  return n;
}

// The length test comes first so that the index of the dot is in range. "a.b" lies under "a"; "ab"
// and "a" itself do not.
bool IsSubTableOf(std::string_view header, std::string_view name) {
  return header.size() > name.size() && HasPrefix(header, name) && header[name.size()] == '.';
}

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

size_t SkipBlank(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of a key at s[i]: bare, "basic" (escapes decoded) or 'literal'.
// Advances i past it; nothing when no key part stands there.
std::optional<std::string> ParseKeyPart(std::string_view s, size_t& i) {
  if (i >= s.size()) return std::nullopt;
  std::string out;
  // A literal key has no escapes, so the next single quote ends it.
  if (s[i] == '\'') {
    const size_t close = s.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out = std::string(s.substr(i + 1, close - i - 1));
    i = close + 1;
    return out;
  }
  if (s[i] == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      const char c = s[j];
      if (c == '"') {
        i = j + 1;
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++j >= s.size()) return std::nullopt;
      switch (s[j]) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          const size_t digits = s[j] == 'u' ? 4 : 8;
          if (j + digits >= s.size()) return std::nullopt;
          char32_t r = 0;
          for (size_t k = 1; k <= digits; ++k) {
            const int d = HexDigit(s[j + k]);
            if (d < 0) return std::nullopt;
            r = r * 16 + static_cast<char32_t>(d);
          }
          AppendRune(out, r);
          j += digits;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  const size_t start = i;
  while (i < s.size() && IsBareKeyChar(s[i])) ++i;
  // An empty bare key is no key, while the quoted forms above accept an empty name.
  if (i == start) return std::nullopt;
  return std::string(s.substr(start, i - start));
}

// A dotted key at s[i] (blanks around the dots allowed); i ends past the
// blanks that follow it.
std::optional<std::vector<std::string>> ParseKeyPath(std::string_view s, size_t& i) {
  std::vector<std::string> parts;
  i = SkipBlank(s, i);
  for (;;) {
    std::optional<std::string> part = ParseKeyPart(s, i);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    i = SkipBlank(s, i);
    // What follows the path is left for the caller to check: '=' for a key line, the closing
    // bracket for a header. After a dot another part is required, so "a." fails as a whole.
    if (i >= s.size() || s[i] != '.') return parts;
    i = SkipBlank(s, i + 1);
  }
}

// The key path of a key/value line, dotted or not.
std::optional<std::vector<std::string>> KeyValuePath(std::string_view line) {
  size_t i = 0;
  std::optional<std::vector<std::string>> path = ParseKeyPath(line, i);
  if (!path || i >= line.size() || line[i] != '=') return std::nullopt;
  return path;
}

// Falls back to the whole name as one part when it does not parse to its end: "a.b" gives a and b,
// but "a b" stays one part because parsing stops at the second word.
std::vector<std::string> SplitName(std::string_view name) {
  size_t i = 0;
  std::optional<std::vector<std::string>> parts = ParseKeyPath(name, i);
  if (parts && i == name.size()) return *parts;
  return {std::string(name)};
}

// The lines of a text with their structural flags.
struct Lines {
  // The spans view the text passed to the constructor, so that text must outlive this object and
  // stay unchanged while it is used. The mask is built from the spans, which therefore must be
  // declared first.
  std::vector<TOMLLineSpan> spans;
  std::vector<bool> structural;
  explicit Lines(std::string_view text) : spans(tomlLineSpans(text)), structural(tomlStructuralLineMask(spans)) {}
  size_t size() const { return spans.size(); }
  std::optional<TOMLHeader> Header(size_t i) const {
    return structural[i] ? tomlEditSectionHeader(spans[i].text) : std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> KeyValue(size_t i) const {
    return structural[i] ? tomlKeyValue(spans[i].text) : std::nullopt;
  }
  std::optional<std::vector<std::string>> KeyPath(size_t i) const {
    return structural[i] ? KeyValuePath(TrimSpace(spans[i].text)) : std::nullopt;
  }
  // A blank line or a "#" line inside a multi-line value is not structural and so does not count
  // here.
  bool CommentOrBlank(size_t i) const {
    std::string_view t = TrimSpace(spans[i].text);
    return structural[i] && (t.empty() || t[0] == '#');
  }
  // An index one past the last line maps to the end of the text, so an edit that reaches the last
  // line needs no special case.
  size_t StartOf(size_t i, std::string_view text) const { return i < size() ? spans[i].start : text.size(); }
};

// The end (line index, exclusive) of a table run that starts at `first`:
// for an array header, later same-name array blocks and sub-tables belong
// to it; for a plain header only its own lines.
size_t RunEnd(const Lines& lines, size_t first, const TOMLHeader& found, bool include_subtables) {
  for (size_t i = first + 1; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h) continue;
    if (found.is_array && h->is_array && h->name == found.name) continue;
    // The flag matters for plain tables: removal passes true and takes a following [a.b] along
    // with [a], replacement passes false and leaves it in the file.
    if (include_subtables && IsSubTableOf(h->name, found.name)) continue;
    return i;
  }
  return lines.size();
}

// The comment lines just above the header at `next` describe that table:
// an edit of the table before it ends where they begin (blank lines before
// them still belong to the earlier table). `floor` is the first line the
// edit may end at.
size_t CommentBlockStart(const Lines& lines, size_t next, size_t floor) {
  if (next >= lines.size()) return next;
  size_t i = next;
  while (i > floor && lines.CommentOrBlank(i - 1)) --i;
  while (i < next && TrimSpace(lines.spans[i].text).empty()) ++i;
  return i;
}

// The floor of first + 1 keeps the header itself inside the edit, even when nothing but comments
// follows it.
size_t EditEnd(const Lines& lines, size_t first, const TOMLHeader& found, bool include_subtables) {
  return CommentBlockStart(lines, RunEnd(lines, first, found, include_subtables), first + 1);
}

// The root scope must give no parts at all; SplitName would turn the empty name into one empty
// part, and no top-level key would match.
std::vector<std::string> ScopeParts(const std::string& scope) {
  return scope.empty() ? std::vector<std::string>{} : SplitName(scope);
}

// A key line that sets the table `name` or one of its parents (an inline
// table, dotted keys): a [name] header would then define it a second time.
Error TableSetByKey(const Lines& lines, std::string_view name) {
  const std::vector<std::string> parts = SplitName(name);
  std::string scope;
  std::vector<std::string> scope_parts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<TOMLHeader> h = lines.Header(i)) {
      scope = h->name;
      scope_parts = ScopeParts(scope);
      continue;
    }
    std::optional<std::vector<std::string>> path = lines.KeyPath(i);
    if (!path) continue;
    // Compares the key's first part with the part of the name that comes next below the current
    // scope. For the name a.b.c under [a], k is 1 and a line "b = {}" or "b.x = 1" matches
    // parts[1]. Keys under [a.b.c] itself are its normal content, which the size test lets
    // through.
    const size_t k = scope_parts.size();
    if (parts.size() <= k || !std::equal(scope_parts.begin(), scope_parts.end(), parts.begin()) ||
        (*path)[0] != parts[k]) {
      continue;
    }
    return Errorf(
        "table [%s] is written as a value on line %d (an inline table or dotted keys); write it as a "
        "[%s] table to let it be edited",
        std::string(name), i + 1, std::string(name));
  }
  return {};
}

// The new text of a plain table sets a key where a sub-table of the table
// stands elsewhere in the file.
Error SectionKeysClash(const Lines& lines, std::string_view name, std::string_view section) {
  std::vector<std::string> keys;
  for (const TOMLLineSpan& s : tomlLineSpans(section)) {
    // The section's own header on its first line is skipped; a later header ends the scan, since
    // keys below it belong to another table.
    if (tomlEditSectionHeader(s.text)) {
      if (!keys.empty() || s.start > 0) break;
      continue;
    }
    if (std::optional<std::vector<std::string>> path = KeyValuePath(TrimSpace(s.text))) keys.push_back((*path)[0]);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h) continue;
    for (const std::string& key : keys) {
      // The key is rendered the same way as header names, so a key that needs quotes still
      // compares equal. Setting b in [a] clashes with [a.b] and also with a lone [a.b.c], which
      // defines a.b implicitly.
      const std::string sub = std::string(name) + "." + renderTOMLTablePath({key});
      if (h->name == sub || IsSubTableOf(h->name, sub)) {
        return Errorf("%s is a table (line %d); it cannot be set to a value", sub, i + 1);
      }
    }
  }
  return {};
}

// A table below an array of tables belongs to one of its elements; the
// line rules cannot tell which, so such a table is not edited on its own.
Error InArrayOfTables(const Lines& lines, std::string_view name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    // The array's own name is not below itself, so editing [[a]] as a whole passes while a.b under
    // it is refused.
    if (h && h->is_array && IsSubTableOf(name, h->name)) {
      return Errorf("table [%s] lies in the array of tables [[%s]] (line %d); it cannot be edited on its own",
                    std::string(name), h->name, i + 1);
    }
  }
  return {};
}

// Setting `key` of `table` to a plain value would clash with a table of
// that name: dotted keys under it or a sub-table header.
Error KeyIsTable(const Lines& lines, std::string_view table, std::string_view key) {
  const std::string sub = table.empty() ? renderTOMLTablePath({std::string(key)})
                                        : std::string(table) + "." + renderTOMLTablePath({std::string(key)});
  std::string scope;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<TOMLHeader> h = lines.Header(i)) {
      scope = h->name;
      if (h->name == sub || IsSubTableOf(h->name, sub)) {
        return Errorf("%s is a table (line %d); it cannot be set to a value", sub, i + 1);
      }
      continue;
    }
    // The scope starts empty, so an empty table name selects the lines before the first header.
    if (scope != table) continue;
    std::optional<std::vector<std::string>> path = lines.KeyPath(i);
    // A path with one part would be a plain assignment of the key. The callers look for that line
    // first and replace it, so here the dotted form is what remains to be refused.
    if (path && path->size() > 1 && (*path)[0] == key) {
      return Errorf("%s is a table (dotted keys on line %d); it cannot be set to a value", sub, i + 1);
    }
  }
  return {};
}

}  // namespace

// The spans cover the text without gaps, each including its newline: "a\nb" gives [0,2) and [2,3).
// Empty text gives no spans, and a final newline adds no empty one.
std::vector<TOMLLineSpan> tomlLineSpans(std::string_view text) {
  std::vector<TOMLLineSpan> spans;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    spans.push_back({start, end, text.substr(start, end - start)});
    start = end;
  }
  return spans;
}

// Returns the position of the "#" that starts a comment, or -1. The string state is kept in st for
// the next line, so the lines of a value must be passed in order. on_char sees just the characters
// outside strings, quotes and comments, which lets callers count brackets.
int scanTOMLLine(std::string_view line, TOMLLexState& st, const std::function<void(char)>& on_char) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    switch (st.mode) {
      case Mode::kNone:
        if (c == '"' || c == '\'') {
          // The length of the quote run decides: one opens a simple string, two are an empty
          // string, three to five open a multi-line string whose extra quotes are content, and six
          // open and close an empty one.
          const size_t n = QuoteRun(line, i, c);
          if (n == 1) st.mode = c == '"' ? Mode::kBasic : Mode::kLiteral;
          if (n >= 3 && n <= 5) st.mode = c == '"' ? Mode::kMultilineBasic : Mode::kMultilineLiteral;
          i += n;
          continue;
        }
        if (c == '#') return static_cast<int>(i);
        if (on_char) on_char(c);
        break;
      case Mode::kBasic:
        if (st.escape) {
          st.escape = false;
        } else if (c == '\\') {
          st.escape = true;
        } else if (c == '"') {
          st.mode = Mode::kNone;
        }
        break;
      case Mode::kLiteral:
        if (c == '\'') st.mode = Mode::kNone;
        break;
      case Mode::kMultilineBasic:
        // An escaped quote must not count towards a closing run. As a span holds its newline, a
        // backslash at the end of a line uses up the line ending and not the first character of
        // the next line.
        if (st.escape) {
          st.escape = false;
        } else if (c == '\\') {
          st.escape = true;
        } else if (c == '"') {
          const size_t n = QuoteRun(line, i, c);
          // One or two quotes are content here; a run of three or more closes the string, with any
          // surplus belonging to its text.
          if (n >= 3) st.mode = Mode::kNone;
          i += n;
          continue;
        }
        break;
      case Mode::kMultilineLiteral:
        if (c == '\'') {
          const size_t n = QuoteRun(line, i, c);
          if (n >= 3) st.mode = Mode::kNone;
          i += n;
          continue;
        }
        break;
    }
    ++i;
  }
  return -1;
}

// A line is judged by the state before it is scanned, so the line that opens a value is structural
// and the one that closes it is not. For "x = [", "  [3]", "]", "y = 1" the depth before each line
// is 0, 1, 1, 0 and the mask is true, false, false, true.
std::vector<bool> tomlStructuralLineMask(const std::vector<TOMLLineSpan>& spans) {
  std::vector<bool> mask;
  mask.reserve(spans.size());
  TOMLLexState st;
  // Brackets and braces still open from earlier lines: the line continues
  // an array or inline table, so "  [3]" there is an element, not a header.
  int depth = 0;
  const std::function<void(char)> count = [&](char c) {
    if (c == '[' || c == '{') ++depth;
    // Depth stops at zero because a stray closing bracket would otherwise make it negative and
    // leave the lines after it unstructural.
    if ((c == ']' || c == '}') && depth > 0) --depth;
  };
  for (const TOMLLineSpan& s : spans) {
    const bool structural = !st.inMultilineString() && depth == 0;
    mask.push_back(structural);
    if (structural && tomlEditSectionHeader(s.text)) {
      scanTOMLLine(s.text, st);
    } else {
      scanTOMLLine(s.text, st, count);
    }
  }
  return mask;
}

// Judges one line by itself, so the caller must know that it does not start inside a value. The
// name is rebuilt from the decoded parts, so [a.b] and [ "a" . b ] give the same name and can be
// compared as strings.
std::optional<TOMLHeader> tomlEditSectionHeader(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s[0] != '[') return std::nullopt;
  TOMLHeader h;
  h.is_array = HasPrefix(s, "[[");
  size_t i = h.is_array ? 2 : 1;
  std::optional<std::vector<std::string>> parts = ParseKeyPath(s, i);
  if (!parts) return std::nullopt;
  const std::string_view close = h.is_array ? "]]" : "]";
  if (s.substr(i, close.size()) != close) return std::nullopt;
  i = SkipBlank(s, i + close.size());
  // Nothing but a comment may follow the closing bracket; "[a] x" is no header.
  if (i < s.size() && s[i] != '#') return std::nullopt;
  h.name = renderTOMLTablePath(*parts);
  return h;
}

// Gives the key decoded and the value as raw text, quotes included. Of a value that spans lines
// just the first line's part is returned, such as "[", which tomlValueEndSpan uses to recognise an
// array.
std::optional<std::pair<std::string, std::string>> tomlKeyValue(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s[0] == '#') return std::nullopt;
  size_t i = 0;
  std::optional<std::vector<std::string>> path = ParseKeyPath(s, i);
  // Dotted keys are never matched; a quoted key is the key it spells.
  if (!path || path->size() != 1 || i >= s.size() || s[i] != '=') return std::nullopt;
  std::string_view value = s.substr(i + 1);
  return std::make_pair(std::move((*path)[0]), std::string(TrimSpace(value.substr(0, value.find('#')))));
}

// The result is the index of the value's last line, inclusive; for a value on one line it is index
// itself. The given line must not start inside another value, since the scan begins with a fresh
// state.
size_t tomlValueEndSpan(const std::vector<TOMLLineSpan>& spans, size_t index) {
  std::optional<std::pair<std::string, std::string>> kv = tomlKeyValue(spans[index].text);
  TOMLLexState st;
  // An array or an inline table (whose arrays may span lines) runs to the
  // line where its bracket closes.
  if (kv && (HasPrefix(kv->second, "[") || HasPrefix(kv->second, "{"))) {
    int depth = 0;
    bool opened = false;
    bool closed = false;
    for (size_t i = index; i < spans.size(); ++i) {
      scanTOMLLine(spans[i].text, st, [&](char c) {
        // Brackets after the matching close are ignored, so the depth cannot start again on the
        // same line. For "a = [", " [1, 2],", "]" the depth goes 1, 2, 1, 0 and the third line is
        // the end.
        if (closed) return;
        if (c == '[' || c == '{') {
          opened = true;
          ++depth;
        } else if ((c == ']' || c == '}') && opened) {
          if (--depth == 0) closed = true;
        }
      });
      if (closed) return i;
    }
    // A bracket that never closes counts as a value of one line, so that an edit does not swallow
    // the rest of the file.
    return index;
  }
  // A multi-line string runs to the line where it closes.
  scanTOMLLine(spans[index].text, st);
  for (size_t i = index + 1; st.inMultilineString() && i < spans.size(); ++i) {
    scanTOMLLine(spans[i].text, st);
    if (!st.inMultilineString()) return i;
  }
  return index;
}

// Goes through the lexer, so a "#" within a string is not taken for a comment. The text returned
// starts with the "#" and has no line ending.
std::string tomlInlineComment(std::string_view line) {
  TOMLLexState st;
  int at = scanTOMLLine(line, st);
  if (at < 0) return "";
  return std::string(TrimNewlines(line.substr(static_cast<size_t>(at))));
}

// The state runs on from line to line, so the range must start outside a string; last is
// inclusive. A comment behind a value keeps its line's indentation but drops the value: "  1, #
// one" gives "  # one".
std::vector<std::string> tomlCommentsInSpans(const std::vector<TOMLLineSpan>& spans, size_t first, size_t last) {
  std::vector<std::string> out;
  TOMLLexState st;
  for (size_t i = first; i <= last && i < spans.size(); ++i) {
    std::string_view line = spans[i].text;
    int at = scanTOMLLine(line, st);
    if (at < 0) continue;
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    out.push_back(std::string(line.substr(0, indent)) +
                  std::string(TrimNewlines(line.substr(static_cast<size_t>(at)))));
  }
  return out;
}

std::optional<std::string> tomlSectionKeyValue(std::string_view text, std::string_view table, std::string_view key) {
  Lines lines(text);
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<TOMLHeader> h = lines.Header(i)) {
      // Set anew at each header, so keys of a sub-table such as [table.sub] are not taken for keys
      // of the table, and blocks of an array of tables are passed over.
      inside = !h->is_array && h->name == table;
      continue;
    }
    if (!inside) continue;
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) return kv->second;
  }
  return std::nullopt;
}

// Compares the text between the quotes as written, without decoding escapes. A value without
// quotes is compared whole.
bool tomlStringLiteralEquals(std::string_view value, std::string_view expected) {
  std::string_view v = TrimSpace(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2) == expected;
  }
  return v == expected;
}

bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key) {
  Lines lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Keys after the first header belong to a table, so the search ends there.
    if (lines.Header(i)) return false;
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) return true;
  }
  return false;
}

bool tomlBodyHasSection(std::string_view text, std::string_view name) {
  Lines lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto h = lines.Header(i); h && h->name == name) return true;
  }
  return false;
}

// The new line is inserted as given and must bring its own newline. An existing key is replaced
// with all the lines of its value.
Result<std::string> replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view new_line) {
  Lines lines(text);
  size_t insert_at = text.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines.Header(i)) {
      // A new key has to stand before the first header or it would fall into that table. It goes
      // above the comments that lead up to the header, so these stay next to their table.
      insert_at = lines.spans[CommentBlockStart(lines, i, 0)].start;
      break;
    }
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) {
      const size_t last = tomlValueEndSpan(lines.spans, i);
      return std::string(text.substr(0, lines.spans[i].start)) + std::string(new_line) +
             std::string(text.substr(lines.spans[last].end));
    }
  }
  TW_TRY(KeyIsTable(lines, "", key));
  std::string out(text.substr(0, insert_at));
  if (insert_at == text.size() && !out.empty() && out.back() != '\n') out += "\n";
  out += new_line;
  out += text.substr(insert_at);
  return out;
}

Result<std::string> mergeTOMLTopLevelFields(std::string_view text, std::string_view block) {
  std::string out(text);
  for (const TOMLLineSpan& s : tomlLineSpans(block)) {
    std::string_view line = TrimSpace(s.text);
    if (auto kv = tomlKeyValue(line)) {
      // Each field is merged into the result of the one before, because every change moves the
      // offsets. The newline is put back as trimming removed it.
      TW_ASSIGN_OR_RETURN(out, replaceTOMLTopLevelField(out, kv->first, std::string(line) + "\n"));
    }
  }
  return out;
}

// The section text must include its own header. Both checks run before any text is built, so a
// refused edit returns an error and no partial result.
Result<std::string> replaceTOMLSection(std::string_view text, std::string_view name, std::string_view section) {
  Lines lines(text);
  TW_TRY(TableSetByKey(lines, name));
  TW_TRY(InArrayOfTables(lines, name));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h || !h->is_array || h->name != name) continue;
    const size_t end = EditEnd(lines, i, *h, true);
    std::string rest(text.substr(lines.StartOf(end, text)));
    // A later run of the same array (blocks separated by another table)
    // would otherwise keep its old entries next to the new ones.
    for (;;) {
      // Split again after each cut, since the old spans no longer fit rest. For [[a]], [b], [[a]]
      // the new section takes the first place, and this loop cuts the last block out of the text
      // that starts at [b].
      Lines more(rest);
      bool removed = false;
      for (size_t j = 0; j < more.size(); ++j) {
        std::optional<TOMLHeader> mh = more.Header(j);
        if (!mh || !mh->is_array || mh->name != name) continue;
        const size_t mend = EditEnd(more, j, *mh, true);
        rest = std::string(rest.substr(0, more.spans[j].start)) + std::string(rest.substr(more.StartOf(mend, rest)));
        removed = true;
        break;
      }
      if (!removed) break;
    }
    return std::string(text.substr(0, lines.spans[i].start)) + TrimTrailingLF(section) + "\n" + rest;
  }
  // Sub-tables of a plain table stay in the file, so a key in the new text must not carry the name
  // of one of them.
  TW_TRY(SectionKeysClash(lines, name, section));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h || h->is_array || h->name != name) continue;
    const size_t end = EditEnd(lines, i, *h, false);
    return std::string(text.substr(0, lines.spans[i].start)) + std::string(section) +
           std::string(text.substr(lines.StartOf(end, text)));
  }
  return TrimTrailingLF(text) + "\n\n" + std::string(section);
}

Result<std::string> upsertTOMLSectionKey(std::string_view text, std::string_view table, std::string_view key,
                                         std::string_view key_line) {
  const std::string new_line = std::string(TrimNewlines(key_line)) + "\n";
  Lines lines(text);
  TW_TRY(InArrayOfTables(lines, table));
  bool found = false;
  bool array = false;
  size_t header = 0;
  size_t insert_at = text.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<TOMLHeader> h = lines.Header(i)) {
      // The table ends at the next header of any kind. A new key goes after its last lines but
      // above the comments leading up to that header, and never above the table's own header.
      if (found) {
        insert_at = lines.spans[CommentBlockStart(lines, i, header + 1)].start;
        break;
      }
      found = !h->is_array && h->name == table;
      array = array || (h->is_array && h->name == table);
      header = i;
      continue;
    }
    if (!found) continue;
    auto kv = lines.KeyValue(i);
    if (!kv || kv->first != key) continue;
    const size_t last = tomlValueEndSpan(lines.spans, i);
    std::string replacement;
    // The comments inside a value of several lines have no place in the new line, so they are kept
    // as lines of their own above it. With a value on one line the comment stays behind it: "port
    // = 1 # main" set to "port = 2" gives "port = 2 # main".
    if (last > i) {
      std::vector<std::string> comments = tomlCommentsInSpans(lines.spans, i, last);
      if (!comments.empty()) replacement = Join(comments, "\n") + "\n";
      replacement += new_line;
    } else if (std::string comment = tomlInlineComment(lines.spans[i].text); !comment.empty()) {
      replacement = std::string(TrimNewlines(new_line)) + " " + comment + "\n";
    } else {
      replacement = new_line;
    }
    return std::string(text.substr(0, lines.spans[i].start)) + replacement +
           std::string(text.substr(lines.spans[last].end));
  }
  if (!found) {
    if (array) return Errorf("[[%s]] is an array of tables; %s cannot be set in it", std::string(table), key);
    // A missing table is created through replaceTOMLSection, which also refuses when the table is
    // already set by an inline table or dotted keys.
    return replaceTOMLSection(text, table, "[" + std::string(table) + "]\n" + new_line);
  }
  // Reached when the table has no plain line for the key, so a name already used for a sub-table
  // or dotted keys is caught before the insertion.
  TW_TRY(KeyIsTable(lines, table, key));
  std::string out(text.substr(0, insert_at));
  if (!out.empty() && out.back() != '\n') out += "\n";
  out += new_line;
  out += text.substr(insert_at);
  return out;
}

std::string removeTOMLSection(std::string_view text, std::string_view name) {
  // Every run goes: blocks of an array of tables that follow another
  // table, and sub-tables standing apart from their table, would
  // otherwise load again.
  std::string out(text);
  for (;;) {
    // Each pass removes at least the matched header line, so the loop ends once no header with
    // this name or below it is left. The spans view out and are rebuilt after it changes.
    Lines lines(out);
    size_t i = 0;
    std::optional<TOMLHeader> h;
    for (; i < lines.size(); ++i) {
      h = lines.Header(i);
      if (h && (h->name == name || IsSubTableOf(h->name, name))) break;
    }
    if (i == lines.size()) return out;
    const size_t end = EditEnd(lines, i, *h, true);
    out = TrimTrailingLF(std::string_view(out).substr(0, lines.spans[i].start)) + "\n" +
          out.substr(lines.StartOf(end, out));
  }
}

// Returns the text unchanged when the table or the key is absent. When the table holds nothing
// else but comments and blank lines, its header goes too.
std::string removeTOMLSectionKey(std::string_view text, std::string_view table, std::string_view key) {
  Lines lines(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto h = lines.Header(i); h && !h->is_array && h->name == table) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) return std::string(text);
  size_t end = lines.size();
  for (size_t i = header + 1; i < lines.size(); ++i) {
    if (lines.Header(i)) {
      end = i;
      break;
    }
  }
  size_t key_line = end;
  size_t last = end;
  for (size_t i = header + 1; i < end; ++i) {
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) {
      key_line = i;
      last = tomlValueEndSpan(lines.spans, i);
      break;
    }
  }
  if (key_line == end) return std::string(text);
  bool others = false;
  for (size_t i = header + 1; i < end; ++i) {
    // The further lines of a multi-line value are part of what is removed and must not count as
    // other content.
    if (i >= key_line && i <= last) continue;
    std::string_view t = TrimSpace(lines.spans[i].text);
    if (!t.empty() && t[0] != '#') others = true;
  }
  if (others) {
    return std::string(text.substr(0, lines.spans[key_line].start)) + std::string(text.substr(lines.spans[last].end));
  }
  // Comments leading up to the next header outlive the removed table. With [a], its one key, a
  // blank line, "# b" and [b], the cut runs from [a] up to "# b".
  end = CommentBlockStart(lines, end, last + 1);
  return TrimTrailingLF(text.substr(0, lines.spans[header].start)) + "\n" +
         std::string(text.substr(lines.StartOf(end, text)));
}

Result<std::string> mergeTOMLDelta(std::string_view existing, std::string_view delta) {
  struct Section {
    std::string name;
    std::string content;
    bool is_array = false;
  };
  std::vector<Section> sections;
  std::optional<Section> open;
  std::string top;
  auto close = [&] {
    if (!open) return;
    // Neighbouring blocks of one array are joined into a single section. replaceTOMLSection
    // replaces all blocks of that name, so applied one at a time the second block would erase the
    // first.
    if (open->is_array && !sections.empty() && sections.back().is_array && sections.back().name == open->name) {
      sections.back().content += open->content;
    } else {
      sections.push_back(std::move(*open));
    }
    // Moving the section out leaves the optional engaged, so it has to be reset.
    open.reset();
  };
  // A delta ending in a newline leaves an empty last piece, which the last
  // table keeps: its replaced span then ends in the same blank line at every
  // save, so repeated saves settle instead of growing.
  // A line inside a multi-line string or array of the delta (a system
  // prompt holding "[notes]") is no header.
  const std::vector<bool> structural = tomlStructuralLineMask(tomlLineSpans(delta));
  const std::vector<std::string> pieces = Split(delta, "\n");
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    std::optional<TOMLHeader> h;
    // Splitting a delta that ends in a newline gives one piece more than there are line spans; the
    // size test keeps that piece from reading past the mask.
    if (i >= structural.size() || structural[i]) h = tomlEditSectionHeader(piece);
    if (h) {
      close();
      open = Section{h->name, piece + "\n", h->is_array};
    } else if (open) {
      open->content += piece + "\n";
    } else if (!TrimSpace(piece).empty()) {
      top += piece + "\n";
    }
  }
  // The last table has no header after it that would close it.
  close();
  std::string out(existing);
  if (!TrimSpace(top).empty()) {
    TW_ASSIGN_OR_RETURN(out, mergeTOMLTopLevelFields(out, std::string(TrimSpace(top)) + "\n"));
  }
  for (const Section& s : sections) {
    // Applied in the order of the delta, each to the result of the one before; the first refusal
    // ends the merge with its error.
    TW_ASSIGN_OR_RETURN(out, replaceTOMLSection(out, s.name, s.content));
  }
  return out;
}

// Uses the path as it is and resolves nothing, unlike atomicWriteToConfigFile. A blank path is
// refused before the writer is called.
Error writeConfigFileResolved(std::string_view resolved_path, std::string_view text, mode_t mode) {
  if (TrimSpace(resolved_path).empty()) return Error::New("save: empty config path");
  return fileutil::AtomicWriteFileStrict(resolved_path, text, mode);
}

Error atomicWriteToConfigFile(std::string_view path, std::string_view bytes, mode_t mode) {
  // Resolution comes first and its result is what gets written, so a failure here returns before
  // any write.
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigReadPath(path));
  if (Error err = fileutil::AtomicWriteFile(resolved, bytes, mode)) {
    return Errorf("write symlink target %q: %w", resolved, err);
  }
  return {};
}

}  // namespace tw::config
