// Fork targets and fork requests: the session service's forks of the
// current session without moving the controller, for front ends that let the
// user pick a point in the transcript.

#include "base/strings.h"
#include "control/controller.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::control {

Result<session::ForkTargetSet> Controller::ForkTargets() {
  binding b = v3Binding();
  if (b.exclusive) {
    if (!b.service || !b.runtime) return kErrSessionNotAttached;
    return b.service->ForkTargetSetFor(Background(), b.runtime->Ref());
  }
  if (executor_) return session::ForkTargetSet{};
  return kErrCheckpointsUnavailable;
}

// Maps a checkpoint turn number to its recorded turn id, then looks that id up in the session's
// projection to find where the turn began. An unknown number, or a turn the projection doesn't
// hold, ends in the error at the bottom rather than in a guessed boundary.
Result<session::ForkRequest> Controller::CheckpointForkRequest(int64_t turn) {
  binding b = v3Binding();
  if (!b.exclusive || !b.service || !b.runtime) return kErrSessionNotAttached;
  const std::string turn_id = checkpoints_.turnID(turn);
  if (!turn_id.empty()) {
    for (const session::TurnBoundary& t : b.runtime->Session()->ExecutionSnapshot().projection.turns) {
      // A start sequence of 0 gives no usable start, and the subtraction below would leave the
      // valid range.
      if (t.turn_id != turn_id || t.start_sequence == 0) continue;
      session::ForkRequest r;
      r.source = b.runtime->Ref();
      r.turn_id = turn_id;
      r.before_turn = true;
      // The boundary is the last event to keep: a turn that starts at sequence 42 gives 41, so the
      // turn itself stays out of the fork.
      r.boundary_sequence = t.start_sequence - 1;
      return r;
    }
  }
  return session::NewForkUnavailableError(turn_id, "history_unverifiable");
}

Result<std::pair<std::shared_ptr<session::Service>, std::shared_ptr<session::Runtime>>> Controller::forkSourceRuntime(
    const std::string& host_id, const std::string& session_id) {
  binding b = v3Binding();
  if (!b.exclusive || !b.service || !b.runtime) return kErrSessionNotAttached;
  const session::SessionRef ref = b.runtime->Ref();
  if (ref.host_id != host_id || ref.session_id != session_id) {
    // The request was made for a session this controller no longer serves.
    return session::NewForkUnavailableError("", std::string(session::kForkStaleSource));
  }
  return std::pair{b.service, b.runtime};
}

Result<std::string> Controller::CreateForkSession(const session::ForkRequest& request, const std::string& title) {
  TW_ASSIGN_OR_RETURN(auto source, forkSourceRuntime(request.source.host_id, request.source.session_id));
  auto& [service, runtime] = source;
  session::ForkRequest req = request;
  // Only host and session id were compared, so the rest of the reference is taken from the live
  // runtime and not from the caller.
  req.source = runtime->Ref();
  TW_ASSIGN_OR_RETURN(session::ForkResult forked, service->CreateFork(Background(), req));
  const std::string t(TrimSpace(title));
  // The title is set on the child, so the fork must exist first; a blank title leaves the child as
  // the fork made it.
  if (!t.empty()) TW_TRY(service->SetTitle(Background(), forked.child, t));
  return forked.child.session_id;
}

}  // namespace tw::control
