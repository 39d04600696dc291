// Fork and branch: a child session cut before a checkpoint turn or copied
// from the whole session, usually adopted by the controller; and the
// branches of the store, listed, drawn and switched between.

#include <algorithm>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

namespace {

// Cuts a child session from the current one, or makes another stored session current. The fork
// path runs through forkNamed into rewindCheckpointSession and the branch path through Branch;
// both get a child runtime from the service and meet in finishSessionFork, which titles it,
// flushes it and can hand it to the controller. Listing pages through the store's query, turns
// session records into BranchInfo and sorts them; the tree text and the switch both start from
// that list. Forking, branching and switching first call beginRotation, which can refuse, and then
// hold a rotationGuard while they work.
std::vector<provider::Message> childModelMessages(const session::Snapshot& snap) {
  std::vector<provider::Message> out;
  out.reserve(snap.projection.model_messages.size());
  for (const session::MessagePtr& m : snap.projection.model_messages) {
    if (m) out.push_back(*m);
  }
  return out;
}

// Moves the strings out of the record, so the caller's entry is spent afterwards.
BranchInfo branchFromInfo(session::SessionInfo&& s) {
  BranchInfo b;
  b.ID = std::move(s.session_id);
  b.Name = std::move(s.title);
  b.ParentID = std::move(s.parent_session_id);
  // An unknown time becomes the default WallTime, which places the branch ahead of sessions
  // created after the epoch.
  b.CreatedAt = s.created_at.value.value_or(WallTime{});
  b.UpdatedAt = s.updated_at.value.value_or(WallTime{});
  b.Model = std::move(s.model_ref);
  b.Preview = std::move(s.preview);
  b.Turns = s.turns;
  return b;
}

// The identifier breaks ties, so two sessions created at the same moment keep one order from call
// to call although std::sort is not stable.
bool createdBefore(const BranchInfo& a, const BranchInfo& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
  return a.ID < b.ID;
}

// Oldest first. The store lists sessions by identifier, which mostly
// follows their creation, so the list is often in order already; otherwise
// an order of positions is sorted and each branch moved once.
void sortByCreation(std::vector<BranchInfo>& list) {
  if (std::is_sorted(list.begin(), list.end(), createdBefore)) return;
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads the list through the positions, so no branch may be moved until this sort
  // has finished.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return createdBefore(list[a], list[b]); });
  // order[i] is the position whose branch belongs at i: follow each cycle.
  std::vector<bool> placed(list.size());
  // For a list C, A, B the order is 1, 2, 0: C is held, A moves to 0, B moves to 1, and C is put
  // down at 2. The later starts find their places marked and are skipped.
  for (size_t start = 0; start < list.size(); ++start) {
    if (placed[start]) continue;
    BranchInfo held = std::move(list[start]);
    size_t at = start;
    // A branch already in its place has order[at] == start at once, so it is only lifted out and
    // put back.
    while (order[at] != start) {
      list[at] = std::move(list[order[at]]);
      placed[at] = true;
      at = order[at];
    }
    list[at] = std::move(held);
    placed[at] = true;
  }
}

}  // namespace

// ---- fork and branch ----

Result<std::string> Controller::Fork(int64_t turn) {
  return forkNamed(turn, "", true);
}

Result<std::string> Controller::ForkNamed(int64_t turn, const std::string& name) {
  return forkNamed(turn, name, true);
}

// The guard is built only after beginRotation has succeeded, so a refused call returns without
// ever holding one.
Result<std::string> Controller::forkNamed(int64_t turn, const std::string& name, bool switch_to) {
  if (Error err = beginRotation()) return rewindFail(turnRefusal(err, "cannot fork while a turn is running"));
  rotationGuard guard(this);
  return forkNamedReady(turn, name, switch_to);
}

// Begins no rotation itself; forkNamed has done so before it calls.
Result<std::string> Controller::forkNamedReady(int64_t turn, const std::string& name, bool switch_to) {
  if (!executor_) return rewindFail(kErrCheckpointsUnavailable);
  return rewindCheckpointSession(turn, name, switch_to);
}

Result<std::string> Controller::rewindCheckpointSession(int64_t turn, const std::string& name, bool switch_to) {
  // The binding is read once, so the service and runtime checked here are the pair used below.
  binding b = v3Binding();
  if (!b.service || !b.runtime) return kErrSessionNotAttached;
  // The service addresses the cut by turn identity, not by number. A checkpoint without an
  // identity ends the fork before any child is created.
  const std::string turn_id = checkpoints_.turnID(turn);
  if (turn_id.empty()) return Errorf("rewind checkpoint %d has no current turn identity", turn);
  const session::SessionRef ref = b.runtime->Ref();
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Runtime> child,
                      b.service->Rewind(Background(), ref.host_id, ref.session_id, turn_id, ""));
  return finishSessionFork(b.service, child, name, switch_to);
}

Result<std::string> Controller::Branch(const std::string& name) {
  if (!executor_) return rewindFail(Error::New("branch unavailable"));
  if (Error err = beginRotation()) return rewindFail(turnRefusal(err, "cannot branch while a turn is running"));
  rotationGuard guard(this);
  binding b = v3Binding();
  if (!b.service || !b.runtime) return rewindFail(kErrSessionNotAttached);
  const session::Snapshot snap = b.runtime->Session()->ExecutionSnapshot();
  // A turn counts as completed once its end_sequence is nonzero. A session that is empty or still
  // in its first turn is refused here, before the service creates a child.
  const bool completed = std::any_of(snap.projection.turns.begin(), snap.projection.turns.end(),
                                     [](const session::TurnBoundary& t) { return t.end_sequence != 0; });
  if (!completed) return rewindFail(Error::New("nothing to branch yet"));
  const session::SessionRef ref = b.runtime->Ref();
  Result<std::shared_ptr<session::Runtime>> child = b.service->Branch(Background(), ref.host_id, ref.session_id, "");
  if (!child.ok()) return rewindFail(child.error());
  return finishSessionFork(b.service, *child, name, true);
}

// The steps run in the order title, flush, adoption. A failure in any of them returns early, and
// the local guard then closes the child.
Result<std::string> Controller::finishSessionFork(const std::shared_ptr<session::Service>& service,
                                                  const std::shared_ptr<session::Runtime>& child,
                                                  const std::string& name, bool switch_to) {
  const session::SessionRef ref = child->Ref();
  // The child is closed again on every way out unless the controller adopts
  // it; its stored log stays.
  struct closeUnlessAdopted {
    // Both members are references: the service belongs to the caller, and ref is declared before
    // the guard, so it is destroyed after it.
    const std::shared_ptr<session::Service>& service;
    const session::SessionRef& ref;
    bool adopted = false;
    ~closeUnlessAdopted() {
      if (!adopted) (void)service->Close(Background(), ref.host_id, ref.session_id);
    }
  } close{service, ref};
  const std::string title(TrimSpace(name));
  // A blank name appends no title event at all.
  if (!title.empty()) {
    session::Batch batch;
    // Built from the child's identifier, so child s7 gets fork-title:s7 and no two children share
    // an operation.
    batch.operation_id = "fork-title:" + ref.session_id;
    session::Event e;
    e.kind = "session/title";
    // Quoting the title keeps the payload valid JSON when the name holds quotes or backslashes.
    e.payload = json::RawMessage("{\"title\":" + json::Quote(title) + "}");
    batch.events.push_back(std::move(e));
    TW_TRY(child->Session()->Append(Background(), batch).error());
  }
  // Flushing comes before adoption, so a child whose log fails to flush never becomes the
  // controller's session.
  TW_TRY(child->Session()->Flush(Background()).error);
  if (switch_to) {
    // The messages come from the child's own snapshot, so after a fork the conversation follows
    // the child's history rather than the parent's.
    std::shared_ptr<agent::Session> conversation =
        agent::NewSession("")->CloneWithMessages(childModelMessages(child->Session()->ExecutionSnapshot()));
    TW_TRY(
        publishSessionRuntimeWithCommit(Background(), child, std::move(conversation), true, nullptr, service).error());
    // Set only once publishing has succeeded; a failed publish leaves it false and the child is
    // closed.
    close.adopted = true;
    notice(Sprintf("forked conversation into session %s", ref.session_id));
  }
  // Without switch_to the child has not been adopted, so the identifier returned is that of a
  // session closed on the way out.
  return ref.session_id;
}

// ---- branches of the store ----

Result<std::vector<BranchInfo>> Controller::Branches() {
  return currentSessionBranches(Background());
}

Result<std::vector<BranchInfo>> Controller::currentSessionBranches(const Context& ctx) {
  std::shared_ptr<session::Service> service = SessionService();
  if (!service) return kErrSessionNotAttached;
  std::shared_ptr<session::Query> query = service->Query();
  if (!query) return Error::New("session: nil session query");
  std::vector<BranchInfo> out;
  std::string cursor;
  while (true) {
    TW_ASSIGN_OR_RETURN(session::SessionPage page, query->List(ctx, cursor, 100));
    for (session::SessionInfo& s : page.sessions) {
      // Children of a skipped session stay in the list and are drawn as roots, because their
      // parent is not in it.
      if (!s.error.empty()) continue;  // a damaged session
      out.push_back(branchFromInfo(std::move(s)));
    }
    if (page.next_cursor.empty()) break;
    // Each cursor must sort after the one before it. A page that answered cursor m with m again
    // would otherwise keep this loop running forever.
    if (!(page.next_cursor > cursor))
      return Errorf("%w: branch catalog cursor did not advance", session::ErrDamagedStore);
    cursor = std::move(page.next_cursor);
  }
  sortByCreation(out);
  return out;
}

// Empty when no runtime is bound.
std::string Controller::CurrentBranchID() const {
  binding b = v3Binding();
  return b.runtime ? b.runtime->Ref().session_id : std::string();
}

// A failed listing becomes part of the text, so the caller always has something to print.
std::string Controller::BranchTreeText() {
  Result<std::vector<BranchInfo>> branches = currentSessionBranches(Background());
  if (!branches.ok()) return "branches: " + branches.error().Message();
  return FormatBranchTree(*branches, CurrentBranchID());
}

Result<BranchInfo> Controller::SwitchBranch(const std::string& target) {
  const std::string t(TrimSpace(target));
  // Checked before the rotation, so a blank target gets the usage text even while a turn is
  // running.
  if (t.empty()) return rewindFail(Error::New("usage: /switch <branch id|name>"));
  if (Error err = beginRotation()) {
    return rewindFail(turnRefusal(err, "cannot switch branches while a turn is running"));
  }
  rotationGuard guard(this);
  return switchCurrentSessionBranch(Background(), t);
}

Result<BranchInfo> Controller::switchCurrentSessionBranch(const Context& ctx, const std::string& target) {
  Result<std::vector<BranchInfo>> branches = currentSessionBranches(ctx);
  if (!branches.ok()) return rewindFail(branches.error());
  Result<BranchInfo> branch = resolveBranch(*branches, target);
  if (!branch.ok()) return rewindFail(branch.error());
  std::shared_ptr<session::Service> service = SessionService();
  if (!service || !service->Query()) return rewindFail(kErrSessionNotAttached);
  // The list holds bare identifiers, while OpenSession needs a full session reference.
  Result<session::SessionRef> ref = service->Query()->ResolveSessionID(ctx, branch->ID);
  if (!ref.ok()) return rewindFail(ref.error());
  if (Result<session::SessionRef> opened = OpenSession(ctx, *ref); !opened.ok()) return rewindFail(opened.error());
  notice(Sprintf("switched to branch %s", branchDisplayName(*branch)));
  // This is the record as listed before the session was opened.
  return *branch;
}

}  // namespace tw::control
