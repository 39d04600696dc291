#pragma once

// Start-up state loading: the folded state a writer needs before it accepts
// appends (projection, operation records, durable sequence and tip, recent
// messages, message identities), from the recovery cache when a checkpoint
// still fits the log, else by replaying the log. The bounded replay never
// holds the stored conversation: message events only feed the recent window
// and the message identities, and the model context is rebuilt from the
// last context boundary. Runs in the opener's task under the writer lock.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "session/recovery_cache.h"
#include "sessioncontent/store.h"

namespace tw::session {

struct startupLoad {
  std::optional<startupSessionState> state;
  int64_t valid_end = 0;
  bool torn = false;  // bytes follow the last complete commit
  recoveryLoadStats stats;
  bool from_cache = false;
  Error error;
  // The error is damage in the log: valid_end is where the last verified
  // commit before it ends, last_sequence the sequence it ends at.
  bool damaged = false;
  uint64_t last_sequence = 0;
};

// Whether a scan's error is damage in the log (a frame or commit that does
// not verify), as opposed to a format this build does not read, a
// cancellation or a failing read.
bool isLogDamage(const Error& scan);

// The start-up state of a missing or empty log: the empty session.
startupLoad emptyStartupLoad();

// Chooses the cheapest way: a missing log is an empty session; then the
// recovery cache (may be null); then the bounded or the full replay.
startupLoad loadStartupSessionState(const Context& ctx, std::string_view session_dir, std::string_view log_path,
                                    bool bounded, recoveryStore* cache, const storageIdentity& id);

// The bounded replay of an open log of `size` bytes.
startupLoad loadBoundedStartupSessionState(const Context& ctx, std::string_view session_dir, int log_fd, int64_t size);

// Replays the heavy events from a context boundary (offset, first sequence)
// into the state's projection, skipping the given sequences.
Error loadCurrentModelProjection(const Context& ctx, int log_fd, const sessioncontent::Store& content,
                                 startupSessionState& state, int64_t offset, uint64_t first_sequence,
                                 const std::set<uint64_t>& skipped);

// The event with its payload inline ("damaged session store: read v4 event
// <id> payload: <cause>" when the stored payload cannot be read).
Result<Event> resolveProjectionEvent(const Context& ctx, const sessioncontent::Store& content, const Event& e);

}  // namespace tw::session
