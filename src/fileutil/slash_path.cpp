#include "fileutil/slash_path.h"

#include <cstdint>
#include <vector>

#include "base/path.h"

namespace tw::fileutil {

std::string NormalizeSlashPath(std::string_view path) { return CleanPath(path); }

namespace {

// Decodes the UTF-8 character at s[i]; invalid bytes count as one character.
std::pair<uint32_t, size_t> RuneAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t need;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, need + 1};
}

// A compiled glob: the pattern with the positions of its structure.
class Glob {
 public:
  explicit Glob(std::string_view pattern) : pat_(pattern), jump_(pattern.size(), -1), kind_(pattern.size(), kLiteral) {}

  // Scans the pattern; false when it is malformed.
  bool Compile() {
    std::vector<size_t> open;
    std::vector<std::vector<size_t>> commas;
    const size_t n = pat_.size();
    for (size_t p = 0; p < n; ++p) {
      char c = pat_[p];
      if (c == '\\') {
        if (p + 1 >= n) return false;
        kind_[p] = kEscape;
        ++p;
      } else if (c == '[') {
        size_t end;
        if (!ScanClass(p, &end)) return false;
        kind_[p] = kClass;
        jump_[p] = static_cast<int>(end);
        p = end;
      } else if (c == '{') {
        kind_[p] = kOpen;
        open.push_back(p);
        commas.emplace_back();
        alts_.push_back({p, {p + 1}});
      } else if (c == ',' && !open.empty()) {
        kind_[p] = kComma;
        commas.back().push_back(p);
        AltsOf(open.back()).push_back(p + 1);
      } else if (c == '}' && !open.empty()) {
        kind_[p] = kClose;
        jump_[open.back()] = static_cast<int>(p);
        for (size_t q : commas.back()) jump_[q] = static_cast<int>(p);
        open.pop_back();
        commas.pop_back();
      }
    }
    return open.empty();
  }

  bool Match(std::string_view path) {
    path_ = path;
    memo_.assign((pat_.size() + 1) * (path.size() + 1), 0);
    return M(0, 0);
  }

 private:
  enum Kind : uint8_t { kLiteral, kEscape, kClass, kOpen, kComma, kClose };

  std::vector<size_t>& AltsOf(size_t open_pos) {
    for (auto& a : alts_) {
      if (a.first == open_pos) return a.second;
    }
    return alts_.back().second;  // unreachable: every '{' registers itself
  }

  // Reads one possibly escaped character of a class at q; false at the end.
  bool ClassChar(size_t* q, uint32_t* out) const {
    if (*q >= pat_.size()) return false;
    if (pat_[*q] == '\\') {
      ++*q;
      if (*q >= pat_.size()) return false;
    }
    auto [r, len] = RuneAt(pat_, *q);
    *out = r;
    *q += len;
    return true;
  }

  bool ScanClass(size_t p, size_t* end) const {
    size_t q = p + 1;
    if (q < pat_.size() && (pat_[q] == '!' || pat_[q] == '^')) ++q;
    bool first = true;
    while (true) {
      if (q >= pat_.size()) return false;
      if (pat_[q] == ']') {
        if (first) return false;
        *end = q;
        return true;
      }
      if (pat_[q] == '-') return false;
      uint32_t lo;
      if (!ClassChar(&q, &lo)) return false;
      if (q < pat_.size() && pat_[q] == '-') {
        ++q;
        if (q >= pat_.size() || pat_[q] == ']' || pat_[q] == '-') return false;
        uint32_t hi;
        if (!ClassChar(&q, &hi)) return false;
      }
      first = false;
    }
  }

  bool ClassMatches(size_t p, uint32_t r) const {
    size_t q = p + 1;
    bool negate = false;
    if (pat_[q] == '!' || pat_[q] == '^') {
      negate = true;
      ++q;
    }
    bool hit = false;
    const size_t end = static_cast<size_t>(jump_[p]);
    while (q < end) {
      uint32_t lo;
      uint32_t hi;
      ClassChar(&q, &lo);
      hi = lo;
      if (q < end && pat_[q] == '-') {
        ++q;
        ClassChar(&q, &hi);
      }
      if (lo <= r && r <= hi) hit = true;
    }
    return hit != negate;
  }

  bool IsGlobstar(size_t p) const {
    return p + 1 < pat_.size() && pat_[p + 1] == '*' && (p == 0 || pat_[p - 1] == '/') &&
           (p + 2 == pat_.size() || pat_[p + 2] == '/');
  }

  bool M(size_t p, size_t i) {
    uint8_t& slot = memo_[p * (path_.size() + 1) + i];
    if (slot != 0) return slot == 2;
    bool result = Step(p, i);
    slot = result ? 2 : 1;
    return result;
  }

  bool Step(size_t p, size_t i) {
    const size_t n = pat_.size();
    const size_t len = path_.size();
    if (p == n) return i == len;
    const char c = pat_[p];
    switch (kind_[p]) {
      case kEscape:
        return i < len && path_[i] == pat_[p + 1] && M(p + 2, i + 1);
      case kClass: {
        if (i >= len || path_[i] == '/') return false;
        auto [r, rl] = RuneAt(path_, i);
        return ClassMatches(p, r) && M(static_cast<size_t>(jump_[p]) + 1, i + rl);
      }
      case kOpen:
        for (size_t start : AltsOf(p)) {
          if (M(start, i)) return true;
        }
        return false;
      case kComma:
        return M(static_cast<size_t>(jump_[p]) + 1, i);
      case kClose:
        return M(p + 1, i);
      case kLiteral:
        break;
    }
    if (c == '*') {
      if (IsGlobstar(p)) {
        if (p + 2 == n) return true;
        if (M(p + 3, i)) return true;
        for (size_t k = i; k < len; ++k) {
          if (path_[k] == '/' && M(p + 3, k + 1)) return true;
        }
        return false;
      }
      if (M(p + 1, i)) return true;
      return i < len && path_[i] != '/' && M(p, i + 1);
    }
    if (c == '?') {
      if (i >= len || path_[i] == '/') return false;
      return M(p + 1, i + RuneAt(path_, i).second);
    }
    if (c == '/' && i == len) {
      // "a/**" also matches "a" itself.
      return p + 3 == n && pat_[p + 1] == '*' && pat_[p + 2] == '*';
    }
    return i < len && path_[i] == c && M(p + 1, i + 1);
  }

  std::string_view pat_;
  std::string_view path_;
  std::vector<int> jump_;
  std::vector<Kind> kind_;
  std::vector<std::pair<size_t, std::vector<size_t>>> alts_;
  std::vector<uint8_t> memo_;
};

bool GlobMatch(std::string_view pattern, std::string_view path) {
  Glob g(pattern);
  if (!g.Compile()) return false;
  return g.Match(path);
}

}  // namespace

bool MatchSlashGlob(std::string_view path, std::string_view pattern) {
  const std::string p = NormalizeSlashPath(path);
  const std::string pat = NormalizeSlashPath(pattern);
  if (GlobMatch(pat, p)) return true;
  if (pat.size() > 2 && pat.compare(0, 3, "**/") == 0) return GlobMatch(std::string_view(pat).substr(3), p);
  return false;
}

namespace internal {

bool EscapesUpward(std::string_view rel) { return rel == ".." || rel.substr(0, 3) == "../"; }

}  // namespace internal
}  // namespace tw::fileutil
