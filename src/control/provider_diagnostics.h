#pragma once

// Provider request diagnostics: for its whole lifetime the controller keeps
// the latest observations of its model requests (at most 128), each tagged
// with the turn that made it, and the latest 128 turns with how many of
// their entries were pushed out. From them come the optional
// "diagnostic/provider" session event of a turn that failed, was
// interrupted or needs recovery, and the diagnostics export of the
// controller's lifetime.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "provider/observation.h"

namespace tw::event {
struct Event;
}  // namespace tw::event
namespace tw::session {
struct Event;
}  // namespace tw::session

namespace tw::control {

inline constexpr size_t kProviderDiagnosticRequestLimit = 128;
inline constexpr size_t kProviderDiagnosticTurnLimit = 128;
inline constexpr std::string_view kProviderDiagnosticScope =
    "current controller lifetime; transport bytes include heartbeats, not proof of model progress; durable per-turn "
    "snapshots are in diagnostic/provider commit events";

// One request entry: the observation, written with its own keys at the top
// level, and "turnId" (left out when empty).
struct providerDiagnostic {
  provider::RequestObservation observation;
  std::string turn_id;
};
// The JSON object of an entry.
std::string providerDiagnosticJSON(const providerDiagnostic& d);

struct providerTurnDiagnostics {
  std::vector<providerDiagnostic> requests;  // the turn's entries in buffer order
  std::optional<uint64_t> dropped;           // none when the turn is no longer tracked
  bool truncated = false;
};

struct providerDiagnosticExport {
  std::vector<providerDiagnostic> requests;
  uint64_t dropped = 0;
  std::string scope;
};
// {"dropped":…,"requests":[…],"scope":"…"}
std::string providerDiagnosticExportJSON(const providerDiagnosticExport& e);

// The bounded buffer. Every operation holds mu_ for its whole duration and
// copies what it returns; observations arrive from request threads.
class providerDiagnosticBuffer {
 public:
  // Tracks the turn (once; the oldest of 128 tracked turns makes room).
  void beginTurn(const std::string& turn_id);
  // Replaces the entry of the observation's request in place, or appends a
  // "request_started" observation (pushing out the oldest of 128 entries
  // and counting it for its turn); other phases of unknown requests are
  // ignored.
  void record(const std::string& turn_id, const provider::RequestObservation& observation);
  providerTurnDiagnostics turnSnapshot(const std::string& turn_id) const;
  providerDiagnosticExport snapshot() const;

 private:
  struct turnEntry {
    std::shared_ptr<const std::string> id;
    uint64_t dropped = 0;
  };
  // The texts of an observation, which its later phases seldom change and
  // the requests to one provider share; null is all of them empty.
  struct requestTexts;
  // An entry as held: the observation's numbers and times in place, its
  // phases as their number among the provider's phase names, its texts and
  // turn id shared with the other entries that have the same.
  struct heldEntry {
    static constexpr size_t kTimes = 8;
    uint64_t id = 0;
    std::array<int64_t, kTimes> times{};  // system_clock ticks
    uint8_t times_set = 0;                // bit i: times[i] is set
    uint8_t phase = 0;                    // kOtherPhase: the phase is in texts
    uint8_t last_phase = 0;
    bool connection_reused = false;
    int status = 0;
    int64_t body_bytes = 0;
    int64_t request_bytes = 0;
    std::shared_ptr<const requestTexts> texts;
    std::shared_ptr<const std::string> turn_id;
  };
  heldEntry holdLocked(const std::string& turn_id, const provider::RequestObservation& o,
                       const heldEntry* previous) const;
  static provider::RequestObservation observationOf(const heldEntry& e);
  static providerDiagnostic diagnosticOf(const heldEntry& e);

  mutable std::mutex mu_;
  std::deque<heldEntry> requests_;  // guarded by mu_, oldest first
  uint64_t dropped_ = 0;            // guarded by mu_
  std::deque<turnEntry> turns_;     // guarded by mu_, oldest first
};

// The optional "diagnostic/provider" event for the turn_done event that
// ends a turn: none unless the turn failed, was interrupted or requires
// recovery, and none when it has no request entries, no failure and nothing
// dropped. Every string of the payload has its credentials scrubbed.
Result<std::optional<session::Event>> providerDiagnosticEventFor(const providerDiagnosticBuffer& buffer,
                                                                 const event::Event& terminal);

}  // namespace tw::control
