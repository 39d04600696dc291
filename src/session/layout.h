#pragma once

// The store root and the records and interfaces through which the rest of
// the system reaches stored sessions. A store root ("sessions-v4") holds one
// directory per session, each session's ownership lock file beside it
// ("." + id + ".ownership.lock"), the shared content root ".content-v1", the
// readers' caches under ".query-cache/<id>" and nested stores (".subagents").
// Entries beginning with "." are never sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/commit.h"
#include "session/manifest.h"

namespace tw::session {

inline constexpr std::string_view kStoreRootName = "sessions-v4";
inline constexpr std::string_view kQueryCacheDir = ".query-cache";

// "read" or "write".
using AccessMode = std::string;
inline constexpr std::string_view kAccessRead = "read";
inline constexpr std::string_view kAccessWrite = "write";

// The listing record of one session.
struct SessionInfo {
  std::string session_id;
  std::string ref;
  std::string codec;
  std::string title;
  uint64_t title_sequence = 0;
  std::string model_ref;
  std::string model_identity;
  int64_t turns = 0;
  Time created_at;
  Time updated_at;
  uint64_t event_sequence = 0;
  uint64_t result_sequence = 0;
  std::string preview;
  std::string metadata_status;
  std::string cwd;
  std::string parent_session_id;
  SessionOrigin origin;
  SessionKind kind;
  std::string path;
  std::string error;
};

struct SessionPage {
  std::vector<SessionInfo> sessions;
  std::string next_cursor;  // empty on the last page
};

// Where a page read of a log stopped: the byte offset of the commit after
// the page. A following read of the same log that passes it starts there,
// instead of scanning on from an offset-index checkpoint. It holds only for
// the log it was taken from: a read whose log no longer has the recorded
// identity (size, modification time and fingerprint, as the offset index
// records them) ignores it and reads as without one.
struct PageResume {
  std::string log_path;
  std::string log_identity;
  uint64_t after = 0;  // the page's `next`: the read it serves starts after it
  int64_t offset = 0;  // of the first commit after `after`
};

struct EventPage {
  std::vector<Commit> commits;
  uint64_t next = 0;       // last sequence of the page's last commit; 0 when empty
  bool truncated = false;  // more commits follow
  // Set on a truncated page read from a log file.
  std::optional<PageResume> resume;
};

struct DurableReceipt {
  uint64_t durable_sequence = 0;
};
TW_JSON_RECORD(DurableReceipt, TW_JSON_FIELD(durable_sequence, "durableSequence"));

// Reads and appends the commits of one open session.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual Error Append(const Context& ctx, const std::vector<Commit>& commits) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual session::Manifest Manifest() const = 0;
  virtual Result<EventPage> Read(const Context& ctx, uint64_t after, int limit) = 0;
  // Read resuming where an earlier page of this handle's log stopped (see
  // PageResume); handles without a log file read as Read does.
  virtual Result<EventPage> ReadResuming(const Context& ctx, uint64_t after, int limit, const PageResume& resume) {
    (void)resume;
    return Read(ctx, after, limit);
  }
  virtual Result<DurableReceipt> Sync(const Context& ctx) = 0;
};

// The writer's handle.
class WritableSessionHandle : public SessionHandle {
 public:
  virtual std::string SessionID() const = 0;
};

// The store root of a configured sessions directory: the sibling
// "sessions-v4" of a directory named "sessions", else "sessions-v4" inside
// it; "" for an empty path or ".".
std::string RootForSessionDir(std::string_view sessions_dir);

// A page of at most `limit` (0: 100; 1..1000) commits after sequence
// `after`, located through the offset index kept in `cache_dir` (the session
// directory when blank), or at `resume` when it is given, is for `after` and
// still matches the log. Payloads are read back from the content store. A
// truncated page carries the resume of the read after it.
Result<EventPage> readCommitPageWithCache(const Context& ctx, std::string_view session_dir, std::string_view cache_dir,
                                          uint64_t after, int limit, const PageResume* resume = nullptr);
inline Result<EventPage> readCommitPage(const Context& ctx, std::string_view session_dir, uint64_t after, int limit) {
  return readCommitPageWithCache(ctx, session_dir, session_dir, after, limit);
}

}  // namespace tw::session
