#include "attachment/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/strings.h"

namespace tw::attachment {
namespace {

constexpr size_t kImageLimit = 64u << 20;
constexpr std::string_view kFolder = ".tarnwick/attachments";

tw::Error sizeError() {
  return tw::Error::New("pasted image must be between 1 byte and 64 MB");
}

// The image type of the content by its signature; "" for none.
std::string_view detectedImageMime(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

std::string_view imageExt(std::string_view mime) {
  std::string m = ToLower(TrimSpace(mime));
  if (m == "image/gif") return ".gif";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return "";
}

std::string attachmentName(std::string_view ext) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "clipboard-%04d%02d%02d-%02d%02d%02d.%06lld-%06llu", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros),
                static_cast<unsigned long long>(n));
  return std::string(buf) + std::string(ext);
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating it when missing) the folder `name` in `parent`, refusing a
// link or anything but a folder, and a folder swapped between the check and
// the open.
Result<int> openSubdir(int parent, const std::string& display, const char* name) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", display, errno);
  struct stat st{};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoError("lstat", display, errno);
  if (S_ISLNK(st.st_mode)) return tw::Error::New("attachment path must not contain symlinks");
  if (!S_ISDIR(st.st_mode)) return tw::Error::New("attachment path exists but is not a directory");
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", display, errno);
  struct stat opened{};
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return tw::Error::New("attachment directory changed while opening");
  }
  return fd;
}

Result<std::string> saveBytes(std::string_view root, std::string_view ext, std::string_view bytes,
                              const std::vector<AttachmentCheck>& checks) {
  std::string base = root.empty() ? std::string(".") : std::string(root);
  Fd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return ErrnoError("open", base, errno);
  TW_ASSIGN_OR_RETURN(int state_fd, openSubdir(top.fd, base + "/.tarnwick", ".tarnwick"));
  Fd state(state_fd);
  TW_ASSIGN_OR_RETURN(int dir_fd, openSubdir(state.fd, base + "/" + std::string(kFolder), "attachments"));
  Fd dir(dir_fd);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = attachmentName(ext);
    Fd file(openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) {
      if (errno == EEXIST) continue;
      return ErrnoError("create", base + "/" + std::string(kFolder) + "/" + name, errno);
    }
    std::string rel = std::string(kFolder) + "/" + name;
    auto fail = [&](tw::Error err) -> Result<std::string> {
      unlinkat(dir.fd, name.c_str(), 0);
      return err;
    };
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(file.fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(ErrnoError("write", base + "/" + rel, w < 0 ? errno : EIO));
      done += static_cast<size_t>(w);
    }
    for (const AttachmentCheck& check : checks) {
      if (!check) continue;
      if (tw::Error err = check(rel)) return fail(err);
    }
    return rel;
  }
  return tw::Error::New("create unique attachment path");
}

Result<std::string> saveImageBytes(std::string_view root, std::string_view declared, std::string_view bytes,
                                   const std::vector<AttachmentCheck>& checks) {
  if (bytes.empty() || bytes.size() > kImageLimit) return sizeError();
  std::string_view mime = detectedImageMime(bytes.substr(0, 512));
  if (mime.empty()) return tw::Error::New("pasted data is not a supported image");
  if (!TrimSpace(declared).empty() && imageExt(declared).empty()) {
    return Errorf("unsupported image type: %s", std::string(declared));
  }
  return saveBytes(root, imageExt(mime), bytes, checks);
}

}  // namespace

Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url,
                                           const std::vector<AttachmentCheck>& checks) {
  size_t marker = data_url.find(";base64,");
  if (!data_url.starts_with("data:") || marker == std::string_view::npos || marker < 6) {
    return tw::Error::New("unsupported pasted image");
  }
  std::string declared = ToLower(data_url.substr(5, marker - 5));
  std::string_view b64 = data_url.substr(marker + 8);
  if (b64.size() / 4 * 3 > kImageLimit + 2) return sizeError();
  auto bytes = Base64Decode(b64);
  if (!bytes.ok()) return bytes.error().Wrap("decode pasted image");
  return saveImageBytes(root, declared, *bytes, checks);
}

Result<std::string> SaveImageFileInRoot(std::string_view root, std::string_view path,
                                        const std::vector<AttachmentCheck>& checks) {
  std::string p(path);
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return ErrnoError("lstat", p, errno);
  if (S_ISLNK(st.st_mode)) return tw::Error::New("pasted image path must not be a symlink");
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kImageLimit) {
    return sizeError();
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open", p, errno);
  Fd owned(fd);
  struct stat opened{};
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return tw::Error::New("pasted image changed while opening");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(opened.st_size));
  char buf[65536];
  while (bytes.size() <= kImageLimit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", p, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.empty() || bytes.size() > kImageLimit) return sizeError();
  struct stat after{};
  if (fstat(fd, &after) != 0 || after.st_dev != opened.st_dev || after.st_ino != opened.st_ino ||
      after.st_size != opened.st_size || static_cast<off_t>(bytes.size()) != after.st_size) {
    return tw::Error::New("pasted image changed while reading");
  }
  return saveImageBytes(root, "", bytes, checks);
}

}  // namespace tw::attachment
