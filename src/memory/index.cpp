// The index file "MEMORY.md" of a store directory: one line per fact the
// store saved there; every other line belongs to the person and stays.

#include <unistd.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "memory/internal.h"
#include "textenc/textenc.h"

namespace tw::memory::internal {
namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view stripCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The title as the bracketed text of a line: brackets and backslashes
// escaped, so that no "](" of a title is taken for the end of the text.
void appendEscapedTitle(std::string* out, std::string_view title) {
  for (char c : title) {
    if (c == '[' || c == ']' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
}

// Whether the "]" at `pos` is escaped: an odd number of backslashes before it.
bool escapedAt(std::string_view line, size_t pos, size_t start) {
  size_t n = 0;
  while (pos > start + n && line[pos - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// The name of a line whose bracketed text ends at the first "](" that fits,
// skipping escaped brackets when `unescaped_only`.
std::optional<std::string> lineName(std::string_view line, size_t text_start, bool unescaped_only) {
  for (size_t k = line.find("](", text_start + 1); k != std::string_view::npos; k = line.find("](", k + 1)) {
    if (unescaped_only && escapedAt(line, k, text_start)) continue;
    const size_t target = k + 2;
    const size_t close = line.find(')', target);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = line.substr(target, close - target);
    if (inside.size() <= 3 || !HasSuffix(inside, ".md")) continue;
    size_t j = close + 1;
    while (j < line.size() && isSpace(line[j])) ++j;
    if (line.substr(j, kEmDash.size()) != kEmDash) continue;
    j += kEmDash.size();
    if (j >= line.size() || !isSpace(line[j])) continue;
    return std::string(inside.substr(0, inside.size() - 3));
  }
  return std::nullopt;
}

}  // namespace

std::string renderIndexLine(std::string_view slug, const Memory& m) {
  std::string out = "- [";
  appendEscapedTitle(&out, DisplayTitle(m.title, slug));
  out += "](";
  out += slug;
  out += ".md) ";
  out += kEmDash;
  out += " [";
  out += NormalizeFactScope(m.scope);
  out += '/';
  out += NormalizeType(m.type);
  if (ResolveActivation(m.activation) == kActivationPinned) out += " pinned";
  out += "] ";
  out += OneLine(m.description);
  return out;
}

// The line shape "- [<text>](<slug>.md) — <anything>", with optional
// leading white space and optional white space before the dash; the
// bracketed text is the shortest that lets the rest of the line fit, its
// escaped brackets ("\]") not counted. A line without such a fit (one
// written before titles were escaped) is read with every bracket counted.
std::optional<std::string> indexLineName(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i + 3 > line.size() || line[i] != '-' || !isSpace(line[i + 1]) || line[i + 2] != '[') return std::nullopt;
  const size_t text_start = i + 3;
  if (std::optional<std::string> name = lineName(line, text_start, true)) return name;
  return lineName(line, text_start, false);
}

Result<std::string> readIndexIn(std::string_view dir) {
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(dir);
  if (!h.ok()) {
    if (Is(h.error(), kErrNotExist)) return std::string();
    return h.error();
  }
  Result<std::string> raw = readConfined(*h, kIndexFile);
  if (!raw.ok()) {
    if (Is(raw.error(), kErrNotExist)) return std::string();
    return raw.error();
  }
  return textenc::DecodeToUTF8(*raw);
}

Result<IndexTable> indexLinesExceptIn(std::string_view dir, std::string_view slug) {
  TW_ASSIGN_OR_RETURN(std::string text, readIndexIn(dir));
  IndexTable t;
  for (const std::string& raw : Split(text, "\n")) {
    std::optional<std::string> name = indexLineName(raw);
    if (!name) continue;
    if (*name == slug) {
      t.had_slug = true;
      continue;
    }
    t.lines[*name] = std::string(stripCR(raw));
  }
  return t;
}

std::string rewriteIndex(std::string_view present, const std::map<std::string, std::string>& table) {
  std::string out;
  bool content = false;
  std::map<std::string_view, bool> placed;
  // The line feed that ends the last line starts no line of its own.
  if (HasSuffix(present, "\n")) present.remove_suffix(1);
  if (!present.empty()) {
    for (const std::string& raw : Split(present, "\n")) {
      const std::string_view line = stripCR(raw);
      if (std::optional<std::string> name = indexLineName(line)) {
        auto it = table.find(*name);
        if (it == table.end()) continue;
        out += it->second;
        out += '\n';
        placed[it->first] = true;
        content = true;
        continue;
      }
      out += line;
      out += '\n';
      if (!isBlank(line)) content = true;
    }
  }
  std::vector<std::string_view> add;
  for (const auto& [name, line] : table) {
    if (!placed.count(name)) add.push_back(name);
  }
  if (!content && !add.empty()) out = "# Memory\n\n";
  for (std::string_view name : add) {
    out += table.at(std::string(name));
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += '\n';
  return out;
}

Error flushIndexIn(std::string_view dir, const std::map<std::string, std::string>& table) {
  TW_ASSIGN_OR_RETURN(std::string present, readIndexIn(dir));
  const std::string text = rewriteIndex(present, table);
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle h, fileutil::DirHandle::Open(dir));
  return fileutil::AtomicWriteFileAt(h, kIndexFile, text, kFileMode);
}

Error reindexIn(std::string_view dir, std::string_view slug, const Memory& m) {
  TW_ASSIGN_OR_RETURN(IndexTable t, indexLinesExceptIn(dir, slug));
  t.lines[std::string(slug)] = renderIndexLine(slug, m);
  return flushIndexIn(dir, t.lines);
}

Error removeMemoryFromDir(std::string_view path, std::string_view slug) {
  const std::string dir = Dir(path);
  TW_ASSIGN_OR_RETURN(IndexTable t, indexLinesExceptIn(dir, slug));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle h, fileutil::DirHandle::Open(dir));
  const std::string name = Base(path);
  if (::unlinkat(h.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return flushIndexIn(dir, t.lines);
}

}  // namespace tw::memory::internal
