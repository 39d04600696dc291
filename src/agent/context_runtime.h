#pragma once

// The agent's per-conversation context state: the installed projection and
// its commit state, the last request's prefix shape, the prompt-truncation
// note, the turn's session-context diagnostics and the pinned-context
// runtime. Private to the agent; held by Agent::Impl as `ctx`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/context_projection.h"
#include "agent/pinned_revision.h"
#include "agent/prefix_shape.h"
#include "agent/session_checkpoint.h"
#include "agent/turn_context.h"

namespace tw::agent {

// The plan of one turn's pinned-context revision.
struct pinnedRevisionPlan {
  std::optional<provider::Message> message;  // the revision to append, none when not needed
  std::optional<pinnedContextState> next;    // the staged state, applied once committed
  std::weak_ptr<Session> session;            // the session planned against; empty: nothing staged
  bool empty() const { return !next.has_value(); }
};

struct pinnedContextRuntime {
  std::mutex mu;
  std::optional<pinnedContextState> staged;                // guarded by mu
  pinnedContextState applied = emptyPinnedContextState();  // guarded by mu
  std::weak_ptr<Session> session;                          // guarded by mu
  int64_t scan_count = 0;                                  // guarded by mu
  int64_t scan_rewrite = 0;                                // guarded by mu
};

struct promptTruncationNote {
  int64_t prompt_ceiling = 0;
  bool notified = false;
};

struct contextRuntime {
  // Guards compaction_state, checkpoint_state and pending_commit.
  mutable std::mutex compaction_mu;
  CompactionState compaction_state;
  std::string checkpoint_state = "none";  // "none", "pending", "applied", "restored"
  std::optional<SessionModelContextCommit> pending_commit;

  // The reasoning-replay projection marks (no lock; the turn's task).
  int64_t reasoning_replay_strong_projection = 0;
  std::string reasoning_replay_strong_projection_anchor;

  // Written only on the turn's task.
  PrefixShape last_prefix_shape;
  bool have_last_prefix_shape = false;
  turnContextDiagnostics session_context;

  // Installed once, by compare-and-swap under truncation_mu.
  std::mutex truncation_mu;
  std::shared_ptr<const promptTruncationNote> truncation;  // guarded by truncation_mu

  // The plan that preparePinnedRevision made for the turn being started.
  std::optional<pinnedRevisionPlan> turn_plan;

  pinnedContextRuntime pinned;
};

}  // namespace tw::agent
