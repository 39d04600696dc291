/*
 * Works on path text alone, with CleanPath at the centre: JoinPath, Dir and RelPath pass their
 * text through it and rely on its normal form, while Base, Ext and IsAbs read their argument as
 * given.
 */
#include "base/path.h"

#include "base/strings.h"

namespace tw {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p; dotdot is where the output can no longer be backtracked by "..".
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The branch before took a "." that ends p, so the test's look at p[r + 1] stays in range.
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cutting at w drops the separator too: "a/b" becomes "a", while "/a" stops at dotdot = 1
        // and keeps its root.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be erased by the next one, so the limit moves past it: "../.."
        // stays whole. In a rooted path the surplus ".." simply vanishes.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  // CleanPath would turn the empty text into ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" and not the empty text.
  return CleanPath(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  // Only slashes were there, as the empty path has already returned.
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    // A dot in a directory name does not count: "a.d/b" has no extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

Result<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  auto fail = [&] {
    return Error::New("Rel: can't make " + std::string(target_path) + " relative to " + std::string(base_path));
  };
  std::string base = CleanPath(base_path);
  const std::string targ = CleanPath(target_path);
  if (targ == base) return std::string(".");
  // An empty base has no element to climb out of, so "." to "a/b" gives "a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();

  // Find the first element where base and targ differ: base[b0:bi], targ[t0:ti].
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // This ends only because equal paths returned earlier. For "a/b" and "a/b/c/d" it stops with b0
  // = 3, the end of base, and t0 = 4, leaving "c/d".
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Leaving a ".." would need the name of the directory below it, which the text does not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base are left: climb out of each before descending.
    size_t seps = 0;
    // One ".." is needed per remaining element, one more than the slashes: from "a/b/c" to
    // "a/c/d", "b/c" is left, giving "../.." and then "/c/d".
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::vector<std::string> SplitList(std::string_view list) {
  if (list.empty()) return {};
  return Split(list, ":");
}

}  // namespace tw
