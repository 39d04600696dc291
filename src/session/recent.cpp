// Opening a session for display: its recent snapshot and the state of its
// derived indexes, read from small files only (never the log).

#include <sys/stat.h>

#include <optional>

#include "base/path.h"
#include "session/errors.h"
#include "session/history_locator.h"
#include "session/manifest.h"
#include "session/payload_content.h"
#include "session/query.h"
#include "session/recovery_cache.h"
#include "session/service.h"
#include "session/session.h"

namespace tw::session {

// Answers the first view of a session. Query::OpenSession checks which index files exist, then
// asks Recent for the rows, which come from the live runtime when there is one and otherwise from
// the snapshot file, read under the stored storage identity. On both routes the content references
// are first rewritten for range reads and then authorized, in that order. ErrRecentPreparing links
// the two methods: Recent returns it when there is nothing to show yet, and OpenSession turns it
// into a view without rows if it found no live session.
const Error ErrRecentPreparing = Error::Sentinel("session: recent snapshot is preparing");

namespace {

bool regularFile(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the path counts as absent, as does a failed
  // call.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Rows whose full message was stored with its long strings apart name the
// plain object instead, which a reader reads in byte ranges.
Error plainRecentContent(const Context& ctx, FilesystemPersistence& persistence, std::string_view session_id,
                         RecentSnapshot& snapshot) {
  // Opened at the first row that needs it, so a snapshot without such rows costs no directory
  // lookup.
  std::optional<sessioncontent::Store> store;
  for (PersistentMessage& e : snapshot.entries) {
    if (!e.content_ref || e.content_ref->media_type != kExternalizedPayloadMediaType) continue;
    if (!store) {
      TW_ASSIGN_OR_RETURN(std::string dir, persistence.sessionDir(session_id, true));
      store = contentStoreForSessionDir(dir);
    }
    TW_ASSIGN_OR_RETURN(sessioncontent::Ref plain, plainPayloadRef(ctx, *store, *e.content_ref));
    e.content_ref = std::move(plain);
  }
  return {};
}

}  // namespace

void Query::authorizeRecent(std::string_view session_id, const RecentSnapshot& snapshot) {
  for (const PersistentMessage& e : snapshot.entries) {
    // A row past the durable sequence gets no grant: at durable sequence 40, a row of event 40 is
    // authorized and one of event 41 is not.
    if (!e.content_ref || e.event_sequence > snapshot.durable_sequence) continue;
    authorizeContentForGeneration(session_id, snapshot.storage_generation, e.content_ref->digest, e.content_ref->bytes,
                                  e.content_ref->index_digest);
  }
}

Result<RecentSnapshot> Query::Recent(const Context& ctx, std::string_view host_id, std::string_view session_id) {
  if (!persistence_) return Error::New("session: nil query");
  TW_TRY(ctx.Err());
  TW_TRY(validate(host_id, session_id));
  auto fromLive = [&]() -> Result<RecentSnapshot> {
    std::shared_ptr<session::Runtime> live = liveRuntime(session_id);
    if (!live || !live->Session()) return ErrRecentPreparing;
    RecentSnapshot snap = live->Session()->RecentSnapshot();
    TW_TRY(plainRecentContent(ctx, *persistence_, session_id, snap));
    // Must follow the rewrite above, since the grant names the digest the row carries now.
    authorizeRecent(session_id, snap);
    return snap;
  };
  // A live session answers from memory: its file follows the log only at
  // checkpoints.
  if (std::shared_ptr<session::Runtime> live = liveRuntime(session_id); live && live->Session()) return fromLive();
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(dir, kManifestFile)));
  auto id = readStorageIdentity(dir, m);
  if (!id.ok()) {
    // No identity yet, or one that no longer matches the manifest or the log's first bytes, means
    // waiting and not failure.
    if (Is(id.error(), kErrNotExist) || Is(id.error(), ErrStaleWriterGeneration)) return ErrRecentPreparing;
    return id.error();
  }
  auto snap = readRecentSnapshot(dir, *id);
  if (!snap.ok()) {
    // Also taken when a content object named by a row is missing or has the wrong size. The
    // runtime is looked up again, as one may have started since the first check.
    if (Is(snap.error(), kErrNotExist)) return fromLive();
    return snap.error();
  }
  TW_TRY(plainRecentContent(ctx, *persistence_, session_id, *snap));
  authorizeRecent(session_id, *snap);
  return snap;
}

Result<SessionOpenView> Query::OpenSession(const Context& ctx, std::string_view host_id, std::string_view session_id) {
  TW_TRY(validate(host_id, session_id));
  SessionOpenView view;
  view.session = SessionRef{std::string(host_id), std::string(session_id)};
  view.history = "preparing";
  view.search = "preparing";
  view.recovery = "preparing";
  // Without persistence both indexes stay "preparing", and Recent below fails the whole call.
  if (persistence_) {
    // Only the file's presence is tested; its contents are not opened here.
    if (regularFile(historyIndexPath(persistence_->Root(), session_id))) view.history = "ready";
    if (regularFile(searchIndexPath(persistence_->Root(), session_id))) view.search = "ready";
  }
  std::shared_ptr<session::Runtime> live = liveRuntime(session_id);
  auto recent = Recent(ctx, host_id, session_id);
  if (live && live->Session()) {
    if (!recent.ok()) return recent.error();
    view.recent = *recent;
    view.storage_generation = recent->storage_generation;
    view.snapshot_sequence = recent->durable_sequence;
    view.durable_sequence = recent->durable_sequence;
    // Read after the snapshot was taken, so it may be ahead of durable_sequence.
    view.accepted_sequence = live->Session()->EventSequence();
    view.recovery = "ready";
    view.can_execute = true;
    return view;
  }
  if (!recent.ok()) {
    if (Is(recent.error(), ErrRecentPreparing)) return view;
    return recent.error();
  }
  view.recent = *recent;
  view.storage_generation = recent->storage_generation;
  view.snapshot_sequence = recent->durable_sequence;
  // With no live session to ask, the snapshot's sequence stands for all three numbers, and
  // recovery stays "preparing".
  view.accepted_sequence = recent->durable_sequence;
  view.durable_sequence = recent->durable_sequence;
  return view;
}

Result<SessionOpenView> Service::OpenSession(const Context& ctx, const std::string& host_id,
                                             const std::string& session_id) {
  if (!query_) return Error::New("session: nil service");
  return query_->OpenSession(ctx, host_id, session_id);
}

}  // namespace tw::session
