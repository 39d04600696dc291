/*
 * Summarises which paths a child's successful receipts touched and measures how many of them the
 * parent's task text had not named. ClassifyEvidenceOrigin does the measuring: NamedPaths pulls
 * path-like tokens from the text, SplitNamedPaths parts files from hints, and UnderNamedPath tests
 * each evidence path against the files.
 */
#include "evidence/child.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "evidence/evidence.h"

namespace tw::evidence {
namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Needs at least two characters before the last dot and one to five letters or digits after it:
// "main.cpp" passes, "e.g" does not.
bool hasExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 >= name.size()) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), alnum);
}

std::string_view lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Strips trailing line references one at a time: "a.cpp:12:3" loses ":3", then ":12". A range such
// as ":3-9" goes too, but a tail without digits stays.
std::string trimLineRef(std::string s) {
  for (;;) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 >= s.size()) return s;
    std::string_view tail = std::string_view(s).substr(colon + 1);
    bool digit = false;
    for (char c : tail) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c != '-') {
        return s;
      }
    }
    if (!digit) return s;
    s.resize(colon);
  }
}

// The slashes on both ends make a substring search match whole segments only: "/src/a/" is not
// found in "/src/ab/". Root and "." give an empty string, which callers treat as no match.
std::string segmentForm(std::string_view path) {
  std::string n = NormalizePath(path);
  size_t b = n.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = n.find_last_not_of('/');
  n = n.substr(b, e - b + 1);
  if (n.empty() || n == ".") return "";
  return "/" + n + "/";
}

std::vector<std::string> sortedUnique(std::set<std::string> s) {
  return {s.begin(), s.end()};
}

}  // namespace

bool ChildEvidenceSummary::HasMutation() const {
  return std::any_of(receipts.begin(), receipts.end(), [](const Receipt& r) { return r.success && r.mutation; });
}

std::vector<std::string> ChildEvidenceSummary::MutationPaths() const {
  std::set<std::string> out;
  for (const Receipt& r : receipts) {
    if (!r.success || !r.mutation) continue;
    for (const std::string& p : r.paths)
      if (!p.empty()) out.insert(p);
  }
  return sortedUnique(std::move(out));
}

// Unlike MutationPaths, this counts successful receipts that changed nothing.
std::vector<std::string> ChildEvidenceSummary::EvidencePaths() const {
  std::set<std::string> out;
  for (const Receipt& r : receipts) {
    if (!r.success) continue;
    for (const std::string& p : r.paths)
      if (!p.empty()) out.insert(p);
  }
  return sortedUnique(std::move(out));
}

std::vector<std::string> NamedPaths(std::string_view text) {
  static constexpr std::string_view kSeparators = " \t\n\r\"'()*,;<>[]`{|}";
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(kSeparators, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    i = end;
    std::string tok(text.substr(start, end - start));
    // Order matters: the full stop must go before the line reference can be seen at the end, so
    // "@src/a.cpp:12." becomes "src/a.cpp:12" and then "src/a.cpp".
    if (HasPrefix(tok, "@")) tok.erase(0, 1);
    while (!tok.empty() && (tok.back() == '.' || tok.back() == '!' || tok.back() == '?')) tok.pop_back();
    tok = trimLineRef(std::move(tok));
    while (!tok.empty() && tok.back() == ':') tok.pop_back();
    if (tok.empty() || Contains(tok, "://")) continue;
    // Plain words are skipped: a token needs a slash or a file extension.
    if (!Contains(tok, "/") && !hasExtension(tok)) continue;
    std::string n = NormalizePath(tok);
    if (!n.empty()) out.insert(std::move(n));
  }
  return sortedUnique(std::move(out));
}

// Hints come first in the pair, files second.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitNamedPaths(const std::vector<std::string>& paths) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& p : paths) (hasExtension(lastElement(p)) ? out.second : out.first).push_back(p);
  return out;
}

// A match may begin at any segment, so "src/main.cpp" covers "/repo/src/main.cpp".
bool UnderNamedPath(const std::vector<std::string>& named, std::string_view path) {
  std::string seg = segmentForm(path);
  if (seg.empty()) return false;
  for (const std::string& n : named) {
    std::string ns = segmentForm(n);
    if (!ns.empty() && Contains(seg, ns)) return true;
  }
  return false;
}

void ClassifyEvidenceOrigin(DelegationAudit& audit, std::string_view task,
                            const std::vector<std::string>& evidence_paths) {
  auto [hints, files] = SplitNamedPaths(NamedPaths(task));
  audit.parent_scope_hints = static_cast<int64_t>(hints.size());
  audit.parent_named_files = static_cast<int64_t>(files.size());
  audit.evidence_paths = static_cast<int64_t>(evidence_paths.size());
  int64_t discovered = 0;
  // Hints are not consulted, so a path under a merely hinted directory still counts as discovered.
  for (const std::string& p : evidence_paths)
    if (!UnderNamedPath(files, p)) ++discovered;
  audit.discovered_paths = discovered;
}

}  // namespace tw::evidence
