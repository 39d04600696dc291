/*
 * Streams a stored session's commits to a visitor and builds inspection on that stream. The
 * session is opened for reading, then read page by page: the cursor and resume state of one page
 * start the next, and its measured size sets the next limit. Inspection first reads the storage
 * identity from the session directory, then counts commits as they pass.
 */
#include "session/session_readers.h"

#include <algorithm>
#include <optional>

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
  // The loop sits in a lambda so that its early returns, a visitor's error included, still reach
  // the Close below.
  auto run = [&]() -> Error {
    uint64_t cursor = 0;
    // A first page of a few commits, so that even it holds no more than a
    // few of the largest.
    int limit = 16;
    std::optional<PageResume> resume;
    for (;;) {
      std::shared_ptr<SessionHandle> h = s->Handle();
      if (!h) return ErrFileClosed();
      TW_ASSIGN_OR_RETURN(EventPage page,
                          resume ? h->ReadResuming(ctx, cursor, limit, *resume) : h->Read(ctx, cursor, limit));
      size_t bytes = 0;
      for (const Commit& c : page.commits) {
        for (const Event& e : c.events) bytes += e.payload.str().size() + e.kind.size() + e.id.size();
      }
      for (const Commit& c : page.commits) TW_TRY(visit(c));
      if (!page.truncated) return Error();
      // Without this check a truncated page whose next equals the cursor, say 40 and 40, would be
      // read again forever.
      if (page.next <= cursor) {
        return Error::WithCauses(ErrDamagedStore.Message() + ": stream cursor did not advance", {ErrDamagedStore});
      }
      cursor = page.next;
      resume = std::move(page.resume);
      // The next page holds about kStreamPageBytes at this page's commit size.
      const size_t per_commit = std::max<size_t>(1, bytes / std::max<size_t>(1, page.commits.size()));
      // At 64 KiB per commit the limit is 2 MiB / 64 KiB = 32. Commits of 4 KiB give 512, cut to
      // 256, and one of 3 MiB gives 0, raised to 1 so that the stream still moves on.
      limit = static_cast<int>(std::clamp<size_t>(kStreamPageBytes / per_commit, 1, kStreamPageCommits));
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
  // Set before streaming, so it stays filled in when the stream fails later.
  out.storage_generation = id.generation;
  return streamStoredSession(ctx, persistence, session_id, [&](const Commit& c) -> Error {
    // The counts add to what `out` already holds, so pass a fresh record.
    out.commits++;
    out.events += static_cast<uint64_t>(c.event_count);
    out.durable_sequence = c.LastSequence();
    return Error();
  });
}

TW_JSON_DEFINE(SessionInspection);

}  // namespace tw::session
