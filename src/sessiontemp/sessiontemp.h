#pragma once

// Per-session private temporary directories. Every session controller (and
// every subagent run) owns one Manager; the shell and search tools lease the
// current directory for one call (a background job for its whole run) and
// hand it to the sandbox and to the command's environment.
//
// A directory lives in a generation: created by the first Acquire, shared by
// later leases, retired by Rotate or by the release of the last owner, and
// deleted once retired and no lease holds it. It lies directly in the temp
// root ($TMPDIR, else "/tmp"), is named "tarnwick-session-tmp-<random>",
// has mode 0700 and holds an exclusive lock on its ".owner.lock" for as long
// as this process keeps it, so that a later process can remove directories
// whose owner has gone once they are older than 24 hours.
//
// Manager and Lease are handles: copies share one state, and a
// default-constructed handle is "missing" (every operation then does
// nothing or returns the documented default). Thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::sessiontemp {

// Every error of this package wraps it: "session temporary directory unavailable".
extern const Error kErrUnavailable;

inline constexpr std::string_view kDirPrefix = "tarnwick-session-tmp-";
inline constexpr std::string_view kOwnerLockName = ".owner.lock";

struct ManagerState;
struct LeaseState;

// One leased directory. Release gives it back once; later calls do nothing.
class Lease {
 public:
  Lease() = default;
  explicit operator bool() const { return state_ != nullptr; }
  // The leased directory; empty for a missing lease.
  std::string Dir() const;
  void Release() const;

 private:
  friend class Manager;
  explicit Lease(std::shared_ptr<LeaseState> s) : state_(std::move(s)) {}
  std::shared_ptr<LeaseState> state_;
};

class Manager {
 public:
  // Makes a directory in a root and returns its path.
  using MkDirFunc = std::function<Result<std::string>(const std::string& root)>;

  // A missing manager.
  Manager() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Adds an owner unless sealed.
  void Retain() const;
  // Takes an owner away; when none is left, seals the manager for good and
  // retires the current generation.
  void Release() const;
  bool Sealed() const;
  int Owners() const;
  // The current generation's directory; empty when there is none.
  std::string Dir() const;
  // Retires the current generation (unless sealed); the next Acquire makes a new one.
  void Rotate() const;
  // A lease on the current directory, created when needed. Fails with
  // "session temporary directory unavailable: manager is nil | manager closed | ...".
  Result<Lease> Acquire() const;

  friend Manager New();
  friend Manager NewWith(Clock& clock, MkDirFunc mk_dir);

 private:
  explicit Manager(std::shared_ptr<ManagerState> s) : state_(std::move(s)) {}
  std::shared_ptr<ManagerState> state_;
};

// A manager with the wall clock and the default directory maker. Cleans
// stale directories of the temp root, once per process and root, on a
// thread of the process (see cleanupStale).
Manager New();
// The same with another clock and directory maker (the clock must outlive it).
Manager NewWith(Clock& clock, Manager::MkDirFunc mk_dir);

Context WithManager(const Context& ctx, const Manager& manager);
// The carried manager, or a missing one.
Manager FromContext(const Context& ctx);

// $TMPDIR, else "/tmp"; read on every call.
std::string TempRoot();
// Creates the root (mode 0700 for missing parents) and a new prefixed
// directory in it.
Result<std::string> defaultMkDir(const std::string& root);
// Removes a prefixed entry lying directly in root: a link itself, a directory
// with everything in it; refuses anything else.
Error safeRemoveDir(std::string_view path, std::string_view root);
// True the first time this process asks for root (in canonical form): the
// caller then scans it.
bool claimStaleScan(const std::string& root);
// Scans root unless this process scanned it (in canonical form) before; true when it scanned.
bool cleanupStaleOnce(const std::string& root, const Clock& clock);
// Removes prefixed links and unlocked directories modified more than 24 hours before the clock's now.
void cleanupStale(const std::string& root, const Clock& clock);

}  // namespace tw::sessiontemp
