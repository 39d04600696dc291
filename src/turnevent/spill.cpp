#include "turnevent/spill.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/unnamed_file.h"

namespace tw::turnevent {

namespace {

// Holes are punched in whole blocks of this size (a multiple of the file
// systems' block sizes in use).
constexpr uint64_t kBlock = 64 * 1024;

constexpr std::string_view kFallbackPrefix = ".turn-events-";

}  // namespace

// The file is one in memory (memfd) where the system has them, else an
// unnamed file in dir. What it holds is bounded by the ledger's retention
// (its envelopes' bytes, 32 MiB by default), and in memory its close
// costs next to nothing: the kernel frees a file on disk in the close, on
// the way out of the program, and freeing the pages and blocks of a long
// run's spill file on an ext4 disk mounted with online discard was a
// large part of a long run's exit.
std::unique_ptr<SpillFile> SpillFile::Open(const std::string& dir) {
  if (dir.empty()) return nullptr;
  // The directory stands behind the file in memory: it is made (or found)
  // as for a file there.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) return nullptr;
  } else if (!S_ISDIR(st.st_mode)) {
    return nullptr;
  }
  int fd = ::memfd_create("tarnwick-turn-events", MFD_CLOEXEC);
  if (fd < 0) fd = OpenUnnamedFile(dir, kFallbackPrefix);
  if (fd < 0) return nullptr;
  return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> SpillFile::Put(std::string_view text) {
  return Put(std::span<const std::string_view>(&text, 1));
}

std::optional<uint64_t> SpillFile::Put(std::span<const std::string_view> pieces) {
  // A failed write leaves bytes past end_ that the next Put overwrites.
  if (!WriteAt(end_, pieces)) return std::nullopt;
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  return Reserve(size);
}

uint64_t SpillFile::Reserve(size_t size) {
  const uint64_t at = end_;
  end_ += size;
  held_ += size;
  ++texts_;
  return at;
}

bool SpillFile::WriteAt(uint64_t offset, std::span<const std::string_view> pieces) const {
  std::vector<struct iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<uint64_t>(n);
    // Past the pieces written whole, into the one written in part.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

std::optional<std::string> SpillFile::Get(uint64_t offset, size_t size) const {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

void SpillFile::Release(uint64_t offset, size_t size) {
  if (texts_ == 0 || size > held_) return;
  held_ -= size;
  if (--texts_ == 0) {
    // Nothing is held: the file starts again.
    if (::ftruncate(fd_, 0) == 0) {
      end_ = 0;
      punched_ = 0;
    }
    return;
  }
  // Everything before the text's end is released: the whole blocks there
  // go back to the file system (a hole zeroes what it covers of a block,
  // which may hold the next text's first bytes). Where holes are not
  // supported the space stays until the file is empty.
  const uint64_t upto = (offset + size) / kBlock * kBlock;
  if (upto <= punched_) return;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                  static_cast<off_t>(upto - punched_)) == 0) {
    punched_ = upto;
  }
}

uint64_t SpillFile::AllocatedBytes() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace tw::turnevent
