#pragma once

// What the agent asks of the store that makes its conversation durable (the
// session checkpointer's optional abilities beyond CheckpointSession and
// RecordSessionMessages), the replacement of the model-visible context that
// such a store takes, and the one wording of a failed save.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_maintenance.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace tw::agent {

// The checkpoint boundaries of a turn, in the order a turn passes them.
inline constexpr std::string_view kBoundaryUserAdmitted = "user_admitted";
inline constexpr std::string_view kBoundaryBeforeModel = "before_model";
inline constexpr std::string_view kBoundaryBeforeTopLevelTool = "before_top_level_tool";

// The text a failed save reaches the user with (then ": " and the cause).
inline constexpr std::string_view kSessionSaveFailureText =
    "The conversation could not be saved. Keep it open and export a backup if available. Check free disk space "
    "and folder permissions before resuming";

// A replacement of the model-visible context handed to the store.
struct SessionModelContextCommit {
  std::string operation_id;  // the store refuses an empty one
  std::string reason;
  std::vector<provider::Message> messages;
  std::optional<SessionContextMaintenance> maintenance;
};

// Accepted: the store took the commit into its log; durable: it is on disk.
struct SessionModelContextCommitResult {
  bool accepted = false;
  bool durable = false;
};

// Optional abilities of a checkpointer; the agent asks at each use whether
// its checkpointer has them.
class SessionContextMaintenanceReader {
 public:
  virtual ~SessionContextMaintenanceReader() = default;
  virtual std::optional<agent::SessionContextMaintenance> SessionContextMaintenance() = 0;
};
class SessionContextMaintenanceRecorder {
 public:
  virtual ~SessionContextMaintenanceRecorder() = default;
  virtual SessionModelContextCommitResult RecordSessionContextMaintenance(const Context& ctx,
                                                                          const agent::SessionContextMaintenance& m,
                                                                          Error* err) = 0;
};
class SessionModelContextRecorder {
 public:
  virtual ~SessionModelContextRecorder() = default;
  // The result and, in *err, the store's error (may be set together with
  // accepted, for example when the flush failed).
  virtual SessionModelContextCommitResult RecordSessionModelContext(const Context& ctx,
                                                                    const SessionModelContextCommit& commit,
                                                                    Error* err) = 0;
};

// A copy of the commit that shares nothing with the original: every message
// deep-copied, the maintenance record and its receipt copied.
SessionModelContextCommit cloneSessionModelContextCommit(const SessionModelContextCommit& commit);

// The error the user sees for a failed save: a cancellation or deadline
// error (or one that wraps it) unchanged; otherwise the save-failure text,
// ": " and the cause's text, wrapping the cause.
Error sessionSaveFailure(const Error& err);

}  // namespace tw::agent
