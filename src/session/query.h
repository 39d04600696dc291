#pragma once

// Query: the read side of one session store root. Reads never take a
// session's writer lock; they come from the live runtime of the owning
// service when there is one, else from the files. Everything derived from a
// session's log (caches, content grants, read scopes) is tied to the
// session's storage generation ("storage.identity.json") and refused under
// another one.
//
// Threads: any number of tasks use one Query. Each map has its own mutex
// (read_mu_, rebuild_mu_, index_mu_, content_mu_, history_mu_) and no two of
// them are held at once; a projection lock is held while one session's
// projection is built or read. Background work (metadata rebuilds, history
// preparations) runs under rebuild_ctx_ and is counted in rebuild_wg_, which
// Close cancels and waits for.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "secrets/mask.h"
#include "session/history_locator.h"
#include "session/history_window.h"
#include "session/layout.h"
#include "session/message_field.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/search_index.h"
#include "session/session_readers.h"
#include "sessioncontent/ref.h"

namespace tw::historywork {
class Coordinator;
}

namespace tw::provider {
struct Message;
class MessageList;
}  // namespace tw::provider

namespace tw::session {

class Service;
struct historyRow;

// The pool of background rebuild slots: `capacity` at once, waiters served
// by priority (0 first) and, within one priority, in arrival order.
class rebuildSlots {
 public:
  explicit rebuildSlots(int capacity) : capacity_(capacity) {}
  // Takes a slot, waiting while all are held; ctx's error when it ends
  // first (a waiter granted at that same moment keeps its slot).
  Error acquire(const Context& ctx, int priority);
  // Passes the slot to the first waiter, or frees it.
  void release();
  int held() const;
  int waiting() const;

 private:
  struct rebuildWaiter {
    bool granted = false;
  };
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;                                          // guarded by mu_
  std::deque<std::shared_ptr<rebuildWaiter>> queues_[3];  // guarded by mu_
};

// The shared context of the readers of one session's history at one
// storage generation.
struct queryReadScope {
  Context ctx;
  std::function<void()> cancel;
  int refs = 0;
  std::string generation;
};

struct CatalogState {
  uint64_t revision = 0;
  int64_t pending = 0;
  int64_t active = 0;
  int64_t failed = 0;
  std::string last_error;
};

class Query : public std::enable_shared_from_this<Query> {
 public:
  static std::shared_ptr<Query> newQuery(std::string host_id, std::shared_ptr<FilesystemPersistence> persistence,
                                         std::weak_ptr<Service> service, Clock& clock = RealClock());
  ~Query();

  // Listings then never schedule background metadata rebuilds.
  void SetMetadataOnly(bool on);
  bool MetadataOnly() const;
  void SetMaintenance(std::shared_ptr<historywork::Coordinator> coordinator);
  // The nested service's query.
  Result<std::shared_ptr<Query>> Subagents();

  // The store root; "" without files.
  std::string StorageRoot() const;
  const std::string& HostID() const { return host_id_; }
  const std::shared_ptr<FilesystemPersistence>& Persistence() const { return persistence_; }

  // --- Storage generations, grants, scopes, slots (query.cpp) ---

  // The generation in force on disk, or "" when there is none valid.
  std::string storageGeneration(std::string_view session_id) const;
  Result<std::string> StorageGeneration(const Context& ctx, std::string_view host_id,
                                        std::string_view session_id) const;
  // Grants the content for 15 minutes under generation (nothing for "").
  void authorizeContentForGeneration(std::string_view session_id, std::string_view generation, std::string_view digest,
                                     int64_t bytes, std::string_view index_digest);
  bool contentAuthorized(std::string_view session_id, std::string_view digest, int64_t bytes,
                         std::string_view index_digest);
  // The mutex that serialises building and reading one session's projection
  // of one kind ("history", "search").
  std::shared_ptr<std::mutex> projectionLock(std::string_view kind, std::string_view session_id);

  // Opens or joins the read scope of a session for a reader of history
  // taken at generation; the release runs once.
  struct HistoryReader {
    Context ctx;
    std::function<void()> release;
  };
  Result<HistoryReader> AcquireHistoryReader(std::string_view host_id, std::string_view session_id,
                                             std::string_view generation);
  Context historyReadContext(std::string_view session_id, const Context* ctx) const;
  Result<std::function<void()>> acquireHistoryPreparation(const Context& ctx);
  rebuildSlots& slots() { return *slots_; }
  // Number of live read scopes (tests).
  size_t readScopeCount() const;
  // Cancelled by Close; parent of all background work.
  const Context& rebuildContext() const { return rebuild_ctx_; }

  // The idle guard (idle_guard.cpp): fn runs strictly before the runtime's
  // first execution (with the runtime's mutex held), or while nobody holds
  // another session's writer lock. false (no error) when that is not the
  // case now; fn is then not called.
  Result<bool> BeforeFirstExecution(const Context& ctx, const std::shared_ptr<session::Runtime>& runtime,
                                    const std::function<Error()>& fn);
  Result<bool> WhileIdle(const Context& ctx, std::string_view session_id, const std::function<Error()>& fn);

  // Stops background work and waits for it; safe to call twice.
  Error Close();

  // --- Listing, status and catalog metadata (listing.cpp) ---

  Result<SessionPage> List(const Context& ctx, std::string_view cursor, int limit);
  Result<SessionInfo> Stat(const Context& ctx, std::string_view host_id, std::string_view session_id);
  // The live runtime's snapshot, else one replayed from the stored log.
  Result<session::Snapshot> Snapshot(const Context& ctx, std::string_view host_id, std::string_view session_id);
  Result<session::Snapshot> Snapshot(const Context& ctx, const std::string& session_id) {
    return Snapshot(ctx, host_id_, session_id);
  }
  // The session's state without its conversation: the live runtime's
  // StateSnapshot (no replay, whatever the length of the log), else the
  // snapshot replayed from the stored log. For readers of settings (model,
  // agent preset, title), never of messages.
  Result<session::Snapshot> StateSnapshot(const Context& ctx, std::string_view host_id, std::string_view session_id);
  Result<provider::MessageList> History(const Context& ctx, std::string_view host_id, std::string_view session_id);
  Result<SessionRef> ResolveSessionID(const Context& ctx, std::string_view session_id);
  Result<std::string> ParentSessionID(const Context& ctx, std::string_view session_id);
  Result<SessionInfo> RefreshMetadata(const Context& ctx, std::string_view host_id, std::string_view session_id);
  session::CatalogState CatalogState() const;
  // Signalled (coalescing) on every catalog change.
  WakeSignal& CatalogChanges() { return catalog_changes_; }
  // After a session was deleted: a running or queued rebuild of it neither
  // publishes nor records.
  void invalidateCatalog(const std::string& session_id);
  Error rebuildCatalogMetadata(std::string_view session_id, uint64_t counter, const Context* ctx);
  // Waits until the metadata workers have drained their queue (tests).
  void waitMetadataIdle();

  // --- Content reads and attachments (content_read.cpp) ---

  Result<std::string> ReadContent(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                  int64_t offset, int64_t length, const sessioncontent::Ref& ref);
  struct AttachmentRead {
    std::string bytes;
    int64_t total = 0;
  };
  Result<AttachmentRead> ReadSessionAttachment(const Context& ctx, std::string_view host_id,
                                               std::string_view session_id, std::string_view digest, int64_t offset,
                                               int64_t length);
  Error checkSecretContentGrant(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                const sessioncontent::Ref& ref);

  // --- The history locator (history_locator_build.cpp) ---

  struct PreparedHistory {
    std::shared_ptr<FilesystemPersistence> persistence;
    std::string index_path;
  };
  Result<PreparedHistory> prepareHistoryIndex(const Context& ctx, std::string_view host_id,
                                              std::string_view session_id);

  // --- Background preparation of derived indexes (index_preparation.cpp) ---

  // One background build of a session's history locator or search index.
  // `done` is raised once; `err` is valid after it.
  struct indexPreparation {
    Notification done;
    Error err;
    Context owner;
    std::string revision;  // log revision and storage generation at the start
  };
  // Whether the history locator is current; when not, starts (or joins) its
  // background preparation and answers false while it runs.
  Result<bool> historyLocatorReady(const Context& ctx, std::string_view session_id, std::string_view index_path);
  std::shared_ptr<indexPreparation> prepareHistoryLocator(std::string_view session_id, std::string_view index_path,
                                                          const Context& ctx);
  std::shared_ptr<indexPreparation> prepareSearchIndex(std::string_view session_id, std::string_view index_path,
                                                       const Context& ctx);

  // --- History pages, windows and locations (history_page.cpp, history_window.cpp) ---

  Result<MessageHistoryPage> HistoryPage(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                         std::string_view cursor, int limit);
  Result<MessageLocation> LocateMessage(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                        std::string_view message_id, uint64_t snapshot_sequence);
  Result<HistoryWindowPage> ReadHistoryWindow(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                              const HistoryWindowRequest& req);
  // One window at snapshot S from boundary B in a direction ("newer" or
  // "older"), at most limit rows; bodies masked, large ones by reference.
  Result<HistoryWindowPage> readHistoryWindowPage(const Context& ctx, projectiondb::Conn& db,
                                                  std::string_view session_id, const historyIndexMetadata& md,
                                                  uint64_t snapshot, int64_t boundary, std::string_view direction,
                                                  int limit);
  Error attachHistoryWindowTurnStats(const Context& ctx, projectiondb::Conn& db, HistoryWindowPage& page);
  Error attachToolObservations(const Context& ctx, projectiondb::Conn& db, std::string_view session_id,
                               HistoryWindowPage& page);

  // --- Outline, title messages, fields and user evidence (outline.cpp, message_field_read.cpp) ---

  Result<HistoryOutlinePage> ReadHistoryOutline(const Context& ctx, std::string_view host_id,
                                                std::string_view session_id, const HistoryOutlineRequest& req);
  Result<std::vector<provider::Message>> TitleMessages(const Context& ctx, std::string_view host_id,
                                                       std::string_view session_id, int n);
  Result<MessageFieldPage> ReadMessageField(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                            std::string_view message_id, int version, std::string_view field,
                                            int64_t offset, int64_t limit);
  Result<UserEvidencePage> ReadUserEvidenceAfter(const Context& ctx, std::string_view host_id,
                                                 std::string_view session_id, uint64_t after, int limit,
                                                 std::string_view expected_generation, int64_t not_before_ms);
  // The full stored message of a history row (inline, or read by reference
  // in pieces of at most 1 MiB); `budget_error` names a body over 8 MiB,
  // `short_error` an empty piece; a decoding error is wrapped with
  // `decode_prefix` when one is given.
  Result<provider::Message> historyRowMessage(const Context& ctx, std::string_view session_id,
                                              const PersistentMessage& row, std::string_view budget_error,
                                              std::string_view short_error, std::string_view decode_prefix);

  // --- Full-text search (search_history.cpp) ---

  // "preparing" and "stale_cursor" come without an error, "failed" with the
  // build's error.
  Result<SearchHistoryPage> SearchHistory(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                          std::string_view query, std::string_view cursor, int limit);

  // --- Session readers and export snapshots (recent.cpp, search_history.cpp, export_snapshot.cpp) ---

  // The bounded recent snapshot (stored, else the live runtime's); its
  // content up to the durable sequence is granted. ErrRecentPreparing when
  // there is none yet.
  Result<RecentSnapshot> Recent(const Context& ctx, std::string_view host_id, std::string_view session_id);
  void authorizeRecent(std::string_view session_id, const RecentSnapshot& snapshot);
  Result<SessionOpenView> OpenSession(const Context& ctx, std::string_view host_id, std::string_view session_id);

  Error StreamSession(const Context& ctx, std::string_view host_id, std::string_view session_id,
                      const SessionCommitVisitor& visitor);
  // The counts so far together with the stream's error.
  std::pair<SessionInspection, Error> InspectSession(const Context& ctx, std::string_view host_id,
                                                     std::string_view session_id);
  Result<ExportSnapshot> CaptureExportSnapshot(const Context& ctx, std::string_view host_id,
                                               std::string_view session_id);
  using ExportMessageVisitor = std::function<Error(const PersistentMessage&)>;
  Error VisitExportMessages(const Context& ctx, const ExportMessageVisitor& visitor, const ExportSnapshot& snapshot);
  Error VisitExportMessagesForRef(const Context& ctx, std::string_view host_id, std::string_view session_id,
                                  const ExportMessageVisitor& visitor, const ExportSnapshot& snapshot);
  Result<ExportSnapshot> CaptureDiagnosticSnapshot(const Context& ctx, std::string_view host_id,
                                                   std::string_view session_id);
  Error ValidateExportSource(const ExportSnapshot& snapshot);
  Error ValidateExportSourceForRef(std::string_view host_id, std::string_view session_id,
                                   const ExportSnapshot& snapshot);
  Error StreamExportCommits(const Context& ctx, const SessionCommitVisitor& visitor, const ExportSnapshot& snapshot);

 private:
  struct metadataRebuildTask {
    std::string session_id;
    uint64_t generation = 0;
  };
  struct catalogObservation {
    std::string status;
    std::string err;
    friend bool operator==(const catalogObservation&, const catalogObservation&) = default;
  };

  Query() = default;
  Error validate(std::string_view host_id, std::string_view session_id) const;
  std::shared_ptr<session::Runtime> liveRuntime(std::string_view session_id) const;
  void enrichInfo(SessionInfo& info, uint64_t publication);
  void observeCatalogInfo(const SessionInfo& info, uint64_t publication);
  void observeLocked(const std::string& session_id, const catalogObservation& obs);
  void scheduleMetadataRebuild(const std::string& session_id);
  void runMetadataRebuilds();
  uint64_t publication() const;
  Result<std::optional<sessioncontent::Ref>> lookupAuthorizedAttachment(const Context& ctx, std::string_view session_id,
                                                                        const std::string& session_dir,
                                                                        const std::string& digest);
  Result<std::optional<sessioncontent::Ref>> lookupHistoryAttachment(const Context& ctx, std::string_view session_id,
                                                                     const std::string& digest);
  std::optional<sessioncontent::Ref> lookupLiveAttachment(const Context& ctx, std::string_view session_id,
                                                          const std::string& digest);

  std::shared_ptr<historywork::Coordinator> maintenance_;

  mutable std::mutex read_mu_;
  std::map<std::string, std::shared_ptr<queryReadScope>, std::less<>> read_scopes_;  // guarded by read_mu_

  std::string host_id_;
  std::shared_ptr<FilesystemPersistence> persistence_;
  std::weak_ptr<Service> service_;
  Clock* clock_ = nullptr;

  mutable std::mutex rebuild_mu_;
  bool metadata_only_ = false;                                               // guarded by rebuild_mu_
  std::set<std::string, std::less<>> rebuilding_;                            // guarded by rebuild_mu_
  std::deque<metadataRebuildTask> metadata_queue_;                           // guarded by rebuild_mu_
  int metadata_workers_ = 0;                                                 // guarded by rebuild_mu_
  std::map<std::string, Error, std::less<>> metadata_failures_;              // guarded by rebuild_mu_
  std::map<std::string, catalogObservation, std::less<>> catalog_observed_;  // guarded by rebuild_mu_
  uint64_t catalog_revision_ = 0;                                            // guarded by rebuild_mu_
  uint64_t catalog_publication_ = 0;                                         // guarded by rebuild_mu_
  std::map<std::string, uint64_t, std::less<>> catalog_published_;           // guarded by rebuild_mu_
  std::map<std::string, uint64_t, std::less<>> generation_;                  // guarded by rebuild_mu_
  bool closed_ = false;                                                      // guarded by rebuild_mu_
  std::condition_variable metadata_idle_;
  WakeSignal catalog_changes_;

  Context rebuild_ctx_;
  std::function<void()> rebuild_stop_;
  WaitGroup rebuild_wg_;
  std::unique_ptr<rebuildSlots> slots_;

  // How the bodies of one page are handed out: masked, inline up to 32 KiB
  // while the page budget allows, else by a granted reference.
  struct historyBodyPlan {
    std::string session_id;
    std::string session_dir;
    std::string storage_generation;
    secrets::Mask mask;
    int64_t bytes = 0;  // serialised rows so far
    size_t taken = 0;
  };
  Result<historyBodyPlan> historyBodyPlanFor(std::string_view session_id);
  // Masks the row, inlines or grants its body and counts its size; false
  // when the row no longer fits the page (a first row always fits).
  Result<bool> takeHistoryRow(const Context& ctx, historyBodyPlan& plan, historyRow& row);

  // Background preparations per session id. Each map has its own mutex.
  std::mutex history_mu_;
  std::map<std::string, std::shared_ptr<indexPreparation>, std::less<>>
      history_preparations_;  // guarded by history_mu_
  std::mutex search_mu_;
  std::map<std::string, std::shared_ptr<indexPreparation>, std::less<>> search_preparations_;  // guarded by search_mu_
  std::shared_ptr<indexPreparation> startPreparation(
      std::mutex& mu, std::map<std::string, std::shared_ptr<indexPreparation>, std::less<>>& table,
      std::string_view kind, int priority, std::string_view session_id, const Context& owner,
      std::function<Error(const Context&)> build);

  mutable std::mutex index_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> index_locks_;  // guarded by index_mu_

  std::mutex content_mu_;
  std::map<std::string, WallTime, std::less<>> content_grants_;  // guarded by content_mu_
  WallTime next_grant_prune_{};                                  // guarded by content_mu_
};

// The secret-masked form of a stored JSON body, cached per process by
// session directory, object and mask; the reference itself when there is
// nothing to mask.
Result<sessioncontent::Ref> projectHistoryContent(const Context& ctx, std::string_view session_dir,
                                                  const sessioncontent::Ref& ref);

// The content grant key of a session, generation and content.
std::string contentGrantKey(std::string_view session_id, std::string_view generation, std::string_view digest,
                            int64_t bytes, std::string_view index_digest);

}  // namespace tw::session
