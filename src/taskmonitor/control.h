#pragma once

// Control commands on one recorded task: stop, cancel, requeue and
// open_session. A command names a project, a task, the version the user
// last saw and optionally an idempotency key; stop and cancel reach the
// runtime that runs the job through a JobKiller. Refusals are results with
// a code and a message; only store failures are errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "taskmonitor/model.h"

namespace tw::taskmonitor {

class WriteStore;
class IdempotencyClaimer;

struct CtrlError {
  std::string Code;
  std::string Message;
  friend bool operator==(const CtrlError&, const CtrlError&) = default;
};

struct ControlResult {
  int SchemaVersion = 0;
  std::string Command;
  std::string TaskID;
  std::string SessionID;
  TaskState State;
  RuntimeState Runtime;  // "runtime_state", left out when empty
  uint64_t Version = 0;
  bool Accepted = false;
  bool Idempotent = false;
  std::optional<CtrlError> Error;  // left out when absent
};
// The result as one JSON object (keys in field order).
std::string EncodeControlResult(const ControlResult& r);

// Reaches the runtime that owns a job. True: that runtime accepted the stop.
class JobKiller {
 public:
  virtual ~JobKiller() = default;
  virtual bool Kill(const std::string& session_id, const std::string& job_id) = 0;
};
// A killer that also checks the runtime owner; preferred when offered.
class OwnedJobKiller : public JobKiller {
 public:
  virtual bool KillOwned(const std::string& session_id, const std::string& job_id, const std::string& owner_id) = 0;
};

// The process-wide job killer: the runtime of this process that the task
// commands given no killer of their own (StopTask, CancelTask) stop jobs
// through. None until a runtime installs one; installing none removes it.
// Thread-safe.
void SetJobKiller(std::shared_ptr<JobKiller> killer);
std::shared_ptr<JobKiller> CurrentJobKiller();

class ControlService {
 public:
  explicit ControlService(std::shared_ptr<WriteStore> store);

  std::pair<ControlResult, tw::Error> StopTask(const Context& ctx, const std::string& project_dir,
                                               const std::string& task_id, uint64_t expected_version,
                                               const std::string& reason, const std::string& key);
  std::pair<ControlResult, tw::Error> StopTaskWithKiller(const Context& ctx, const std::string& project_dir,
                                                         const std::string& task_id, uint64_t expected_version,
                                                         const std::string& reason, const std::string& key,
                                                         JobKiller* killer);
  std::pair<ControlResult, tw::Error> CancelTask(const Context& ctx, const std::string& project_dir,
                                                 const std::string& task_id, uint64_t expected_version,
                                                 const std::string& reason, const std::string& key);
  std::pair<ControlResult, tw::Error> CancelTaskWithKiller(const Context& ctx, const std::string& project_dir,
                                                           const std::string& task_id, uint64_t expected_version,
                                                           const std::string& reason, const std::string& key,
                                                           JobKiller* killer);
  std::pair<ControlResult, tw::Error> RequeueTask(const Context& ctx, const std::string& project_dir,
                                                  const std::string& task_id, uint64_t expected_version,
                                                  const std::string& key);
  std::pair<ControlResult, tw::Error> OpenTaskSession(const Context& ctx, const std::string& project_dir,
                                                      const std::string& task_id);

 private:
  std::pair<ControlResult, tw::Error> controlOp(const Context& ctx, const std::string& project_dir,
                                                const std::string& task_id, uint64_t expected_version,
                                                const std::string& command, const std::string& target,
                                                const std::string& reason, const std::string& key, JobKiller* killer);

  Mutex mu_;
  std::shared_ptr<WriteStore> store_;
  IdempotencyClaimer* claimer_ = nullptr;  // the store's claim protocol, when it has one
};

}  // namespace tw::taskmonitor
