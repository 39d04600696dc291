#include "session/offset_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "session/frames.h"
#include "session/manifest.h"
#include "session/names.h"

namespace tw::session {

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool sparseIndex::validFor(const struct stat& st, std::string_view fingerprint) const {
  if (codec != kOffsetIndexCodec) return false;
  if (log_size != st.st_size || log_mod_time_ns != modTimeNanos(st)) return false;
  if (log_identity != fingerprint) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.first_sequence == 0 || e.offset < 0 || e.offset >= log_size) return false;
    if (i > 0 && (e.first_sequence <= entries[i - 1].first_sequence || e.offset <= entries[i - 1].offset)) {
      return false;
    }
  }
  if (!entries.empty() && !(entries[0].first_sequence == 1 && entries[0].offset == 0)) return false;
  if ((last_sequence == 0) != entries.empty()) return false;
  if ((commit_count == 0) != (last_sequence == 0)) return false;
  return true;
}

sparseIndexEntry sparseIndex::checkpoint(uint64_t after) const {
  if (entries.empty()) return {1, 0};
  auto it = std::upper_bound(entries.begin(), entries.end(), after + 1,
                             [](uint64_t v, const sparseIndexEntry& e) { return v < e.first_sequence; });
  if (it == entries.begin()) return entries.front();
  return *(it - 1);
}

Result<std::string> sparseLogIdentity(int fd, const struct stat& st) {
  const int64_t size = st.st_size;
  std::string data = std::to_string(size) + ":" + std::to_string(modTimeNanos(st)) + ":";
  auto read_at = [&](int64_t off, int64_t n) -> Error {
    std::string buf(static_cast<size_t>(n), '\0');
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t got = ::pread(fd, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", "", errno);
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    data.append(buf.data(), done);
    return {};
  };
  TW_TRY(read_at(0, std::min<int64_t>(size, 4096)));
  if (size > 4096) TW_TRY(read_at(size - std::min<int64_t>(size - 4096, 4096), std::min<int64_t>(size - 4096, 4096)));
  return Sha256Hex(data);
}

std::optional<sparseIndex> readValidSparseIndex(std::string_view index_dir, const struct stat& st,
                                                std::string_view fingerprint) {
  const std::string path = JoinPath(index_dir, kOffsetIndexFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string raw;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  sparseIndex idx;
  if (json::UnmarshalInto(raw, idx)) return std::nullopt;
  if (!idx.validFor(st, fingerprint)) return std::nullopt;
  return idx;
}

void writeSparseIndex(std::string_view index_dir, const sparseIndex& idx) {
  auto text = json::Marshal(idx);
  if (!text.ok()) return;
  // The index is rebuilt from the log whenever it is missing or does not
  // match it, so it is replaced without a flush to stable storage.
  (void)fileutil::ReplaceDisposableFile(JoinPath(index_dir, kOffsetIndexFile), *text + "\n", 0600);
}

Result<sparseIndex> loadOrBuildSparseIndex(const Context& ctx, std::string_view session_dir,
                                           std::string_view index_dir) {
  TW_TRY(ctx.Err());
  TW_TRY(readStoredManifest(JoinPath(session_dir, kManifestFile)));
  const std::string log_path = JoinPath(session_dir, kLogFile);
  const int raw_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) {
    if (errno == ENOENT) return sparseIndex{std::string(kOffsetIndexCodec)};
    return ErrnoError("open", log_path, errno);
  }
  fileutil::UniqueFd fd(raw_fd);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", log_path, errno);
  TW_ASSIGN_OR_RETURN(std::string fingerprint, sparseLogIdentity(fd.get(), st));
  if (auto stored = readValidSparseIndex(index_dir, st, fingerprint)) return *stored;

  sparseIndex idx;
  idx.codec = kOffsetIndexCodec;
  idx.log_size = st.st_size;
  idx.log_mod_time_ns = modTimeNanos(st);
  idx.log_identity = fingerprint;
  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  FdSource src(fd.get());
  bool cancelled = false;
  TW_TRY(scanV4CommitFileRefs(ctx, src, 0, 1, &content, nullptr, [&](int64_t offset, const Commit& c) {
    if (ctx.Done()) {
      cancelled = true;
      return false;
    }
    if (idx.commit_count % kOffsetIndexSpacing == 0) idx.entries.push_back({c.first_sequence, offset});
    idx.commit_count++;
    idx.last_sequence = c.LastSequence();
    return true;
  }));
  if (cancelled) TW_TRY(ctx.Err());
  TW_TRY(ctx.Err());
  if (!makeDirs(index_dir)) writeSparseIndex(index_dir, idx);
  return idx;
}

TW_JSON_DEFINE(sparseIndexEntry);
TW_JSON_DEFINE(sparseIndex);

}  // namespace tw::session
