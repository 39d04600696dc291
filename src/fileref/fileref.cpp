/*
 * Finds files and folders by part of their name and defines the name order used for it. Search
 * walks the tree breadth first from a queue of relative paths, sorting each folder's entries with
 * NaturalLess. Matches are gathered in three ranked groups, which are joined and cut to the limit
 * only after the walk, because a folder found late still goes before a file found early.
 */
#include "fileref/fileref.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "base/strings.h"

namespace tw::fileref {
namespace {

// Bounds the work of one search; ignored folders count towards it, while skipped hidden entries do
// not.
constexpr int kMaxEntries = 10000;
constexpr int kMaxDirs = 5;

// Folders that hold generated or fetched content, never worth a reference.
bool ignoredDir(std::string_view name) {
  // Compared exactly and with case, and applied even when the query asks for hidden names.
  static constexpr std::string_view kIgnored[] = {".git",  ".hg",  ".svn", "node_modules", "__pycache__",
                                                  ".venv", "venv", ".tox", ".cache",       ".tarnwick"};
  return std::find(std::begin(kIgnored), std::end(kIgnored), name) != std::end(kIgnored);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      std::string_view da = a.substr(si, i - si), db = b.substr(sj, j - sj);
      // Compare by value: leading zeros away, then length, then digits.
      size_t za = da.find_first_not_of('0'), zb = db.find_first_not_of('0');
      // A run of zeros only becomes an empty view, which sorts below every other value.
      std::string_view va = za == std::string_view::npos ? std::string_view() : da.substr(za);
      std::string_view vb = zb == std::string_view::npos ? std::string_view() : db.substr(zb);
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // as text. Nothing is converted to an integer, so runs of any length work: 2 against 10 is
      // settled by length 1 against 2.
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      // Equal values with different padding are settled at once, the shorter first: "x1" goes
      // before "x01" whatever follows.
      if (da.size() != db.size()) return da.size() < db.size();
      continue;
    }
    char ca = lowerASCII(a[i]), cb = lowerASCII(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i;
    ++j;
  }
  // At least one name is used up here, so a name that is the beginning of the other goes first.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // Names that differ only in case get a fixed order by their bytes, "File" before "file"; equal
  // names give false, as std::sort requires.
  return a < b;
}

std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit) {
  std::string q = ToLower(TrimSpace(query));
  std::vector<SearchResult> out;
  // The length counts bytes, so a single non-ASCII character can pass.
  if (limit <= 0 || q.size() < 2 || q.find_first_of("/\\") != std::string::npos) return out;
  const bool hidden = q.front() == '.';
  std::string base = root.empty() ? std::string(".") : std::string(root);

  std::vector<SearchResult> dirs, names, segments;
  std::deque<std::string> queue{""};
  int seen = 0;
  while (!queue.empty() && seen < kMaxEntries) {
    std::string rel = std::move(queue.front());
    queue.pop_front();
    std::string dir_path = rel.empty() ? base : base + "/" + rel;
    DIR* d = opendir(dir_path.c_str());
    // A folder that cannot be opened is passed over and the search goes on.
    if (d == nullptr) continue;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!hidden && name.front() == '.') continue;
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        // Some file systems do not report the type. lstat does not follow links, so a link to a
        // folder counts as a file and cannot lead the walk into a cycle.
        struct stat st{};
        std::string full = dir_path + "/" + std::string(name);
        if (lstat(full.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    closedir(d);
    // readdir promises no order; sorting makes the results repeatable and decides which entries
    // fall within the cap.
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return NaturalLess(x.first, y.first); });
    // The query holds no "/", so a match in the whole relative path lies within one folder name.
    const bool rel_matches = !rel.empty() && ToLower(rel).find(q) != std::string::npos;
    for (auto& [name, is_dir] : entries) {
      if (seen >= kMaxEntries) break;
      ++seen;
      std::string path = rel.empty() ? name : rel + "/" + name;
      bool name_matches = ToLower(name).find(q) != std::string::npos;
      if (is_dir) {
        if (ignoredDir(name)) continue;
        // Folders beyond the fifth match are not listed but are still queued, so their files can
        // be found.
        if (name_matches && static_cast<int>(dirs.size()) < kMaxDirs) dirs.push_back({path, true});
        queue.push_back(std::move(path));
      } else if (name_matches) {
        names.push_back({std::move(path), false});
      } else if (rel_matches) {
        segments.push_back({std::move(path), false});
      }
    }
  }
  for (auto* group : {&dirs, &names, &segments}) {
    for (SearchResult& r : *group) {
      if (static_cast<int>(out.size()) >= limit) return out;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tw::fileref
