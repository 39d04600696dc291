#pragma once

// Mirrors a runtime's background jobs into the task store of its workspace:
// a started job becomes a "running" task whose runtime lease (30 s, owned by
// this recorder's runtime owner id) a heartbeat renews every 5 s; an ended
// job gets its final state with runtime "exited" and no lease. A runtime
// that dies stops renewing, and readers then see its tasks as stale.
//
// The heartbeats are threads of the recorder; Close (or destruction) stops
// and joins them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/sync.h"
#include "jobs/jobs.h"

namespace tw::taskmonitor {

class WriteStore;

// 32 lowercase hex digits from the secure random source.
std::string newRuntimeOwnerID();
// session "--" job; when longer than 256 bytes, the first 8 bytes of the
// session's SHA-256 in hex take the session's place.
std::string monitorTaskID(const std::string& session_id, const std::string& job_id);
// 16 random hex digits "--" job.
std::string sessionlessMonitorTaskID(const std::string& job_id);

class TaskRecorder : public jobs::TaskRecorder {
 public:
  TaskRecorder(std::shared_ptr<WriteStore> store, std::string project_dir, std::function<std::string()> session_id);
  ~TaskRecorder() override;
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;

  void RecordStart(const std::string& job_id, const std::string& kind, const std::string& label) override;
  void RecordDone(const std::string& job_id, const std::string& status, const Error& err) override;
  std::string RuntimeOwnerID() override { return runtime_owner_id_; }

  // Stops and joins every heartbeat. Later starts run no heartbeat.
  void Close();

  // The monitor task id chosen for a job at its start ("" when none).
  std::string MonitorTaskID(const std::string& job_id) const;

 private:
  struct Heartbeat;
  void startHeartbeat(const std::string& task_id);
  void stopHeartbeat(const std::string& task_id);
  void renewLoop(std::stop_token stop, const std::string& task_id);

  std::shared_ptr<WriteStore> store_;
  std::string project_dir_;
  std::function<std::string()> session_id_;
  mutable Mutex mu_;
  std::map<std::string, std::string> monitor_ids_;                   // guarded by mu_
  std::map<std::string, std::unique_ptr<std::jthread>> heartbeats_;  // guarded by mu_
  bool closed_ = false;                                              // guarded by mu_
  std::string runtime_owner_id_;
};

}  // namespace tw::taskmonitor
