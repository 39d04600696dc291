#include "session/session_readers.h"

#include "base/path.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "session/recovery_cache.h"
#include "session/session.h"

namespace tw::session {

Error streamStoredSession(const Context& ctx, FilesystemPersistence& persistence, std::string_view session_id,
                          const SessionCommitVisitor& visit) {
  if (!visit) return Error::New("session: stream requires query and visitor");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, persistence.OpenContext(ctx, session_id, kAccessRead));
  auto run = [&]() -> Error {
    uint64_t cursor = 0;
    for (;;) {
      TW_ASSIGN_OR_RETURN(EventPage page, s->Read(ctx, cursor, kStreamPageCommits));
      for (const Commit& c : page.commits) TW_TRY(visit(c));
      if (!page.truncated) return Error();
      if (page.next <= cursor) {
        return Error::WithCauses(ErrDamagedStore.Message() + ": stream cursor did not advance", {ErrDamagedStore});
      }
      cursor = page.next;
    }
  };
  Error err = run();
  // Closing must finish even when the caller's context has ended.
  (void)s->Close(Context());
  return err;
}

Error inspectStoredSession(const Context& ctx, FilesystemPersistence& persistence, std::string_view session_id,
                           SessionInspection& out) {
  TW_ASSIGN_OR_RETURN(std::string dir, persistence.sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(dir, kManifestFile)));
  TW_ASSIGN_OR_RETURN(storageIdentity id, readStorageIdentity(dir, m));
  out.storage_generation = id.generation;
  return streamStoredSession(ctx, persistence, session_id, [&](const Commit& c) -> Error {
    out.commits++;
    out.events += static_cast<uint64_t>(c.event_count);
    out.durable_sequence = c.LastSequence();
    return Error();
  });
}

TW_JSON_DEFINE(SessionInspection);

}  // namespace tw::session
