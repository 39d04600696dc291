// The catalogue operations of Query: listing pages and records, snapshots,
// identifier lookups and the background rebuilds of catalogue metadata.

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "provider/outbound_mask.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/query.h"
#include "session/service.h"
#include "session/store.h"

namespace tw::session {

namespace {

// Returned by the entry points that need a store when the Query was made without persistence.
Error nilQuery() {
  return Error::New("session: nil session query");
}

}  // namespace

uint64_t Query::publication() const {
  std::lock_guard l(rebuild_mu_);
  return catalog_publication_;
}

Result<SessionPage> Query::List(const Context& ctx, std::string_view cursor, int limit) {
  if (!persistence_) return nilQuery();
  // Taken before the store is read. If a rebuild publishes while the page is being read, its
  // number is higher than this one, and observeCatalogInfo can tell that the record is older.
  const uint64_t p = publication();
  TW_ASSIGN_OR_RETURN(SessionPage page, persistence_->List(ctx, cursor, limit));
  for (SessionInfo& info : page.sessions) enrichInfo(info, p);
  return page;
}

Result<SessionInfo> Query::Stat(const Context& ctx, std::string_view host_id, std::string_view session_id) {
  if (!persistence_) return nilQuery();
  TW_TRY(validate(host_id, session_id));
  const uint64_t p = publication();
  TW_ASSIGN_OR_RETURN(SessionInfo info, persistence_->Stat(ctx, session_id));
  enrichInfo(info, p);
  return info;
}

// Completes a stored record. A live runtime's metadata replaces the stored values; otherwise a
// framed session whose metadata is not ready gets a background rebuild, unless an earlier failure
// is on record. The outcome is then reported to the catalogue state.
void Query::enrichInfo(SessionInfo& info, uint64_t publication) {
  info.ref = info.session_id;
  if (info.error.empty()) {
    if (auto rt = liveRuntime(info.session_id); rt && rt->Session()) {
      const catalogMetadata md = rt->Session()->CatalogMetadata();
      info.title = md.title;
      info.title_sequence = md.title_sequence;
      info.model_ref = md.model_ref;
      info.model_identity = md.model_identity;
      info.turns = md.turns;
      info.preview = md.preview;
      info.event_sequence = md.sequence;
      info.result_sequence = md.result_sequence;
      info.metadata_status = "ready";
    } else if (!MetadataOnly() && info.codec == kFramedCodec && info.metadata_status != "ready") {
      Error failure;
      {
        // The failure is copied out and the lock dropped, because observeCatalogInfo and
        // scheduleMetadataRebuild take rebuild_mu_ themselves.
        std::lock_guard l(rebuild_mu_);
        auto it = metadata_failures_.find(info.session_id);
        if (it != metadata_failures_.end()) failure = it->second;
      }
      // A kept failure is shown as it is and not retried, so listing a damaged session repeatedly
      // does not scan its log each time. invalidateCatalog or a successful RefreshMetadata clears
      // it.
      if (!failure) {
        // Must come before scheduling. A failed rebuild publishes no number, so an observation
        // made afterwards could overwrite the worker's "failed" with the older status.
        observeCatalogInfo(info, publication);
        scheduleMetadataRebuild(info.session_id);
        return;
      }
      info.metadata_status = "failed";
      info.error = failure.Message();
    }
  }
  observeCatalogInfo(info, publication);
}

// The caller holds rebuild_mu_. The map keeps only sessions that are not ready, so "ready" is
// stored by erasing the entry. The revision moves and waiters wake only on a real change; a
// repeated observation returns early.
void Query::observeLocked(const std::string& session_id, const catalogObservation& obs) {
  if (obs.status != "ready") {
    auto it = catalog_observed_.find(session_id);
    if (it != catalog_observed_.end() && it->second == obs) return;
    catalog_observed_[session_id] = obs;
  } else {
    if (catalog_observed_.erase(session_id) == 0) return;
  }
  catalog_revision_++;
  catalog_changes_.Wake();
}

void Query::observeCatalogInfo(const SessionInfo& info, uint64_t publication) {
  std::lock_guard l(rebuild_mu_);
  auto pub = catalog_published_.find(info.session_id);
  // Drops a record read before the session's latest rebuild was published. With publication 4
  // taken before the read and the session published as 5, the old status is ignored; at 5 or more
  // it counts.
  if (pub != catalog_published_.end() && publication < pub->second) return;
  if (closed_ || info.session_id.empty()) return;
  catalogObservation obs;
  obs.status = info.error.empty() ? info.metadata_status : "failed";
  obs.err = info.error;
  observeLocked(info.session_id, obs);
}

// Queues at most one rebuild per session: an id stays in rebuilding_ from here until its task
// ends. The generation is stored with the task so that a later invalidation can be recognised.
void Query::scheduleMetadataRebuild(const std::string& session_id) {
  if (!persistence_) return;
  std::lock_guard l(rebuild_mu_);
  if (closed_ || rebuilding_.count(session_id)) return;
  rebuilding_.insert(session_id);
  metadata_failures_.erase(session_id);
  metadata_queue_.push_back({session_id, generation_[session_id]});
  // No more than two workers run at a time, started on demand.
  if (metadata_workers_ < 2) {
    metadata_workers_++;
    rebuild_wg_.Go([this] { runMetadataRebuilds(); });
  }
}

void Query::runMetadataRebuilds() {
  while (true) {
    metadataRebuildTask task;
    {
      std::lock_guard l(rebuild_mu_);
      if (closed_ || metadata_queue_.empty()) break;
      task = metadata_queue_.front();
      metadata_queue_.pop_front();
    }
    // Waits for a slot without holding rebuild_mu_, so listings and state reads go on meanwhile.
    if (slots_->acquire(rebuild_ctx_, 2)) {
      // The handle is closing: drop the task.
      std::lock_guard l(rebuild_mu_);
      rebuilding_.erase(task.session_id);
      continue;
    }
    Error err = rebuildCatalogMetadata(task.session_id, task.generation, nullptr);
    slots_->release();
    std::lock_guard l(rebuild_mu_);
    // A result counts only for the generation it was queued with. A task queued at 3 whose session
    // was invalidated to 4 leaves neither a failure nor a status behind.
    if (generation_[task.session_id] == task.generation) {
      if (err) metadata_failures_[task.session_id] = err;
      if (!closed_)
        observeLocked(task.session_id,
                      err ? catalogObservation{"failed", err.Message()} : catalogObservation{"ready", ""});
    }
    rebuilding_.erase(task.session_id);
  }
  std::lock_guard l(rebuild_mu_);
  metadata_workers_--;
  if (closed_) {
    metadata_queue_.clear();
    rebuilding_.clear();
  }
  metadata_idle_.notify_all();
}

void Query::waitMetadataIdle() {
  std::unique_lock l(rebuild_mu_);
  metadata_idle_.wait(l, [&] { return metadata_workers_ == 0 && metadata_queue_.empty(); });
}

// Scans the session's commits into catalogue metadata and stores it. Without a given context it
// runs under rebuild_ctx_. An empty error does not prove that anything was written: a superseded
// or cancelled rebuild also returns one.
Error Query::rebuildCatalogMetadata(std::string_view session_id, uint64_t counter, const Context* given) {
  if (!persistence_) return {};
  const Context ctx = given ? *given : rebuild_ctx_;
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  const std::string cache_dir = catalogCacheDir(dir);
  TW_ASSIGN_OR_RETURN(Manifest m, readManifest(JoinPath(dir, kManifestFile)));
  catalogSource src;
  // Captures dir by reference, which holds because src is used only within this call.
  src.scan_catalog = [&dir](const Context& c, const std::function<Error(const Commit&)>& visit) {
    return scanCatalogDir(c, dir, visit);
  };
  TW_ASSIGN_OR_RETURN(catalogMetadata md, reduceCatalogMetadata(ctx, src, m));
  // The scan above runs unlocked since it may be long. The generation check and the write share
  // one lock, so invalidateCatalog cannot slip between them and have old metadata written after
  // it.
  std::lock_guard l(rebuild_mu_);
  if (ctx.Done() || rebuild_ctx_.Done() || generation_[std::string(session_id)] != counter) return {};
  TW_TRY(writeCatalogMetadataForSession(cache_dir, dir, md));
  // Numbered after the write has succeeded, so a failed write does not make other records look
  // outdated.
  catalog_publication_++;
  catalog_published_[std::string(session_id)] = catalog_publication_;
  return {};
}

// Rebuilds on the caller's thread and context, outside the queue and its slots. A failure is
// reported to the catalogue state but not added to metadata_failures_, so by itself it does not
// stop a later listing from scheduling a rebuild.
Result<SessionInfo> Query::RefreshMetadata(const Context& ctx, std::string_view host_id, std::string_view session_id) {
  TW_TRY(validate(host_id, session_id));
  const std::string id(session_id);
  uint64_t counter;
  {
    std::lock_guard l(rebuild_mu_);
    counter = generation_[id];
  }
  Error err = rebuildCatalogMetadata(id, counter, &ctx);
  if (!err) {
    {
      std::lock_guard l(rebuild_mu_);
      // An invalidation during the rebuild has already cleared the failures of its time; one
      // recorded since belongs to the newer generation and is kept.
      if (generation_[id] == counter) metadata_failures_.erase(id);
    }
    return Stat(ctx, host_id, session_id);
  }
  std::lock_guard l(rebuild_mu_);
  if (generation_[id] == counter && !closed_ && !id.empty()) observeLocked(id, {"failed", err.Message()});
  return err;
}

void Query::invalidateCatalog(const std::string& session_id) {
  std::lock_guard l(rebuild_mu_);
  // Makes a queued or running rebuild of the session outdated: it fails the generation check and
  // its result is discarded.
  generation_[session_id]++;
  metadata_failures_.erase(session_id);
  if (!closed_ && catalog_observed_.erase(session_id)) {
    catalog_revision_++;
    catalog_changes_.Wake();
  }
}

session::CatalogState Query::CatalogState() const {
  std::lock_guard l(rebuild_mu_);
  session::CatalogState s;
  s.revision = catalog_revision_;
  // rebuilding_ holds waiting and running tasks alike, so taking away the queue leaves the running
  // ones: 5 ids with 3 queued gives 2.
  s.active = static_cast<int64_t>(rebuilding_.size()) - static_cast<int64_t>(metadata_queue_.size());
  for (const auto& [id, obs] : catalog_observed_) {  // in byte order of the ids
    if (obs.status == "failed") {
      if (s.failed == 0) s.last_error = obs.err;
      s.failed++;
    } else {
      // Every observed status other than "failed" counts as pending; ready sessions are not in the
      // map.
      s.pending++;
    }
  }
  return s;
}

Result<session::Snapshot> Query::Snapshot(const Context& ctx, std::string_view host_id, std::string_view session_id) {
  if (!persistence_) return nilQuery();
  TW_TRY(validate(host_id, session_id));
  if (auto rt = liveRuntime(session_id); rt && rt->Session()) return rt->Session()->Snapshot();
  // A stored session: its committed frames folded page by page through a
  // read handle (no writer lock).
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> handle, persistence_->OpenContext(ctx, session_id, "read"));
  // Closes the read handle on every way out, including the early returns inside the TW_ macros.
  struct closer {
    std::shared_ptr<session::Session> s;
    ~closer() { (void)s->Close(WithoutCancel(Context())); }
  } close_handle{handle};
  Projection p = emptyProjection();
  uint64_t cursor = 0, committed = 0;
  while (true) {
    TW_ASSIGN_OR_RETURN(EventPage page, handle->Read(ctx, cursor, 1000));
    for (const Commit& c : page.commits) {
      TW_TRY(applyProjectionCommit(p, c));
      // Ends as the sequence of the last commit folded in, or 0 for a session without commits.
      // Event and durable sequence are both set from it, since everything read here is already
      // stored.
      committed = c.LastSequence();
    }
    if (!page.truncated) break;
    // A truncated page must end beyond the cursor. After a page ending at 2400, another truncated
    // one ending at 2400 would be read forever.
    if (page.next <= cursor) return Errorf("%w: cold history cursor did not advance", ErrDamagedStore);
    cursor = page.next;
  }
  session::Snapshot snap;
  snap.event_sequence = committed;
  snap.durable_sequence = committed;
  snap.persistence_status = "ready";
  snap.projection = std::move(p);
  return snap;
}

Result<session::Snapshot> Query::StateSnapshot(const Context& ctx, std::string_view host_id,
                                               std::string_view session_id) {
  if (!persistence_) return nilQuery();
  TW_TRY(validate(host_id, session_id));
  if (auto rt = liveRuntime(session_id); rt && rt->Session()) return rt->Session()->StateSnapshot();
  return Snapshot(ctx, host_id, session_id);
}

Result<provider::MessageList> Query::History(const Context& ctx, std::string_view host_id,
                                             std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, Snapshot(ctx, host_id, session_id));
  std::vector<provider::Message> messages;
  messages.reserve(snap.projection.messages.size());
  for (const auto& m : snap.projection.messages) {
    // Null entries in the projection are skipped, so the result can be shorter than the
    // projection's list.
    if (m) messages.push_back(*m);
  }
  return provider::MaskMessages(provider::MessageList(std::move(messages)));
}

// Walks the store's listing in pages of 100 until the trimmed id is found, so the cost grows with
// the number of sessions. It asks persistence directly, which avoids scheduling metadata rebuilds
// for the sessions passed over.
Result<SessionRef> Query::ResolveSessionID(const Context& ctx, std::string_view session_id) {
  if (!persistence_) return nilQuery();
  const std::string id(TrimSpace(session_id));
  TW_TRY(validateSessionID(id));
  std::string cursor;
  while (true) {
    TW_ASSIGN_OR_RETURN(SessionPage page, persistence_->List(ctx, cursor, 100));
    for (const SessionInfo& info : page.sessions) {
      if (info.session_id == id) return SessionRef{host_id_, id};
    }
    if (page.next_cursor.empty()) break;
    // Cursors are compared as strings and must increase, or the loop might not end.
    if (page.next_cursor <= cursor) return Errorf("%w: catalog cursor did not advance", ErrDamagedStore);
    cursor = page.next_cursor;
  }
  return Errorf("%w: %s", ErrSessionNotFound, id);
}

// An unknown session gives ErrSessionNotFound from the lookup, while one without a recorded parent
// gives an empty string.
Result<std::string> Query::ParentSessionID(const Context& ctx, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(SessionRef ref, ResolveSessionID(ctx, session_id));
  TW_ASSIGN_OR_RETURN(SessionInfo info, Stat(ctx, ref.host_id, ref.session_id));
  return info.parent_session_id;
}

}  // namespace tw::session
