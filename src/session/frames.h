#pragma once

// The framed event log "events.frames": a plain concatenation of frames
// (magic "QV4F", compressed length C, raw length R, all big-endian, then one
// Zstandard frame whose content is one JSON record of exactly R bytes). A
// commit is a "batch/begin" record, one "batch/event" record per event and
// a "batch/end" record carrying the SHA-256 over the records before it.
//
// The scanner delivers only commits whose "batch/end" verified. A log that
// stops inside a frame or a commit, or continues after its last complete
// frame only with zero bytes (what some file systems leave after a power
// loss), ends there: that tail is torn, not damage. Anything else that does
// not verify fails with ErrDamagedStore (or ErrUnsupportedStorageVersion for
// foreign records) at the first such frame, and nothing after it is read.
//
// These functions keep no state and take no locks; each call makes its own
// (de)compressors. A scan decodes the frames ahead of it on a few threads of
// its own, and a long encode spreads its commits over some; both join them
// before they return, and the bytes are those of one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "session/commit.h"
#include "sessioncontent/store.h"

namespace tw::session {

inline constexpr std::string_view kFrameMagic = "QV4F";
inline constexpr size_t kFrameHeaderBytes = 12;
inline constexpr uint32_t kFrameBudget = 8388608;
inline constexpr size_t kInlinePayloadLimit = 65536;

// Positional reads of a log (a file or bytes in memory).
class LogSource {
 public:
  virtual ~LogSource() = default;
  // Up to n bytes at off; fewer only at the end of the input.
  virtual Result<size_t> ReadAt(int64_t off, char* buf, size_t n) = 0;
  virtual Result<int64_t> Size() = 0;
};

// Small reads (a frame's header, then its body) are served from one read
// ahead of them. Only bytes actually read are served, and a read outside
// them reads again, so a log that grows while it is scanned is seen as it
// grows; a source lives for one pass over a log whose written bytes do not
// change.
class FdSource : public LogSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(int64_t off, char* buf, size_t n) override;
  Result<int64_t> Size() override;

 private:
  static constexpr size_t kReadAhead = 262144;
  Result<size_t> readDirect(int64_t off, char* buf, size_t n);
  int fd_;
  // Taken uninitialised: a short log touches only the pages it reads.
  std::unique_ptr<char[]> ahead_;
  int64_t ahead_off_ = 0;
  size_t ahead_len_ = 0;
};

class BytesSource : public LogSource {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(int64_t off, char* buf, size_t n) override;
  Result<int64_t> Size() override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string_view data_;
};

// A byte sink; Write returns how much it took (0 with no error is a short write).
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
  // About `n` more bytes are to come (a hint).
  virtual void Reserve(size_t n) { (void)n; }
};

class FdWriter : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

class StringWriter : public LogWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    out.append(data);
    return data.size();
  }
  void Reserve(size_t n) override { out.reserve(out.size() + n); }
  std::string out;
};

// The log write step of a store: writes all of data or fails.
using WriteFn = std::function<Error(const Context& ctx, LogWriter& w, std::string_view data)>;

// Writes data completely, checking ctx before each write; a write that makes
// no progress fails with "short write".
Error writeAllContext(const Context& ctx, LogWriter& w, std::string_view data);

class Compressor;

// An event's record as a scan read it from a log: the compressed bytes of
// its frame. Empty for an event whose payload the log refers to.
struct StoredEventFrame {
  std::string packed;
  uint32_t raw = 0;  // the record's size, as the frame declares it
};
// The stored frames of each event of each commit, or none for a commit.
using CommitEventFrames = std::vector<std::vector<StoredEventFrame>>;

// Encodes the commits into w; the byte size of each commit as written. Large
// payloads (> 64 KiB) go to `content` (required then); referenced payloads
// are verified in it first.
Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& w, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits);
// The same compressed with `encoder`, a context its caller keeps across
// appends (a frame's bytes do not depend on the context's earlier frames).
Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& w, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits, Compressor& encoder);
// The same with `stored[k]` the frames of commit k's events as another log
// holds them (or empty): an event kept inline is written in its stored
// frame (decoded again for the commit's digest) instead of being encoded
// and compressed again, so the commit reads back the same.
Result<std::vector<int64_t>> encodeV4Commits(const Context& ctx, LogWriter& w, const sessioncontent::Store* content,
                                             const std::vector<Commit>& commits, const CommitEventFrames& stored);
// Compresses one JSON record and writes its frame.
Error writeV4RawRecord(const Context& ctx, LogWriter& w, std::string_view json_record);

class Decompressor;
struct FrameRead {
  std::string json;
  std::string packed;  // the frame's compressed bytes (when kept)
  uint32_t raw = 0;    // the record's size as the frame declares it (when kept)
  int64_t consumed = 0;
  bool found = false;  // false: the end of the log (including a torn tail)
  // Set when the frame decodes whole but its content checksum differs: `json`
  // is what it decodes to, and the frame is damaged all the same.
  Error damage;
};
// Reads the frame at `offset`.
Result<FrameRead> readV4Frame(const Context& ctx, LogSource& src, int64_t offset, Decompressor& dec);

// Sees each verified commit once; the commit is the scan's own and is not
// used after the call, so a visitor that keeps it may move it away.
using CommitVisitor = std::function<bool(int64_t begin_offset, Commit& commit)>;

// Where a scan stopped: the end of the last verified commit and its last sequence.
struct ScanEnd {
  int64_t durable_end = 0;
  uint64_t last_sequence = 0;
  uint64_t commits = 0;
};

// Verifies and delivers the commits from `start_offset`, expecting the first
// to begin at `first_sequence`. With `resolve_payloads`, referenced payloads
// are read from `content` into the events. `kinds` defaults to knownEventKinds().
Error scanV4CommitFileMode(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                           const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                           bool resolve_payloads, const CommitVisitor& visit, ScanEnd* end = nullptr);
inline Error scanV4CommitFile(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                              const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                              const CommitVisitor& visit, ScanEnd* end = nullptr) {
  return scanV4CommitFileMode(ctx, src, start_offset, first_sequence, content, kinds, true, visit, end);
}
// scanV4CommitFile for a reader that stops after about `commits_wanted`
// commits: the log is decoded ahead only as far as the commits still wanted
// are likely to reach, judged by the size of those read so far.
Error scanV4CommitFilePage(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                           const sessioncontent::Store* content, size_t commits_wanted, const CommitVisitor& visit);
// scanV4CommitFile that also hands the visitor the stored frames of each
// event of the commit (see StoredEventFrame), to be moved away or dropped.
using CommitFramesVisitor =
    std::function<bool(int64_t begin_offset, Commit& commit, std::vector<StoredEventFrame>& events)>;
Error scanV4CommitFileFrames(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                             const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                             const CommitFramesVisitor& visit, ScanEnd* end = nullptr);
inline Error scanV4CommitFileRefs(const Context& ctx, LogSource& src, int64_t start_offset, uint64_t first_sequence,
                                  const sessioncontent::Store* content, const std::set<std::string, std::less<>>* kinds,
                                  const CommitVisitor& visit, ScanEnd* end = nullptr) {
  return scanV4CommitFileMode(ctx, src, start_offset, first_sequence, content, kinds, false, visit, end);
}

// What lies after damage in a log: the runs of commits that verify after
// the first damaged commit (at `from`), and what the skipped bytes show of
// the commits lost there.
struct LogResync {
  struct Run {
    int64_t begin = 0;  // of its first commit
    int64_t end = 0;    // after its last commit
    uint64_t first_sequence = 0;
    uint64_t last_sequence = 0;
  };
  std::vector<Run> runs;
  // Turn ids of the lost commits whose first frame could still be read.
  std::set<std::string, std::less<>> lost_turns;
  // Lost commits known only by their last frame (their turn is unknown).
  uint64_t lost_unnamed = 0;
};
// Looks past damage for commits that are whole: scans forward from `from`
// for a frame header whose frame decodes and verifies as the first record
// of a commit from `next_sequence` on, and takes it only when its whole
// commit verifies (digest, sequences) as a scan would; from there commits
// follow on contiguously until the next damage, past which it looks again.
// Bytes inside a frame's payload cannot pass for one: they would have to
// decode with the frame's content checksum and declared size, as a record
// of this format with a later sequence, and complete a commit whose digest
// matches. Reads `src` only.
Result<LogResync> resyncAfterDamage(const Context& ctx, LogSource& src, int64_t from, uint64_t next_sequence);

// Checks the first record of the session's log against the manifest.
Error validateStoredLogCodec(const Context& ctx, std::string_view session_dir, const Manifest& m);

// A referenced payload read whole (and verified) from the content store.
Result<std::string> resolveContentPayload(const Context& ctx, const sessioncontent::Store* content,
                                          const sessioncontent::Ref& ref);

}  // namespace tw::session
