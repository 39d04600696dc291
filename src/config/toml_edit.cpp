#include "config/toml_edit.h"

#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"

namespace tw::config {
namespace {

using Mode = TOMLLexState::Mode;

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string TrimTrailingLF(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

size_t QuoteRun(std::string_view line, size_t i, char q) {
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == q) ++n;
  return n;
}

bool IsSubTableOf(std::string_view header, std::string_view name) {
  return header.size() > name.size() && HasPrefix(header, name) && header[name.size()] == '.';
}

// The lines of a text with their structural flags.
struct Lines {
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
    if (include_subtables && IsSubTableOf(h->name, found.name)) continue;
    return i;
  }
  return lines.size();
}

}  // namespace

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

int scanTOMLLine(std::string_view line, TOMLLexState& st, const std::function<void(char)>& on_char) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    switch (st.mode) {
      case Mode::kNone:
        if (c == '"' || c == '\'') {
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
        if (st.escape) {
          st.escape = false;
        } else if (c == '\\') {
          st.escape = true;
        } else if (c == '"') {
          const size_t n = QuoteRun(line, i, c);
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

std::vector<bool> tomlStructuralLineMask(const std::vector<TOMLLineSpan>& spans) {
  std::vector<bool> mask;
  mask.reserve(spans.size());
  TOMLLexState st;
  for (const TOMLLineSpan& s : spans) {
    mask.push_back(!st.inMultilineString());
    scanTOMLLine(s.text, st);
  }
  return mask;
}

std::optional<TOMLHeader> tomlEditSectionHeader(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s[0] == '#') return std::nullopt;
  s = TrimSpace(s.substr(0, s.find('#')));
  TOMLHeader h;
  if (HasPrefix(s, "[[") && HasSuffix(s, "]]") && s.size() >= 4) {
    h.name = std::string(TrimSpace(s.substr(2, s.size() - 4)));
    h.is_array = true;
  } else if (HasPrefix(s, "[") && HasSuffix(s, "]") && s.size() >= 2) {
    h.name = std::string(TrimSpace(s.substr(1, s.size() - 2)));
  } else {
    return std::nullopt;
  }
  if (h.name.empty()) return std::nullopt;
  return h;
}

std::optional<std::pair<std::string, std::string>> tomlKeyValue(std::string_view line) {
  std::string_view s = TrimSpace(line);
  if (s.empty() || s[0] == '#') return std::nullopt;
  s = TrimSpace(s.substr(0, s.find('#')));
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimSpace(s.substr(0, eq));
  if (key.empty() || key.find('.') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(key), std::string(TrimSpace(s.substr(eq + 1))));
}

size_t tomlValueEndSpan(const std::vector<TOMLLineSpan>& spans, size_t index) {
  std::optional<std::pair<std::string, std::string>> kv = tomlKeyValue(spans[index].text);
  TOMLLexState st;
  if (kv && HasPrefix(kv->second, "[")) {
    int depth = 0;
    bool opened = false;
    bool closed = false;
    for (size_t i = index; i < spans.size(); ++i) {
      scanTOMLLine(spans[i].text, st, [&](char c) {
        if (closed) return;
        if (c == '[') {
          opened = true;
          ++depth;
        } else if (c == ']' && opened) {
          if (--depth == 0) closed = true;
        }
      });
      if (closed) return i;
    }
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

std::string tomlInlineComment(std::string_view line) {
  TOMLLexState st;
  int at = scanTOMLLine(line, st);
  if (at < 0) return "";
  return std::string(TrimNewlines(line.substr(static_cast<size_t>(at))));
}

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
      inside = !h->is_array && h->name == table;
      continue;
    }
    if (!inside) continue;
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) return kv->second;
  }
  return std::nullopt;
}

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

std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view new_line) {
  Lines lines(text);
  size_t insert_at = text.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines.Header(i)) {
      insert_at = lines.spans[i].start;
      break;
    }
    if (auto kv = lines.KeyValue(i); kv && kv->first == key) {
      const size_t last = tomlValueEndSpan(lines.spans, i);
      return std::string(text.substr(0, lines.spans[i].start)) + std::string(new_line) +
             std::string(text.substr(lines.spans[last].end));
    }
  }
  std::string out(text.substr(0, insert_at));
  if (insert_at == text.size() && !out.empty() && out.back() != '\n') out += "\n";
  out += new_line;
  out += text.substr(insert_at);
  return out;
}

std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view block) {
  std::string out(text);
  for (const TOMLLineSpan& s : tomlLineSpans(block)) {
    std::string_view line = TrimSpace(s.text);
    if (auto kv = tomlKeyValue(line)) out = replaceTOMLTopLevelField(out, kv->first, std::string(line) + "\n");
  }
  return out;
}

std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view section) {
  Lines lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h || !h->is_array || h->name != name) continue;
    const size_t end = RunEnd(lines, i, *h, true);
    std::string rest(text.substr(lines.StartOf(end, text)));
    // A later run of the same array (blocks separated by another table)
    // would otherwise keep its old entries next to the new ones.
    for (;;) {
      Lines more(rest);
      bool removed = false;
      for (size_t j = 0; j < more.size(); ++j) {
        std::optional<TOMLHeader> mh = more.Header(j);
        if (!mh || !mh->is_array || mh->name != name) continue;
        const size_t mend = RunEnd(more, j, *mh, true);
        rest = std::string(rest.substr(0, more.spans[j].start)) + std::string(rest.substr(more.StartOf(mend, rest)));
        removed = true;
        break;
      }
      if (!removed) break;
    }
    return std::string(text.substr(0, lines.spans[i].start)) + TrimTrailingLF(section) + "\n" + rest;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h || h->is_array || h->name != name) continue;
    const size_t end = RunEnd(lines, i, *h, false);
    return std::string(text.substr(0, lines.spans[i].start)) + std::string(section) +
           std::string(text.substr(lines.StartOf(end, text)));
  }
  return TrimTrailingLF(text) + "\n\n" + std::string(section);
}

std::string upsertTOMLSectionKey(std::string_view text, std::string_view table, std::string_view key,
                                 std::string_view key_line) {
  const std::string new_line = std::string(TrimNewlines(key_line)) + "\n";
  Lines lines(text);
  bool found = false;
  size_t insert_at = text.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<TOMLHeader> h = lines.Header(i)) {
      if (found) {
        insert_at = lines.spans[i].start;
        break;
      }
      found = !h->is_array && h->name == table;
      continue;
    }
    if (!found) continue;
    auto kv = lines.KeyValue(i);
    if (!kv || kv->first != key) continue;
    const size_t last = tomlValueEndSpan(lines.spans, i);
    std::string replacement;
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
    return replaceTOMLSection(text, table, "[" + std::string(table) + "]\n" + new_line);
  }
  std::string out(text.substr(0, insert_at));
  if (!out.empty() && out.back() != '\n') out += "\n";
  out += new_line;
  out += text.substr(insert_at);
  return out;
}

std::string removeTOMLSection(std::string_view text, std::string_view name) {
  Lines lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<TOMLHeader> h = lines.Header(i);
    if (!h || h->name != name) continue;
    const size_t end = RunEnd(lines, i, *h, true);
    return TrimTrailingLF(text.substr(0, lines.spans[i].start)) + "\n" +
           std::string(text.substr(lines.StartOf(end, text)));
  }
  return std::string(text);
}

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
    if (i >= key_line && i <= last) continue;
    std::string_view t = TrimSpace(lines.spans[i].text);
    if (!t.empty() && t[0] != '#') others = true;
  }
  if (others) {
    return std::string(text.substr(0, lines.spans[key_line].start)) + std::string(text.substr(lines.spans[last].end));
  }
  return TrimTrailingLF(text.substr(0, lines.spans[header].start)) + "\n" +
         std::string(text.substr(lines.StartOf(end, text)));
}

std::string mergeTOMLDelta(std::string_view existing, std::string_view delta) {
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
    if (open->is_array && !sections.empty() && sections.back().is_array && sections.back().name == open->name) {
      sections.back().content += open->content;
    } else {
      sections.push_back(std::move(*open));
    }
    open.reset();
  };
  // A delta ending in a newline leaves an empty last piece, which the last
  // table keeps: its replaced span then ends in the same blank line at every
  // save, so repeated saves settle instead of growing.
  for (const std::string& piece : Split(delta, "\n")) {
    if (std::optional<TOMLHeader> h = tomlEditSectionHeader(piece)) {
      close();
      open = Section{h->name, piece + "\n", h->is_array};
    } else if (open) {
      open->content += piece + "\n";
    } else if (!TrimSpace(piece).empty()) {
      top += piece + "\n";
    }
  }
  close();
  std::string out(existing);
  if (!TrimSpace(top).empty()) out = mergeTOMLTopLevelFields(out, std::string(TrimSpace(top)) + "\n");
  for (const Section& s : sections) out = replaceTOMLSection(out, s.name, s.content);
  return out;
}

Error writeConfigFileResolved(std::string_view resolved_path, std::string_view text, mode_t mode) {
  if (TrimSpace(resolved_path).empty()) return Error::New("save: empty config path");
  return fileutil::AtomicWriteFileStrict(resolved_path, text, mode);
}

Error atomicWriteToConfigFile(std::string_view path, std::string_view bytes, mode_t mode) {
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigReadPath(path));
  if (Error err = fileutil::AtomicWriteFile(resolved, bytes, mode)) {
    return Errorf("write symlink target %q: %w", resolved, err);
  }
  return {};
}

}  // namespace tw::config
