#pragma once

// The missing-reasoning watch and its shared warning state. When a provider
// that needs reasoning replayed answers without usable reasoning, the
// sampling loop may retry once; the watch decides whether an observation
// opens a new incident, so that the retry happens once per incident rather
// than once per turn. Incidents are kept per provider fingerprint in
// "tool-call-reasoning-warning.json" of the data home's state directory,
// shared by every agent of every process of the user, and guarded by the
// state's process mutex and then the lock file
// "tool-call-reasoning-warning.lock" (waited for at most 200 ms), in this
// order. The shared state never blocks a turn and never fails one: when the
// file cannot be locked, read or written, a claim counts as a new incident.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace tw::agent {

inline constexpr std::string_view kMissingReasoningWarnFile = "tool-call-reasoning-warning.json";
inline constexpr std::string_view kMissingReasoningWarnLock = "tool-call-reasoning-warning.lock";
inline constexpr int kMissingReasoningResolveStreak = 3;
inline constexpr size_t kMissingReasoningMaxIncidents = 256;

// One provider's incident record, as stored.
struct missingReasoningIncident {
  std::string fingerprint;                 // "fingerprint": 64 lower-case hex digits
  int64_t warned_at_unix_ms = 0;           // "warnedAtUnixMs"
  int64_t last_missing_at_unix_ms = 0;     // "lastMissingAtUnixMs"
  int64_t last_missing_at_unix_nano = 0;   // "lastMissingAtUnixNano"
  int64_t last_resolved_at_unix_nano = 0;  // "lastResolvedAtUnixNano"
  int resolve_streak = 0;                  // "resolveStreak": 0, 1 or 2
  int64_t last_healthy_at_unix_nano = 0;   // "lastHealthyAtUnixNano"

  bool active() const { return last_resolved_at_unix_nano < last_missing_at_unix_nano; }
  int64_t lastEvent() const;
  bool operator==(const missingReasoningIncident&) const = default;
};

// Validates and completes one incident against the transaction time (Unix
// nanoseconds); false drops it.
bool normalizeMissingReasoningIncident(missingReasoningIncident& incident, int64_t tx_nano);

// The incidents of a state file's text that are valid at the transaction
// time (Unix nanoseconds); a text that does not parse, or of another
// version, holds none. Never fails.
std::map<std::string, missingReasoningIncident> parseMissingReasoningWarnDocument(std::string_view data,
                                                                                  int64_t tx_nano);
// The state file's text: version 2 and at most 256 incidents (the latest
// ones), ordered by fingerprint.
Result<std::string> encodeMissingReasoningWarnDocument(
    const std::map<std::string, missingReasoningIncident>& incidents);

// The later of t and the current time.
WallTime missingReasoningTransactionNow(WallTime t);

// The shared state of one directory. Thread-safe.
class missingReasoningWarnState {
 public:
  explicit missingReasoningWarnState(std::string dir) : dir_(std::move(dir)) {}

  // Records a missing observation; true when it opened a new incident (or
  // the state could not be used). Concurrent claims of one fingerprint in
  // this process are coalesced into one writer.
  bool claimAt(std::string_view fingerprint, WallTime t);
  bool persistClaimAt(const std::string& fingerprint, WallTime t);
  // Records a healthy observation: (written, resolved now).
  std::pair<bool, bool> resolveAt(std::string_view fingerprint, WallTime t);

  Result<std::map<std::string, missingReasoningIncident>> load(WallTime tx) const;
  Error save(const std::map<std::string, missingReasoningIncident>& incidents) const;
  // Creates the directory (0700) and takes the lock file.
  Result<std::function<void()>> acquire() const;
  std::mutex& processLock() const;
  std::string processLockKey() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// None for a blank directory, else a state for the trimmed directory.
std::shared_ptr<missingReasoningWarnState> missingReasoningWarnStateFor(std::string_view dir);

// The per-conversation view of the watch; reset when the conversation is
// replaced. Written only by the turn's task.
struct missingReasoningWatch {
  bool active = false;
  bool state_recorded = false;
  int healthy_streak = 0;
};

}  // namespace tw::agent
