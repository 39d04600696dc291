/*
 * Decides whether data derived from a session may still be used, by comparing the storage
 * generation on disk with the one the data was taken under. Content grants carry the generation in
 * their key, so a new generation makes the lookup miss; read scopes store it, and a reader
 * arriving with a newer one replaces and cancels the old scope. Contexts form a chain from
 * rebuild_ctx_ through the scope to its readers, so Close ends them all. The rebuild slots are a
 * separate counting gate whose slots pass directly from releaser to waiter.
 */
#include "session/query.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "historywork/historywork.h"
#include "session/errors.h"
#include "session/manifest.h"
#include "session/recovery_cache.h"
#include "session/service.h"

namespace tw::session {

namespace {

constexpr auto kContentGrantTTL = std::chrono::seconds(900);

// Marks a context that belongs to a read scope.
const ContextKey<std::shared_ptr<queryReadScope>> queryReadScopeKey{"session.queryReadScope"};

// Keeps the sentinel as a cause, so callers can match it with Is as well as by its message.
Error staleGeneration() {
  return Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
}

}  // namespace

std::string contentGrantKey(std::string_view session_id, std::string_view generation, std::string_view digest,
                            int64_t bytes, std::string_view index_digest) {
  // The zero bytes keep neighbouring fields apart: without them "ab" with "c" and "a" with "bc"
  // would give the same key.
  std::string key;
  key.append(session_id).push_back('\0');
  key.append(generation).push_back('\0');
  key.append(digest).push_back('\0');
  key.append(std::to_string(bytes)).push_back('\0');
  key.append(index_digest);
  return key;
}

// ---------------------------------------------------------------------------
// Rebuild slots.

Error rebuildSlots::acquire(const Context& ctx, int priority) {
  std::unique_lock l(mu_);
  // Waiters exist only while held_ equals capacity_, because release lowers held_ only when all
  // queues are empty. A newcomer therefore cannot overtake a waiter here. A free slot is given
  // without looking at ctx.
  if (held_ < capacity_) {
    held_++;
    return {};
  }
  // Keeps the index inside the three queues: 7 becomes 2 and -1 becomes 0.
  priority = std::clamp(priority, 0, 2);
  auto waiter = std::make_shared<rebuildWaiter>();
  queues_[priority].push_back(waiter);
  bool ended = false;
  {
    tw::internal::ContextWake wake(ctx, mu_, cv_);
    while (!waiter->granted && !wake.fired()) cv_.wait(l);
    // The grant decides, not the context: a waiter granted just as ctx ended owns a slot and must
    // release it. Only an ungranted waiter is still queued, and it must be removed or release
    // would hand a slot to nobody.
    ended = !waiter->granted;
    if (ended) {
      auto& q = queues_[priority];
      q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
    }
    // Unlocks before wake is destroyed, since wake was given mu_ as well.
    l.unlock();
  }
  if (!ended) return {};
  Error err = ctx.Err();
  return err ? err : kErrCanceled;
}

void rebuildSlots::release() {
  std::lock_guard l(mu_);
  // Scans from priority 0 upwards. With capacity 2, both slots held and one waiter queued, held_
  // stays 2 and the waiter becomes the owner.
  for (auto& q : queues_) {
    if (q.empty()) continue;
    auto waiter = q.front();
    q.pop_front();
    waiter->granted = true;  // the slot passes on; held_ stays
    // All waiters share cv_, so waking just one could wake a waiter that was not granted and leave
    // the right one asleep.
    cv_.notify_all();
    return;
  }
  if (held_ > 0) held_--;
}

int rebuildSlots::held() const {
  std::lock_guard l(mu_);
  return held_;
}

int rebuildSlots::waiting() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& q : queues_) n += q.size();
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// The handle.

std::shared_ptr<Query> Query::newQuery(std::string host_id, std::shared_ptr<FilesystemPersistence> persistence,
                                       std::weak_ptr<Service> service, Clock& clock) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, because AcquireHistoryReader calls weak_from_this.
  std::shared_ptr<Query> q(new Query());
  q->host_id_ = std::move(host_id);
  q->persistence_ = std::move(persistence);
  q->service_ = std::move(service);
  q->clock_ = &clock;
  auto [ctx, stop] = WithCancel(Context());
  q->rebuild_ctx_ = ctx;
  q->rebuild_stop_ = stop;
  q->slots_ = std::make_unique<rebuildSlots>(2);
  return q;
}

Query::~Query() {
  (void)Close();
}

void Query::SetMetadataOnly(bool on) {
  std::lock_guard l(rebuild_mu_);
  metadata_only_ = on;
}

bool Query::MetadataOnly() const {
  std::lock_guard l(rebuild_mu_);
  return metadata_only_;
}

void Query::SetMaintenance(std::shared_ptr<historywork::Coordinator> coordinator) {
  std::lock_guard l(rebuild_mu_);
  maintenance_ = std::move(coordinator);
}

std::string Query::StorageRoot() const {
  return persistence_ ? persistence_->Root() : std::string();
}

Error Query::validate(std::string_view host_id, std::string_view session_id) const {
  // An empty host is refused even if host_id_ is empty too.
  if (host_id.empty() || host_id != host_id_) {
    return Errorf("session: session host %q does not match service host %q", host_id, host_id_);
  }
  return validateSessionID(session_id);
}

std::shared_ptr<session::Runtime> Query::liveRuntime(std::string_view session_id) const {
  auto service = service_.lock();
  if (!service) return nullptr;
  return service->Runtime(host_id_, std::string(session_id));
}

Error Query::Close() {
  {
    std::lock_guard l(rebuild_mu_);
    // The cancel runs once, but a repeated call still waits below. The mutex is released before
    // the wait, so that background tasks needing rebuild_mu_ can finish.
    if (!closed_) {
      closed_ = true;
      if (rebuild_stop_) rebuild_stop_();
    }
  }
  metadata_idle_.notify_all();
  rebuild_wg_.Wait();
  return {};
}

// ---------------------------------------------------------------------------
// Storage generations.

std::string Query::storageGeneration(std::string_view session_id) const {
  // Every failure becomes "", which contentAuthorized treats as a refusal; StorageGeneration
  // reports the errors instead.
  if (!persistence_) return "";
  auto dir = persistence_->sessionDir(session_id, true);
  if (!dir.ok()) return "";
  auto m = readStoredManifest(JoinPath(*dir, kManifestFile));
  if (!m.ok()) return "";
  auto id = readStorageIdentity(*dir, *m);
  if (!id.ok()) return "";
  return id->generation;
}

Result<std::string> Query::StorageGeneration(const Context& ctx, std::string_view host_id,
                                             std::string_view session_id) const {
  TW_TRY(ctx.Err());
  TW_TRY(validate(host_id, session_id));
  if (!persistence_) return Error::New("session: persistence has no storage generation");
  TW_ASSIGN_OR_RETURN(std::string dir, persistence_->sessionDir(session_id, true));
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(dir, kManifestFile)));
  if (m.session_id != session_id) return staleGeneration();
  TW_ASSIGN_OR_RETURN(storageIdentity id, readStorageIdentity(dir, m));
  return id.generation;
}

// ---------------------------------------------------------------------------
// Content grants.

void Query::authorizeContentForGeneration(std::string_view session_id, std::string_view generation,
                                          std::string_view digest, int64_t bytes, std::string_view index_digest) {
  if (generation.empty()) return;
  std::lock_guard l(content_mu_);
  const WallTime now = clock_->Now();
  // Expired grants are swept at most once a minute: a page of history
  // grants one body per row, and sweeping the whole table at every grant
  // made reading a long session quadratic. A lookup checks the expiry
  // itself.
  if (now >= next_grant_prune_) {
    std::erase_if(content_grants_, [&](const auto& kv) { return kv.second <= now; });
    next_grant_prune_ = now + std::chrono::minutes(1);
  }
  // Granting the same content again replaces the expiry, so the 15 minutes start afresh.
  content_grants_[contentGrantKey(session_id, generation, digest, bytes, index_digest)] = now + kContentGrantTTL;
}

bool Query::contentAuthorized(std::string_view session_id, std::string_view digest, int64_t bytes,
                              std::string_view index_digest) {
  // Reads the generation from disk on each call, before taking content_mu_, so file access does
  // not block other grants.
  const std::string generation = storageGeneration(session_id);
  if (generation.empty()) return false;
  std::lock_guard l(content_mu_);
  const std::string key = contentGrantKey(session_id, generation, digest, bytes, index_digest);
  auto it = content_grants_.find(key);
  // The expiry instant itself is already too late: a grant made at 12:00:00 fails at 12:15:00.
  if (it != content_grants_.end() && it->second > clock_->Now()) return true;
  if (it != content_grants_.end()) content_grants_.erase(it);
  return false;
}

// ---------------------------------------------------------------------------
// Projection locks.

std::shared_ptr<std::mutex> Query::projectionLock(std::string_view kind, std::string_view session_id) {
  std::string key(kind);
  key.push_back('\0');
  key.append(session_id);
  // index_mu_ covers only the lookup. The caller locks the returned mutex afterwards, so a long
  // build for one session does not hold up lookups for others.
  std::lock_guard l(index_mu_);
  auto& m = index_locks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// ---------------------------------------------------------------------------
// Read scopes.

Result<Query::HistoryReader> Query::AcquireHistoryReader(std::string_view host_id, std::string_view session_id,
                                                         std::string_view generation) {
  TW_TRY(validate(host_id, session_id));
  if (generation.empty()) return staleGeneration();
  std::shared_ptr<queryReadScope> scope;
  std::function<void()> stale_cancel;
  {
    std::lock_guard l(read_mu_);
    // Checked under read_mu_, so the comparison and the joining or replacing of a scope form one
    // step for concurrent readers.
    TW_ASSIGN_OR_RETURN(std::string current, StorageGeneration(Context(), host_id, session_id));
    if (current != generation) return staleGeneration();
    auto it = read_scopes_.find(session_id);
    if (it != read_scopes_.end() && it->second->generation == generation) scope = it->second;
    if (!scope) {
      if (it != read_scopes_.end()) {
        // Only remembered here and called after the lock is dropped, so nothing set off by the
        // cancellation runs with read_mu_ held.
        stale_cancel = it->second->cancel;
        read_scopes_.erase(it);
      }
      scope = std::make_shared<queryReadScope>();
      auto [ctx, cancel] = WithCancel(rebuild_ctx_);
      scope->ctx = ctx;
      scope->cancel = cancel;
      scope->generation = std::string(generation);
      read_scopes_.emplace(std::string(session_id), scope);
    }
    scope->refs++;
  }
  // Holders of the replaced scope see their context end.
  if (stale_cancel) stale_cancel();
  HistoryReader reader;
  // The scope is attached to the reader's context, not to scope->ctx, which would make the scope
  // own itself. historyReadContext finds it through this key.
  reader.ctx = WithValue(scope->ctx, queryReadScopeKey, scope);
  auto once = std::make_shared<std::once_flag>();
  // A weak reference, so an unreleased reader does not keep the Query alive. Copies of release
  // share one flag and count as a single reader.
  std::weak_ptr<Query> self = weak_from_this();
  const std::string id(session_id);
  reader.release = [self, once, scope, id] {
    std::call_once(*once, [&] {
      auto q = self.lock();
      std::function<void()> cancel;
      if (q) {
        std::lock_guard l(q->read_mu_);
        if (--scope->refs <= 0) {
          cancel = scope->cancel;
          auto it = q->read_scopes_.find(id);
          // The entry may already belong to a newer scope. If a reader at generation g1 releases
          // after g2 has replaced it, its own scope is cancelled but the g2 entry must stay.
          if (it != q->read_scopes_.end() && it->second == scope) q->read_scopes_.erase(it);
        }
      } else {
        cancel = scope->cancel;
      }
      if (cancel) cancel();
    });
  };
  return reader;
}

size_t Query::readScopeCount() const {
  std::lock_guard l(read_mu_);
  return read_scopes_.size();
}

Context Query::historyReadContext(std::string_view, const Context* ctx) const {
  if (ctx) {
    // Returns the shared scope's context rather than the reader's own, so the work lasts as long
    // as any reader of that scope holds it, unless the scope is replaced or the Query closed.
    if (const auto* scope = ctx->Value(queryReadScopeKey); scope && *scope) return (*scope)->ctx;
    if (ctx->Done()) return *ctx;
  }
  return rebuild_ctx_;
}

Result<std::function<void()>> Query::acquireHistoryPreparation(const Context& ctx) {
  std::shared_ptr<historywork::Coordinator> coordinator;
  {
    std::lock_guard l(rebuild_mu_);
    // The copy keeps the coordinator alive if SetMaintenance swaps it meanwhile, and lets
    // Foreground run without rebuild_mu_.
    coordinator = maintenance_;
  }
  if (coordinator) return coordinator->Foreground(ctx);
  TW_TRY(ctx.Err());
  // Without a coordinator there is nothing to give back, but callers still get a function they can
  // call.
  return std::function<void()>([] {});
}

}  // namespace tw::session
