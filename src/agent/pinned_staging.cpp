// Staging the pinned files for a turn: the staged set becomes at most one
// revision message, committed with the turn's user message.

#include "agent/agent_internal.h"

namespace tw::agent {

// Normalizes before taking the lock, so a snapshot that fails leaves the earlier staged set in
// place. A later call replaces the set that is waiting; nothing is merged.
Error Agent::StagePinnedContext(const PinnedContextSnapshot& snapshot) {
  TW_ASSIGN_OR_RETURN(pinnedContextState state, normalizePinnedContextSnapshot(snapshot));
  pinnedContextRuntime& p = impl_->ctx.pinned;
  std::lock_guard lock(p.mu);
  p.staged = std::move(state);
  return Error();
}

void Agent::discardStagedPinnedContext() {
  pinnedContextRuntime& p = impl_->ctx.pinned;
  std::lock_guard lock(p.mu);
  p.staged.reset();
}

// Dropping the session link is what forces the next preparePinnedRevision to rebuild the applied
// state from the whole conversation.
void Agent::resetPinnedContextState() {
  pinnedContextRuntime& p = impl_->ctx.pinned;
  std::lock_guard lock(p.mu);
  p.staged.reset();
  p.applied = emptyPinnedContextState();
  p.session.reset();
  p.scan_count = 0;
  p.scan_rewrite = 0;
}

Result<pinnedRevisionPlan> Agent::preparePinnedRevision() {
  SessionPtr conv = Session();
  if (!conv) return pinnedRevisionPlan{};
  Session::Versioned snap = conv->snapshotWithVersion();
  pinnedContextRuntime& p = impl_->ctx.pinned;
  std::lock_guard lock(p.mu);
  if (!p.staged) return pinnedRevisionPlan{};

  const int64_t len = static_cast<int64_t>(snap.messages.size());
  // Scanning can go on from the last position only in the same session, not rewritten and not
  // shorter. With scan_count 4 and 6 messages, just indexes 4 and 5 are looked at; otherwise the
  // state is rebuilt from all messages.
  if (p.session.lock() == conv && snap.rewrite_version == p.scan_rewrite && len >= p.scan_count) {
    for (int64_t i = p.scan_count; i < len; ++i) {
      const provider::Message& m = snap.messages[static_cast<size_t>(i)];
      if (IsPinnedContextRevision(m)) p.applied = applyPinnedContextRevision(p.applied, m);
    }
  } else {
    p.applied = pinnedContextStateFromMessages(snap.messages);
    p.session = conv;
    p.scan_rewrite = snap.rewrite_version;
  }
  p.scan_count = len;

  pinnedRevisionPlan plan;
  // The staged set is used up here, even if the plan is never committed, so a failed turn has to
  // stage it again.
  plan.next = std::move(*p.staged);
  p.staged.reset();
  plan.session = conv;
  if (!p.applied.broken && p.applied.revision == plan.next->revision) return plan;

  TW_ASSIGN_OR_RETURN(std::string doc,
                      encodePinnedContextRevision(*plan.next, "checkpoint", emptyPinnedContextState()));
  // A delta needs an unbroken base, and it wins only when strictly shorter. If encoding it fails,
  // the checkpoint stands.
  if (p.applied.seen && !p.applied.broken) {
    Result<std::string> delta = encodePinnedContextRevision(*plan.next, "delta", p.applied);
    if (delta.ok() && delta->size() < doc.size()) doc = std::move(*delta);
  }
  plan.message = pinnedRevisionMessage(std::move(doc));
  return plan;
}

Error Agent::appendPinnedRevisionAndUser(const Context& ctx, const pinnedRevisionPlan& plan, provider::Message user) {
  std::vector<provider::Message> list;
  auto [block, have_block] = prepareTurnContext(ctx);
  if (have_block) list.push_back(std::move(block));
  if (plan.message) list.push_back(*plan.message);
  list.push_back(std::move(user));
  // An append that fails returns here, before the applied state moves to a revision the
  // conversation does not hold.
  TW_TRY(appendCommittedMessages(ctx, "turn-admission", list));
  commitPinnedRevisionPlan(plan);
  return Error();
}

void Agent::commitPinnedRevisionPlan(const pinnedRevisionPlan& plan) {
  SessionPtr conv = plan.session.lock();
  if (!conv) return;
  pinnedContextRuntime& p = impl_->ctx.pinned;
  std::lock_guard lock(p.mu);
  if (plan.message && plan.next) {
    p.applied = *plan.next;
    p.applied.seen = true;
    p.applied.broken = false;
  }
  p.session = conv;
  // Counts the messages just appended as scanned, so the next prepare does not apply this revision
  // twice.
  p.scan_count = static_cast<int64_t>(conv->Len());
  p.scan_rewrite = conv->RewriteVersion();
}

}  // namespace tw::agent
