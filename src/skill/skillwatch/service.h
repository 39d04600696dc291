#pragma once

// The skill-watch service: watches directory trees (the skill roots) for
// subscribers and calls each back with a short reason when something under
// its root changed. Subscribers of one canonical root (a root reached through
// a link and its target are one) share one registration with the back-end,
// which does the physical watching (back_end.h). A root the back-end cannot
// register is served by periodic scanning and hashing instead (the scan
// fallback) while the back-end is retried after every scan.
//
// Events are debounced: a burst gives one notification 100 ms after its last
// event, a continuous stream one at least every 500 ms.
//
// Threads: every method may be called from any thread. Callbacks run with
// the service lock held; they must return promptly and must not call
// Subscribe, Release, Diagnostics or Close of the same service. Close joins
// every thread the service started.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw {
class Clock;
class Context;
}  // namespace tw

namespace tw::skill::skillwatch {

// The kind of a change, one bit per kind.
enum Op : uint32_t {
  kOpCreate = 1,
  kOpRemove = 2,
  kOpRename = 4,
  kOpWrite = 8,
  kOpChmod = 16,
};
// "create", "remove", "rename", "write", "chmod", or "op" for anything else.
std::string_view String(Op op);

// The service's counters.
struct Diagnostics {
  uint64_t PhysicalWatches = 0;
  uint64_t LogicalSubscriptions = 0;
  uint64_t Scans = 0;
  uint64_t ScannedEntries = 0;
  uint64_t EventsReceived = 0;
  uint64_t Notifications = 0;
  uint64_t DegradedRoots = 0;
  uint64_t HelperRestarts = 0;

  // The JSON object with every counter, in this order, none left out.
  std::string JSON() const;
};

using Digest = std::array<uint8_t, 32>;

// The directories to watch for a root (its tree down to maxDepth), and
// whether the walk succeeded.
using ScopeFunc =
    std::function<std::pair<std::vector<std::string>, bool>(const Context&, const std::string& root, int max_depth)>;
// A digest of a root's current content, the number of entries it covered,
// and whether it succeeded.
struct HashResult {
  Digest digest{};
  uint64_t entries = 0;
  bool ok = false;
};
using HashFunc = std::function<HashResult(const Context&, const std::string& root, int max_depth)>;

class Backend;
class BackendHost;
class Service;
class helperProcess;

// One subscriber's interest in a root. Live from Subscribe until its first
// Release; a subscription made on a closed service is never live.
class Subscription {
 public:
  // Ends the subscription; later calls do nothing.
  void Release();
  const std::string& Root() const { return root_; }

  struct Impl;  // the service's side

 private:
  friend class Service;
  std::weak_ptr<Impl> svc_;
  std::string root_;
  int max_depth_ = 0;
  std::function<void(std::string_view)> on_change_;
  std::mutex mu_;
  bool released_ = false;  // guarded by mu_
};

struct ServiceOptions {
  // Receives warnings (one line each, with its line break); none discards.
  std::function<void(std::string_view)> Stderr;
  // The scan-only back-end: every root is served by the scan fallback
  // (it wins over Helper).
  bool ScanOnly = false;
  // The helper back-end: the watching runs in a child process of this
  // program (helper_client.h), started at once.
  bool Helper = false;
  // Starts that child; the program's own executable as the helper when
  // empty. Used only with Helper.
  std::function<Result<std::unique_ptr<helperProcess>>(const Context&)> StartHelper;
  // The clock of the debounce and of the scans; the real one when null.
  Clock* clock = nullptr;
  // For tests: makes the back-end in place of the native one.
  std::function<std::unique_ptr<Backend>(BackendHost&)> MakeBackend;
};

class Service {
 public:
  // An open service; cannot fail (a back-end that cannot work shows up as
  // failed registrations, which send roots to the scan fallback).
  static std::shared_ptr<Service> NewService(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Subscribes to the tree at `root` down to `max_depth`; returns once the
  // root's registration has been tried (with the helper back-end, after at
  // most 2 seconds). `on_change` receives
  // "filesystem changed" or "filesystem changed (scan fallback)".
  std::shared_ptr<Subscription> Subscribe(const std::string& root, int max_depth, ScopeFunc scope, HashFunc hash,
                                          std::function<void(std::string_view)> on_change);
  skillwatch::Diagnostics Diagnostics();
  // "native", "helper" or "scan-only" (or "test" for a test's back-end).
  std::string BackendKind() const;
  // Ends every subscription and registration and closes the back-end; a
  // second call does nothing.
  Error Close();

 private:
  explicit Service(std::shared_ptr<Subscription::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Subscription::Impl> impl_;
};

}  // namespace tw::skill::skillwatch
