#include "config/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/expand.h"

namespace tw::config {
namespace {

std::string Cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::string cwd = Cwd();
  if (cwd.empty()) return ErrnoError("getwd", "", errno);
  return JoinPath(cwd, p);
}

// A directory variable: trimmed, expanded, "~" resolved, absolute, clean.
std::string DirFromEnv(std::string_view name) {
  std::string v(TrimSpace(env::Get(name)));
  if (v.empty()) return "";
  v = ExpandVars(v);
  v = std::string(TrimSpace(v));
  if (v.empty()) return "";
  if (v == "~" || HasPrefix(v, "~/")) {
    std::string home = env::Get("HOME");
    if (home.empty()) return "";
    v = home + v.substr(1);
  }
  Result<std::string> abs = Abs(v);
  return abs.ok() ? *abs : CleanPath(v);
}

}  // namespace

std::string tarnwickHomeDir() {
  if (std::string dir = DirFromEnv("TARNWICK_HOME"); !dir.empty()) return dir;
  if (std::string home = env::Get("HOME"); !home.empty()) return JoinPath(home, ".tarnwick");
  if (std::string xdg = DirFromEnv("XDG_CONFIG_HOME"); !xdg.empty()) return JoinPath(xdg, "tarnwick");
  return "";
}

std::string userSupportDir() {
  if (std::string dir = DirFromEnv("TARNWICK_STATE_HOME"); !dir.empty()) return dir;
  return tarnwickHomeDir();
}

std::string userConfigPath() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, "config.toml");
}

std::string UserCredentialsPath() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, ".env");
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto norm = [](std::string_view p) {
    Result<std::string> abs = Abs(p);
    return abs.ok() ? *abs : CleanPath(p);
  };
  return norm(a) == norm(b);
}

bool isUserConfigPath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return false;
  return samePath(p, userConfigPath());
}

Result<std::string> resolveSymlinksAllowMissing(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  std::vector<std::string> rest;
  for (std::string& part : Split(abs, "/")) {
    if (!part.empty()) rest.push_back(std::move(part));
  }
  // Components still to walk, last first.
  std::vector<std::string> todo(rest.rbegin(), rest.rend());
  std::string resolved = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      resolved = Dir(resolved);
      continue;
    }
    std::string next = JoinPath(resolved, part);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return ErrnoError("lstat", next, errno);
      // The rest does not exist: keep it as written.
      std::string out = next;
      while (!todo.empty()) {
        out = JoinPath(out, todo.back());
        todo.pop_back();
      }
      return CleanPath(out);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > 255) return Errorf("lstat %s: too many links", next);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf - 1);
    if (n < 0) return ErrnoError("readlink", next, errno);
    std::string target(buf, static_cast<size_t>(n));
    if (IsAbs(target)) resolved = "/";
    std::vector<std::string> parts = Split(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.push_back(*it);
    }
  }
  return resolved;
}

Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_scope) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New("config path is empty");
  const char* scope = user_scope ? "user" : "project";
  Result<std::string> abs = Abs(trimmed);
  if (!abs.ok()) return Errorf("resolve config path %q: %w", trimmed, abs.error());
  Result<std::string> resolved = resolveSymlinksAllowMissing(*abs);
  if (!resolved.ok()) return Errorf("resolve %s config path %q: %w", scope, *abs, resolved.error());
  if (user_scope) return *resolved;
  const std::string root = Dir(*abs);
  Result<std::string> resolved_root = resolveSymlinksAllowMissing(root);
  if (!resolved_root.ok()) return Errorf("resolve project root %q: %w", root, resolved_root.error());
  Result<std::string> rel = RelPath(*resolved_root, *resolved);
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) {
    return Errorf("project config path %q resolves outside project root %q: %q", *abs, *resolved_root, *resolved);
  }
  return *resolved;
}

Result<std::string> resolveConfigReadPath(std::string_view path) {
  return resolveConfigAccessPath(path, isUserConfigPath(path));
}

Result<ConfigPathStat> statConfigPath(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string read_path, resolveConfigReadPath(path));
  struct stat st;
  if (::stat(read_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ConfigPathStat{read_path, false};
    return ErrnoError("stat", read_path, errno);
  }
  return ConfigPathStat{read_path, true};
}

}  // namespace tw::config
