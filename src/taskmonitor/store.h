#pragma once

// The task file store: per project root, under the store's base directory
// (".tarnwick/tasks" for every user here), one directory per task with
//
//   snapshot.json   the TaskSnapshot, replaced whole (temporary file, rename)
//   events.jsonl    the TaskEvents, one JSON object per line, append only
//   task.lock       empty; its exclusive flock serialises every writer of
//                   the task, in this process and in others
//
// and ".idempotency" with the idempotency records of control commands
// (idempotency.cpp). Directories are 0700 and files 0600 whatever the
// umask. Writers lock and check versions (a save must carry a version
// greater than the stored one, else ErrVersionConflict); readers take no
// lock. A link anywhere on the way from the project root to a task file is
// refused ("task store path %q is a symlink"), and the final opens do not
// follow links, so one put in after the check is refused the same way.
//
// A store has no state beyond its base directory and change sink; any
// number of threads may share one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "taskmonitor/model.h"

namespace tw::taskmonitor {

// "task store version conflict": a save whose version is not greater than
// the stored one. Match with Is().
extern const Error ErrVersionConflict;

// Told about every successful write, after the task's lock is released.
// Must not block for long.
class ProjectionSink {
 public:
  virtual ~ProjectionSink() = default;
  virtual void EventsChanged(const std::string& project_root, const std::string& task_id) = 0;
  virtual void SnapshotChanged(const std::string& project_root, const std::string& task_id) = 0;
};

// The record of one idempotency key (the key's ".json" file).
struct IdempotencyRecord {
  std::string Key;
  std::string Op;
  std::string TaskID;
  uint64_t Version = 0;
  bool Pending = false;  // left out when false
  Time ClaimedAt;        // the zero time when never claimed

  friend bool operator==(const IdempotencyRecord&, const IdempotencyRecord&) = default;
};
std::string EncodeIdempotencyRecord(const IdempotencyRecord& r);
Result<IdempotencyRecord> DecodeIdempotencyRecord(std::string_view text);

// What the control operations and the recorder need of a store.
class WriteStore {
 public:
  virtual ~WriteStore() = default;
  virtual Error AppendAuditEvent(const Context& ctx, const std::string& project_root, TaskEvent event) = 0;
  virtual Result<std::optional<IdempotencyRecord>> CheckIdempotency(const Context& ctx, const std::string& project_root,
                                                                    const std::string& key) = 0;
  virtual Result<std::optional<TaskSnapshot>> GetTask(const Context& ctx, const std::string& project_root,
                                                      const std::string& task_id) = 0;
  virtual Result<std::vector<TaskEvent>> ListEvents(const Context& ctx, const std::string& project_root,
                                                    const std::string& task_id, int64_t after) = 0;
  virtual Result<std::vector<TaskSnapshot>> ListTasks(const Context& ctx, const std::string& project_root) = 0;
  virtual Error RecordIdempotency(const Context& ctx, const std::string& project_root,
                                  const IdempotencyRecord& record) = 0;
  // Renewed (true), or refused without a write (false, with an error when
  // something failed).
  virtual std::pair<bool, Error> RenewRuntimeLease(const Context& ctx, const std::string& project_root,
                                                   const std::string& task_id, const std::string& owner_id,
                                                   const Time& until) = 0;
  virtual Error SaveTask(const Context& ctx, const std::string& project_root, const TaskSnapshot& snapshot) = 0;
};

// The claim protocol of idempotency keys: claim before the work, finalise
// after it, release when the work was refused before it began.
class IdempotencyClaimer {
 public:
  virtual ~IdempotencyClaimer() = default;
  // Nothing when this call now holds a fresh claim; otherwise the stored
  // record (finished, or pending and claimed at most five minutes ago).
  virtual Result<std::optional<IdempotencyRecord>> ClaimIdempotency(const Context& ctx, const std::string& project_root,
                                                                    const IdempotencyRecord& record) = 0;
  virtual Error FinalizeIdempotency(const Context& ctx, const std::string& project_root,
                                    const IdempotencyRecord& record) = 0;
  virtual Error ReleaseIdempotency(const Context& ctx, const std::string& project_root, const std::string& key) = 0;
};

// The result of ReadEventTail.
struct EventTail {
  std::vector<TaskEvent> Items;
  int64_t NextOffset = 0;  // just after the last complete line read
  bool Reset = false;      // reading started again at offset 0
};

class FileStore : public WriteStore, public IdempotencyClaimer {
 public:
  explicit FileStore(std::string base_dir, std::shared_ptr<ProjectionSink> sink = nullptr);

  Error AppendAuditEvent(const Context& ctx, const std::string& project_root, TaskEvent event) override;
  Result<std::optional<IdempotencyRecord>> CheckIdempotency(const Context& ctx, const std::string& project_root,
                                                            const std::string& key) override;
  Result<std::optional<TaskSnapshot>> GetTask(const Context& ctx, const std::string& project_root,
                                              const std::string& task_id) override;
  Result<std::vector<TaskEvent>> ListEvents(const Context& ctx, const std::string& project_root,
                                            const std::string& task_id, int64_t after) override;
  Result<std::vector<TaskSnapshot>> ListTasks(const Context& ctx, const std::string& project_root) override;
  Error RecordIdempotency(const Context& ctx, const std::string& project_root,
                          const IdempotencyRecord& record) override;
  std::pair<bool, Error> RenewRuntimeLease(const Context& ctx, const std::string& project_root,
                                           const std::string& task_id, const std::string& owner_id,
                                           const Time& until) override;
  Error SaveTask(const Context& ctx, const std::string& project_root, const TaskSnapshot& snapshot) override;

  Result<std::optional<IdempotencyRecord>> ClaimIdempotency(const Context& ctx, const std::string& project_root,
                                                            const IdempotencyRecord& record) override;
  Error FinalizeIdempotency(const Context& ctx, const std::string& project_root,
                            const IdempotencyRecord& record) override;
  Error ReleaseIdempotency(const Context& ctx, const std::string& project_root, const std::string& key) override;

  // The events of the complete lines after byte `offset` (a last line
  // without a line feed is left for the next call). An offset outside the
  // file starts again at 0 with Reset set. On failure the result so far
  // comes with the error.
  std::pair<EventTail, Error> ReadEventTail(const Context& ctx, const std::string& project_root,
                                            const std::string& task_id, int64_t offset);

  const std::string& BaseDir() const { return base_dir_; }

 private:
  Result<std::optional<TaskSnapshot>> getTaskRaw(const Context& ctx, const std::string& project_root,
                                                 const std::string& task_id);

  std::string base_dir_;
  std::shared_ptr<ProjectionSink> sink_;
};

// The store's base directory every user in this system takes.
inline constexpr std::string_view kDefaultBaseDir = ".tarnwick/tasks";

namespace internal {
// The identifier rule of task ids and idempotency keys.
Error SafeID(std::string_view id);
}  // namespace internal

}  // namespace tw::taskmonitor
