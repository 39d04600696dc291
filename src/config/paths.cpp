/*
 * Decides where configuration, state, cache and lock files live, and which real file a config path
 * stands for. Directory functions try the TARNWICK_* variables first where they apply and then the
 * platform lookups; an empty string means that no place is known, and callers have to check for
 * it. Config paths are made absolute, then replaced by a pinned path or resolved through symlinks.
 * Two pieces of process-wide state, the lookups and the pins, each sit behind their own mutex.
 */
#include "config/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/expand.h"

namespace tw::config {
namespace {

std::mutex& LookupsMutex() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to shared state, so hold LookupsMutex for as long as it is used.
OSDirLookups& Lookups() {
  static OSDirLookups lookups = PlatformOSDirLookups();
  return lookups;
}
// Hands out a copy, so the lookup functions run without the mutex held.
OSDirLookups CurrentLookups() {
  std::lock_guard lock(LookupsMutex());
  return Lookups();
}

// A lookup that is not set and one that fails look the same to callers: empty.
std::string LookupOrEmpty(const std::function<Result<std::string>()>& f) {
  if (!f) return "";
  Result<std::string> r = f();
  return r.ok() ? *r : "";
}

std::string UserHome() {
  return LookupOrEmpty(CurrentLookups().home);
}

std::string Cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Makes a path absolute and clean by its text alone; symlinks are not followed. It fails only when
// a relative path meets an unknown working directory.
Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::string cwd = Cwd();
  if (cwd.empty()) return ErrnoError("getwd", "", errno);
  return JoinPath(cwd, p);
}

std::string AbsOrClean(std::string_view p) {
  Result<std::string> abs = Abs(p);
  return abs.ok() ? *abs : CleanPath(p);
}

// The guard matters: joining onto an empty state directory would give a path relative to the
// working directory.
std::string UnderState(std::string_view rel) {
  std::string state = userSupportDir();
  return state.empty() ? "" : JoinPath(state, rel);
}

// Ignores the TARNWICK_* variables, so processes started with different overrides but the same OS
// cache directory still meet at the same leases and locks.
std::string OSCacheTarnwick(std::string_view rel) {
  std::string cache = LookupOrEmpty(CurrentLookups().cache_dir);
  if (TrimSpace(cache).empty()) return "";
  return JoinPath(cache, "tarnwick", rel);
}

std::shared_mutex& PinsMutex() {
  static std::shared_mutex mu;
  return mu;
}
std::map<std::string, std::string>& Pins() {
  static std::map<std::string, std::string> pins;
  return pins;
}

// The 64-bit FNV-1a hash: xor first, then multiply, with unsigned overflow wrapping as intended.
// Its result ends up in file names, so changing it would change those names.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

// A directory variable: trimmed, expanded, "~" resolved, absolute, clean.
std::string cleanEnvDir(std::string_view name) {
  std::string v(TrimSpace(env::Get(name)));
  if (v.empty()) return "";
  v = ExpandVars(v);
  if (v == "~" || HasPrefix(v, "~/") || HasPrefix(v, "~\\")) {
    // substr(2) drops the tilde and the separator. If the home directory is unknown, the "~" stays
    // and is treated as a relative name below.
    if (std::string home = UserHome(); !home.empty()) v = v == "~" ? home : JoinPath(home, v.substr(2));
  }
  if (!HasPrefix(v, "/")) {
    if (std::string cwd = Cwd(); !cwd.empty()) v = JoinPath(cwd, v);
  }
  return CleanPath(v);
}

// Returns the previous lookups, so that a test can put them back.
OSDirLookups SetOSDirLookupsForTest(OSDirLookups lookups) {
  std::lock_guard lock(LookupsMutex());
  OSDirLookups old = Lookups();
  Lookups() = std::move(lookups);
  return old;
}

std::string userHomeDir() {
  return UserHome();
}

// Tries TARNWICK_HOME, then ".tarnwick" in the home directory, then "tarnwick" in the OS config
// directory.
std::string tarnwickHomeDir() {
  if (std::string dir = cleanEnvDir("TARNWICK_HOME"); !dir.empty()) return dir;
  if (std::string home = UserHome(); !home.empty()) return JoinPath(home, ".tarnwick");
  if (std::string cfg = LookupOrEmpty(CurrentLookups().config_dir); !cfg.empty()) return JoinPath(cfg, "tarnwick");
  return "";
}

// Without an override of its own, state lives directly in the tarnwick home, beside config.toml.
std::string userSupportDir() {
  if (std::string dir = cleanEnvDir("TARNWICK_STATE_HOME"); !dir.empty()) return dir;
  return tarnwickHomeDir();
}

// With only TARNWICK_HOME set, the cache moves inside it as "cache", so the whole installation
// stays under one directory.
std::string userCacheDir() {
  if (std::string dir = cleanEnvDir("TARNWICK_CACHE_HOME"); !dir.empty()) return dir;
  if (std::string dir = cleanEnvDir("TARNWICK_HOME"); !dir.empty()) return JoinPath(dir, "cache");
  std::string cache = LookupOrEmpty(CurrentLookups().cache_dir);
  return cache.empty() ? "" : JoinPath(cache, "tarnwick");
}

std::string userConfigPath() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, "config.toml");
}

std::string UserCredentialsPath() {
  std::string home = tarnwickHomeDir();
  return home.empty() ? "" : JoinPath(home, ".env");
}

std::string userConfigDisplayPath() {
  const std::string path = userConfigPath();
  if (path.empty()) return "<os-config-dir>/tarnwick/config.toml";
  if (std::string home = UserHome(); !home.empty()) {
    Result<std::string> rel = RelPath(CleanPath(home), path);
    // A relative path that climbs out with ".." is not below the home, so the full path is shown
    // instead.
    if (rel.ok() && !HasPrefix(*rel, "..")) return "~/" + *rel;
  }
  return path;
}

std::string MissingReasoningWarnStateDir() {
  std::string home = tarnwickHomeDir();
  return TrimSpace(home).empty() ? "" : JoinPath(home, "state");
}
std::string ArchiveDir() {
  return UnderState("archive");
}
std::string SessionDir() {
  return UnderState("sessions");
}
std::string SessionStoreDir() {
  return UnderState("sessions-v4");
}
std::string DesktopSessionStoreDir() {
  return UnderState("desktop-sessions-v5/by-id");
}
std::string DesktopWorkspaceStatePath() {
  return UnderState("desktop/workspace-state-v1.json");
}
std::string DesktopSessionUIStatePath() {
  return UnderState("desktop/session-ui-v1.sqlite");
}
std::string StatsDir() {
  return UnderState("stats");
}

std::string DeliveryWorktreeDir() {
  if (std::string dir = cleanEnvDir("TARNWICK_STATE_HOME"); !dir.empty()) return JoinPath(dir, "worktrees");
  if (std::string dir = cleanEnvDir("TARNWICK_HOME"); !dir.empty()) return JoinPath(dir, "worktrees");
  return UnderState("worktrees");
}

// The directory name is the SHA-256 of the absolute root, so it has a fixed length and no
// separators whatever the root is. Symlinks are not resolved: the same project reached through a
// link gets a different directory.
std::string ProjectStateDir(std::string_view base, std::string_view root) {
  std::string_view trimmed = TrimSpace(root);
  if (trimmed.empty() || base.empty()) return "";
  Result<std::string> abs = Abs(trimmed);
  const std::string key = abs.ok() ? *abs : std::string(trimmed);
  return JoinPath(base, "projects", "@" + Sha256Hex(key));
}

std::string ProjectSessionDir(std::string_view root) {
  const std::string state = userSupportDir();
  if (state.empty() || TrimSpace(root).empty()) return "";
  std::string dir = ProjectStateDir(state, root);
  return dir.empty() ? "" : JoinPath(dir, "sessions");
}

std::string WorkspaceLeaseDir() {
  return OSCacheTarnwick("workspace-leases");
}
std::string RepairMutationLockDir() {
  return OSCacheTarnwick("repair-mutation-locks");
}

// Keeps the text when it fits into n bytes, or when n is not positive. Otherwise it cuts the text
// and adds a hash of the whole, so long names with the same beginning stay distinct: n = 40 gives
// up to 23 bytes of prefix, a dash and 16 hex digits.
std::string BoundFilenameComponent(std::string_view text, int n) {
  if (n <= 0 || text.size() <= static_cast<size_t>(n)) return std::string(text);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, Fnv1a64(text));
  // Too short for a prefix, a dash and the whole hash: the hash's own digits.
  if (n < 17) return std::string(hash, static_cast<size_t>(n));
  std::string_view prefix = text.substr(0, static_cast<size_t>(n - 17));
  while (!prefix.empty() && !ValidUTF8(prefix)) prefix.remove_suffix(1);
  return std::string(prefix) + "-" + hash;
}

std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf) {
  std::vector<std::string> out;
  for (std::string_view dir : {".claude", ".agent", ".agents", ".tarnwick"}) out.push_back(JoinPath(base, dir, leaf));
  return out;
}

// The project file wins over the user file. For an empty root or "." the result stays relative to
// the working directory; it is empty when neither file exists.
std::string SourcePathForRoot(std::string_view root) {
  const bool here = root.empty() || root == ".";
  const std::string project = here ? "tarnwick.toml" : JoinPath(CleanPath(root), "tarnwick.toml");
  struct stat st;
  if (::stat(project.c_str(), &st) == 0) return project;
  const std::string user = userConfigPath();
  if (!user.empty() && ::stat(user.c_str(), &st) == 0) return user;
  return "";
}

// Compares text after cleaning, without touching the files: two names for one file through a
// symlink are different here, and an empty path matches nothing.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return AbsOrClean(a) == AbsOrClean(b);
}

bool isUserConfigPath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty()) return false;
  const std::string user = userConfigPath();
  if (TrimSpace(user).empty()) return false;
  Result<std::string> a = Abs(p);
  Result<std::string> b = Abs(user);
  if (a.ok() && b.ok()) return *a == *b;
  return CleanPath(p) == CleanPath(user);
}

// Resolves one component at a time, so that a path whose last parts do not exist yet still gets a
// result. Take /a/link/f with link -> ../b: "a" is walked, the link puts ".." and "b" ahead of
// "f", ".." leads back to "/", and the result is /b/f.
Result<std::string> resolveSymlinksAllowMissing(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string abs, Abs(path));
  // Components still to walk, last first.
  std::vector<std::string> todo;
  {
    std::vector<std::string> parts = Split(abs, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.push_back(std::move(*it));
    }
  }
  std::string resolved = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // `resolved` holds no links at this point, so its textual parent is the real one.
      resolved = Dir(resolved);
      continue;
    }
    std::string next = JoinPath(resolved, part);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return ErrnoError("lstat", next, errno);
      // The rest does not exist: keep it as written.
      std::string out = next;
      // Nothing below a missing component can be a link, so the remaining parts are simply
      // appended.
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
    // The count runs over the whole walk and ends it when links point at each other.
    if (++links > 255) return Errorf("lstat %s: too many links", next);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf - 1);
    if (n < 0) return ErrnoError("readlink", next, errno);
    std::string target(buf, static_cast<size_t>(n));
    // A relative target continues from the directory that holds the link, which `resolved` still
    // names.
    if (IsAbs(target)) resolved = "/";
    std::vector<std::string> parts = Split(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.push_back(*it);
    }
  }
  return resolved;
}

// The slash in "../" matters: "..data" is a name inside the root, while "../data" is outside.
bool pathWithinRoot(std::string_view root, std::string_view path) {
  Result<std::string> rel = RelPath(root, path);
  if (!rel.ok()) return false;
  return *rel == "." || (!IsAbs(*rel) && *rel != ".." && !HasPrefix(*rel, "../"));
}

// A missing entry counts as plain, since it can still be created; a symlink does not, because
// lstat looks at the link itself.
bool plainConfigEntry(std::string_view path) {
  struct stat st;
  const std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool user_scope) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New("config path is empty");
  const char* scope = user_scope ? "user" : "project";
  Result<std::string> abs = Abs(CleanPath(trimmed));
  if (!abs.ok()) return Errorf("resolve config path %q: %w", trimmed, abs.error());
  Result<std::string> resolved = resolveSymlinksAllowMissing(*abs);
  if (!resolved.ok()) {
    if (plainConfigEntry(*abs)) return *abs;
    return Errorf("resolve %s config path %q: %w", scope, *abs, resolved.error());
  }
  // A user config may link to a place outside its directory, as with a dotfiles folder. The
  // containment check below is for project files only.
  if (user_scope) return CleanPath(*resolved);
  const std::string root = Dir(*abs);
  // The root is resolved as well, so both sides are compared in real paths. If /tmp/p links to
  // /data/p, the file resolves to /data/p/tarnwick.toml, which lies within /data/p but not within
  // /tmp/p.
  Result<std::string> resolved_root = resolveSymlinksAllowMissing(root);
  if (!resolved_root.ok()) return Errorf("resolve project root %q: %w", root, resolved_root.error());
  if (!pathWithinRoot(*resolved_root, *resolved)) {
    return Errorf("project config path %q resolves outside project root %q: %q", *abs, *resolved_root, *resolved);
  }
  return *resolved;
}

// A pin takes precedence and skips resolution, so the path stays the same during an edit even if a
// symlink is changed meanwhile.
Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_scope) {
  if (std::optional<std::string> pinned = pinnedConfigEditPath(path)) return *pinned;
  return resolveConfigAccessPathUnpinned(path, user_scope);
}

Result<std::string> resolveConfigReadPath(std::string_view path) {
  return resolveConfigAccessPath(path, isUserConfigPath(path));
}

Result<ConfigPathStat> statConfigPath(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string read_path, resolveConfigReadPath(path));
  struct stat st;
  if (::stat(read_path.c_str(), &st) != 0) {
    // A missing file is a normal answer here, not an error; the resolved path is returned with it.
    if (errno == ENOENT || errno == ENOTDIR) return ConfigPathStat{read_path, false};
    return ErrnoError("stat", read_path, errno);
  }
  return ConfigPathStat{read_path, true};
}

// The key is the absolute, cleaned path with its symlinks left in place, so a lookup does not
// depend on where a link points at the moment.
Result<std::string> configEditPathKey(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New("lock config edits: empty config path");
  Result<std::string> abs = Abs(CleanPath(trimmed));
  if (!abs.ok()) return Errorf("lock config edits: resolve path: %w", abs.error());
  return *abs;
}

std::optional<std::string> pinnedConfigEditPath(std::string_view path) {
  Result<std::string> key = configEditPathKey(path);
  if (!key.ok()) return std::nullopt;
  std::shared_lock lock(PinsMutex());
  auto it = Pins().find(*key);
  if (it == Pins().end()) return std::nullopt;
  return it->second;
}

// The first member of each pair has to be in the form configEditPathKey gives, or
// pinnedConfigEditPath will not find it. The pins last until the returned function is called;
// dropping that function without a call leaves them in place.
std::function<void()> setConfigEditPins(const std::vector<std::pair<std::string, std::string>>& pins) {
  {
    std::unique_lock lock(PinsMutex());
    for (const auto& [key, path] : pins) Pins()[key] = path;
  }
  // Shared by all copies of the returned function, so the pins are erased once. A second call
  // cannot remove pins that a later edit has set for the same keys.
  auto done = std::make_shared<std::once_flag>();
  std::vector<std::string> keys;
  // The keys are copied because the returned function can outlive `pins`.
  for (const auto& [key, path] : pins) keys.push_back(key);
  return [done, keys] {
    std::call_once(*done, [&] {
      std::unique_lock lock(PinsMutex());
      for (const std::string& key : keys) Pins().erase(key);
    });
  };
}

}  // namespace tw::config
