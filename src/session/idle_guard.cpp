// The idle guard of Query: maintenance that must run while a session has no
// active writer.

#include "filelock/filelock.h"
#include "session/errors.h"
#include "session/query.h"
#include "session/service.h"
#include "session/writer_lock.h"

namespace tw::session {

// Runs fn under the runtime's mutex, so other users of that mutex wait until fn returns. False
// means the runtime is no longer untouched; a null or foreign runtime is an error.
Result<bool> Query::BeforeFirstExecution(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
                                         const std::function<Error()>& fn) {
  const Error not_owned = Error::New("session: startup maintenance requires the owning catalog");
  if (!runtime) return not_owned;
  auto owner = runtime->owner_.lock();
  if (!owner || owner->Query().get() != this) return not_owned;
  std::lock_guard l(runtime->mu_);
  TW_TRY(ctx.Err());
  // A nonzero bind_gen_ gives false even if the phase is idle and no execution is set.
  if (runtime->phase_ != kPhaseIdle || runtime->bind_gen_.load() != 0 || runtime->execution_.load()) return false;
  if (!fn) return true;
  TW_TRY(fn());
  return true;
}

// Relies on the session's writer lock, not on runtime state. An unknown session or a held lock
// gives false; other failures are returned as errors.
Result<bool> Query::WhileIdle(const Context& ctx, std::string_view session_id, const std::function<Error()>& fn) {
  auto ref = ResolveSessionID(ctx, session_id);
  if (!ref.ok()) {
    if (Is(ref.error(), ErrSessionNotFound)) return false;
    return ref.error();
  }
  if (!persistence_) return Error::New("session: writer exclusion is unavailable");
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(ref->session_id, true));
  auto release = acquireSessionWriter(dir);
  if (!release.ok()) {
    if (Is(release.error(), filelock::kErrLockHeld)) return false;
    return release.error();
  }
  // Frees the lock on every return below, including a failing fn.
  struct releaser {
    WriterRelease r;
    ~releaser() {
      if (r) r();
    }
  } held{*release};
  TW_TRY(ctx.Err());
  // Looked up again under the lock, since the session may have changed after it was resolved; a
  // failure here is an error, not false.
  TW_TRY(Stat(ctx, host_id_, ref->session_id).error());
  if (!fn) return true;
  TW_TRY(fn());
  return true;
}

}  // namespace tw::session
