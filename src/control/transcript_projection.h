#pragma once

// The transcript a controller serves to front ends that join late or page
// through long sessions: the live projection of the session runtime for an
// exclusively bound controller, else a projection the controller builds
// from the agent's conversation and feeds with every committed envelope.
// A follow response adds one page of the stored history (at most 32
// messages, newest first anchor) and the stored positions of the records
// the turn still uses.
//
// Threads: every operation may be called from any thread; the projection
// and the session runtime serialise themselves.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "session/history_window.h"
#include "transcript/projection.h"

namespace tw::json {
class Writer;
}  // namespace tw::json
namespace tw::session {
class Runtime;
class Service;
}  // namespace tw::session

namespace tw::control {

// "transcript projection is unavailable".
extern const Error kErrTranscriptProjectionUnavailable;
// "transcript snapshot persistence is incomplete".
extern const Error kErrTranscriptSnapshotPersistenceIncomplete;
// "transcript history changed while locating active records".
extern const Error kErrTranscriptHistoryChanged;
// "transcript active record position is not ready".
extern const Error kErrTranscriptActiveRecordNotReady;

// The history page that accompanies a follow response.
inline constexpr int kFollowHistoryLimit = 32;

// The projection's follow response ("protocolVersion", "subscription",
// "snapshot", "changes", "resetRequired"), then "history" (omitted when
// absent) and "recordPositions" (omitted when empty).
struct TranscriptFollowResponse {
  transcript::FollowResponse follow;
  std::optional<session::HistoryWindowPage> history;
  std::map<std::string, int64_t> record_positions;
};
void WriteJson(json::Writer& w, const TranscriptFollowResponse& r);

class TranscriptProjectionAPI {
 public:
  virtual ~TranscriptProjectionAPI() = default;
  virtual Result<transcript::ContentChunk> TranscriptContent(const transcript::ContentRequest& request) = 0;
};

class TranscriptFollowAPI {
 public:
  virtual ~TranscriptFollowAPI() = default;
  virtual std::pair<TranscriptFollowResponse, Error> TranscriptFollow(const Context& ctx,
                                                                      const transcript::FollowRequest& request) = 0;
};

// A reader over a session service and its runtime that never touches the
// controller, so a front end keeps reading while the controller is busy.
class runtimeTranscriptReader : public TranscriptProjectionAPI, public TranscriptFollowAPI {
 public:
  runtimeTranscriptReader(std::shared_ptr<session::Service> service, std::shared_ptr<session::Runtime> runtime)
      : service_(std::move(service)), runtime_(std::move(runtime)) {}

  Result<transcript::ContentChunk> TranscriptContent(const transcript::ContentRequest& request) override;
  // The runtime's follow; with a snapshot, the covered events made durable
  // (else the subscription is closed), one history window and the record
  // positions. On every failure after the follow itself the subscription
  // is closed and the response keeps what was read.
  std::pair<TranscriptFollowResponse, Error> TranscriptFollow(const Context& ctx,
                                                              const transcript::FollowRequest& request) override;

 private:
  std::shared_ptr<session::Service> service_;
  std::shared_ptr<session::Runtime> runtime_;
};

// The stored positions of the snapshot's records and active records that
// are not on the history page, located as of the snapshot's covered
// sequence; a record "not_found" gets no entry.
Result<std::map<std::string, int64_t>> currentFollowRecordPositions(
    const Context& ctx, const std::shared_ptr<session::Service>& service, std::string_view host_id,
    std::string_view session_id, const transcript::Snapshot& snapshot, const session::HistoryWindowPage& page);

}  // namespace tw::control
