#include "tool/builtin/ignore_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/textedit.h"

namespace tw::tool::builtin {
namespace {

std::string absClean(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(path);
  return CleanPath(JoinPath(buf, path));
}

// The path relative to base, "/"-separated; empty when none can be formed.
std::string relSlash(std::string_view base, std::string_view path) {
  Result<std::string> rel = RelPath(base, path);
  if (!rel.ok()) return "";
  return *rel;
}

bool hiddenName(std::string_view name) {
  return name.size() >= 2 && name[0] == '.' && name != "..";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

std::string xdgConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && *x != '\0') return x;
  const std::string home = homeDir();
  if (home.empty()) return "";
  return JoinPath(home, ".config");
}

std::vector<std::string> gitConfigPaths() {
  const char* g = std::getenv("GIT_CONFIG_GLOBAL");
  if (g != nullptr && *g != '\0') return {g};
  std::vector<std::string> out;
  if (const std::string x = xdgConfigDir(); !x.empty()) out.push_back(JoinPath(x, "git", "config"));
  if (const std::string home = homeDir(); !home.empty()) out.push_back(JoinPath(home, ".gitconfig"));
  return out;
}

// Lines with the separators dropped ("\n" splits; "\r" is left for the
// caller's trimming).
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> readIgnoreLines(std::string_view path) {
  Result<EncodedText> t = readFileEncoded(path);
  if (!t.ok()) return {};
  return splitLines(t->text);
}

std::string expandHome(std::string_view path) {
  if (path == "~" || HasPrefix(path, "~/") || HasPrefix(path, "~\\")) {
    const std::string home = homeDir();
    if (home.empty()) return std::string(path);
    std::string_view rest = path.substr(1);
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    return rest.empty() ? home : JoinPath(home, rest);
  }
  return std::string(path);
}

std::string scanGitConfigExcludes(std::string_view path) {
  Result<EncodedText> t = readFileEncoded(path);
  if (!t.ok()) return "";
  std::string section;
  for (const std::string& raw : splitLines(t->text)) {
    if (raw.size() > 64 * 1024) return "";
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string_view s = line;
      while (!s.empty() && s.front() == '[') s.remove_prefix(1);
      while (!s.empty() && s.back() == ']') s.remove_suffix(1);
      std::string lower = ToLowerASCII(s);
      const size_t blank = lower.find(' ');
      if (blank != std::string::npos) lower.resize(blank);
      section = std::string(TrimSpace(lower));
      continue;
    }
    if (section != "core") continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFoldASCII(TrimSpace(line.substr(0, eq)), "excludesfile")) continue;
    std::string_view v = TrimSpace(line.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

std::string globalExcludesFile() {
  for (const std::string& cfg : gitConfigPaths()) {
    std::string v = scanGitConfigExcludes(cfg);
    if (v.empty()) continue;
    v = expandHome(v);
    if (isFile(v)) return v;
    break;
  }
  if (const std::string x = xdgConfigDir(); !x.empty()) {
    const std::string def = JoinPath(x, "git", "ignore");
    if (isFile(def)) return def;
  }
  return "";
}

std::string findRepoRoot(std::string_view path) {
  std::string dir = absClean(path);
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = Dir(dir);
  for (;;) {
    if (exists(JoinPath(dir, ".git"))) return dir;
    const std::string parent = Dir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

std::string reanchorPattern(std::string_view line, std::string_view base) {
  std::string_view p = line;
  bool negated = false;
  if (!p.empty() && p[0] == '!') {
    negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p[0] == '\\') p.remove_prefix(1);
  const std::string neg = negated ? "!" : "";
  if (base.empty() || base == ".") return neg + std::string(p);
  const size_t slash = p.find('/');
  const bool anchored = !p.empty() && (p[0] == '/' || (slash != std::string_view::npos && slash + 1 < p.size()));
  if (anchored) {
    if (p[0] == '/') p.remove_prefix(1);
    return neg + "/" + std::string(base) + "/" + std::string(p);
  }
  return neg + "/" + std::string(base) + "/**/" + std::string(p);
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view base) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    std::string_view l = raw;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty() || l[0] == '#') continue;
    out.push_back(reanchorPattern(l, base));
  }
  return out;
}

walkIgnorer::walkIgnorer(std::string_view root, std::vector<std::string> forbid_roots)
    : root_(absClean(root)), forbid_roots_(std::move(forbid_roots)) {
  repo_root_ = findRepoRoot(root_);
  if (repo_root_.empty()) return;
  std::vector<std::string> lines;
  if (const std::string g = globalExcludesFile(); !g.empty()) {
    for (std::string& l : reanchorLines(readIgnoreLines(g), "")) lines.push_back(std::move(l));
  }
  for (std::string& l : reanchorLines(readIgnoreLines(JoinPath(repo_root_, ".git", "info", "exclude")), "")) {
    lines.push_back(std::move(l));
  }
  for (std::string& l : reanchorLines(readIgnoreLines(JoinPath(repo_root_, ".gitignore")), "")) {
    lines.push_back(std::move(l));
  }
  push(repo_root_, {}, std::move(lines));
  // The directories below the repository root down to the walk root, top first.
  std::vector<std::string> chain;
  for (std::string d = root_; d != repo_root_;) {
    chain.push_back(d);
    const std::string parent = Dir(d);
    if (parent == d) break;
    d = parent;
  }
  std::reverse(chain.begin(), chain.end());
  for (const std::string& d : chain) {
    std::vector<std::string> own = reanchorLines(readIgnoreLines(JoinPath(d, ".gitignore")), relSlash(repo_root_, d));
    const std::vector<std::string> inherited = frames_.back().patterns;
    push(d, inherited, std::move(own));
  }
  disabled_ = hiddenName(Base(root_)) || ignored(root_, true);
}

void walkIgnorer::push(const std::string& dir, const std::vector<std::string>& inherited,
                       std::vector<std::string> own) {
  if (own.empty() && dir != repo_root_) return;
  ignoreFrame f;
  f.dir = dir;
  f.patterns = inherited;
  for (std::string& l : own) f.patterns.push_back(std::move(l));
  if (!f.patterns.empty()) {
    const std::string key = Join(f.patterns, "\n");
    auto it = compiled_.find(key);
    if (it == compiled_.end()) it = compiled_.emplace(key, gitignore::Matcher::Compile(f.patterns)).first;
    f.gi = &it->second;
  }
  frames_.push_back(std::move(f));
}

void walkIgnorer::enter(std::string_view dir) {
  if (disabled_ || repo_root_.empty()) return;
  const std::string d = absClean(dir);
  if (d == root_) return;
  std::vector<std::string> own = reanchorLines(readIgnoreLines(JoinPath(d, ".gitignore")), relSlash(repo_root_, d));
  if (own.empty()) return;
  const std::vector<std::string> inherited = frames_.empty() ? std::vector<std::string>{} : frames_.back().patterns;
  push(d, inherited, std::move(own));
}

bool walkIgnorer::skip(std::string_view path, std::string_view name, bool is_dir) {
  const std::string p = absClean(path);
  while (frames_.size() >= 2) {
    const std::string& top = frames_.back().dir;
    if (p == top || (HasPrefix(p, top) && p.size() > top.size() && p[top.size()] == '/')) break;
    frames_.pop_back();
  }
  if (p == root_ || disabled_) return false;
  if (hiddenName(name)) return true;
  if (is_dir) {
    if (skipWalkDirs().count(name) != 0 || sensitiveHomeDirs().count(p) != 0) return true;
    if (confineRead(forbid_roots_, p)) return true;
  }
  return ignored(p, is_dir);
}

bool walkIgnorer::ignored(std::string_view path, bool is_dir) const {
  if (frames_.empty() || frames_.back().gi == nullptr) return false;
  const std::string rel = relSlash(repo_root_, path);
  if (rel.empty() || rel == "." || HasPrefix(rel, "..")) return false;
  const gitignore::Matcher& m = *frames_.back().gi;
  if (is_dir && m.Match(rel + "/")) return true;
  return m.Match(rel, false);
}

}  // namespace tw::tool::builtin
