#pragma once

// Read cursors: the memory of the reads one run of the agent issued a
// continuation cursor for, and the checks that turn a cursor the model hands
// back into an explicit window of the same file, or refuse it.
//
// Threads: readTasks locks itself (calls of a parallel batch check cursors on
// their own tasks while results are remembered on the batch's task); the pure
// functions run anywhere.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tool/read_window.h"

namespace tw::agent {

struct toolOutcome;
struct toolCallPlan;

// One read of this run that issued a continuation cursor.
struct readTask {
  std::string path;           // the envelope's canonical source path
  std::string argument_path;  // the "path" argument of the call
  std::string snapshot;       // the envelope's source snapshot
  int64_t request_end = 0;    // end of the requested range, 0 for none
  tool::ReadCursor cursor;    // the next cursor issued, decoded
  bool issued = false;        // a next cursor was issued
};

// The reads of one run that have a cursor out: cursors bound to the session
// identity, the run's generation and a random binding, so a cursor of another
// run, session or binding is never accepted.
class readTasks {
 public:
  readTasks(std::string session_id, uint64_t generation, std::string binding)
      : session_id_(std::move(session_id)), generation_(generation), binding_(std::move(binding)) {}

  const std::string& sessionID() const { return session_id_; }
  uint64_t generation() const { return generation_; }
  const std::string& binding() const { return binding_; }

  // Stores (or overwrites) the read of this identifier from the envelope; a
  // blank argument path keeps the stored one. An envelope without a next
  // cursor finishes the read: it is forgotten, since nothing can continue
  // it. Nothing for an empty id.
  void remember(std::string_view read_id, std::string_view argument_path, const tool::ReadResultEnvelope& envelope);
  // Whether the cursor continues a read of this run on the resolved path:
  // same binding, session and generation, same path as issued, a non-empty
  // snapshot equal to the read's, and equal in every field to the cursor
  // the read was issued.
  bool accept(std::string_view resolved_path, const tool::ReadCursor& cursor) const;
  // A copy of the read of an identifier, for tests and diagnostics.
  std::optional<readTask> find(std::string_view read_id) const;

 private:
  const std::string session_id_;
  const uint64_t generation_;
  const std::string binding_;
  mutable std::mutex mu_;
  std::map<std::string, readTask, std::less<>> by_id_;  // guarded by mu_
};

// The agent's read state: the current run's reads and the run counter.
struct readState {
  mutable std::mutex mu;
  std::shared_ptr<readTasks> tasks;  // guarded by mu
  uint64_t run_gen = 0;              // guarded by mu
};

// "read-" + 16 hex digits of SHA-256(call id, 0, result ref, 0, path).
std::string readWindowID(std::string_view call_id, std::string_view result_ref, std::string_view canonical_path);

// The envelope clipped to the leading lines of the visible text that match
// the full text line for line; clipped to nothing when either text is not a
// read window.
tool::ReadResultEnvelope clipDeliveredRead(std::string_view full, std::string_view visible,
                                           const tool::ReadResultEnvelope& envelope);

// The arguments with the cursor turned into "offset" (its next start) and,
// when the next start is below the requested end, "limit"; keys sorted.
// Fails when the arguments also name "offset" or "limit", or are not a JSON
// object ("invalid args: ...").
Result<std::string> withResolvedReadWindow(std::string_view arguments, const tool::ReadCursor& cursor);

// The refusal of a read call's cursor: "error: " + message, blocked, with the
// "READ_CURSOR_INVALID" diagnostic.
toolOutcome readCursorRejected(std::string_view message, const toolCallPlan& plan);

}  // namespace tw::agent
