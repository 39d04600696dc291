#pragma once

// Forks: a child session whose log begins with a copy of the parent's
// batches up to a cut on a batch boundary. The child directory is built in
// a hidden staging directory beside its place, checked to hold the whole
// encoded log and published by one no-replace rename. Fork targets list the turns at which a
// session can be forked, each with its availability.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/commit.h"
#include "session/manifest.h"
#include "session/projection.h"
#include "session/runtime.h"

namespace tw::session {

inline constexpr std::string_view kForkTurnOpen = "turn_open";
inline constexpr std::string_view kForkStaleSource = "stale_source";

// "session: fork boundary retains active runtime authority"
extern const Error ErrForkBoundaryAuthority;
// "session: fork cut is not an atomic batch boundary"
extern const Error ErrForkCut;

struct ForkTarget {
  std::string turn_id;             // "turnId"
  int turn_number = 0;             // "turnNumber"
  uint64_t start_sequence = 0;     // "startSequence"
  uint64_t end_sequence = 0;       // "endSequence"
  uint64_t boundary_sequence = 0;  // "boundarySequence"
  std::string status;              // "status"
  std::string message_id;          // "messageId", omitted when empty
  bool available = false;          // "available"
  ForkAvailability reason;         // "reason", omitted when empty
  friend bool operator==(const ForkTarget&, const ForkTarget&) = default;
};
TW_JSON_RECORD(ForkTarget, TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(turn_number, "turnNumber"),
               TW_JSON_FIELD(start_sequence, "startSequence"), TW_JSON_FIELD(end_sequence, "endSequence"),
               TW_JSON_FIELD(boundary_sequence, "boundarySequence"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(message_id, "messageId", json::OmitEmpty), TW_JSON_FIELD(available, "available"),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty));

struct ForkTargetSet {
  SessionRef source;                // "source"
  std::vector<ForkTarget> targets;  // "targets"
  bool verifiable = false;          // "verifiable"
};
TW_JSON_RECORD(ForkTargetSet, TW_JSON_FIELD(source, "source"), TW_JSON_FIELD(targets, "targets", json::AlwaysList),
               TW_JSON_FIELD(verifiable, "verifiable"));

struct ForkRequest {
  SessionRef source;
  std::string turn_id;
  bool before_turn = false;
  uint64_t boundary_sequence = 0;
  std::string child_id;
  std::string operation_id;
  std::string cwd;
};

struct ForkResult {
  SessionRef child;
  ForkTarget turn;
};

// "session: turn %q cannot start a fork (%s)"; found with As<>.
struct ForkUnavailableError {
  std::string turn_id;
  ForkAvailability reason;
};
Error NewForkUnavailableError(std::string turn_id, ForkAvailability reason);

// The availability of a cut: "available" when it is the projection's
// committed sequence with nothing open, "active_authority" when a turn,
// interaction or tool is open there, else "history_unverifiable".
ForkAvailability forkBoundaryAvailability(const Projection& p, uint64_t cut);

std::pair<std::vector<ForkTarget>, bool> ForkTargets(const Projection& p);
struct ForkCut {
  uint64_t cut = 0;
  ForkAvailability availability;
};
Result<ForkCut> ForkSequence(std::string_view turn_id, const Projection& p);
Result<ForkCut> rewindSequence(std::string_view turn_id, const Projection& p);
std::optional<ForkTarget> forkTargetByID(std::string_view turn_id, const Projection& p);

struct StoredEventFrame;

// Builds and publishes the child directory from the commits to inherit
// (rewritten in place as the child's); `folded`, when given, is their fold
// (else they are folded here); `frames`, when given, the stored frames of
// the commits' events (one list per commit), which the child's log takes
// over as they are for events kept inline; they are let go of with the
// commits.
Result<Manifest> writeForkChild(const Context& ctx, const std::string& parent_dir, const std::string& parent_id,
                                std::vector<Commit> commits, const std::string& child_dir, const std::string& child_id,
                                uint64_t cut, const std::string& cwd, const Projection* folded = nullptr,
                                std::vector<std::vector<StoredEventFrame>>* frames = nullptr);
// Whether an existing child is the result of the same fork; a missing child
// is a not-exist error.
Result<bool> forkChildMatches(const std::string& child_dir, const std::string& parent_dir, uint64_t cut,
                              const std::string& cwd);

}  // namespace tw::session
