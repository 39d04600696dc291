#include "testing/temp_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/process_threads.h"

namespace tw::testing {
namespace {

std::string SysError(std::string_view op, std::string_view path, int code) {
  return ErrnoError(op, path, code).Message();
}

// Removes every entry of the open directory `dir_fd` (which it owns and
// closes). Directories are made accessible (0700) before they are entered so
// that read-only and inaccessible subtrees go too; symbolic links are removed,
// never followed. Returns the first failure, or "".
std::string RemoveContents(int dir_fd, const std::string& dir_path) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    int code = errno;
    close(dir_fd);
    return SysError("opendir", dir_path, code);
  }
  std::string first_error;
  // Collect names first: unlinking while iterating may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    std::string child = dir_path + "/" + name;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && first_error.empty()) first_error = SysError("stat", child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      fchmodat(dirfd(dir), name.c_str(), 0700, 0);
      int child_fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        if (first_error.empty()) first_error = SysError("open", child, errno);
        continue;
      }
      std::string err = RemoveContents(child_fd, child);
      if (!err.empty() && first_error.empty()) first_error = err;
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error.empty()) {
        first_error = SysError("remove", child, errno);
      }
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT && first_error.empty()) {
      first_error = SysError("remove", child, errno);
    }
  }
  closedir(dir);
  return first_error;
}

std::string RemoveTree(const std::string& path) {
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "" : SysError("open", path, errno);
  std::string err = RemoveContents(fd, path);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT && err.empty()) err = SysError("remove", path, errno);
  return err;
}

// Creates every missing directory of `path` (absolute) with `mode`.
std::string MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", prefix, errno);
  }
  return "";
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A test program ends the process's tasks before its globals (the cached
// session services among them) are destroyed, as the programs' own main
// does: a session's background publication still running at exit would
// otherwise use a service already destroyed.
class joinProcessThreadsAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { (void)JoinProcessThreads(std::chrono::seconds(30)); }
};

[[maybe_unused]] ::testing::Environment* const kJoinProcessThreadsAtEnd =
    ::testing::AddGlobalTestEnvironment(new joinProcessThreadsAtEnd);

}  // namespace

TempDir::TempDir() {
  std::string templ = TempRoot() + "/tw-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    // Without a directory every later path would be relative to "/": stop here.
    std::fprintf(stderr, "temporary directory: %s\n", SysError("mkdtemp", templ, errno).c_str());
    std::abort();
  }
  char resolved[PATH_MAX];
  path_ = realpath(templ.c_str(), resolved) != nullptr ? resolved : templ;
}

TempDir::~TempDir() {
  std::string err = RemoveTree(path_);
  if (!err.empty()) {
    // A task of the process (a session's background publication after its
    // close) may still be writing here: once those have ended, the tree
    // holds only what they left.
    (void)JoinProcessThreads(std::chrono::seconds(10));
    err = RemoveTree(path_);
  }
  if (!err.empty()) ADD_FAILURE() << "remove temporary directory: " << err;
}

std::string TempDir::Join(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return path_;
  return path_ + "/" + std::string(rel);
}

void TempDir::WriteFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string path = Join(rel);
  std::string dir = path.substr(0, path.rfind('/'));
  if (std::string err = MakeDirs(dir, 0755); !err.empty()) {
    ADD_FAILURE() << "write " << path << ": " << err;
    return;
  }
  // Replace rather than truncate, so that a read-only file does not stop us.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    ADD_FAILURE() << "write: " << SysError("unlink", path, errno);
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "write: " << SysError("open", path, errno);
    return;
  }
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "write: " << SysError("write", path, errno);
      close(fd);
      return;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (fchmod(fd, mode) != 0) ADD_FAILURE() << "write: " << SysError("chmod", path, errno);
  close(fd);
}

std::string TempDir::ReadFile(std::string_view rel) const {
  std::string path = Join(rel);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "read: " << SysError("open", path, errno);
    return "";
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "read: " << SysError("read", path, errno);
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TempHome::TempHome()
    : home_(Join("home")), data_home_(Join("home/.tarnwick")), state_home_(Join("state")), cache_home_(Join("cache")) {
  for (const std::string* dir : {&home_, &data_home_, &state_home_, &cache_home_}) {
    if (std::string err = MakeDirs(*dir, 0700); !err.empty()) ADD_FAILURE() << "temporary home: " << err;
  }
  const std::pair<const char*, const std::string*> vars[] = {
      {"HOME", &home_},
      {"TARNWICK_HOME", &data_home_},
      {"TARNWICK_STATE_HOME", &state_home_},
      {"TARNWICK_CACHE_HOME", &cache_home_},
  };
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value->c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace tw::testing
