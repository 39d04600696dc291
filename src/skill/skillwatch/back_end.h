#pragma once

// The back-ends of the skill-watch service: what does the physical watching
// of the directories of a root. `NewNativeBackend` uses the kernel's
// per-directory change notification (fsnotify); `NewScanOnlyBackend`
// watches nothing, so every root is served by the service's scan fallback;
// the helper client (helper_client.h) watches through a child process.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "skill/skillwatch/service.h"

namespace tw::skill::skillwatch {

// What a back-end reports to. Never called while the back-end holds its
// own lock.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // One change of the registration `id` made with generation `gen`.
  virtual void eventArrived(uint64_t id, uint64_t gen, Op op) = 0;
  // The helper back-end only: its child was lost or became unusable, so
  // every root is to be registered again.
  virtual void helperDied() {}
  // The helper back-end only: it started a new child in place of a lost one.
  virtual void helperRestarted() {}
  // A warning line (with its line break) for the service's warning writer.
  virtual void warnf(const std::string& line) { (void)line; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Ends the registration `id`; an unknown one is ignored.
  virtual void cancel(uint64_t id) = 0;
  // Ends the back-end and every registration.
  virtual Error close() = 0;
  // The number of physical watches.
  virtual uint64_t physicalWatches() = 0;
  // Watches each of `dirs` (the directory and its direct entries) for the
  // registration `id` of generation `gen`; returns once it holds or failed.
  // A failed registration leaves nothing behind.
  virtual Error registerDirs(uint64_t id, uint64_t gen, const std::string& root,
                             const std::vector<std::string>& dirs) = 0;
};

std::unique_ptr<Backend> NewNativeBackend(BackendHost& svc);
std::unique_ptr<Backend> NewScanOnlyBackend();

}  // namespace tw::skill::skillwatch
