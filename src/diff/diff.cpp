#include "diff/diff.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace tw::diff {
namespace internal {

std::vector<std::string_view> LinesWithBreaks(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

namespace {

enum class Op : char { kEqual, kDelete, kInsert };

// Myers' greedy shortest edit script over line ids.
std::vector<Op> ShortestScript(const std::vector<int>& a, const std::vector<int>& b) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  const int max = n + m;
  const int off = max + 1;
  std::vector<int> v(static_cast<size_t>(2 * max + 3), 0);
  // trace[d][k + d]: the furthest x on diagonal k after d differences.
  std::vector<std::vector<int>> trace;
  int final_d = 0;
  for (int d = 0; d <= max; ++d) {
    bool done = false;
    for (int k = -d; k <= d; k += 2) {
      int x;
      if (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) {
        x = v[off + k + 1];
      } else {
        x = v[off + k - 1] + 1;
      }
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) done = true;
    }
    trace.emplace_back(v.begin() + off - d, v.begin() + off + d + 1);
    if (done) {
      final_d = d;
      break;
    }
  }
  std::vector<Op> ops;
  ops.reserve(static_cast<size_t>(n) + static_cast<size_t>(m));
  int x = n;
  int y = m;
  for (int d = final_d; d > 0; --d) {
    const std::vector<int>& prev = trace[d - 1];
    auto at = [&](int k) { return prev[k + d - 1]; };
    const int k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const int prev_k = down ? k + 1 : k - 1;
    const int prev_x = at(prev_k);
    const int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      ops.push_back(Op::kEqual);
      --x, --y;
    }
    ops.push_back(down ? Op::kInsert : Op::kDelete);
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) {
    ops.push_back(Op::kEqual);
    --x, --y;
  }
  return std::vector<Op>(ops.rbegin(), ops.rend());
}

}  // namespace

std::vector<Edit> LineEdits(const std::vector<std::string_view>& from, const std::vector<std::string_view>& to) {
  const size_t n = from.size();
  const size_t m = to.size();
  size_t prefix = 0;
  while (prefix < n && prefix < m && from[prefix] == to[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && from[n - 1 - suffix] == to[m - 1 - suffix]) ++suffix;

  // Lines compare as small integers in the search.
  std::unordered_map<std::string_view, int> ids;
  auto id_of = [&](std::string_view line) { return ids.emplace(line, static_cast<int>(ids.size())).first->second; };
  std::vector<int> a;
  std::vector<int> b;
  for (size_t i = prefix; i < n - suffix; ++i) a.push_back(id_of(from[i]));
  for (size_t j = prefix; j < m - suffix; ++j) b.push_back(id_of(to[j]));

  std::vector<Edit> edits;
  size_t i = prefix;
  size_t j = prefix;
  std::optional<Edit> open;
  for (Op op : ShortestScript(a, b)) {
    if (op == Op::kEqual) {
      if (open) {
        edits.push_back(*open);
        open.reset();
      }
      ++i, ++j;
      continue;
    }
    if (!open) open = Edit{i, i, j, j};
    if (op == Op::kDelete) {
      open->old_end = ++i;
    } else {
      open->new_end = ++j;
    }
  }
  if (open) edits.push_back(*open);
  return edits;
}

Result<std::string> RenderUnified(const std::vector<std::string_view>& from, const std::vector<std::string_view>& to,
                                  const std::vector<Edit>& edits, std::string_view from_label,
                                  std::string_view to_label, int context, size_t line_offset) {
  if (edits.empty()) return std::string();
  {
    size_t old_pos = 0;
    size_t new_pos = 0;
    for (const Edit& e : edits) {
      if (e.old_start < old_pos || e.old_end < e.old_start || e.old_end > from.size() || e.new_start < new_pos ||
          e.new_end < e.new_start || e.new_end > to.size() || e.old_start - old_pos != e.new_start - new_pos) {
        return Error::New("diff: edits do not fit the text");
      }
      old_pos = e.old_end;
      new_pos = e.new_end;
    }
    if (from.size() - old_pos != to.size() - new_pos) return Error::New("diff: edits do not fit the text");
  }

  struct Line {
    char tag;
    std::string_view text;
  };
  struct Hunk {
    size_t from_line = 0;  // 1-based start
    size_t to_line = 0;
    std::vector<Line> lines;
  };
  const size_t ctx = static_cast<size_t>(context);
  const size_t gap = 2 * ctx;
  std::vector<Hunk> hunks;
  Hunk* h = nullptr;
  size_t last = 0;
  auto add_equal = [&](size_t start, size_t end) {
    end = std::min(end, from.size());
    size_t added = 0;
    for (size_t k = start; k < end; ++k, ++added) h->lines.push_back({' ', from[k]});
    return added;
  };
  for (const Edit& e : edits) {
    const size_t start = e.old_start;
    if (h != nullptr && start == last) {
      // Directly after the previous edit.
    } else if (h != nullptr && start <= last + gap) {
      add_equal(last, start);
    } else {
      if (h != nullptr) add_equal(last, last + ctx);
      hunks.emplace_back();
      h = &hunks.back();
      const size_t lead_from = start >= ctx ? start - ctx : 0;
      const size_t delta = add_equal(lead_from, start);
      h->from_line = line_offset + start + 1 - delta;
      h->to_line = line_offset + e.new_start + 1 - delta;
    }
    for (size_t k = e.old_start; k < e.old_end; ++k) h->lines.push_back({'-', from[k]});
    for (size_t k = e.new_start; k < e.new_end; ++k) h->lines.push_back({'+', to[k]});
    last = e.old_end;
  }
  add_equal(last, last + ctx);

  std::string out;
  out.append("--- ").append(from_label).append("\n+++ ").append(to_label).append("\n");
  // A range of no lines is written with the line after which the other
  // side's lines go ("-1,0": after line 1; "-0,0": at the top) and its count
  // of 0, as patch and git apply read it; a start alone means one line.
  auto range = [&](char sign, size_t start, size_t count) {
    out.push_back(' ');
    out.push_back(sign);
    if (count == 0) {
      out.append(std::to_string(start - 1)).append(",0");
    } else if (count > 1) {
      out.append(std::to_string(start)).push_back(',');
      out.append(std::to_string(count));
    } else {
      out.append(std::to_string(start));
    }
  };
  for (const Hunk& hk : hunks) {
    size_t from_count = 0;
    size_t to_count = 0;
    for (const Line& l : hk.lines) {
      from_count += l.tag != '+';
      to_count += l.tag != '-';
    }
    out.append("@@");
    range('-', hk.from_line, from_count);
    range('+', hk.to_line, to_count);
    out.append(" @@\n");
    for (const Line& l : hk.lines) {
      out.push_back(l.tag);
      out.append(l.text);
      if (l.text.empty() || l.text.back() != '\n') out.append("\n\\ No newline at end of file\n");
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Lines for counting: one final "\n" is dropped, then the text splits at
// every "\n" (an empty text has no lines).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

size_t CommonPrefixBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  constexpr size_t kBlock = 4096;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t CommonSuffixBytes(std::string_view a, std::string_view b, size_t limit) {
  size_t i = 0;
  constexpr size_t kBlock = 4096;
  while (i + kBlock <= limit &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The byte lengths of the whole lines (lines keeping their "\n") that both
// texts share at their start and, without overlapping those, at their end.
struct Common {
  size_t prefix = 0;
  size_t suffix = 0;
};

Common CommonLines(std::string_view a, std::string_view b) {
  Common c;
  c.prefix = CommonPrefixBytes(a, b);
  while (c.prefix > 0 && a[c.prefix - 1] != '\n') --c.prefix;
  c.suffix = CommonSuffixBytes(a, b, std::min(a.size(), b.size()) - c.prefix);
  while (c.suffix > 0) {
    const size_t ia = a.size() - c.suffix;
    const size_t ib = b.size() - c.suffix;
    if ((ia == c.prefix || a[ia - 1] == '\n') && (ib == c.prefix || b[ib - 1] == '\n')) break;
    --c.suffix;
  }
  return c;
}

size_t CountLineBreaks(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The changed window in counted lines (one final "\n" does not make a line of
// its own): lines of both texts left after the common leading and trailing
// lines are set aside. Computed on the texts with a line break made final,
// where every line ends in "\n".
size_t ChangedWindowSize(std::string_view a, std::string_view b) {
  std::string a_storage;
  std::string b_storage;
  if (!a.empty() && a.back() != '\n') a = a_storage = std::string(a) + '\n';
  if (!b.empty() && b.back() != '\n') b = b_storage = std::string(b) + '\n';
  const Common c = CommonLines(a, b);
  return CountLineBreaks(a.substr(c.prefix, a.size() - c.prefix - c.suffix)) +
         CountLineBreaks(b.substr(c.prefix, b.size() - c.prefix - c.suffix));
}

// Start of the line `count` lines before position `pos` (a line start).
size_t LinesBack(std::string_view s, size_t pos, size_t count) {
  while (count > 0 && pos > 0) {
    const size_t prev = pos >= 2 ? s.rfind('\n', pos - 2) : std::string_view::npos;
    pos = prev == std::string_view::npos ? 0 : prev + 1;
    --count;
  }
  return pos;
}

// Position after `count` more lines from line start `pos`.
size_t LinesForward(std::string_view s, size_t pos, size_t count) {
  while (count > 0 && pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
    --count;
  }
  return pos;
}

// Counts without a diff: each new line takes one equal old line when one is
// left, else counts as added; old lines left over count as removed.
void ApproxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, Change& c) {
  std::unordered_map<std::string_view, int64_t> left;
  for (std::string_view l : a) ++left[l];
  int64_t added = 0;
  for (std::string_view l : b) {
    auto it = left.find(l);
    if (it != left.end() && it->second > 0) {
      --it->second;
    } else {
      ++added;
    }
  }
  int64_t removed = 0;
  for (const auto& [line, count] : left) removed += count;
  c.added = added;
  c.removed = removed;
}

std::string OmittedNote(std::string_view why, const Change& c) {
  return "(diff omitted: " + std::string(why) + " — +" + std::to_string(c.added) + " / -" + std::to_string(c.removed) +
         " lines)";
}

int64_t CountHunks(std::string_view unified) {
  int64_t n = 0;
  for (size_t pos = unified.find("\n@@ "); pos != std::string_view::npos; pos = unified.find("\n@@ ", pos + 1)) ++n;
  return n;
}

}  // namespace

namespace {

std::string modeOf(const BuildOptions& options) {
  return options.mode.empty() ? "patch" : options.mode;
}

// A new text's change over the window: every line added.
void countNewLines(Change& c, size_t lines) {
  c.added = static_cast<int64_t>(lines);
  c.diff = OmittedNote("change too large to render", c);
}

// The change without its two texts, which the caller puts in.
Change buildWithoutTexts(std::string_view path, std::string_view old_text, std::string_view new_text,
                         std::string_view kind, const BuildOptions& options) {
  const int context = options.context_lines < 0 ? 3 : options.context_lines;
  const std::string mode = modeOf(options);
  const bool preview = mode == "preview";
  const std::string from_label =
      options.from_label.empty() ? (preview ? "before/" : "a/") + std::string(path) : options.from_label;
  const std::string to_label =
      options.to_label.empty() ? (preview ? "after/" : "b/") + std::string(path) : options.to_label;

  Change c;
  c.path = path;
  c.kind = kind;
  if (mode != "patch") c.mode = mode;
  if (old_text.find('\0') != std::string_view::npos || new_text.find('\0') != std::string_view::npos) {
    c.binary = true;
    return c;
  }
  if (old_text == new_text) return c;

  if (old_text.empty()) {
    // A new text: every line of it is added and is the changed window, and
    // a window over the limit needs no line split or tally to say so.
    const size_t lines = CountLineBreaks(new_text) + (new_text.back() == '\n' ? 0 : 1);
    if (lines > kMaxExactWindow) {
      countNewLines(c, lines);
      return c;
    }
  }

  if (ChangedWindowSize(old_text, new_text) > kMaxExactWindow) {
    ApproxTally(SplitLines(old_text), SplitLines(new_text), c);
    c.diff = OmittedNote("change too large to render", c);
    return c;
  }

  // Only the changed region and its context are split and compared; the
  // common lines around it need no work.
  const Common common = CommonLines(old_text, new_text);
  const size_t begin = LinesBack(old_text, common.prefix, static_cast<size_t>(context));
  const size_t old_end = LinesForward(old_text, old_text.size() - common.suffix, static_cast<size_t>(context));
  const size_t new_end = new_text.size() - (old_text.size() - old_end);
  const auto from = internal::LinesWithBreaks(old_text.substr(begin, old_end - begin));
  const auto to = internal::LinesWithBreaks(new_text.substr(begin, new_end - begin));
  const std::vector<internal::Edit> edits = internal::LineEdits(from, to);
  for (const internal::Edit& e : edits) {
    if (e.old_end <= from.size()) c.removed += static_cast<int64_t>(e.old_end - e.old_start);
    c.added += static_cast<int64_t>(e.new_end - e.new_start);
  }
  Result<std::string> unified = internal::RenderUnified(from, to, edits, from_label, to_label, context,
                                                        CountLineBreaks(old_text.substr(0, begin)));
  if (!unified.ok()) {
    ApproxTally(SplitLines(old_text), SplitLines(new_text), c);
    c.diff = OmittedNote("failed to render", c);
    return c;
  }
  c.diff = std::move(*unified);
  c.hunks = CountHunks(c.diff);
  return c;
}

}  // namespace

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& options) {
  Change c = buildWithoutTexts(path, old_text, new_text, kind, options);
  c.old_text = old_text;
  c.new_text = new_text;
  return c;
}

Change BuildCountedNewText(std::string_view path, std::string_view kind, int64_t lines, const BuildOptions& options) {
  Change c;
  c.path = path;
  c.kind = kind;
  if (const std::string mode = modeOf(options); mode != "patch") c.mode = mode;
  countNewLines(c, static_cast<size_t>(lines));
  return c;
}

Change BuildFromOwned(std::string_view path, std::string old_text, std::string new_text, std::string_view kind,
                      const BuildOptions& options) {
  Change c = buildWithoutTexts(path, old_text, new_text, kind, options);
  c.old_text = std::move(old_text);
  c.new_text = std::move(new_text);
  return c;
}

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text, std::string_view kind) {
  return BuildWithOptions(path, old_text, new_text, kind, BuildOptions{});
}

TW_JSON_DEFINE(Change);

}  // namespace tw::diff
