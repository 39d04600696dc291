#pragma once

// File-version observations: the agent may change a file only in the state
// in which it last saw it. A Target names a file (on disk or in an editor
// overlay), a version text changes whenever the file's content or metadata
// change, a Store keeps what one agent observed, and LockMany serialises
// mutations of the same file within the process.
//
// Versions live only in memory and are compared only for equality.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tw::fileops {

// A file as the observations see it.
struct Target {
  std::string route;  // "disk", "overlay", "overlay:<sha256 hex>", or a caller's own
  std::string key;    // "native:<identity>" or "path:<canonical path>"
  std::string path;   // the canonical path

  friend bool operator==(const Target&, const Target&) = default;
};

enum class ObservationKind : int {
  kNone = 0,
  kAbsent = 1,
  kPresent = 2,
};

struct Observation {
  ObservationKind kind = ObservationKind::kNone;
  std::string version;  // empty unless present

  friend bool operator==(const Observation&, const Observation&) = default;
};

// What one agent observed. Every observation is kept under the file's
// identity (which survives a rename) and under its path (which survives a
// replacement). Thread-safe. The free functions below accept a null store.
class Store {
 public:
  Observation Get(const Target& t) const;
  void ObservePresent(const Target& t, std::string_view version);
  void ObserveAbsent(const Target& t);
  void Forget(const Target& t);
  std::shared_ptr<Store> Clone() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Observation> items_;  // guarded by mu_: route NUL key
  std::map<std::string, Observation> paths_;  // guarded by mu_: route NUL path
};

Observation Get(const Store* s, const Target& t);
void ObservePresent(Store* s, const Target& t, std::string_view version);
void ObserveAbsent(Store* s, const Target& t);
void Forget(Store* s, const Target& t);
// A copy; a null store gives a new empty one.
std::shared_ptr<Store> Clone(const Store* s);

// The store of a tool call's context.
Context WithStore(const Context& ctx, std::shared_ptr<Store> store);
std::shared_ptr<Store> StoreFromContext(const Context& ctx);

// The path made absolute and cleaned, with the symbolic links of its deepest
// existing ancestor resolved (a file that does not exist yet keeps its name).
std::string CanonicalPath(std::string_view path);

// The disk target of a path; `info` (may be null) gives the native identity.
Target DiskTarget(std::string_view path, const struct stat* info);
// The target and the disk version ("disk-v1:<sha256 hex>", empty without
// information) of a path.
std::pair<Target, std::string> DiskSnapshot(std::string_view path, const struct stat* info);
std::pair<Target, std::string> DiskHandleSnapshot(std::string_view path, int fd, const struct stat* info);
// An editor overlay of a path; a non-blank identity separates generations.
Target OverlayTargetWithIdentity(std::string_view path, std::string_view identity);
// "overlay-v1:<sha256 hex of text>".
std::string OverlayVersion(std::string_view text);

// Locks the process-wide mutation stripes of the targets (ascending; at most
// two per target) and returns the unlock function, to be called exactly once.
std::function<void()> LockMany(const std::vector<Target>& targets);
// The distinct stripes (0..256) that LockMany takes, ascending.
std::vector<size_t> MutationStripes(const std::vector<Target>& targets);

}  // namespace tw::fileops
