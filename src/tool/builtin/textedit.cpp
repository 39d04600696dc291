/*
 * Replaces a piece of text in a file's content, tolerating differences in whitespace, line endings
 * and copied line-number prefixes, and moves content between disk and memory in its own encoding.
 * applyOldStringEdit works on strings alone: it aligns line endings, counts exact hits and turns
 * to a line-by-line fuzzy search when there are none. Its match count tells a caller which error
 * to build if nothing was applied, and the error builders search the same content for hints. The
 * encoding kind returned by the read has to be handed to the write for the file to keep it.
 */
#include "tool/builtin/textedit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "tool/builtin/edit_source.h"
#include "tool/builtin/receipts.h"
#include "tool/errors.h"

namespace tw::tool::builtin {
namespace {

constexpr std::string_view kNumberArrow = "\xE2\x86\x92";  // →

struct lineSegment {
  std::string_view raw;  // with its "\n"
  size_t start = 0;
  size_t end = 0;
  bool hasNewline() const { return !raw.empty() && raw.back() == '\n'; }
};

// The segments cover the text without gaps, and their offsets index into it. A final newline does
// not open another line: "a\nb" gives [0,2) and [2,3), "a\n" gives just [0,2), and empty text
// gives none. The views borrow from text, which must outlive them.
std::vector<lineSegment> splitLines(std::string_view text) {
  std::vector<lineSegment> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back({text.substr(pos, end - pos), pos, end});
    pos = end;
  }
  return out;
}

struct fuzzyMode {
  bool stripOldReadPrefixes = false;
  bool trimTrailing = false;
  bool expandTabs = false;
  bool trimLeading = false;
};

// A tab becomes four spaces wherever it stands, not a jump to the next tab stop, so "a\tb" and "a
// b" compare equal.
std::string expandTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// normalizeFuzzyLine without the newline: the caller compares newline
// presence separately, which is what keeping the newline amounts to.
std::string normalizeFuzzyLine(std::string_view line, const fuzzyMode& mode, bool strip_prefix) {
  // The newline goes first, because the trailing trim below stops at the first character that is
  // not a space, tab or "\r". Dropping "\r" there is what lets a CRLF line equal an LF one.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (strip_prefix) line = stripReadFileLinePrefix(line).first;
  if (mode.trimTrailing) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  }
  std::string out = mode.expandTabs ? expandTabs(line) : std::string(line);
  if (mode.trimLeading) {
    size_t i = out.find_first_not_of(" \t");
    out.erase(0, i == std::string::npos ? out.size() : i);
  }
  return out;
}

// A single line without the prefix turns prefix stripping off for the whole old text, so real
// content that happens to start with digits and an arrow is less likely to be cut.
bool allLinesHaveReadFilePrefix(const std::vector<lineSegment>& lines) {
  if (lines.empty()) return false;
  for (const lineSegment& l : lines) {
    std::string_view s = l.raw;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!stripReadFileLinePrefix(s).second) return false;
  }
  return true;
}

size_t fuzzyWindowEnd(const lineSegment& content_last, const lineSegment& old_last, std::string_view content) {
  // When the old text stops short of a newline that the content has, the line ending must survive
  // the replacement. For content "foo  \r\n" and old text "foo", end goes from 7 to 6 and, past
  // the "\r", to 5: the trailing spaces are replaced and "\r\n" stays.
  if (old_last.hasNewline() || !content_last.hasNewline()) return content_last.end;
  size_t end = content_last.end - 1;  // before "\n"
  if (end > content_last.start && content[end - 1] == '\r') --end;
  return end;
}

// Hits do not overlap: "aa" occurs twice in "aaaa" and once in "aaa". The needle must not be
// empty, since the scan advances by its length.
size_t countOccurrences(std::string_view content, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = content.find(needle); pos != std::string_view::npos;
       pos = content.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string replaceEditRanges(std::string_view content, const std::vector<editRange>& ranges,
                              std::string_view replacement) {
  std::string out(content);
  // Works from the last range to the first, so a replacement of another length never shifts
  // offsets still to be used. This relies on the ranges being ascending and disjoint, as
  // fuzzyEditRanges yields them.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) out.replace(it->start, it->end - it->start, replacement);
  return out;
}

// The first range stands for all of them in the receipt. It shows what the file really held, which
// after a fuzzy match may differ from the old text the caller gave.
std::string matchedRangeSample(std::string_view content, std::string_view old_text,
                               const std::vector<editRange>& ranges) {
  std::string sample;
  if (ranges.empty() || ranges[0].end > content.size() || ranges[0].start > ranges[0].end) {
    sample = std::string(old_text);
  } else {
    sample = std::string(content.substr(ranges[0].start, ranges[0].end - ranges[0].start));
  }
  return clipUTF8HeadTail(sample, 896, "\n…[replacement span truncated]…\n");
}

std::string crlfToLF(std::string_view s) {
  return ReplaceAll(s, "\r\n", "\n");
}

std::string oldStringNotFoundHint(std::string_view old_text, std::string_view content) {
  if (!Contains(content, "\r\n")) {
    return " Re-read the current file before retrying; if several related edits target the same area, combine the "
           "final replacements in one multi_edit call.";
  }
  // Both sides are folded to LF, so a miss here means the text itself differs and line endings are
  // not the cause.
  if (!Contains(crlfToLF(content), crlfToLF(old_text))) {
    return " The target file uses CRLF line endings, but edit_file/multi_edit already tolerate LF-only old_string for "
           "CRLF files; check for stale, incomplete, or non-unique context before retrying.";
  }
  return " The target file uses CRLF line endings; edit_file/multi_edit normally normalize LF-only old_string for "
         "CRLF files, so this is likely stale context. Re-read the current file before retrying.";
}

struct nearestLine {
  int number = 0;
  std::string line;
  bool ok = false;
};

std::string_view firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// Scores each content line by how many leading bytes it shares with the first line of the old
// text, ignoring indentation. For the key "return x;", "return y;" scores 7 and beats "retry" with
// 3. The reported line keeps its original spacing, and its number counts from 1.
nearestLine nearestContentLine(std::string_view old_text, std::string_view content) {
  std::string_view first = firstLine(old_text);
  first = stripReadFileLinePrefix(first).first;
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r'))
    first.remove_suffix(1);
  const std::string key(TrimSpace(expandTabs(first)));
  // A blank first line offers nothing to compare, so the message then names no nearest line.
  if (key.empty()) return {};
  nearestLine best;
  size_t best_len = 0;
  int number = 0;
  for (const lineSegment& seg : splitLines(content)) {
    ++number;
    std::string_view line = seg.raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::string expanded = expandTabs(line);
    const std::string_view cand = TrimSpace(expanded);
    size_t common = 0;
    while (common < cand.size() && common < key.size() && cand[common] == key[common]) ++common;
    // Strictly greater, so the earliest of equally close lines is kept.
    if (common > best_len) {
      best_len = common;
      best = {number, std::string(line), true};
    }
  }
  // One or two shared bytes say too little to point the reader at a line.
  if (best_len <= 2) return {};
  return best;
}

std::string firstNonEmptyLine(std::string_view text) {
  for (const lineSegment& seg : splitLines(text)) {
    std::string_view line = seg.raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    line = TrimSpace(line);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

// Finds lines holding the first non-empty line of the old text, trimmed, so these are candidates
// and not proven matches of a longer text. With seven such lines and max_shown 5, it lists five
// numbers followed by ", ...".
std::string oldStringMatchLineSummary(std::string_view old_text, std::string_view content, size_t max_shown) {
  const std::string needle = firstNonEmptyLine(old_text);
  if (needle.empty()) return "";
  std::vector<std::string> numbers;
  size_t total = 0;
  int number = 0;
  for (const lineSegment& seg : splitLines(content)) {
    ++number;
    std::string_view line = seg.raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Contains(line, needle)) continue;
    ++total;
    if (numbers.size() < max_shown) numbers.push_back(std::to_string(number));
  }
  if (total == 0) return "";
  std::string out = "; matching lines include " + Join(numbers, ", ");
  if (total > max_shown) out += ", ...";
  return out;
}

}  // namespace

Error operationError(std::string code, std::string_view path, std::string recovery, Error cause, std::string expected,
                     std::string actual) {
  OperationError op;
  op.diagnostic.code = std::move(code);
  op.diagnostic.path = std::string(path);
  op.diagnostic.recovery = std::move(recovery);
  op.diagnostic.expected_snapshot = std::move(expected);
  op.diagnostic.actual_snapshot = std::move(actual);
  op.cause = std::move(cause);
  return op.ToError();
}

Result<EncodedText> readFileEncoded(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may itself overwrite errno.
      const int e = errno;
      ::close(fd);
      return ErrnoError("read", p, e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Decoding waits for the whole file, since a multi-byte character may straddle two read chunks.
  textenc::Decoded d = textenc::DetectAndDecode(bytes);
  return EncodedText{std::move(d.text), d.kind};
}

Error writeFileEncoded(std::string_view root, std::string_view path, std::string_view text, textenc::Kind kind) {
  // Encoding comes first, so text that cannot be encoded fails before the parent is opened, a step
  // that may create directories.
  TW_ASSIGN_OR_RETURN(std::string bytes, textenc::Encode(text, kind));
  TW_ASSIGN_OR_RETURN(writeParent at, openWriteParent(root, path, true));
  mode_t perm = 0644;
  struct stat st;
  // An existing regular file keeps its permission bits, though the mask drops setuid, setgid and
  // sticky. A missing name or a symlink gets 0644; the link is not followed, so its target's mode
  // is not borrowed. st is read only after the call has succeeded.
  if (::fstatat(at.dir.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    perm = st.st_mode & 0777;
  }
  return fileutil::AtomicWriteFileAt(at.dir, at.name, bytes, perm);
}

Error createFileEncoded(std::string_view root, std::string_view path, std::string_view text, textenc::Kind kind) {
  TW_ASSIGN_OR_RETURN(std::string bytes, textenc::Encode(text, kind));
  TW_ASSIGN_OR_RETURN(writeParent at, openWriteParent(root, path, true));
  return fileutil::AtomicCreateFileAt(at.dir, at.name, bytes, 0644);
}

// Keeps the opened parent together with the file prepared in it, so the later create step uses
// that same directory.
struct preparedNewFile {
  writeParent at;
  fileutil::PreparedNewFile file;
};

// Any failure gives null instead of an error. createPreparedFile takes null as the cue to go the
// direct way, and that attempt reports whatever is wrong.
std::shared_ptr<preparedNewFile> prepareNewFile(std::string_view root, std::string_view path, std::string_view text) {
  // Missing directories are made only by the step that makes the file
  // visible.
  Result<writeParent> at = openWriteParent(root, path, false);
  if (!at.ok()) return nullptr;
  Result<fileutil::PreparedNewFile> file = fileutil::PrepareNewFileAt(at->dir, at->name, text, 0644);
  if (!file.ok()) return nullptr;
  return std::make_shared<preparedNewFile>(preparedNewFile{std::move(*at), std::move(*file)});
}

Error createPreparedFile(std::string_view root, std::string_view path, std::string_view text,
                         std::shared_ptr<preparedNewFile> prepared) {
  if (!prepared) return createFileEncoded(root, path, text, textenc::Kind::kUTF8);
  // Here root and path are ignored in favour of the prepared location, so the caller must pass the
  // text and target it prepared with. The file is moved out, which makes a prepared object good
  // for one use.
  return fileutil::CreatePreparedFileAt(prepared->at.dir, prepared->at.name, text, 0644, std::move(prepared->file));
}

std::string toCRLF(std::string_view text) {
  // Folding to LF first keeps an existing "\r\n" from becoming "\r\r\n"; "a\r\nb\n" turns into
  // "a\r\nb\r\n".
  return ReplaceAll(crlfToLF(text), "\n", "\r\n");
}

std::pair<std::string, std::string> matchLineEndings(std::string_view content, std::string_view old_text,
                                                     std::string_view new_text) {
  // Conversion is tried only when the text is not found as given, and kept only if the CRLF form
  // is found. Old and new are then converted together, so the edit does not put bare LF into the
  // span it replaces.
  if (!Contains(content, old_text) && Contains(content, "\r\n")) {
    std::string crlf_old = toCRLF(old_text);
    if (Contains(content, crlf_old)) return {std::move(crlf_old), toCRLF(new_text)};
  }
  return {std::string(old_text), std::string(new_text)};
}

std::string matchReplacementLineEndings(std::string_view content, std::string_view replacement) {
  // One CRLF anywhere in the content is enough to convert the whole replacement.
  return Contains(content, "\r\n") ? toCRLF(replacement) : std::string(replacement);
}

// Accepts optional blanks, at least one digit and the arrow: "  12→foo" gives "foo" and true.
// Without a digit or the arrow the line comes back whole with false. Blanks after the arrow are
// kept as part of the content, and the returned view borrows from line.
std::pair<std::string_view, bool> stripReadFileLinePrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, kNumberArrow.size()) != kNumberArrow) return {line, false};
  return {line.substr(i + kNumberArrow.size()), true};
}

std::vector<editRange> fuzzyEditRanges(std::string_view content, std::string_view old_text) {
  if (old_text.empty() || content.empty()) return {};
  const std::vector<lineSegment> content_lines = splitLines(content);
  const std::vector<lineSegment> old_lines = splitLines(old_text);
  if (old_lines.size() > content_lines.size()) return {};
  const bool prefixed = allLinesHaveReadFilePrefix(old_lines);
  // Ordered from strict to loose: trailing blanks ignored, then tabs expanded as well, then both
  // again with prefixes stripped from the old text. Leading whitespace still has to agree in each
  // of them. The first mode that finds a range decides, so a looser one cannot add further
  // matches.
  const fuzzyMode modes[] = {
      {false, true, false, false}, {false, true, true, false}, {true, true, false, false}, {true, true, true, false}};
  for (const fuzzyMode& mode : modes) {
    if (mode.stripOldReadPrefixes && !prefixed) continue;
    std::vector<std::string> norm_old;
    norm_old.reserve(old_lines.size());
    for (const lineSegment& l : old_lines)
      norm_old.push_back(normalizeFuzzyLine(l.raw, mode, mode.stripOldReadPrefixes));
    // Each content line is normalised once per mode; windows compare the
    // precomputed forms.
    std::vector<std::string> norm_content;
    norm_content.reserve(content_lines.size());
    for (const lineSegment& l : content_lines) norm_content.push_back(normalizeFuzzyLine(l.raw, mode, false));
    std::vector<editRange> ranges;
    const size_t m = old_lines.size();
    size_t i = 0;
    while (i + m <= content_lines.size()) {
      bool match = true;
      for (size_t k = 0; k < m && match; ++k) {
        // A newline in the old text demands one in the content. The reverse is allowed, as the old
        // text may end in mid-line, and fuzzyWindowEnd then leaves the content's newline alone.
        if (old_lines[k].hasNewline() && !content_lines[i + k].hasNewline())
          match = false;
        else if (norm_content[i + k] != norm_old[k])
          match = false;
      }
      if (match) {
        ranges.push_back({content_lines[i].start, fuzzyWindowEnd(content_lines[i + m - 1], old_lines[m - 1], content)});
        // Jumps past the whole window, so ranges never overlap.
        i += m;
      } else {
        ++i;
      }
    }
    if (!ranges.empty()) return ranges;
  }
  return {};
}

// Leaves text as the original content unless something was applied. With nothing applied, matches
// of 0 means not found and a higher number means ambiguous. The old text must not be empty,
// because the exact count cannot advance over it.
oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view old_in, std::string_view new_in,
                                       bool replace_all) {
  auto [old_text, new_text] = matchLineEndings(content, old_in, new_in);
  oldStringEditResult r;
  r.text = std::string(content);
  const size_t exact = countOccurrences(content, old_text);
  if (exact == 1 || (replace_all && exact >= 1)) {
    std::string out;
    out.reserve(content.size());
    size_t pos = 0;
    for (size_t hit = content.find(old_text); hit != std::string_view::npos;
         hit = content.find(old_text, hit + old_text.size())) {
      // Copies the untouched stretch before each hit, then the new text. Hits are sought in the
      // original content, so a new text that contains the old one is not replaced again.
      out.append(content.substr(pos, hit - pos));
      out.append(new_text);
      pos = hit + old_text.size();
    }
    out.append(content.substr(pos));
    r.text = std::move(out);
    r.applied = r.matches = static_cast<int>(exact);
    r.receipt = {old_text, new_text, static_cast<int>(exact), false};
    return r;
  }
  // Several exact hits without replace_all stop here; the looser search could not make the target
  // any clearer.
  if (exact >= 2) {
    r.matches = static_cast<int>(exact);
    return r;
  }
  const std::vector<editRange> ranges = fuzzyEditRanges(content, old_text);
  if (ranges.empty() || (!replace_all && ranges.size() != 1)) {
    r.matches = static_cast<int>(ranges.size());
    return r;
  }
  // Needed because matchLineEndings hands the new text back unconverted when it finds no exact
  // form, which is the case on this path.
  const std::string replacement = matchReplacementLineEndings(content, new_text);
  r.text = replaceEditRanges(content, ranges, replacement);
  r.applied = r.matches = static_cast<int>(ranges.size());
  r.fuzzy = true;
  r.receipt = {matchedRangeSample(content, old_text, ranges), replacement, static_cast<int>(ranges.size()), true};
  return r;
}

Error oldStringNotFoundError(std::string_view path, std::string_view old_text, std::string_view content) {
  const std::string hint = oldStringNotFoundHint(old_text, content);
  const nearestLine near = nearestContentLine(old_text, content);
  std::string message =
      near.ok ? Sprintf("old_string not found in %s (nearest line %d: %q).%s", path, near.number, near.line, hint)
              : Sprintf("old_string not found in %s.%s", path, hint);
  return operationError("WRITE_EVIDENCE_STALE", path, "re-read the target range, then retry with its current text",
                        Error::New(std::move(message)));
}

Error oldStringNotUniqueError(std::string_view path, std::string_view old_text, std::string_view content, int matches,
                              bool replace_all_available) {
  const std::string summary = oldStringMatchLineSummary(old_text, content, 5);
  std::string message =
      replace_all_available
          ? Sprintf(
                "old_string is not unique in %s (%d matches)%s; add nearby unique code, not just repeated "
                "separator lines, or set replace_all if every match should change",
                path, matches, summary)
          : Sprintf(
                "old_string is not unique in %s (%d matches)%s; add nearby unique code, not just repeated "
                "separator lines",
                path, matches, summary);
  return operationError("WRITE_TARGET_AMBIGUOUS", path, "read surrounding lines and use a unique anchor",
                        Error::New(std::move(message)));
}

}  // namespace tw::tool::builtin
