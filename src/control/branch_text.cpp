// The branch texts: the /branch argument, the branch tree and its titles,
// and the picking of a /switch target.

#include <charconv>
#include <map>
#include <set>

#include "base/strings.h"
#include "control/branches.h"

namespace tw::control {

namespace {

const Error kErrBranchUsage = Error::New("usage: /branch [turn] [name]");

// A whole field of decimal digits with an optional sign.
std::optional<int64_t> decimal(std::string_view field) {
  // Parses the whole field or nothing: "+3" gives 3 and "-3" gives -3, while "3x", "+", "+-3" and
  // values beyond 64 bits give no number. from_chars takes a minus but no plus, so the plus is
  // skipped by hand.
  int64_t v = 0;
  const char* first = field.data();
  const char* last = first + field.size();
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first == '-') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return v;
}

// Holds references and pointers into the caller's branches, so it must not outlive that vector.
struct treeWriter {
  const std::vector<BranchInfo>& branches;
  std::map<std::string, const BranchInfo*> byID;
  std::map<std::string, std::vector<const BranchInfo*>> children;
  std::set<std::string> drawn;
  std::string_view current;
  std::string out;

  void draw(const BranchInfo& b, const std::string& prefix, bool last, int depth) {
    // The ID is marked before its children are visited, so a cycle of parent links ends the
    // recursion and a later pass over all branches skips those already drawn.
    if (!drawn.insert(b.ID).second) return;
    const std::string turns = b.Turns == 1 ? std::string("1 turn") : Sprintf("%d turns", b.Turns);
    out += Sprintf("%s%s %s  %s  %s%s\n", prefix, last ? "└─" : "├─", shortBranchID(b.ID), branchTitle(depth, b), turns,
                   b.ID == current ? "  current" : "");
    auto it = children.find(b.ID);
    if (it == children.end()) return;
    const std::vector<const BranchInfo*> kids = it->second;
    // Children are indented by three columns. The bar is continued only while this branch has
    // siblings below it.
    const std::string next = prefix + (last ? "   " : "│  ");
    for (size_t i = 0; i < kids.size(); ++i) draw(*kids[i], next, i + 1 == kids.size(), depth + 1);
  }
};

}  // namespace

// "3 fix login" gives turn 3 and the name "fix login", "fix 3" is all name, and blank text gives
// an empty target. A first field of 0 or below is a usage error.
Result<BranchTarget> ParseBranchTarget(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  const std::vector<std::string> fields = Fields(trimmed);
  BranchTarget t;
  if (fields.empty()) return t;
  std::optional<int64_t> n = decimal(fields[0]);
  // A number too large for 64 bits also lands here and is taken as a name.
  if (!n) {
    t.name = std::string(trimmed);
    return t;
  }
  if (*n <= 0) return kErrBranchUsage;
  t.turn = *n;
  t.hasTurn = true;
  // The rest after the first field; fields never start inside it.
  t.name = std::string(TrimSpace(trimmed.substr(trimmed.find(fields[0]) + fields[0].size())));
  return t;
}

// The limit counts runes, not bytes, and zero or less means no limit. Runs of white space, line
// breaks included, become one space.
std::string oneLineBranch(std::string_view text, int max) {
  std::string collapsed;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (IsSpaceRune(r.rune)) {
      space = true;
    } else {
      // A space is written only when another visible rune follows, so leading and trailing white
      // space disappears: " a \n b " becomes "a b".
      if (space && !collapsed.empty()) collapsed += ' ';
      space = false;
      collapsed.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  if (max <= 0 || RuneCount(collapsed) <= static_cast<size_t>(max)) return collapsed;
  const size_t keep = max > 1 ? static_cast<size_t>(max - 1) : 1;
  size_t bytes = 0;
  // Steps over whole runes so that a multi-byte character is never split. It cannot pass the end,
  // because the text is known to hold more than max runes.
  for (size_t n = 0; n < keep; ++n) bytes += DecodeRune(std::string_view(collapsed).substr(bytes)).size;
  std::string out = collapsed.substr(0, bytes);
  if (max > 1) out += "...";
  return out;
}

// Judges by the first character and a few substrings instead of parsing, so a preview cut off in
// the middle still gets a label. Success is tested before the error keys, so an object matching
// both is labelled a success.
std::pair<std::string, bool> structuredBranchLabel(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return {"", false};
  if (t.front() == '[') return {"JSON array", true};
  if (t.front() != '{') return {"", false};
  const std::string lower = ToLower(t);
  if (Contains(lower, "\"msg\"") && Contains(lower, "success")) return {"JSON response: success", true};
  if (!Contains(lower, "\"error\"") && !Contains(lower, "\"errors\"")) return {"JSON object", true};
  return {"JSON payload: error", true};
}

std::string branchTitle(int depth, const BranchInfo& branch) {
  std::string_view text = TrimSpace(branch.Name);
  if (text.empty()) text = TrimSpace(branch.Preview);
  if (auto [label, ok] = structuredBranchLabel(text); ok) return label;
  // Titles narrow as the tree indents: 32 at the root, then 28, 24 and 20, and 18 from depth 4 on,
  // where the formula would give 16.
  int width = 32 - 4 * depth;
  if (width < 18) width = 18;
  std::string title = oneLineBranch(text, width);
  return title.empty() ? "(untitled)" : title;
}

std::string FormatBranchTree(const std::vector<BranchInfo>& branches, std::string_view current_id) {
  if (branches.empty()) return "branches: none";
  treeWriter w{branches, {}, {}, {}, current_id, "branches:\n"};
  // All IDs are indexed before any parent is looked up, so a child may come before its parent in
  // the list.
  for (const BranchInfo& b : branches) w.byID[b.ID] = &b;
  std::vector<const BranchInfo*> roots;
  for (const BranchInfo& b : branches) {
    // A branch whose parent is not in the list is drawn as a root, so it does not vanish from the
    // tree.
    if (b.ParentID.empty() || !w.byID.contains(b.ParentID)) {
      roots.push_back(&b);
    } else {
      w.children[b.ParentID].push_back(&b);
    }
  }
  for (size_t i = 0; i < roots.size(); ++i) w.draw(*roots[i], "", i + 1 == roots.size(), 0);
  // Branches no root reaches (their parent links form a cycle).
  for (const BranchInfo& b : branches) w.draw(b, "", true, 0);
  while (!w.out.empty() && w.out.back() == '\n') w.out.pop_back();
  return w.out;
}

// An ID equal to the target, ignoring case, wins at once, even if it is also a prefix of other
// IDs. Otherwise full names and prefixes of the long or short ID are collected, and exactly one
// branch must match.
Result<BranchInfo> resolveBranch(const std::vector<BranchInfo>& branches, std::string_view target) {
  const std::string want = ToLower(target);
  for (const BranchInfo& b : branches) {
    if (b.ID == target || ToLower(b.ID) == want) return b;
  }
  std::vector<const BranchInfo*> candidates;
  for (const BranchInfo& b : branches) {
    const bool by_name = !b.Name.empty() && ToLower(TrimSpace(b.Name)) == want;
    // One condition covers all three ways to match, so a branch that fits by name and by prefix
    // counts once and is not ambiguous with itself.
    if (by_name || HasPrefix(ToLower(b.ID), want) || HasPrefix(ToLower(shortBranchID(b.ID)), want)) {
      candidates.push_back(&b);
    }
  }
  if (candidates.size() == 1) return *candidates[0];
  if (candidates.empty()) return Errorf("branch %q not found", std::string(target));
  return Errorf("branch %q is ambiguous", std::string(target));
}

std::string branchDisplayName(const BranchInfo& branch) {
  if (TrimSpace(branch.Name).empty()) return branch.ID;
  return Sprintf("%s (%s)", branch.Name, branch.ID);
}

}  // namespace tw::control
