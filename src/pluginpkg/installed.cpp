#include "pluginpkg/installed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "filelock/filelock.h"
#include "fileutil/atomic_write.h"
#include "textenc/textenc.h"

namespace tw::pluginpkg {

TW_JSON_DEFINE(InstalledPlugin);
TW_JSON_DEFINE(State);

namespace {

// How long a change waits for another process's hold of the list.
constexpr std::chrono::seconds kListLockWait{30};

std::mutex& LoaderMu() {
  static std::mutex mu;
  return mu;
}
LoadInstalledFunc& Loader() {
  static LoadInstalledFunc fn;  // guarded by LoaderMu()
  return fn;
}

// Readers and the writer of the file within this process.
std::shared_mutex& FileMu() {
  static std::shared_mutex mu;
  return mu;
}

std::string lockPath(std::string_view home) {
  return JoinPath(home, ".plugin-packages.lock");
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error makeDirAll(const std::string& dir) {
  if (isDir(dir)) return {};
  if (std::string parent = Dir(dir); parent != dir) TW_TRY(makeDirAll(parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return {};
}

// The list lock: one read-modify-write at a time, across every process that
// uses the home. Its lock file needs the home, which a change creates; a
// home that does not exist has no list to guard, so the lock is then
// skipped (nothing is written either).
Result<filelock::Release> lockList(std::string_view home, bool create_home) {
  const std::string dir = CleanPath(home);
  if (create_home) TW_TRY(makeDirAll(dir));
  if (!isDir(dir)) return filelock::Release([] {});
  Result<filelock::Release> rel = filelock::AcquireWithExternalTimeout(Background(), lockPath(dir), kListLockWait);
  if (!rel.ok()) return Errorf("lock plugin list: %w", rel.error());
  return rel;
}

// Holds a lock until the end of the scope.
class heldLock {
 public:
  explicit heldLock(filelock::Release release) : release_(std::move(release)) {}
  ~heldLock() {
    if (release_) release_();
  }
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;

 private:
  filelock::Release release_;
};

void sortRows(State& s) {
  if (s.version == 0) s.version = 1;
  std::stable_sort(s.plugins.begin(), s.plugins.end(),
                   [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.name < b.name; });
}

LoadResult loadInstalledFromDisk(std::string_view home) {
  LoadResult out;
  // Every configuration load asks; a home without a list has nothing to
  // load or mark, and is left without a lock file.
  struct stat st;
  if (::stat(StatePath(home).c_str(), &st) != 0 && errno == ENOENT) return out;
  Result<filelock::Release> lock = lockList(home, false);
  heldLock held(lock.ok() ? *lock : filelock::Release());
  Result<State> state = LoadState(home);
  if (!state.ok()) {
    out.warnings.push_back(state.error().Message());
    return out;
  }
  bool changed = false;
  for (InstalledPlugin& row : state->plugins) {
    if (!row.enabled) continue;
    Result<ParsedPackage> parsed = ParseDir(ResolveRoot(home, row.root));
    if (!parsed.ok()) {
      const std::string reason = parsed.error().Message();
      if (row.status != kStatusDisabledIncompatible || row.status_reason != reason) {
        row.status = std::string(kStatusDisabledIncompatible);
        row.status_reason = reason;
        changed = true;
      }
      out.warnings.push_back(Sprintf("%s: %s: %v; remediation: %s", row.name, kStatusDisabledIncompatible, reason,
                                     "repair or reinstall the plugin"));
      continue;
    }
    if (!row.status.empty() || !row.status_reason.empty()) {
      row.status.clear();
      row.status_reason.clear();
      changed = true;
    }
    out.packages.push_back({row, std::move(parsed->package), std::move(parsed->warnings)});
  }
  if (changed) {
    // Without the list lock another process may be changing the file, so
    // the status is not written over its change; the next load saves it.
    Error err = lock.ok() ? SaveState(home, *state) : lock.error();
    if (err) out.warnings.push_back("persist plugin compatibility status: " + err.Message());
  }
  std::stable_sort(out.packages.begin(), out.packages.end(), [](const InstalledPackage& a, const InstalledPackage& b) {
    return a.installed.name < b.installed.name;
  });
  return out;
}

}  // namespace

std::string StatePath(std::string_view home) {
  return JoinPath(home, "plugin-packages.json");
}
std::string PluginsDir(std::string_view home) {
  return JoinPath(home, "plugins");
}
std::string InstallRoot(std::string_view home, std::string_view name) {
  return JoinPath(home, "plugins", name);
}

Result<State> DecodeState(std::string_view text) {
  State s;
  json::DecodeOptions o;
  o.fold_case = true;
  TW_ASSIGN_OR_RETURN(json::Value v, json::ParseSingle(text));
  TW_TRY(json::UnmarshalValue(v, s, o));
  sortRows(s);
  return s;
}

Result<std::string> EncodeState(State state) {
  sortRows(state);
  json::WriteOptions o;
  o.indented = true;
  o.indent = "  ";
  o.trailing_newline = true;
  return json::Marshal(state, std::move(o));
}

Result<State> LoadState(std::string_view home) {
  std::shared_lock lock(FileMu());
  Result<std::string> text = textenc::ReadFileUTF8(StatePath(home));
  if (!text.ok()) {
    if (Is(text.error(), kErrNotExist)) return State{};
    return text.error();
  }
  return DecodeState(*text);
}

Error SaveState(std::string_view home, State state) {
  TW_ASSIGN_OR_RETURN(std::string text, EncodeState(std::move(state)));
  std::unique_lock lock(FileMu());
  return fileutil::AtomicWriteFile(StatePath(home), text, 0644);
}

Error Upsert(std::string_view home, const InstalledPlugin& row) {
  if (!IsValidName(row.name)) return Errorf("invalid plugin name %q", row.name);
  TW_ASSIGN_OR_RETURN(filelock::Release release, lockList(home, true));
  heldLock held(std::move(release));
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  auto it = std::find_if(state.plugins.begin(), state.plugins.end(),
                         [&](const InstalledPlugin& p) { return p.name == row.name; });
  if (it != state.plugins.end()) {
    *it = row;
  } else {
    state.plugins.push_back(row);
  }
  return SaveState(home, std::move(state));
}

Result<Removed> Remove(std::string_view home, std::string_view name) {
  TW_ASSIGN_OR_RETURN(filelock::Release release, lockList(home, false));
  heldLock held(std::move(release));
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  Removed out;
  auto it = std::find_if(state.plugins.begin(), state.plugins.end(),
                         [&](const InstalledPlugin& p) { return p.name == name; });
  if (it == state.plugins.end()) return out;
  out.row = *it;
  out.removed = true;
  state.plugins.erase(it);
  TW_TRY(SaveState(home, std::move(state)));
  return out;
}

Error SetEnabled(std::string_view home, std::string_view name, bool enabled) {
  TW_ASSIGN_OR_RETURN(filelock::Release release, lockList(home, false));
  heldLock held(std::move(release));
  TW_ASSIGN_OR_RETURN(State state, LoadState(home));
  auto it = std::find_if(state.plugins.begin(), state.plugins.end(),
                         [&](const InstalledPlugin& p) { return p.name == name; });
  if (it == state.plugins.end()) return Errorf("plugin %q is not installed", name);
  it->enabled = enabled;
  return SaveState(home, std::move(state));
}

std::string ResolveRoot(std::string_view home, std::string_view root) {
  if (IsAbs(root)) return CleanPath(root);
  return JoinPath(home, CleanPath(root));
}

std::string RelativeRoot(std::string_view home, std::string_view dir) {
  Result<std::string> rel = RelPath(CleanPath(home), CleanPath(dir));
  if (rel.ok() && *rel != "." && *rel != ".." && !HasPrefix(*rel, "../")) return *rel;
  return CleanPath(dir);
}

LoadResult LoadInstalled(std::string_view home) {
  LoadInstalledFunc fn;
  {
    std::lock_guard lock(LoaderMu());
    fn = Loader();
  }
  if (fn) return fn(home);
  return loadInstalledFromDisk(home);
}

LoadInstalledFunc SetLoadInstalledForTest(LoadInstalledFunc fn) {
  std::lock_guard lock(LoaderMu());
  LoadInstalledFunc old = std::move(Loader());
  Loader() = std::move(fn);
  return old;
}

}  // namespace tw::pluginpkg
