// Background preparation of a session's derived indexes (the history
// locator and the search index), and the readiness test of the locator.

#include <sqlite3.h>

#include "base/path.h"
#include "base/strings.h"
#include "projectiondb/db.h"
#include "session/catalog_metadata.h"
#include "session/history_locator.h"
#include "session/manifest.h"
#include "session/query.h"
#include "session/recovery_cache.h"

namespace tw::session {

namespace {

// What a failed build depends on: the log's size and time and the storage
// generation. A failure is worth keeping only while these stay the same.
std::string preparationRevision(const FilesystemPersistence* persistence, std::string_view session_id) {
  if (!persistence) return "";
  auto dir = persistence->sessionDir(session_id, true);
  if (!dir.ok()) return "";
  auto rev = revisionOfLog(*dir);
  if (!rev.ok()) return "";
  std::string key = std::to_string(rev->size) + ":" + std::to_string(rev->mod_time_ns);
  if (auto m = readStoredManifest(JoinPath(*dir, kManifestFile)); m.ok()) {
    if (auto id = readStorageIdentity(*dir, *m); id.ok()) key += ":" + id->generation;
  }
  return key;
}

// A transient failure: another connection or process held the database.
bool busyError(const Error& err) {
  if (const auto* e = As<projectiondb::SqliteError>(err)) {
    const int primary = e->code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
  }
  const std::string& text = err.Message();
  return Contains(text, "database is locked") || Contains(text, "database is busy") ||
         Contains(text, "database table is locked");
}

}  // namespace

std::shared_ptr<Query::indexPreparation> Query::startPreparation(
    std::mutex& mu, std::map<std::string, std::shared_ptr<indexPreparation>, std::less<>>& table, std::string_view kind,
    int priority, std::string_view session_id, const Context& owner, std::function<Error(const Context&)> build) {
  const std::string revision = preparationRevision(persistence_.get(), session_id);
  auto prep = std::make_shared<indexPreparation>();
  {
    std::lock_guard l(mu);
    auto it = table.find(session_id);
    if (it != table.end() && it->second->owner.SameAs(owner)) {
      const std::shared_ptr<indexPreparation>& have = it->second;
      if (!have->done.HasBeenNotified()) return have;
      // A failure stays the answer for its owner only while the log and the
      // storage generation it failed on are unchanged, and never when it was
      // a transient lock conflict: otherwise one busy database would disable
      // the session's history until the owner ends.
      if (have->err && !Is(have->err, kErrCanceled) && !busyError(have->err) && have->revision == revision) {
        return have;
      }
    }
    prep->owner = owner;
    prep->revision = revision;
    table.insert_or_assign(std::string(session_id), prep);
  }
  std::lock_guard l(rebuild_mu_);
  if (closed_) {
    prep->err = kErrCanceled;
    prep->done.Notify();
    return prep;
  }
  rebuild_wg_.Go(
      [this, prep, kind = std::string(kind), priority, sid = std::string(session_id), build = std::move(build)] {
        const Context& ctx = prep->owner;
        if (Error err = slots().acquire(ctx, priority)) {
          prep->err = err;
          prep->done.Notify();
          return;
        }
        auto permit = acquireHistoryPreparation(ctx);
        if (!permit.ok()) {
          prep->err = permit.error();
          prep->done.Notify();
          slots().release();
          return;
        }
        {
          auto lock = projectionLock(kind, sid);
          std::lock_guard pl(*lock);
          prep->err = build(ctx);
        }
        prep->done.Notify();
        (*permit)();
        slots().release();
      });
  return prep;
}

std::shared_ptr<Query::indexPreparation> Query::prepareHistoryLocator(std::string_view session_id,
                                                                      std::string_view index_path, const Context& ctx) {
  const Context owner = historyReadContext(session_id, &ctx);
  return startPreparation(history_mu_, history_preparations_, "history", 0, session_id, owner,
                          [this, sid = std::string(session_id), path = std::string(index_path)](const Context& c) {
                            return ensureHistoryIndex(c, *persistence_, sid, path);
                          });
}

std::shared_ptr<Query::indexPreparation> Query::prepareSearchIndex(std::string_view session_id,
                                                                   std::string_view index_path, const Context& ctx) {
  const Context owner = historyReadContext(session_id, &ctx);
  return startPreparation(
      search_mu_, search_preparations_, "search", 1, session_id, owner,
      [this, sid = std::string(session_id), path = std::string(index_path)](const Context& c) -> Error {
        TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(sid, true));
        return ensureSearchIndex(c, dir, sid, path);
      });
}

Result<bool> Query::historyLocatorReady(const Context& ctx, std::string_view session_id, std::string_view index_path) {
  TW_TRY(ctx.Err());
  {
    auto lock = projectionLock("history", session_id);
    std::unique_lock l(*lock, std::try_to_lock);
    if (!l.owns_lock()) return false;  // a build is running
    TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
    TW_ASSIGN_OR_RETURN(logRevision rev, revisionOfLog(dir));
    if (historyIndexCurrent(ctx, dir, index_path, session_id, rev)) return true;
  }
  std::shared_ptr<indexPreparation> prep = prepareHistoryLocator(session_id, index_path, ctx);
  if (!prep->done.HasBeenNotified()) return false;
  if (prep->err) return prep->err;
  return true;
}

}  // namespace tw::session
