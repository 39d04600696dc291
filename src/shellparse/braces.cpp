/*
 * Rewrites one word of a parsed file so that a brace expression in its bare literals becomes a
 * node with one word per element. The word is flattened into units, a stack of open braces picks
 * the pair to split, and the text around and inside that pair is cut from the source into new
 * literal nodes, while other parts are reused by id. One call splits one pair: braces nested in an
 * element or standing later in the word stay literal text.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "shellparse/syntax.h"

namespace tw::shellparse {

namespace {

// One unit of a word: a byte of a bare literal (an escaped pair counts as one
// ordinary unit), or a whole other part.
struct Unit {
  // Node id of the part the unit came from; a change of id ends a literal run when parts are
  // rebuilt.
  uint32_t part;
  uint32_t off;  // source offset of a literal unit
  uint32_t len;  // source length of a literal unit; 0 for a whole part
  char ch;       // the byte of an unescaped literal unit, else 0
};

bool isInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Longest content of a sequence expression looked at; longer contents are
// not sequences, which keeps splitting linear in the word's length.
constexpr size_t kMaxSequenceUnits = 64;

// Accepts a..b and a..b..step over units [from, to): both ends integers or both single bytes, and
// the step an integer. "1..10..2" passes, "1..ab" does not. A quoted or escaped unit has ch 0 and
// rules a sequence out.
bool isSequence(const std::vector<Unit>& units, size_t from, size_t to) {
  if (to < from || to - from > kMaxSequenceUnits) return false;
  std::string text;
  for (size_t i = from; i < to; ++i) {
    if (units[i].ch == 0) return false;
    text.push_back(units[i].ch);
  }
  size_t dots = text.find("..");
  if (dots == std::string::npos) return false;
  std::string_view a = std::string_view(text).substr(0, dots);
  std::string_view rest = std::string_view(text).substr(dots + 2);
  std::string_view b = rest;
  size_t dots2 = rest.find("..");
  if (dots2 != std::string_view::npos) {
    b = rest.substr(0, dots2);
    if (!isInt(rest.substr(dots2 + 2))) return false;
  }
  if (isInt(a) && isInt(b)) return true;
  return a.size() == 1 && b.size() == 1;
}

}  // namespace

void SplitBraces(File& file, uint32_t word) {
  if (word == kNoNode || file.nodes_[word].kind != NodeKind::kWord) return;
  // No literal "{": nothing to split.
  const auto word_parts = file.List(file.nodes_[word].list);
  if (std::none_of(word_parts.begin(), word_parts.end(), [&](uint32_t pid) {
        const Node& p = file.nodes_[pid];
        return p.kind == NodeKind::kLit && p.value.find('{') != std::string_view::npos;
      })) {
    return;
  }
  std::vector<Unit> units;
  for (uint32_t pid : file.List(file.nodes_[word].list)) {
    const Node& p = file.nodes_[pid];
    if (p.kind != NodeKind::kLit) {
      units.push_back(Unit{pid, p.pos, 0, 0});
      continue;
    }
    std::string_view v = p.value;
    for (uint32_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        // With ch 0 an escaped brace or comma is invisible to the scan below, while len 2 keeps
        // its backslash in the rebuilt literal.
        units.push_back(Unit{pid, p.pos + i, 2, 0});
        ++i;
      } else {
        units.push_back(Unit{pid, p.pos + i, 1, v[i]});
      }
    }
  }

  struct Open {
    size_t at;
    bool comma;
  };
  std::vector<Open> stack;
  size_t best_open = 0, best_close = 0, best_depth = 0;
  bool found = false;
  for (size_t i = 0; i < units.size(); ++i) {
    char c = units[i].ch;
    if (c == '{') {
      stack.push_back(Open{i, false});
    } else if (c == ',' && !stack.empty()) {
      stack.back().comma = true;
    } else if (c == '}' && !stack.empty()) {
      Open o = stack.back();
      stack.pop_back();
      if (o.comma || isSequence(units, o.at + 1, i)) {
        // After the pop, the stack size counts the braces still open around this pair. The
        // smallest count wins and a tie keeps the leftmost: in "{b,{c,d}}" the inner pair is found
        // first at depth 1, then the outer replaces it at depth 0.
        if (!found || stack.size() < best_depth) {
          best_open = o.at;
          best_close = i;
          best_depth = stack.size();
          found = true;
        }
      }
    }
  }
  if (!found) return;

  // Builds the parts for units [from, to): literal runs become new literal nodes.
  auto build = [&](size_t from, size_t to, std::vector<uint32_t>& out) {
    size_t i = from;
    while (i < to) {
      if (units[i].len == 0) {
        out.push_back(units[i].part);
        ++i;
        continue;
      }
      size_t j = i;
      uint32_t end = units[i].off;
      while (j < to && units[j].len != 0 && units[j].part == units[i].part) {
        end = units[j].off + units[j].len;
        ++j;
      }
      Node lit;
      lit.kind = NodeKind::kLit;
      lit.pos = units[i].off;
      lit.end = end;
      lit.value = std::string_view(*file.src_).substr(lit.pos, end - lit.pos);
      uint32_t lit_id = file.nodes_.Add();
      file.nodes_[lit_id] = std::move(lit);
      out.push_back(lit_id);
      i = j;
    }
  };
  auto element = [&](size_t from, size_t to) {
    Node w;
    w.kind = NodeKind::kWord;
    // An empty element, as after the comma in "{a,}", has no parts and gets a zero-length span at
    // the delimiter that ends it.
    w.pos = from < units.size() ? units[from].off : 0;
    std::vector<uint32_t> parts;
    build(from, to, parts);
    w.end = w.pos;
    if (!parts.empty()) {
      w.pos = file.nodes_[parts.front()].pos;
      w.end = file.nodes_[parts.back()].end;
    }
    w.list = file.AddList(parts);
    uint32_t w_id = file.nodes_.Add();
    file.nodes_[w_id] = std::move(w);
    return w_id;
  };

  Node brace;
  brace.kind = NodeKind::kBraceExp;
  brace.pos = units[best_open].off;
  brace.end = units[best_close].off + 1;
  std::vector<uint32_t> elements;
  if (isSequence(units, best_open + 1, best_close)) {
    brace.flags |= kBraceSequence;
    elements.push_back(element(best_open + 1, best_close));
  } else {
    // Braces between the chosen pair are balanced, since the stack matched them, so depth 0 marks
    // the pair's own commas: "{b,{c,d}}" yields "b" and "{c,d}".
    int depth = 0;
    size_t start = best_open + 1;
    for (size_t i = best_open + 1; i <= best_close; ++i) {
      char c = units[i].ch;
      if (i == best_close || (c == ',' && depth == 0)) {
        elements.push_back(element(start, i));
        start = i + 1;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      }
    }
  }
  brace.list = file.AddList(elements);
  std::vector<uint32_t> parts;
  build(0, best_open, parts);
  uint32_t brace_id = file.nodes_.Add();
  file.nodes_[brace_id] = std::move(brace);
  parts.push_back(brace_id);
  build(best_close + 1, units.size(), parts);
  // The word keeps its node id, so whatever refers to it by id now sees the new parts.
  file.nodes_[word].list = file.AddList(parts);
}

}  // namespace tw::shellparse
