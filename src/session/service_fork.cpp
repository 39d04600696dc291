// Forks through the service: by turn of a live runtime (Fork, Rewind,
// Branch) and by request (CreateFork), which recognises an identical earlier
// fork and writes nothing the second time.

#include "base/path.h"
#include "base/strings.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/service.h"

namespace tw::session {

// Gives the child a random id when none is passed, and checks the id before it becomes part of a
// path under the store root. The fork is written to disk first and only then opened from there, so
// the runtime returned is the child's own and not a view of the source.
Result<std::shared_ptr<Runtime>> Service::forkAt(const Context& ctx, const std::shared_ptr<session::Runtime>& source,
                                                 uint64_t cut, const std::string& child_id_in) {
  std::string child_id = child_id_in.empty() ? randomID() : child_id_in;
  TW_TRY(validateSessionID(child_id));
  const std::string child_dir = JoinPath(persistence_->Root(), child_id);
  TW_TRY(source->Session()->forkInto(ctx, child_dir, child_id, cut, "").error());
  return openRuntime(ctx, host_id_, child_id);
}

namespace {
// The pointer returned points into p, so p must outlive it; null means no turn has that id.
const TurnBoundary* turnBoundary(const Projection& p, const std::string& turn_id) {
  for (const TurnBoundary& b : p.turns) {
    if (b.turn_id == turn_id) return &b;
  }
  return nullptr;
}
}  // namespace

// Needs a live runtime and does not open a stored session. The snapshot is kept in a local because
// the boundary found points into it.
Result<std::shared_ptr<Runtime>> Service::Fork(const Context& ctx, const std::string& host_id,
                                               const std::string& session_id, const std::string& turn_id,
                                               const std::string& child_id) {
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) return ErrRuntimeNotAttached;
  session::Snapshot snap = rt->Session()->Snapshot();
  const TurnBoundary* b = turnBoundary(snap.projection, turn_id);
  if (!b) return Errorf("session: completed turn %q not found", turn_id);
  return forkAt(ctx, rt, b->end_sequence, child_id);
}

Result<std::shared_ptr<Runtime>> Service::Rewind(const Context& ctx, const std::string& host_id,
                                                 const std::string& session_id, const std::string& turn_id,
                                                 const std::string& child_id) {
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) return ErrRuntimeNotAttached;
  session::Snapshot snap = rt->Session()->Snapshot();
  const TurnBoundary* b = turnBoundary(snap.projection, turn_id);
  if (!b) return Errorf("session: completed turn %q not found", turn_id);
  // The cut names the last sequence kept, so a turn starting at 41 is cut at 40. A start of 0
  // stays 0, since the unsigned subtraction would wrap round.
  return forkAt(ctx, rt, b->start_sequence > 0 ? b->start_sequence - 1 : 0, child_id);
}

Result<std::shared_ptr<Runtime>> Service::Branch(const Context& ctx, const std::string& host_id,
                                                 const std::string& session_id, const std::string& child_id) {
  std::shared_ptr<session::Runtime> rt = Runtime(host_id, session_id);
  if (!rt) return ErrRuntimeNotAttached;
  return forkAt(ctx, rt, rt->Session()->ExecutionSnapshot().event_sequence, child_id);
}

// Prefers the live runtime's state and reads through the query handle only when the session has no
// active runtime.
Result<Projection> Service::forkTurnProjection(const Context& ctx, const SessionRef& ref) {
  if (std::shared_ptr<session::Runtime> rt = Runtime(ref.host_id, ref.session_id)) {
    return rt->Session()->ExecutionSnapshot().projection;
  }
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, query_->Snapshot(ctx, ref.session_id));
  return snap.projection;
}

// A live session still belongs to its runtime and must not be closed by the caller; one opened
// here is marked so that the caller closes it.
Result<Service::forkParent> Service::forkSource(const Context& ctx, const SessionRef& ref) {
  if (std::shared_ptr<session::Runtime> rt = Runtime(ref.host_id, ref.session_id)) {
    return forkParent{rt->Session(), false};
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> s, persistence_->OpenContext(ctx, ref.session_id, "read"));
  return forkParent{s, true};
}

Result<ForkTargetSet> Service::ForkTargetSetFor(const Context& ctx, const SessionRef& ref) {
  TW_TRY(validate(ref));
  TW_ASSIGN_OR_RETURN(Projection p, forkTurnProjection(ctx, ref));
  auto [targets, verifiable] = ForkTargets(p);
  return ForkTargetSet{ref, std::move(targets), verifiable};
}

// Settles the cut, the child id and the workspace before touching the child directory, so a
// refused request leaves nothing behind.
Result<ForkResult> Service::CreateFork(const Context& ctx, const ForkRequest& req) {
  TW_TRY(validate(req.source));
  TW_ASSIGN_OR_RETURN(forkParent parent, forkSource(ctx, req.source));
  // Closes a parent opened here on every return path. It uses a fresh Context, so the close does
  // not depend on the state of the caller's.
  struct CloseParent {
    forkParent& p;
    ~CloseParent() {
      if (p.opened) (void)p.session->close(Context());
    }
  } close_parent{parent};
  // A stored source is read once: the same commits give the turns to cut at
  // and the child's log.
  std::vector<Commit> source_commits;
  CommitEventFrames source_frames;
  Projection p;
  if (parent.opened) {
    p = emptyProjection();
    // The cut is not known yet, because it is derived from the projection this call fills, so the
    // read has no upper bound.
    TW_ASSIGN_OR_RETURN(source_commits, parent.session->forkCommits(ctx, UINT64_MAX, &p, &source_frames));
  } else {
    p = parent.session->ExecutionSnapshot().projection;
  }
  TW_ASSIGN_OR_RETURN(ForkCut cut, req.before_turn ? rewindSequence(req.turn_id, p) : ForkSequence(req.turn_id, p));
  if (cut.availability != kForkAvailable) return NewForkUnavailableError(req.turn_id, cut.availability);
  // The caller sends the boundary it chose from. If it sent 40 and the turn now cuts at 42, the
  // request is refused as stale instead of forking at another place.
  if (req.boundary_sequence != cut.cut) return NewForkUnavailableError(req.turn_id, std::string(kForkStaleSource));
  std::optional<ForkTarget> target = forkTargetByID(req.turn_id, p);
  if (!target) return NewForkUnavailableError(req.turn_id, std::string(kForkHistoryUnverifiable));
  // The target was looked up by turn id alone, so its boundary and availability are replaced with
  // those of the rewind cut already accepted above.
  if (req.before_turn) {
    target->boundary_sequence = cut.cut;
    target->available = true;
    target->reason.clear();
  }

  std::string child_id(TrimSpace(req.child_id));
  const std::string op(TrimSpace(req.operation_id));
  // A retry with the same source, turn and operation id gets the same child id, and so finds the
  // child made earlier. The zero bytes keep neighbouring fields apart: "ab" and "c" do not hash
  // like "a" and "bc".
  if (child_id.empty() && !op.empty()) {
    child_id = deterministicID(std::string("fork") + '\0' + req.source.session_id + '\0' + req.turn_id + '\0' + op);
  } else if (child_id.empty()) {
    child_id = randomID();
  }
  TW_TRY(validateSessionID(child_id));

  const std::string child_dir = JoinPath(persistence_->Root(), child_id);
  const std::string parent_dir = parent.session->dir();

  std::string cwd(TrimSpace(req.cwd));
  // A given workspace is cleaned before it is compared or stored, so "/a/./b" and "/a/b" count as
  // the same. With none given, the parent header's is used, or an empty one if no header is found.
  if (!cwd.empty()) {
    if (cwd[0] != '/') return Error::New("session: fork workspace must be an absolute path");
    cwd = CleanPath(cwd);
  } else {
    TW_ASSIGN_OR_RETURN(HeaderRead h, readSessionHeader(parent_dir, req.source.session_id));
    if (h.found) cwd = h.header.cwd;
  }

  ForkResult result{SessionRef{host_id_, child_id}, *target};
  auto matches = forkChildMatches(child_dir, parent_dir, cut.cut, cwd);
  // Only a not-exist error leads to writing. Any other error is returned, and an existing child
  // either matches and is returned as the result or blocks the id.
  if (!matches.ok() && Is(matches.error(), kErrNotExist)) {
    // A stored parent hands over the commits already read, which are moved away and unusable
    // afterwards; a live one writes the fork from its own session.
    auto forked = parent.opened ? parent.session->forkFromCommits(ctx, child_dir, child_id, cut.cut, cwd,
                                                                  std::move(source_commits), p, &source_frames)
                                : parent.session->forkInto(ctx, child_dir, child_id, cut.cut, cwd);
    if (forked.ok()) return result;
    // The write may have failed because an identical request created the child in the meantime, so
    // a matching child now still counts as success. Otherwise the first error decides the answer,
    // not the one from this second look.
    auto again = forkChildMatches(child_dir, parent_dir, cut.cut, cwd);
    if (again.ok() && *again) return result;
    if (Is(forked.error(), ErrForkBoundaryAuthority)) {
      return NewForkUnavailableError(req.turn_id, std::string(kForkActiveAuthority));
    }
    if (Is(forked.error(), ErrForkCut)) {
      return NewForkUnavailableError(req.turn_id, std::string(kForkHistoryUnverifiable));
    }
    return forked.error();
  }
  if (!matches.ok()) return matches.error();
  if (*matches) return result;
  return Errorf("session: child session %q already exists", child_id);
}

}  // namespace tw::session
