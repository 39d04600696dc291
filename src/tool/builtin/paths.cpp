/*
 * Turns path arguments into file system paths and back into text for display. resolveReadablePath
 * first asks PathResolver, which maps registered tokens to directories, and otherwise falls back
 * to resolveIn and the working directory. The ResolvedPath it returns can put the token back in
 * place of the real root in paths and error messages. Names with invalid UTF-8 travel as \xNN
 * text, which resolveIn can decode again.
 */
#include "tool/builtin/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/path.h"
#include "base/strings.h"

namespace tw::tool::builtin {
namespace {

// Registration and lookup both go through here, so " @docs/ " and "docs" name the same root. Input
// of slashes alone becomes empty, which both callers reject.
std::string normalizeReadToken(std::string_view token) {
  std::string_view t = TrimSpace(token);
  t = TrimPrefix(t, "@");
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Expects a cleaned path, because ".." is only looked for at the start. A name such as "..foo" is
// local.
bool isLocal(std::string_view p) {
  return !p.empty() && !IsAbs(p) && p != ".." && !HasPrefix(p, "../");
}

// The cleaned subpath below a root, "." for the root itself; none when it
// would leave the root.
std::optional<std::string> cleanReadSubpath(std::string_view rest) {
  rest = TrimSpace(rest);
  rest = TrimPrefix(rest, "/");
  if (rest.empty() || rest == ".") return std::string(".");
  std::string cleaned = CleanPath(rest);
  // Cleaning first lets inner dots cancel out: "a/../b" becomes "b" and is accepted, while
  // "a/../../b" becomes "../b" and is refused.
  if (cleaned == "." || isLocal(cleaned)) return cleaned;
  return std::nullopt;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    // pw_dir points into buf, so it must be copied into the returned string before buf is
    // destroyed.
    return out->pw_dir;
  }
  return "";
}

}  // namespace

void PathResolver::RegisterReadRoot(std::string_view token, std::string_view directory) {
  std::string t = normalizeReadToken(token);
  std::string_view dir = TrimSpace(directory);
  if (t.empty() || dir.empty()) return;
  std::string cleaned = CleanPath(dir);
  std::unique_lock lock(mu_);
  roots_[std::move(t)] = std::move(cleaned);
}

// An exact token wins over a prefix. The check for '/' keeps "docs" from matching "docs2/x", and
// the size check before it keeps that index in range. With docs registered as /srv/docs,
// "docs/a/../b" gives /srv/docs/b, shown as "docs/b".
std::optional<ResolvedPath> PathResolver::Resolve(std::string_view token) const {
  const std::string t = normalizeReadToken(token);
  if (t.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  if (auto it = roots_.find(t); it != roots_.end()) return ResolvedPath{it->second, t, it->second, t, true};
  for (const auto& [tok, dir] : roots_) {
    if (t.size() <= tok.size() || !HasPrefix(t, tok) || t[tok.size()] != '/') continue;
    std::optional<std::string> sub = cleanReadSubpath(std::string_view(t).substr(tok.size() + 1));
    if (!sub) return std::nullopt;
    return ResolvedPath{JoinPath(dir, *sub), tok + "/" + *sub, dir, tok, true};
  }
  return std::nullopt;
}

// With root /srv/docs shown as docs, /srv/docs/a gives "docs/a" and the root itself "docs". A path
// outside the root is returned unchanged.
std::string ResolvedPath::DisplayFor(std::string_view p) const {
  if (!external) return std::string(p);
  Result<std::string> rel = RelPath(root, p);
  if (!rel.ok()) return std::string(p);
  if (*rel == ".") return display_root;
  if (!isLocal(*rel)) return std::string(p);
  return display_root + "/" + *rel;
}

std::string ResolvedPath::ErrorText(const Error& err) const {
  if (!err) return "";
  if (!external || root.empty()) return err.Message();
  return ReplaceAll(err.Message(), root, display_root);
}

std::string escapeNonUTF8(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    // Size 1 marks a byte that does not decode. A real U+FFFD in the text takes three bytes and is
    // copied as it is.
    if (r.rune == kRuneError && r.size == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::optional<std::string> unescapeNonUTF8(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  bool escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only bytes from 0x80 up are decoded, hence the first digit of at least 8; "\x41" stays as
    // written.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 8 && hex(s[i + 3]) >= 0) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
      escaped = true;
      continue;
    }
    out += s[i];
  }
  // A result that is valid UTF-8 is rejected, since escapeNonUTF8 writes escapes only for invalid
  // bytes.
  if (!escaped || ValidUTF8(out)) return std::nullopt;
  return out;
}

namespace {

std::string resolveLiteral(std::string_view work_dir, std::string_view path) {
  if (work_dir.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(work_dir);
  if (IsAbs(path)) return std::string(path);
  return CleanPath(JoinPath(work_dir, path));
}

}  // namespace

// The literal spelling wins if it exists, and the decoded one is used only if that exists instead.
// When neither does, the literal path is returned. lstat also counts a dangling symlink as
// existing.
std::string resolveIn(std::string_view work_dir, std::string_view path) {
  std::string p = resolveLiteral(work_dir, path);
  if (path.find("\\x") == std::string_view::npos) return p;
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return p;
  if (std::optional<std::string> raw = unescapeNonUTF8(path)) {
    std::string q = resolveLiteral(work_dir, *raw);
    if (::lstat(q.c_str(), &st) == 0) return q;
  }
  return p;
}

// A registered token takes precedence over a file of the same name in the working directory. With
// external false, DisplayFor and ErrorText pass their text through.
ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path, const PathResolver* resolver) {
  if (resolver != nullptr) {
    if (std::optional<ResolvedPath> r = resolver->Resolve(path)) return *r;
  }
  std::string p = resolveIn(work_dir, path);
  return ResolvedPath{p, p, p, p, false};
}

const std::set<std::string, std::less<>>& skipWalkDirs() {
  static const auto* dirs = new std::set<std::string, std::less<>>{
      ".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};
  return *dirs;
}

// Holds full paths, unlike the bare names of skipWalkDirs. The home directory is looked up once,
// on the first call; if none is found the set stays empty. The set is never freed, so the
// reference stays valid until the process ends.
const std::set<std::string, std::less<>>& sensitiveHomeDirs() {
  static const auto* dirs = [] {
    auto* set = new std::set<std::string, std::less<>>();
    const std::string home = homeDir();
    if (!home.empty()) {
      for (const char* d : {"Music", "Pictures", "Movies", "Library"}) set->insert(CleanPath(JoinPath(home, d)));
    }
    return set;
  }();
  return *dirs;
}

}  // namespace tw::tool::builtin
