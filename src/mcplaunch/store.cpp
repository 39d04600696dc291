#include "mcplaunch/store.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "mcplaunch/fingerprint.h"

namespace tw::mcplaunch {

TW_JSON_DEFINE(LaunchGrant);
TW_JSON_DEFINE(LauncherLock);
TW_JSON_DEFINE(State);

namespace {

constexpr std::string_view kStateFile = "mcp-security.json";
constexpr Duration kLockTimeout = std::chrono::seconds(2);
constexpr Duration kStaleLockAge = std::chrono::seconds(30);
constexpr Duration kLockPoll = std::chrono::milliseconds(10);

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

// Trimmed, absolute, links resolved where possible, cleaned.
std::string canonicalPath(std::string_view p) {
  std::string path = trimmed(p);
  if (path.empty()) return path;
  if (!IsAbs(path)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = JoinPath(cwd, path);
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    path = real;
    ::free(real);
  }
  return CleanPath(path);
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& in, bool lower) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& s : in) {
    std::string t = trimmed(s);
    if (t.empty()) continue;
    out.push_back(lower ? ToLowerASCII(t) : t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string normalizeTransport(std::string_view t) {
  std::string v = ToLowerASCII(TrimSpace(t));
  if (v.empty() || v == "stdio") return "stdio";
  if (v == "http" || v == "streamable-http" || v == "streamable_http") return "http";
  return v;
}

void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  json::AppendQuoted(out, key);
  out += ':';
}

void appendStringList(std::string& out, const std::vector<std::string>& list, bool null_when_empty) {
  if (list.empty()) {
    out += null_when_empty ? "null" : "[]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, list[i]);
  }
  out += ']';
}

bool sameGrantKey(const LaunchGrant& a, const LaunchGrant& b) {
  return a.WorkspaceFingerprint == b.WorkspaceFingerprint && a.Server == b.Server && a.ConfigSource == b.ConfigSource;
}

// A grant replaces the one of its key in place, keeping its CreatedAt, or is
// appended.
void mergeGrant(std::vector<LaunchGrant>& grants, LaunchGrant g) {
  for (LaunchGrant& old : grants) {
    if (sameGrantKey(old, g)) {
      g.CreatedAt = old.CreatedAt;
      old = std::move(g);
      return;
    }
  }
  grants.push_back(std::move(g));
}

void normalizeState(State& st) {
  std::vector<LaunchGrant> grants;
  grants.reserve(st.LaunchGrants.size());
  for (LaunchGrant& g : st.LaunchGrants) mergeGrant(grants, std::move(g));
  std::stable_sort(grants.begin(), grants.end(), [](const LaunchGrant& a, const LaunchGrant& b) {
    if (a.Server != b.Server) return a.Server < b.Server;
    return a.ConfigSource < b.ConfigSource;
  });
  st.LaunchGrants = std::move(grants);
  std::stable_sort(st.LauncherLocks.begin(), st.LauncherLocks.end(), [](const LauncherLock& a, const LauncherLock& b) {
    if (a.Server != b.Server) return a.Server < b.Server;
    return a.Locator < b.Locator;
  });
}

Time nowUTC() {
  return Time::FromWallTime(std::chrono::system_clock::now());
}

// Whether the owner named in a lock file's content still runs.
bool fileLockOwnerAlive(std::string_view content) {
  std::vector<std::string> fields = Fields(content);
  if (fields.empty()) return false;
  const std::string& f = fields[0];
  if (f.empty() || f.size() > 18 || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long long pid = std::stoll(f);
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

class fileLock {
 public:
  static Result<fileLock> acquire(const std::string& path, Duration timeout) {
    // RandomHex takes the system's cryptographic source (it never fails
    // short of a broken kernel).
    std::string owner = std::to_string(::getpid()) + " " + RandomHex(16) + "\n";
    const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Error err = fileutil::MakePrivateDirs(Dir(path))) return err;
      int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const char* p = owner.data();
        size_t left = owner.size();
        int werr = 0;
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            werr = errno;
            break;
          }
          p += n;
          left -= static_cast<size_t>(n);
        }
        if (::close(fd) != 0 && werr == 0) werr = errno;
        if (werr != 0) {
          ::unlink(path.c_str());
          return ErrnoError("write", path, werr);
        }
        return fileLock(path, std::move(owner));
      }
      if (errno != EEXIST) return ErrnoError("open", path, errno);
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0) {
        auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (std::chrono::system_clock::now() - mtime > kStaleLockAge) {
          Result<std::string> content = ReadWholeFile(path);
          if (content.ok() && !fileLockOwnerAlive(*content)) {
            Result<std::string> again = ReadWholeFile(path);
            if (again.ok() && *again == *content) ::unlink(path.c_str());
            continue;
          }
        }
      }
      if (std::chrono::steady_clock::now() > deadline)
        return Error::New("timed out waiting for MCP authorization state lock");
      std::this_thread::sleep_for(kLockPoll);
    }
  }

  fileLock(fileLock&& o) noexcept : path_(std::move(o.path_)), owner_(std::move(o.owner_)) { o.path_.clear(); }
  fileLock& operator=(fileLock&&) = delete;
  ~fileLock() { release(); }

  // Removes the file only while it still holds this owner's line.
  void release() {
    if (path_.empty()) return;
    Result<std::string> content = ReadWholeFile(path_);
    if (content.ok() && *content == owner_) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fileLock(std::string path, std::string owner) : path_(std::move(path)), owner_(std::move(owner)) {}
  std::string path_;
  std::string owner_;
};

}  // namespace

void WriteJson(json::Writer& w, const Timestamp& t) {
  w.String(t.value.In(Zone::UTC()).FormatRFC3339Nano());
}

Error ReadJson(const json::Value& v, Timestamp& t) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "timestamp");
  TW_ASSIGN_OR_RETURN(Time parsed, Time::ParseRFC3339(v.AsString()));
  t.value = parsed;
  return Error();
}

std::string StatePath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return "";
  return JoinPath(dir, kStateFile);
}

std::string DigestText(std::string_view text) {
  return Sha256Hex(text);
}

Result<std::string> ProjectLaunchIdentityDigest(const ProjectLaunchIdentity& identity) {
  std::string out = "{";
  auto str = [&](std::string_view key, std::string_view value) {
    appendKey(out, key);
    json::AppendQuoted(out, value);
  };
  str("Server", TrimSpace(identity.Server));
  str("Transport", normalizeTransport(identity.Transport));
  str("CommandPath", canonicalPath(identity.CommandPath));
  str("CommandSHA256", identity.CommandSHA256);
  str("Dir", canonicalPath(identity.Dir));
  str("URL", TrimSpace(identity.URL));
  appendKey(out, "Args");
  appendStringList(out, identity.Args, true);
  appendKey(out, "EnvKeys");
  appendStringList(out, cleanStrings(identity.EnvKeys, false), false);
  appendKey(out, "HeaderKeys");
  appendStringList(out, cleanStrings(identity.HeaderKeys, true), false);
  str("LauncherDigest", identity.LauncherDigest);
  if (!identity.EnvValueDigests.empty()) {
    appendKey(out, "EnvValueDigests");
    out += '{';
    bool first = true;
    for (const auto& [name, digest] : identity.EnvValueDigests) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, name);
      out += ':';
      json::AppendQuoted(out, digest);
    }
    out += '}';
  }
  out += '}';
  return Sha256Hex(out);
}

std::string LauncherLockFingerprint(const LauncherLock& lock) {
  std::string out = "{";
  auto str = [&](std::string_view key, std::string_view value) {
    appendKey(out, key);
    json::AppendQuoted(out, value);
  };
  str("Server", lock.Server);
  str("Workspace", lock.Workspace);
  str("Locator", lock.Locator);
  str("ResolvedVersion", lock.ResolvedVersion);
  str("ContentSHA256", lock.ContentSHA256);
  out += '}';
  return Sha256Hex(out);
}

Result<std::string> FileSHA256(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(std::string(path)));
  return Sha256Hex(data);
}

Result<std::string> CachedFileSHA256(std::string_view path_in) {
  struct entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    std::string digest;
  };
  static std::mutex mu;
  static auto* cache = new std::map<std::string, entry>();
  const std::string path(path_in);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  auto same = [&](const entry& e) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
           e.mtime.tv_nsec == st.st_mtim.tv_nsec && e.ctime.tv_sec == st.st_ctim.tv_sec &&
           e.ctime.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(path); it != cache->end() && same(it->second)) return it->second.digest;
  }
  TW_ASSIGN_OR_RETURN(std::string digest, FileSHA256(path));
  struct stat after{};
  // A file that changed while it was read is not remembered.
  if (::stat(path.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_size == st.st_size &&
      after.st_mtim.tv_nsec == st.st_mtim.tv_nsec && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
    std::lock_guard lock(mu);
    (*cache)[path] = entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, digest};
  }
  return digest;
}

Manager::Manager(std::string path, std::string workspace_fingerprint)
    : path_(std::move(path)), workspace_(std::move(workspace_fingerprint)) {}

Result<State> Manager::loadLocked() const {
  State st;
  st.Version = 1;
  if (TrimSpace(path_).empty()) return st;
  Result<std::string> data = ReadWholeFile(path_);
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) return st;
    return data.error();
  }
  State loaded;
  if (Error err = json::UnmarshalInto(*data, loaded)) return Errorf("parse MCP launch authorization state: %w", err);
  if (loaded.Version != 1) return Errorf("unsupported MCP launch authorization state version %d", loaded.Version);
  normalizeState(loaded);
  return loaded;
}

Result<State> Manager::Load() const {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Error Manager::update(const std::function<void(State&)>& change) {
  if (TrimSpace(path_).empty()) return Error::New("MCP launch authorization state path is unavailable");
  TW_ASSIGN_OR_RETURN(fileLock lock, fileLock::acquire(path_ + ".lock", kLockTimeout));
  Result<State> st = loadLocked();
  if (!st.ok()) return st.error();
  change(*st);
  st->Version = 1;
  normalizeState(*st);
  Result<std::string> data = json::MarshalIndent(*st, "", "  ");
  if (!data.ok()) return data.error();
  *data += '\n';
  return fileutil::AtomicWriteFile(path_, *data, 0600);
}

Error Manager::Authorize(std::string_view server, std::string_view config_source, std::string_view identity_digest) {
  LaunchGrant g;
  g.WorkspaceFingerprint = workspace_;
  g.Server = trimmed(server);
  g.ConfigSource = trimmed(config_source);
  g.IdentityDigest = trimmed(identity_digest);
  if (g.Server.empty() || g.ConfigSource.empty() || g.IdentityDigest.empty())
    return Error::New("MCP launch authorization requires server, config source, and identity");
  g.CreatedAt.value = nowUTC();
  std::lock_guard lock(mu_);
  return update([&](State& st) { mergeGrant(st.LaunchGrants, g); });
}

Result<LaunchAuthorization> Manager::LaunchAuthorized(std::string_view server, std::string_view config_source,
                                                      std::string_view identity_digest) const {
  const std::string s = trimmed(server), src = trimmed(config_source), digest = trimmed(identity_digest);
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(State st, loadLocked());
  LaunchAuthorization out;
  for (const LaunchGrant& g : st.LaunchGrants) {
    if (g.Server != s || g.ConfigSource != src || g.WorkspaceFingerprint != workspace_) continue;
    if (g.IdentityDigest == digest) return LaunchAuthorization{true, false};
    out.changed = true;
  }
  return out;
}

Error Manager::Revoke(std::string_view server) {
  const std::string s = trimmed(server);
  std::lock_guard lock(mu_);
  return update([&](State& st) {
    std::erase_if(st.LaunchGrants,
                  [&](const LaunchGrant& g) { return g.Server == s && g.WorkspaceFingerprint == workspace_; });
  });
}

Result<std::optional<LauncherLock>> Manager::GetLauncherLock(std::string_view server, std::string_view locator) const {
  const std::string s = trimmed(server), loc = trimmed(locator);
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(State st, loadLocked());
  for (const LauncherLock& l : st.LauncherLocks) {
    if (l.Server == s && l.Locator == loc && l.Workspace == workspace_) return std::optional<LauncherLock>(l);
  }
  return std::optional<LauncherLock>();
}

Error Manager::PutLauncherLock(LauncherLock l) {
  l.Server = trimmed(l.Server);
  l.Locator = trimmed(l.Locator);
  l.ResolvedVersion = trimmed(l.ResolvedVersion);
  l.ContentSHA256 = trimmed(l.ContentSHA256);
  if (l.Server.empty() || l.Locator.empty() || l.ResolvedVersion.empty() || l.ContentSHA256.empty())
    return Error::New("incomplete MCP launcher lock");
  l.Workspace = workspace_;
  l.UpdatedAt.value = nowUTC();
  std::lock_guard lock(mu_);
  return update([&](State& st) {
    for (LauncherLock& old : st.LauncherLocks) {
      if (old.Server == l.Server && old.Locator == l.Locator && old.Workspace == l.Workspace) {
        old = l;
        return;
      }
    }
    st.LauncherLocks.push_back(l);
  });
}

std::shared_ptr<Manager> ForWorkspace(std::string_view dir, std::string_view workspace_root) {
  static std::mutex mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<Manager>>();
  std::string path = StatePath(dir);
  std::string fp = WorkspaceFingerprint(workspace_root);
  std::string key = path;
  key += '\0';
  key += fp;
  std::lock_guard lock(mu);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<Manager>(std::move(path), std::move(fp));
  return slot;
}

}  // namespace tw::mcplaunch
