#pragma once

// The context manager: the one place that decides, before a model request
// and when the user asks for it, whether the model-visible context must be
// made smaller, and that carries the reduction out. It never edits the
// transcript: pruning of long tool results and folding of older messages into
// a model-written summary install a new context projection. A fold that
// cannot bring the input under the trigger is retried a bounded number of
// times and then remembered, so that routine maintenance of the same input
// is skipped.
//
// Also the pieces of the reductions that other maintenance steps (explicit
// compression, the context report) share: the fold options, the partition
// of a fold region, the candidate projection of a fold, tool-result pruning
// and the maintenance-projection request.
//
// Threads: Prepare runs on its caller's task and serialises with every other
// maintenance step of the same agent through the compaction gate.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/compaction_progress.h"
#include "agent/context_projection.h"
#include "agent/conversation_session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tw::agent {

class Agent;

// The three maintenance reasons.
inline constexpr std::string_view kReasonPressure = "pressure";
inline constexpr std::string_view kReasonOverflow = "overflow";
inline constexpr std::string_view kReasonManual = "manual";

// What a caller asks of Prepare.
struct PrepareRequest {
  std::string reason;    // "pressure" (also when empty), "overflow" or "manual"
  std::string focus;     // extra focus for the summarizer; only "manual" callers pass one
  bool force = false;    // maintenance even below the fold trigger
  bool chunked = false;  // a fold may fall back to a chunked extract-and-merge summary
};

// The model-visible context as it stands after Prepare: the messages (shared
// with the conversation, not copied), their estimated request tokens and the
// projection version they were read at.
struct PreparedContext {
  provider::MessageList messages;
  int64_t tokens = 0;
  uint64_t projection_version = 0;
};

// A copy of the progress fields.
struct compactionProgressSnapshot {
  bool stuck = false;
  std::string stuckInputHash;
  int64_t consecutive = 0;
};

// A value around an agent; it holds no state of its own.
class ContextManager {
 public:
  explicit ContextManager(Agent* agent) : agent_(agent) {}

  // Prepares the model-visible context for the reason: prunes and folds as
  // the reason and the sizes require. On error the prepared context is
  // empty; an input that cannot be brought below the hard input ceiling fails
  // with an error wrapping errContextExceedsProviderLimit.
  Result<PreparedContext> Prepare(const Context& ctx, PrepareRequest req) const;

  // The model-visible context as it stands now (empty for an absent agent).
  PreparedContext currentPrepared() const;

  // The steps of Prepare; each expects the compaction gate held.
  Result<PreparedContext> prepareOnce(const Context& ctx, const PrepareRequest& req) const;
  Result<PreparedContext> foldContext(const Context& ctx, PreparedContext prepared, const PrepareRequest& req,
                                      std::string input_hash, int64_t trigger, int64_t ceiling, bool force) const;
  Result<PreparedContext> summaryNoop(const Context& ctx, const PrepareRequest& req, int64_t ceiling) const;
  Result<PreparedContext> summaryFailed(const Context& ctx, const PrepareRequest& req, int64_t ceiling,
                                        const Error& err) const;
  Result<PreparedContext> rescueOrFail(const Context& ctx, const PrepareRequest& req, int64_t ceiling,
                                       const Error& classified) const;

 private:
  Agent* agent_;
};

// The decisions of Prepare.
bool shouldPruneBeforeFold(std::string_view reason, int64_t tokens, int64_t ceiling);
int maxSummariesFor(std::string_view reason, int64_t tokens, int64_t ceiling);
bool foldLanded(std::string_view reason, int64_t tokens, int64_t trigger, int64_t ceiling);

// "context exceeds provider limit and compaction failed: <cause>", matching
// errContextExceedsProviderLimit and keeping the cause reachable.
Error contextLimitFailure(const Error& cause);

// ---------------------------------------------------------------------------
// Compaction into a projection.

// The options of one fold.
struct foldOptions {
  bool force = false;            // the tail may shrink; no 400-token minimum
  bool overCeiling = false;      // at or above the ceiling, or "overflow"
  bool chunkedFallback = false;  // a size failure may retry as a chunked summary
  bool slim = false;             // the slim summary request
};

// The region of a fold split into what stays and what is summarised.
struct foldPartition {
  std::vector<provider::Message> preserved;  // at most the newest session-context message
  std::vector<provider::Message> fold;
  int64_t userKept = 0;     // always 0
  int64_t userDropped = 0;  // user-authored turn messages in the fold
};

// Index of the last session-context message, or -1.
int latestSessionContextIndex(const std::vector<provider::Message>& messages);
// The region [lo, hi) of `visible` partitioned; `latest` is the index of the
// newest session-context message of the whole list.
foldPartition partitionFoldForProjectionAt(const std::vector<provider::Message>& visible, int lo, int hi, int latest);
// The host message that carries a compaction summary.
provider::Message compactionSummaryMessage(std::string_view summary);
// visible[0, start), the preserved messages and the summary message, in the
// provider projection's storage form.
std::vector<provider::Message> checkpointProjectionMessages(const std::vector<provider::Message>& visible, int start,
                                                            const std::vector<provider::Message>& preserved,
                                                            std::string_view summary);
// Whether a failed single summary may be retried as a chunked one.
bool chunkedFallbackApplies(const Error& err, std::string_view summary_input_mode);

// ---------------------------------------------------------------------------
// Pruning of tool results and the maintenance projection.

inline constexpr int64_t kPruneThresholdRunes = 8192;
inline constexpr int64_t kPruneHeadRunes = 4096;
inline constexpr int64_t kPruneTailRunes = 1024;
inline constexpr std::string_view kPruneMarker = "[... tool result middle pruned ...]";

// The text cut to its head, the marker and its tail, and true, when it has
// more than 8192 characters; the text and false otherwise.
std::pair<std::string, bool> pruneToolResultContent(std::string_view text);
// The byte offset at which the last `count` characters of the text begin.
size_t byteOffsetBeforeLastRunes(std::string_view text, int64_t count);

// A maintained message list handed to the maintenance-projection install.
struct maintenanceProjectionRequest {
  std::string trigger;
  std::string action;  // "prune"
  CompactionState source;
  Transcript transcript;
  uint64_t transcriptVersion = 0;
  std::vector<provider::Message> visible;     // the input before the maintenance
  std::vector<provider::Message> maintained;  // the list after it
  int64_t affectedToolResults = 0;
};

// ---------------------------------------------------------------------------
// Context-limit recovery.

// The recovery state of one sampling.
struct contextLimitRecoveryState {
  int recoveries = 0;  // successful recoveries made in this sampling
  Error err;           // the error that ended recovery, none until then
};

// The answer of a recovery: whether a replacement request is ready, the kind
// ("learned_retry", "compacted" or "failed") and the replacement.
struct contextLimitRecovery {
  bool ready = false;
  std::string kind;
  provider::Request request;
};

// The margin kept free below the learned window for a learned retry.
inline constexpr int64_t kLearnedRetryMargin = 8192;

}  // namespace tw::agent
