#pragma once

// Whole-log readers of a stored session that need no writer: a stream of
// every commit in log order and the counts of an inspection. They read the
// log on disk through a read-only handle, also while a writer appends; the
// stream ends at the end of the log as found while reading. The query
// handle's StreamSession and InspectSession check the session reference and
// then call these.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/commit.h"
#include "session/runtime.h"

namespace tw::session {

class FilesystemPersistence;

inline constexpr int kStreamPageCommits = 256;
// About how many bytes of commit payload one page of a stream holds.
inline constexpr size_t kStreamPageBytes = size_t{2} << 20;

struct SessionInspection {
  SessionRef session;
  std::string storage_generation;
  uint64_t commits = 0;
  uint64_t events = 0;
  uint64_t durable_sequence = 0;
};
TW_JSON_RECORD(SessionInspection, TW_JSON_FIELD(session, "session"),
               TW_JSON_FIELD(storage_generation, "storageGeneration", json::OmitEmpty),
               TW_JSON_FIELD(commits, "commits"), TW_JSON_FIELD(events, "events"),
               TW_JSON_FIELD(durable_sequence, "durableSequence"));

// Returns an error to stop a stream; the stream returns it unchanged.
using SessionCommitVisitor = std::function<Error(const Commit&)>;

// Opens the session read-only and hands every commit, in log order, to
// visit, in pages of at most 256 commits: 16 first, then as many as make
// about kStreamPageBytes at the page before's commit size (at least one),
// each read on from where the page before stopped, so a stream holds a
// page's bytes, not the session's. A page cursor that does not
// advance fails with "damaged session store: stream cursor did not advance".
Error streamStoredSession(const Context& ctx, FilesystemPersistence& persistence, std::string_view session_id,
                          const SessionCommitVisitor& visit);

// Counts the commits and events of the stored session into `out` (whose
// session reference the caller sets) and records the storage generation and
// the last sequence of the last commit. Returns the stream's error; `out`
// then holds the counts of the commits read before it.
Error inspectStoredSession(const Context& ctx, FilesystemPersistence& persistence, std::string_view session_id,
                           SessionInspection& out);

}  // namespace tw::session
