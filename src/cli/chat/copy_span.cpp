// The copy-span parser and the two ways a selection becomes text: through
// the copy form (gutters left out, formulas as their source) and as shown.

#include "cli/chat/copy_span.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

// Strips embedded escape markers from lines, keeps what they marked as column ranges, and turns a
// selection of columns into text. parseCopyTranscript files each span through closeSpan;
// selectedCopyText then works on its lines, while selectedDisplayText takes plain displayed lines.
// Both cut their text with plainCells. Positions are display columns rather than bytes, with the
// end exclusive.
constexpr std::string_view kStart = "\x1b]1337;tarnwick-copy-span=";
constexpr std::string_view kEnd = "\x1b]1337;tarnwick-copy-span-end=";

struct activeCopySpan {
  std::string id;
  std::string source;
  int start = 0;
};

std::string_view trimRightSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void closeSpan(copyTranscriptLine& line, const activeCopySpan& span, int end) {
  // An empty payload is what marks a range as left out; a span with a source stands for that
  // source.
  if (span.source.empty()) {
    line.omit.push_back(copyOmittedRange{span.start, end});
  } else {
    line.math.push_back(copyMathSpan{span.start, end, span.id, span.source});
  }
}

}  // namespace

int countCopySpanStarts(std::string_view text) {
  int n = 0;
  for (size_t at = text.find(kStart); at != std::string_view::npos; at = text.find(kStart, at + kStart.size())) ++n;
  return n;
}

copyTranscriptParse parseCopyTranscript(std::string_view text) {
  copyTranscriptParse out;
  std::optional<activeCopySpan> active;
  for (std::string_view raw : termtext::Lines(text)) {
    copyTranscriptLine line;
    int col = 0;
    size_t pos = 0;
    while (true) {
      const size_t s = raw.find(kStart, pos);
      const size_t e = raw.find(kEnd, pos);
      // npos is the largest size_t, so the minimum is the nearer marker, and npos only when
      // neither is left.
      const size_t at = std::min(s, e);
      if (at == std::string_view::npos) {
        line.text.append(raw.substr(pos));
        col += termtext::Width(raw.substr(pos));
        break;
      }
      const std::string_view before = raw.substr(pos, at - pos);
      line.text.append(before);
      col += termtext::Width(before);
      const bool is_start = at == s;
      const size_t body = at + (is_start ? kStart.size() : kEnd.size());
      const size_t bel = raw.find('\x07', body);
      // Each failure returns a fresh result, so lines and starts gathered so far are dropped along
      // with ok.
      if (bel == std::string_view::npos) return copyTranscriptParse{};
      const std::string_view content = raw.substr(body, bel - body);
      if (is_start) {
        const size_t semi = content.find(';');
        if (semi == std::string_view::npos || active) return copyTranscriptParse{};
        // The id runs to the first semicolon and the payload follows: "f1;eA" gives the id "f1"
        // and the source "x".
        Result<std::string> decoded = Base64Decode(content.substr(semi + 1), Base64::kRawURL);
        if (!decoded.ok()) return copyTranscriptParse{};
        active = activeCopySpan{std::string(content.substr(0, semi)), std::move(*decoded), col};
        ++out.starts;
      } else {
        if (!active || content != active->id) return copyTranscriptParse{};
        closeSpan(line, *active, col);
        active.reset();
      }
      pos = bel + 1;
    }
    if (active) {
      // The span goes on: closed here for this line, open again on the next.
      closeSpan(line, *active, col);
      // Each line's piece keeps the same id and the full source, which lets selectedCopyText
      // recognise the pieces as one span.
      active->start = 0;
    }
    out.lines.push_back(std::move(line));
  }
  if (active) return copyTranscriptParse{};
  out.ok = true;
  return out;
}

std::string plainCells(std::string_view line, int from, int to) {
  if (to <= from) return "";
  const size_t a = termtext::CellOffset(line, from);
  const size_t b = termtext::CellOffset(line, to);
  return b > a ? termtext::Strip(line.substr(a, b - a)) : std::string();
}

std::string selectedCopyText(const std::vector<copyTranscriptLine>& lines, int firstLine, int firstCol, int lastLine,
                             int lastCol) {
  // Ids seen anywhere in the selection. A source is written only at the first sight of its id, so
  // different formulas need different ids.
  std::set<std::string> copied;
  std::vector<std::string> kept;
  const int n = static_cast<int>(lines.size());
  for (int li = std::max(0, firstLine); li <= lastLine && li < n; ++li) {
    const copyTranscriptLine& line = lines[static_cast<size_t>(li)];
    const int limit = li == lastLine ? lastCol : termtext::Width(line.text);
    int start = li == firstLine ? firstCol : 0;
    for (const copyOmittedRange& r : line.omit) {
      // Blanks before a left-out gutter go with it (a wrapped row may put
      // the indent in front of the gutter's marker).
      if (r.start > start && !TrimSpace(plainCells(line.text, start, r.start)).empty()) break;
      // Ranges come in column order, so start moves right over adjoining gutters: [0,2) and [2,4)
      // make a full row begin at column 4. The limit keeps it inside the selection.
      if (r.end > start) start = std::min(limit, r.end);
    }
    std::string text;
    int cursor = start;
    bool touched = false;
    // A row that begins inside a span copied on a row before it continues
    // that row: a word or code line wrapped over rows copies as one line.
    bool continues = false;
    for (const copyMathSpan& m : line.math) {
      if (m.end <= start || m.start >= limit) continue;
      // Only the first span touched on the row decides this. The check on kept also guarantees
      // that kept.back() below has a line to extend.
      continues = li > firstLine && !kept.empty() && copied.count(m.id) > 0 &&
                  TrimSpace(plainCells(line.text, start, m.start)).empty();
      if (continues) cursor = std::max(cursor, m.start);
      break;
    }
    for (const copyMathSpan& m : line.math) {
      if (m.end <= start || m.start >= limit) continue;
      touched = true;
      if (cursor < m.start) text += plainCells(line.text, cursor, m.start);
      // Touching one cell is enough to copy the whole source, and the cursor then passes the shown
      // cells so they are not copied too. With "a ", a formula at columns 2 to 4 and " b", a full
      // row gives "a ", the source, then " b".
      if (copied.insert(m.id).second) text += m.source;
      cursor = std::max(cursor, std::min(limit, m.end));
    }
    if (cursor < limit) text += plainCells(line.text, cursor, limit);
    std::string_view t = trimRightSpaces(text);
    if (continues) {
      kept.back() += t;
    } else if (!t.empty() || !touched) {
      kept.emplace_back(t);
    }
  }
  return Join(kept, "\n");
}

std::string selectedDisplayText(const std::vector<std::string>& lines, int firstLine, int firstCol, int lastLine,
                                int lastCol) {
  std::vector<std::string> out;
  const int n = static_cast<int>(lines.size());
  for (int li = std::max(0, firstLine); li <= lastLine && li < n; ++li) {
    const std::string& line = lines[static_cast<size_t>(li)];
    const int from = li == firstLine ? firstCol : 0;
    const int to = li == lastLine ? lastCol : termtext::Width(line);
    // Every row gives one line here, blank or not; wrapped rows are not joined.
    out.emplace_back(trimRightSpaces(plainCells(line, from, to)));
  }
  return Join(out, "\n");
}

}  // namespace tw::cli::chat
