#pragma once

// The sparse offset index "events.offset-index.json": the byte offset and
// first sequence of every 256th commit of a log, with the log's size,
// modification time and a fingerprint of its first and last 4 KiB. It is an
// advisory cache: any file that does not match the log exactly is ignored
// and rebuilt by a scan, and failures to write it are ignored.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::session {

inline constexpr std::string_view kOffsetIndexCodec = "tarnwick.session.offset-index/v1";
inline constexpr std::string_view kOffsetIndexFile = "events.offset-index.json";
inline constexpr uint64_t kOffsetIndexSpacing = 256;

struct sparseIndexEntry {
  uint64_t first_sequence = 0;
  int64_t offset = 0;
  friend bool operator==(const sparseIndexEntry&, const sparseIndexEntry&) = default;
};
TW_JSON_RECORD(sparseIndexEntry, TW_JSON_FIELD(first_sequence, "firstSequence"), TW_JSON_FIELD(offset, "offset"));

struct sparseIndex {
  std::string codec;
  int64_t log_size = 0;
  int64_t log_mod_time_ns = 0;
  std::string log_identity;
  uint64_t last_sequence = 0;
  uint64_t commit_count = 0;
  std::vector<sparseIndexEntry> entries;
  bool partial = false;  // in memory only: the end is known, the entries are not

  // The validity rule against the log's current status and fingerprint.
  bool validFor(const struct stat& st, std::string_view fingerprint) const;
  // Where to start scanning for the commits after sequence `after`.
  sparseIndexEntry checkpoint(uint64_t after) const;
};
TW_JSON_RECORD(sparseIndex, TW_JSON_FIELD(codec, "codec"), TW_JSON_FIELD(log_size, "logSize"),
               TW_JSON_FIELD(log_mod_time_ns, "logModTimeNs"), TW_JSON_FIELD(log_identity, "logIdentity"),
               TW_JSON_FIELD(last_sequence, "lastSequence"), TW_JSON_FIELD(commit_count, "commitCount"),
               TW_JSON_FIELD(entries, "entries"));

int64_t modTimeNanos(const struct stat& st);
// SHA-256 of "<size>:<mtime ns>:" + the first min(size, 4096) bytes + the
// last min(size - 4096, 4096) bytes, read by position.
Result<std::string> sparseLogIdentity(int fd, const struct stat& st);
std::optional<sparseIndex> readValidSparseIndex(std::string_view index_dir, const struct stat& st,
                                                std::string_view fingerprint);
void writeSparseIndex(std::string_view index_dir, const sparseIndex& idx);
// The stored index of the session's log when valid, else one built by a scan
// (without resolving payloads) and written into `index_dir`.
Result<sparseIndex> loadOrBuildSparseIndex(const Context& ctx, std::string_view session_dir,
                                           std::string_view index_dir);

}  // namespace tw::session
