#include "fileref/fileref.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace tw::fileref {
namespace {

constexpr int kMaxEntries = 10000;
constexpr size_t kMaxDirs = 5;

constexpr std::string_view kSkippedNames[] = {".codex",      ".DS_Store",    ".git",     ".npm",
                                              ".pnpm-store", "node_modules", "Thumbs.db"};
constexpr std::string_view kSkippedDirNames[] = {"build",         "dist",        "target", "__pycache__", "venv",
                                                 ".venv",         ".gradle",     ".next",  ".nuxt",       ".svelte-kit",
                                                 ".pytest_cache", ".mypy_cache", ".tox",   ".terraform",  ".dart_tool"};
constexpr std::string_view kSkippedDirPaths[] = {"bin", "npm/.stage", "site/.astro", "stage", "tmp"};

template <size_t N>
bool in(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

std::u32string lowerRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    size_t n = r.size == 0 ? 1 : static_cast<size_t>(r.size);
    char32_t c = r.rune;
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    s.remove_prefix(std::min(n, s.size()));
  }
  return out;
}

bool isDigitRune(char32_t c) {
  if (c < 256) return c >= '0' && c <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

struct walker {
  std::string q;
  bool hidden = false;
  int count = 0;
  bool stopped = false;
  std::vector<SearchResult> dirs, names, paths;

  bool segmentMatches(const std::string& rel) const {
    for (const std::string& seg : Split(rel, "/")) {
      if (ToLower(seg).find(q) != std::string::npos) return true;
    }
    return false;
  }

  int root_fd = -1;

  // Walks the open folder `fd` whose path relative to the root is `rel`.
  // The folder is closed before its subfolders are walked, so a deep tree
  // holds one descriptor at a time.
  void walk(int fd, const std::string& rel) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char t = e->d_type;
      if (t == DT_UNKNOWN) {
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      entries.emplace_back(std::string(name), t);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, t] : entries) {
      if (stopped) break;
      if (++count > kMaxEntries) {
        stopped = true;
        break;
      }
      const std::string path = rel.empty() ? name : rel + "/" + name;
      const bool dot = name.front() == '.';
      if (t == DT_DIR) {
        if (in(kSkippedNames, name) || in(kSkippedDirNames, name) || in(kSkippedDirPaths, path)) continue;
        if (dot && !hidden) continue;
        if (ToLower(name).find(q) != std::string::npos) dirs.push_back({path, true});
        int sub = openat(root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, path);
        continue;
      }
      if (in(kSkippedNames, name) || (dot && !hidden)) continue;
      if (t != DT_REG) continue;
      if (ToLower(name).find(q) != std::string::npos) {
        names.push_back({path, false});
      } else if (segmentMatches(path)) {
        paths.push_back({path, false});
      }
    }
  }
};

}  // namespace

bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = lowerRunes(a_text), b = lowerRunes(b_text);
  size_t i = 0, j = 0;
  auto runValue = [](const std::u32string& s, size_t from, size_t to) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    for (size_t k = from; k < to; ++k) {
      if (s[k] < '0' || s[k] > '9') return uint64_t{0};
    }
    for (size_t k = from; k < to; ++k) {
      uint64_t d = s[k] - U'0';
      if (v > (kMax - d) / 10) {
        v = kMax;
      } else {
        v = v * 10 + d;
      }
    }
    return v;
  };
  while (i < a.size() && j < b.size()) {
    const bool da = isDigitRune(a[i]), db = isDigitRune(b[j]);
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && isDigitRune(a[ei])) ++ei;
      while (ej < b.size() && isDigitRune(b[ej])) ++ej;
      const uint64_t va = runValue(a, i, ei), vb = runValue(b, j, ej);
      if (va != vb) return va < vb;
      if (ei - i != ej - j) return ei - i < ej - j;
      i = ei;
      j = ej;
      continue;
    }
    if (da) return true;
    if (db) return false;
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  if (i >= a.size() || j >= b.size()) return a.size() < b.size();
  return false;
}

std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit) {
  walker w;
  w.q = ToLower(TrimSpace(query));
  std::vector<SearchResult> out;
  if (limit <= 0 || w.q.size() < 2 || w.q.find_first_of("/\\") != std::string::npos) return out;
  w.hidden = w.q.front() == '.';
  const std::string base = root.empty() ? std::string(".") : std::string(root);
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  w.root_fd = fd;
  w.walk(dup(fd), "");
  close(fd);
  auto byName = [](const SearchResult& x, const SearchResult& y) { return NaturalLess(x.Path, y.Path); };
  std::stable_sort(w.dirs.begin(), w.dirs.end(), byName);
  std::stable_sort(w.names.begin(), w.names.end(), byName);
  std::stable_sort(w.paths.begin(), w.paths.end(), byName);
  const size_t cap = static_cast<size_t>(limit);
  for (size_t k = 0; k < w.dirs.size() && k < kMaxDirs && out.size() < cap; ++k) out.push_back(w.dirs[k]);
  for (auto* group : {&w.names, &w.paths}) {
    for (SearchResult& r : *group) {
      if (out.size() >= cap) return out;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tw::fileref
