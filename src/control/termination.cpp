// Termination plans: the diff between the conversation a cancelled or
// failed turn left and the one that survives it, parked while the log still
// has the turn open (committed in the turn's own "turn-finalize:" batch) or
// committed at once as a "turn-repair:" batch; the boundary recorded when a
// turn begins and the plan the cancel watchdog builds from the durable log.

#include <algorithm>
#include <map>
#include <utility>

#include "agent/agent.h"
#include "agent/context_budget.h"
#include "agent/conversation_session.h"
#include "agent/tool_recovery.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/payload.h"
#include "control/termination.h"
#include "control/turn_events.h"
#include "provider/repair.h"
#include "session/errors.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

// Turns an old and a new message list into durable events, then either parks them for the open
// turn's terminal batch or appends them at once as a repair. replaceSessionAfterCancelFromScoped
// makes that choice by comparing the controller's turn id with the one the log has open. While a
// plan is parked the conversation is unchanged, and terminationMessages answers from the plan
// instead. The watchdog path starts from the durable messages and the boundary noted for the turn.
// In the cancel path, plan and commit errors end in failTermination, which puts the controller
// into recovery.
const Error kErrTerminationNoIdentity = Error::New("termination message has no stable identity");

namespace {

// One budget shared by the append and the flush of a repair, not 15 seconds for each.
constexpr Duration kTerminationRepairTimeout = std::chrono::seconds(15);

Result<std::string> terminationMessageListJSON(const std::vector<provider::Message>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    TW_ASSIGN_OR_RETURN(std::string stored, messages[i].MarshalJSON());
    if (i > 0) out += ",";
    out += stored;
  }
  out += "]";
  return out;
}

}  // namespace

Result<session::Event> terminationUpsert(const provider::Message& m) {
  return messageEvent("message/upsert", m);
}

// Sorting and removing duplicates makes the payload independent of the caller's order: b, a, b
// becomes ["a","b"]. Equal sets of ids therefore also give equal event digests.
session::Event terminationRetract(std::vector<std::string> ids, std::string_view reason) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ",";
    list += json::Quote(ids[i]);
  }
  list += "]";
  session::Event e;
  e.kind = "message/retract";
  e.required = true;
  e.payload = json::RawMessage(sortedObject({{"messageIds", std::move(list)}, {"reason", json::Quote(reason)}}));
  return e;
}

std::string terminationEventsDigest(const std::vector<session::Event>& events) {
  Result<std::string> list = json::Marshal(events);
  return Sha256Hex(list.ok() ? *list : std::string("[]"));
}

// With old messages a, b, c and new ones a, changed b, d, the events are upserts of b and d, a
// retract of c, then the context replacement. Session, turn, generation and token are left for the
// caller to fill in.
Result<TerminationPlan> buildTerminationPlan(const std::vector<provider::Message>& old_list,
                                             const std::vector<provider::Message>& new_list) {
  TerminationPlan plan;
  // The plan holds what the log will hold: the stored form read back.
  plan.Messages.reserve(new_list.size());
  for (const provider::Message& m : new_list) {
    TW_ASSIGN_OR_RETURN(std::string stored, m.MarshalJSON());
    provider::Message back;
    TW_TRY(back.UnmarshalJSON(stored));
    plan.Messages.push_back(std::move(back));
  }
  // Keys are views into old_list, and those in kept are views into plan.Messages, so neither list
  // may change while these are in use. If an id occurs twice in the old list, the later message
  // wins.
  std::map<std::string_view, const provider::Message*> old_by_id;
  for (const provider::Message& m : old_list) old_by_id[m.id] = &m;
  std::set<std::string_view> kept;
  for (const provider::Message& m : plan.Messages) {
    if (m.id.empty()) return kErrTerminationNoIdentity;
    kept.insert(m.id);
    auto it = old_by_id.find(m.id);
    // The new side has been through the stored form and the old side has not, so a difference
    // introduced by storing also causes an upsert.
    if (it != old_by_id.end() && *it->second == m) continue;
    TW_ASSIGN_OR_RETURN(session::Event e, terminationUpsert(m));
    plan.Events.push_back(std::move(e));
  }
  std::vector<std::string> dropped;
  for (const provider::Message& m : old_list) {
    // A message without an id cannot be named in a retract, so it is left out of the dropped list.
    if (!m.id.empty() && kept.count(m.id) == 0) dropped.push_back(m.id);
  }
  if (!dropped.empty()) plan.Events.push_back(terminationRetract(std::move(dropped), "interrupted-turn-cleanup"));
  TW_ASSIGN_OR_RETURN(std::string projected,
                      terminationMessageListJSON(provider::projectMessages(plan.Messages, true, true)));
  // Added even when no message changed, so a plan that was built always has at least one event.
  session::Event replace;
  replace.kind = "model/context-replace";
  replace.payload = json::RawMessage(
      sortedObject({{"messages", std::move(projected)}, {"reason", json::Quote("interrupted-turn-cleanup")}}));
  plan.Events.push_back(std::move(replace));
  return plan;
}

// Locks are taken in the order snapshot_mu_, commit_mu_, with mu_ held only briefly to read the
// turn state. Several states end the call without any change: no executor or conversation, commits
// not allowed, a turn already finalized, or a log that requires recovery.
void Controller::replaceSessionAfterCancelFromScoped(const std::vector<provider::Message>& old_list,
                                                     std::vector<provider::Message> new_list, bool retract_missing) {
  if (!executor_) return;
  agent::SessionPtr conversation = executor_->Session();
  if (!conversation) return;
  new_list = agent::retainUnresolvedToolRecords(old_list, new_list);
  // Runs after the unresolved tool records are merged, so records from that step get ids too;
  // buildTerminationPlan rejects the whole list if one id is empty.
  for (provider::Message& m : new_list) {
    if (m.id.empty()) m.id = agent::NewMessageID();
  }
  Result<TerminationPlan> built = buildTerminationPlan(old_list, new_list);
  if (!built.ok()) {
    failTermination(built.error());
    return;
  }
  TerminationPlan plan = std::move(*built);
  std::unique_lock snapshot(snapshot_mu_);
  const binding b = v3Binding();
  std::shared_ptr<session::Session> s = attachedSession();
  if (!s) {
    conversation->Replace(std::move(new_list));
    return;
  }
  plan.SessionID = s->ID();
  {
    std::lock_guard lock(mu_);
    plan.Token = turns_.token;
    // In the idle and closed phases the turn id stays empty, which rules out parking and leads to
    // the repair below.
    if (turns_.phase != "idle" && turns_.phase != "closed") plan.TurnID = turns_.turnID;
  }
  plan.Generation = execution_generation_.load();
  std::unique_lock commit(commit_mu_);
  if (!sessionEventCommitAllowed()) return;
  if (!plan.TurnID.empty() && plan.TurnID == turn_events_->finalizedTurn) return;
  const session::Snapshot state = s->StateSnapshot();
  if (state.projection.recovery && state.projection.recovery->state == event::kStatusRecoveryRequired) return;
  if (!plan.TurnID.empty() && plan.TurnID == state.projection.turn_id) {
    // The turn is still open in the log: its terminal batch carries the
    // plan, and the conversation changes when that batch commits.
    if (retract_missing) retractMissingTurnMessagesLocked(plan);
    const session::Snapshot exec = s->ExecutionSnapshot();
    std::set<std::string_view> durable;
    for (const session::MessagePtr& m : exec.projection.model_messages) {
      if (m) durable.insert(m->id);
    }
    std::map<std::string_view, const provider::Message*> planned;
    for (const provider::Message& m : plan.Messages) planned[m.id] = &m;
    std::vector<session::Event> events;
    // buildTerminationPlan skips messages that equal the old list, but that list is memory and may
    // be ahead of the log. If memory holds u1 and a1, the log only u1, and both survive, a1 needs
    // the upsert added here. A changed message already has one and is skipped.
    for (const provider::Message& m : old_list) {
      if (m.id.empty() || durable.count(m.id) > 0) continue;
      auto it = planned.find(m.id);
      if (it == planned.end() || !(*it->second == m)) continue;
      Result<session::Event> e = terminationUpsert(*it->second);
      if (!e.ok()) {
        // Both locks are released before failTermination, which takes mu_ and calls on into the
        // goal and ledger code.
        commit.unlock();
        snapshot.unlock();
        failTermination(e.error());
        return;
      }
      events.push_back(std::move(*e));
    }
    // The added upserts go first, so the log knows these messages before the context replacement.
    // The retracts cannot undo them, since they name only ids absent from plan.Messages.
    events.insert(events.end(), std::make_move_iterator(plan.Events.begin()),
                  std::make_move_iterator(plan.Events.end()));
    plan.Events = std::move(events);
    turn_events_->pendingTermination = std::make_shared<TerminationPlan>(std::move(plan));
    return;
  }
  // No open turn of this id: the plan is a repair of its own.
  auto [ctx, cancel] = WithTimeout(Background(), kTerminationRepairTimeout);
  session::Batch batch;
  // The id depends only on the events, so the same repair built twice carries the same operation
  // id.
  batch.operation_id = "turn-repair:" + terminationEventsDigest(plan.Events);
  batch.events = plan.Events;
  Error err;
  Result<session::Commit> c = appendSessionBatch(ctx, s, batch);
  if (!c.ok()) {
    err = c.error();
  } else {
    // Memory follows the log once the append succeeds, even if the flush then fails. After a
    // failed append neither Replace runs and the conversation keeps its old messages.
    conversation->Replace(plan.Messages);
    if (session::DurableResult d = s->Flush(ctx); d.error) err = d.error;
  }
  commit.unlock();
  if (!err && !b.exclusive) conversation->Replace(plan.Messages);
  snapshot.unlock();
  cancel();
  if (err) failTermination(err);
}

// Each message in the conversation at the time of the call counts as earlier than the turn, so
// this must run before the turn adds its own. The token ties the boundary to one turn. mu_ is
// released before commit_mu_ is taken.
void Controller::noteTerminationBoundary(bool preserve_user, const provider::Message& fallback) {
  if (!executor_) return;
  agent::SessionPtr conversation = executor_->Session();
  if (!conversation) return;
  auto k = std::make_shared<terminationBoundary>();
  {
    std::lock_guard lock(mu_);
    k->token = turns_.token;
  }
  for (const provider::Message& m : conversation->Snapshot()) k->prefix.insert(m.id);
  k->fallback = fallback;
  k->preserveUser = preserve_user;
  std::lock_guard commit(commit_mu_);
  turn_events_->boundary = std::move(k);
}

// Prefers the parked plan because the conversation still holds the messages from before the
// termination until the terminal batch commits. Without a plan, executor or session the list is
// empty.
std::vector<provider::Message> Controller::terminationMessages() {
  {
    std::lock_guard commit(commit_mu_);
    if (turn_events_->pendingTermination) return turn_events_->pendingTermination->Messages;
  }
  if (!executor_ || !executor_->Session()) return {};
  return executor_->Session()->Snapshot().ToVector();
}

// Covers messages the turn committed that the plan does not carry: with u1, a1, t1 committed and
// only u1 carried, a1 and t1 are retracted ahead of the plan's other events. Reads turn_events_,
// so the caller holds commit_mu_.
void Controller::retractMissingTurnMessagesLocked(TerminationPlan& plan) {
  if (!turn_events_->turnMessageIDs) return;
  std::set<std::string_view> carried;
  for (const provider::Message& m : plan.Messages) carried.insert(m.id);
  std::vector<std::string> missing;
  const messageIDSet& committed = *turn_events_->turnMessageIDs;
  for (size_t i = 0; i < committed.size(); ++i) {
    if (carried.count(committed[i]) == 0) missing.emplace_back(committed[i]);
  }
  if (missing.empty()) return;
  plan.Events.insert(plan.Events.begin(), terminationRetract(std::move(missing), "synthetic-turn-interrupted"));
}

// Uses the log's messages as the old list, not the conversation. With p1, u2, a2 durable, p1 in
// the prefix and u2 the preserved user message, p1 and u2 are kept and a2 is retracted.
Result<TerminationPlan> Controller::watchdogTerminationPlanLocked(const std::shared_ptr<session::Session>& s,
                                                                  const std::string& turn_id) {
  std::vector<provider::Message> durable;
  for (const session::MessagePtr& m : s->ExecutionSnapshot().projection.model_messages) {
    if (m) durable.push_back(*m);
  }
  const std::shared_ptr<const terminationBoundary> k = turn_events_->boundary;
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    token = turns_.token;
  }
  std::vector<provider::Message> kept;
  // A boundary with another token belongs to a different turn and says nothing about this one, so
  // everything durable is kept.
  if (k && k->token == token) {
    for (const provider::Message& m : durable) {
      // A compaction summary written during the turn is not in the prefix, so it needs its own
      // test to survive.
      if (k->prefix.count(m.id) > 0 || agent::isCompactionSummary(m)) kept.push_back(m);
    }
    if (k->preserveUser && !k->fallback.id.empty()) {
      provider::Message user = k->fallback;
      // The durable copy replaces the fallback if the log has one. Otherwise the fallback itself
      // is kept, and buildTerminationPlan adds an upsert because its id is new to the log.
      for (const provider::Message& m : durable) {
        if (m.id == k->fallback.id) user = m;
      }
      // If stripping changes the text, the message no longer equals the durable one and is
      // upserted in its shorter form.
      user.content = StripComposePrefixes(user.content);
      kept.push_back(std::move(user));
    }
  } else {
    kept = durable;
  }
  TW_ASSIGN_OR_RETURN(TerminationPlan plan, buildTerminationPlan(durable, kept));
  plan.SessionID = s->ID();
  plan.TurnID = turn_id;
  plan.Generation = execution_generation_.load();
  plan.Token = token;
  if (k && !k->preserveUser) retractMissingTurnMessagesLocked(plan);
  return plan;
}

// Enters recovery under mu_ first, then releases the lock before disarming the goal, logging and
// failing the ledger. An empty error does nothing, so callers may pass a result unchecked.
void Controller::failTermination(const Error& err) {
  if (!err) return;
  {
    std::lock_guard lock(mu_);
    enterRecoveryLocked("termination_commit_failed");
  }
  disarmGoalLifecycle("persistence-error");
  log::Error("controller: termination", {{"err", err.Message()}});
  failTurnEventLedger(Errorf("%w: %w", kErrTerminationNotDurable, err));
}

}  // namespace tw::control
