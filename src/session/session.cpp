#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "secrets/mask.h"
#include "session/brief_lock.h"
#include "session/errors.h"
#include "session/payload_content.h"
#include "session/store.h"
#include "sessioninbox/inbox.h"

namespace tw::session {
namespace {

// Payloads of a batch from which on its operation digest is computed beside
// the storing of them.
constexpr size_t kDigestBesideBytes = 1u << 20;

const Error& runtimeClosedError() {
  static const Error err = Error::New("session runtime is closed");
  return err;
}

WallTime nowUTC() {
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
}

// A refusal of the file system for want of space (or of quota).
bool outOfSpace(const Error& err) {
  const int code = ErrnoOf(err);
  return code == ENOSPC || code == EDQUOT;
}

int64_t prepareEstimate(const std::vector<Event>& stored) {
  int64_t n = 512;
  for (const Event& e : stored) {
    n += static_cast<int64_t>(e.kind.size() + e.id.size() + e.payload.str().size());
    if (e.payload_ref) {
      const auto& r = *e.payload_ref;
      n += 320 + static_cast<int64_t>(r.digest.size() + r.media_type.size() + r.name.size() + r.index_digest.size());
    } else {
      n += 256;
    }
    if (n > kQueueBudgetBytes) break;
  }
  return std::clamp<int64_t>(n, 1, kQueueBudgetBytes);
}

}  // namespace

// The digest of a new batch computed on a thread of its own from the
// batch's events (their buffer stays where it is when the batch and then its
// commit take the events over), with the ids the events take after it.
struct pendingOperationDigest {
  std::string hash;
  std::vector<std::string> ids;
  std::jthread thread;  // last: joined before the rest goes
};

PreparedBatch::PreparedBatch() = default;
PreparedBatch::PreparedBatch(PreparedBatch&&) noexcept = default;
PreparedBatch& PreparedBatch::operator=(PreparedBatch&& other) noexcept {
  if (this == &other) return *this;
  // A computation over the events about to go ends first.
  pending_digest_.reset();
  session_id_ = std::move(other.session_id_);
  writer_generation_ = other.writer_generation_;
  operation_id_ = std::move(other.operation_id_);
  turn_id_ = std::move(other.turn_id_);
  codec_ = std::move(other.codec_);
  events_ = std::move(other.events_);
  stored_events_ = std::move(other.stored_events_);
  hash_ = std::move(other.hash_);
  reservation_ = std::move(other.reservation_);
  prior_ = std::move(other.prior_);
  pending_digest_ = std::move(other.pending_digest_);
  return *this;
}
PreparedBatch::~PreparedBatch() = default;

void PreparedBatch::Release() {
  if (reservation_) reservation_->release();
}

namespace {

// Waits for a batch's digest computed beside it and gives `events` (the
// batch's, wherever they are now) their ids.
void settleOperationDigest(std::unique_ptr<pendingOperationDigest>& pending, std::string& hash,
                           std::vector<Event>& events) {
  if (!pending) return;
  pending->thread.join();
  hash = std::move(pending->hash);
  for (size_t i = 0; i < events.size() && i < pending->ids.size(); ++i) events[i].id = std::move(pending->ids[i]);
  pending.reset();
}

}  // namespace

MessagePtrs detachMessages(const MessagePtrs& messages) {
  return MessagePtrs(messages.begin(), messages.end());
}

std::shared_ptr<Session> Session::newSession(std::string id, const std::vector<Commit>& commits,
                                             session::Manifest manifest, Projection projection,
                                             std::shared_ptr<PersistenceBinding> binding) {
  auto s = std::shared_ptr<Session>(new Session());
  for (const Commit& c : commits) {
    // A later record of the same id replaces the earlier one, key and all
    // (the key is a view of its own record's id).
    auto rec = std::make_shared<const operationRecord>(c.operation_hash, c);
    s->operations_.erase(rec->operation_id());
    s->operations_.emplace(rec->operation_id(), std::move(rec));
  }
  s->next_ = commits.empty() ? 1 : commits.back().LastSequence() + 1;
  std::vector<std::string> ids;
  for (const auto& m : projection.messages) {
    if (m && !m->id.empty()) ids.push_back(m->id);
  }
  s->message_ids_ = messageIdentities(ids);
  s->id_ = std::move(id);
  s->manifest_ = std::move(manifest);
  s->projection_ = std::move(projection);
  s->binding_ = std::move(binding);
  return s;
}

Session::~Session() = default;

void Session::bind(boundState b) {
  std::lock_guard l(mu_);
  operations_.clear();
  while (!b.operations.empty()) {
    auto node = b.operations.extract(b.operations.begin());
    auto rec = std::make_shared<const operationRecord>(std::move(node.mapped()));
    operations_.emplace_hint(operations_.end(), rec->operation_id(), std::move(rec));
  }
  // With a recovery cache the records are those of operations the cache
  // does not hold yet (the ones an open replayed past its checkpoint, or all
  // when the open could not publish): the next checkpoint's.
  next_ = b.next;
  catalog_preview_ = std::move(b.catalog_preview);
  message_ids_ = std::move(b.message_ids);
  recent_messages_ = detachMessages(b.recent_messages);
  durable_recent_ = detachMessages(b.recent_messages);
  external_history_ = b.external_history;
  storage_generation_ = std::move(b.storage_generation);
  recovery_ = std::move(b.recovery);
  cold_handle_ = std::move(b.cold_handle);
  read_only_ = b.read_only;
  dir_ = std::move(b.dir);
  recovered_ = std::move(b.recovered);
}

std::optional<LogRecovery> Session::LogRecovered() const {
  std::lock_guard l(mu_);
  return recovered_;
}

std::shared_ptr<PersistenceBinding> Session::binding() const {
  std::lock_guard l(mu_);
  return binding_;
}

std::string Session::ID() const {
  std::lock_guard l(mu_);
  return id_;
}

Manifest Session::Manifest() const {
  std::lock_guard l(mu_);
  return manifest_;
}

uint64_t Session::EventSequence() const {
  std::lock_guard l(mu_);
  return next_ - 1;
}

std::string Session::StorageGeneration() const {
  std::lock_guard l(mu_);
  return storage_generation_;
}

std::string Session::ExplicitPermissionPreset() const {
  std::lock_guard l(mu_);
  if (projection_.permission_preset_sequence == 0) return "";
  if (manifest_.source && manifest_.inherited_events >= projection_.permission_preset_sequence) return "";
  return projection_.permission_preset;
}

const sessioncontent::Store* Session::ContentStore() const {
  std::shared_ptr<PersistenceBinding> b = binding();
  if (!b) return nullptr;
  auto* store = dynamic_cast<Store*>(b->handle().get());
  return store ? &store->ContentStore() : nullptr;
}

std::shared_ptr<SessionHandle> Session::Handle() const {
  std::lock_guard l(mu_);
  if (binding_) return binding_->handle();
  return cold_handle_;
}

std::shared_ptr<WritableSessionHandle> Session::WritableHandle() const {
  std::lock_guard l(mu_);
  if (!binding_) return nullptr;
  return std::dynamic_pointer_cast<WritableSessionHandle>(binding_->handle());
}

Result<PreparedBatch> Session::PrepareBatch(const std::string& operation_id, const Batch& batch) {
  return PrepareBatchContext(Context(), operation_id, batch);
}

Result<PreparedBatch> Session::PrepareBatchContext(const Context& ctx, const std::string& operation_id,
                                                   const Batch& batch) {
  return PrepareBatchContext(ctx, operation_id, Batch(batch));
}

Result<PreparedBatch> Session::PrepareBatchContext(const Context& ctx, const std::string& operation_id_arg,
                                                   Batch&& batch) {
  std::string op(TrimSpace(operation_id_arg));
  if (op.empty()) op = std::string(TrimSpace(batch.operation_id));
  if (op.empty() || batch.events.empty()) return Error::New("session: operation id and events are required");
  // What the batch needs of the session is read under one lock: concurrent
  // writers contend for it on every commit.
  std::string session_id;
  uint64_t generation;
  std::string codec;
  std::shared_ptr<PersistenceBinding> binding;
  std::optional<operationRecord> known;
  std::shared_ptr<recoveryStore> recovery;
  {
    lockBriefly(mu_);
    std::lock_guard l(mu_, std::adopt_lock);
    session_id = id_;
    generation = manifest_.writer_generation;
    codec = manifest_.codec;
    binding = binding_;
    if (auto it = operations_.find(op); it != operations_.end()) known = *it->second;
    recovery = recovery_;
  }

  std::vector<Event> events = std::move(batch.events);
  std::string turn_id(TrimSpace(batch.turn_id));
  if (turn_id.empty()) {
    for (const Event& e : events) {
      if (TrimSpace(e.kind) == "turn/start") {
        std::string seed = "turn";
        seed.push_back('\0');
        seed += session_id;
        seed.push_back('\0');
        seed += op;
        turn_id = deterministicID(seed);
        break;
      }
    }
  }
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    e.kind = std::string(TrimSpace(e.kind));
    if (e.kind == "message/retract") {
      if (e.optional) return Error::New("message/retract must be required");
      e.required = true;
    }
    if (e.kind.empty()) return Errorf("session: events[%d].kind is required", i);
    if (!e.optional && !knownEventKinds().count(e.kind)) {
      return Errorf("%w: unknown required event %q", ErrUnsupportedStorageVersion, e.kind);
    }
    TW_TRY(checkReplacementIdentities(e));
    e.sequence = 0;
  }
  TW_TRY(checkOperationPayloads(events));

  // The stored form of each event, with the id it gets (ids); one whose
  // payload goes to the content store is copied without the payload
  // (megabytes of tool arguments). The events are only read.
  std::vector<Event> stored;
  const sessioncontent::Store* content = nullptr;
  auto store_payloads = [&](const std::vector<std::string>& ids) -> Error {
    stored.clear();
    stored.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (codec != kFramedCodec || e.payload.str().size() <= kInlinePayloadLimit) {
        stored.push_back(e);
        stored.back().id = ids[i];
        continue;
      }
      if (!content) content = ContentStore();
      if (!content) return Error::New("session: content store unavailable for large event payload");
      auto ref = putEventPayload(ctx, *content, e.payload.str());
      if (!ref.ok() && outOfSpace(ref.error())) {
        // A full disk refuses the content store now: the payload waits in
        // the queued commit, inline, and the log's writer puts it into the
        // content store when it writes the commit. Until there is space the
        // commit stays queued, like any commit whose append the disk
        // refused, and a later flush writes it.
        stored.push_back(e);
        stored.back().id = ids[i];
        continue;
      }
      if (!ref.ok()) return Errorf("prepare event %s content: %w", ids[i], ref.error());
      Event& s = stored.emplace_back();
      s.id = ids[i];
      s.sequence = e.sequence;
      s.kind = e.kind;
      s.optional = e.optional;
      s.required = e.required;
      s.payload_ref = *ref;
    }
    return Error();
  };
  auto event_ids = [&] {
    std::vector<std::string> ids;
    ids.reserve(events.size());
    for (const Event& e : events) ids.push_back(e.id.empty() ? randomID() : e.id);
    return ids;
  };

  // A new operation whose payloads go unmasked to the content store has
  // them stored, and its commit begun, while its digest is computed on a
  // thread of its own (both only read the events; megabytes of tool
  // arguments take each a few milliseconds). Anything else is done in order.
  size_t payload_bytes = 0;
  for (const Event& e : events) payload_bytes += e.payload.str().size();
  const bool beside = binding && codec == kFramedCodec && payload_bytes >= kDigestBesideBytes && !secrets::Masker();
  Result<std::optional<operationRecord>> found = std::optional<operationRecord>();
  std::string hash;
  std::unique_ptr<pendingOperationDigest> pending;
  bool stored_already = false;
  if (beside) {
    found = known ? Result<std::optional<operationRecord>>(std::move(known)) : lookupStoredOperation(recovery, op);
    if (found.ok() && !*found) {
      // The digest is first needed when the batch is committed: it goes on
      // meanwhile, over the events as they are now (their ids are given
      // once it is done).
      pending = std::make_unique<pendingOperationDigest>();
      pending->ids = event_ids();
      pending->thread = std::jthread(
          [d = pending.get(), session_id = std::string(session_id), turn_id, events = std::span<const Event>(events)] {
            d->hash = hashCheckedOperation(session_id, turn_id, events);
          });
      if (Error put_err = store_payloads(pending->ids)) return put_err;
      stored_already = true;
    } else {
      hash = hashCheckedOperation(session_id, turn_id, events);
    }
  } else {
    hash = hashCheckedOperation(session_id, turn_id, events);
    const secrets::Mask mask = secrets::Masker();
    for (Event& e : events) maskSessionEventPayload(mask, e);
    found = known ? Result<std::optional<operationRecord>>(std::move(known)) : lookupStoredOperation(recovery, op);
  }

  if (!found.ok()) return Errorf("session: lookup operation %q: %w", op, found.error());
  std::optional<operationRecord> prior;
  if (*found) {
    if ((*found)->hash() != hash) return Errorf("%w: %q", ErrOperationConflict, op);
    prior = **found;
  }
  if (!stored_already) {
    for (Event& e : events) {
      if (e.id.empty()) e.id = randomID();
    }
    if (!binding) return ErrReadOnlyHandle;
    std::vector<std::string> ids;
    for (const Event& e : events) ids.push_back(e.id);
    TW_TRY(store_payloads(ids));
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<queueReservation> reservation, binding->reserve(ctx, prepareEstimate(stored)));

  PreparedBatch out;
  out.session_id_ = session_id;
  out.writer_generation_ = generation;
  out.operation_id_ = op;
  out.turn_id_ = turn_id;
  out.codec_ = std::move(codec);
  out.events_ = std::move(events);
  out.stored_events_ = std::move(stored);
  out.hash_ = std::move(hash);
  out.reservation_ = std::move(reservation);
  out.prior_ = std::move(prior);
  out.pending_digest_ = std::move(pending);
  return out;
}

Result<std::optional<operationRecord>> Session::lookupOperation(const std::string& operation_id) {
  std::shared_ptr<recoveryStore> recovery;
  {
    std::lock_guard l(mu_);
    auto it = operations_.find(operation_id);
    if (it != operations_.end()) return std::optional<operationRecord>(*it->second);
    recovery = recovery_;
  }
  return lookupStoredOperation(recovery, operation_id);
}

Result<std::optional<operationRecord>> Session::lookupStoredOperation(const std::shared_ptr<recoveryStore>& recovery,
                                                                      const std::string& operation_id) {
  if (!recovery) return std::optional<operationRecord>();
  TW_ASSIGN_OR_RETURN(std::optional<operationRecord> rec, recovery->lookupOperation(operation_id));
  if (rec) {
    std::lock_guard l(mu_);
    rec->setManifest(manifest_.schema_version, manifest_.codec);
  }
  return rec;
}

Result<Commit> Session::replayOf(const operationRecord& rec, const std::vector<Event>& events) const {
  Commit c = rec.header();
  c.events = events;
  for (size_t i = 0; i < c.events.size(); ++i) c.events[i].sequence = c.first_sequence + i;
  return c;
}

Result<Commit> Session::CommitPrepared(PreparedBatch& batch) {
  return commitPrepared(std::nullopt, batch);
}

Result<Commit> Session::commitPrepared(std::optional<uint64_t> expected_title_sequence, PreparedBatch& batch) {
  struct ReleaseOnExit {
    PreparedBatch& b;
    ~ReleaseOnExit() { b.Release(); }
  } release{batch};
  if (batch.events_.empty()) return Error::New("session: operation id and events are required");

  // Committing writers contend for the session lock, so everything that
  // does not depend on the session's state is made before it: the events
  // are taken over (a batch is committed once; a large payload's bytes stay
  // where they are), their messages decoded and the message ids they name
  // read, the commit's id drawn, and the records that the lock only fills
  // in (the kept and stored commits, the operation's map entries)
  // allocated. Under the lock the commit is numbered, checked and folded;
  // the fold, the recent window and the transcript find each message
  // decoded.
  auto kept = std::make_shared<Commit>();
  Commit& c = *kept;
  c.events = std::move(batch.events_);
  auto stored = std::make_shared<Commit>();
  stored->events = std::move(batch.stored_events_);
  MessageDecodeScope decoded_once;
  for (const Event& e : c.events) decoded_once.Keep(e);
  settleOperationDigest(batch.pending_digest_, batch.hash_, c.events);
  const std::vector<messageIdEvent> named = readMessageIdEvents(c, true);
  c.codec = batch.codec_;
  c.record_type = std::string(kCommitRecordType);
  c.id = randomID();
  c.operation_id = batch.operation_id_;
  c.operation_hash = batch.hash_;
  c.event_count = static_cast<int64_t>(c.events.size());
  c.turn_id = batch.turn_id_;
  auto record = std::make_shared<operationRecord>(c.operation_hash, c);
  std::map<std::string_view, sharedOperation> record_entry;
  record_entry.emplace(record->operation_id(), nullptr);
  std::vector<Event> stored_events = std::move(stored->events);
  *stored = headerOf(c);
  stored->events = std::move(stored_events);
  // The projection that a commit replaces is released after the lock.
  Projection retired;
  lockBriefly(mu_);
  std::unique_lock l(mu_, std::adopt_lock);
  if (expected_title_sequence && *expected_title_sequence != projection_.title_sequence) return ErrTitleChanged;
  if (batch.session_id_ != id_ || batch.writer_generation_ != manifest_.writer_generation) {
    return ErrStaleWriterGeneration;
  }
  if (read_only_) return ErrReadOnlyHandle;
  if (sealed_) return sealed_error_ ? sealed_error_ : runtimeClosedError();
  if (auto it = operations_.find(batch.operation_id_); it != operations_.end()) {
    if (it->second->hash() != batch.hash_) return Errorf("%w: %q", ErrOperationConflict, batch.operation_id_);
    return replayOf(*it->second, c.events);
  }
  if (batch.prior_) return replayOf(*batch.prior_, c.events);

  // The header as the manifest has it now (its codec was read when the
  // batch was prepared).
  auto number = [&](Commit& h) {
    h.schema_version = manifest_.schema_version;
    if (h.codec != manifest_.codec) h.codec = manifest_.codec;
    h.first_sequence = next_;
    h.writer_generation = manifest_.writer_generation;
  };
  number(c);
  c.created_at.value = nowUTC();
  for (size_t i = 0; i < c.events.size(); ++i) c.events[i].sequence = c.first_sequence + i;
  number(*stored);
  stored->created_at = c.created_at;
  record->number(manifest_.schema_version, manifest_.codec, next_, manifest_.writer_generation, c.created_at);
  for (size_t i = 0; i < stored->events.size(); ++i) stored->events[i].sequence = c.first_sequence + i;

  messageChange change = message_ids_.changeFor(named);
  if (!change.duplicate.empty()) return duplicateMessageError(change.duplicate);
  Projection folded = cloneProjection(projection_);
  TW_TRY(applyProjectionCommit(folded, c));
  if (!binding_) return ErrReadOnlyHandle;

  TW_TRY(binding_->accept(
      batch.reservation_,
      [&] {
        commits_.push_back(kept);
        retired = std::exchange(projection_, std::move(folded));
        if (change.replaced || !message_ids_.present()) message_ids_ = messageIdentities(std::vector<std::string>{});
        message_ids_.apply(change);
        // The recent window follows the log; a commit the reducer accepted
        // always fits it, so a failure here only leaves the window behind.
        (void)applyRecentCommit(recent_messages_, c);
        next_ = c.LastSequence() + 1;
        operations_.erase(c.operation_id);
        record_entry.begin()->second = record;
        operations_.insert(record_entry.extract(record_entry.begin()));
        acceptTranscriptCommit(c);
      },
      std::shared_ptr<const Commit>(std::move(stored))));
  l.unlock();
  // The kept commit is shared with readers now, who only read it.
  return Commit(c);
}

Result<Commit> Session::Append(const Context& ctx, const Batch& batch) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(PreparedBatch prepared, PrepareBatchContext(ctx, batch.operation_id, batch));
  return commitPrepared(std::nullopt, prepared);
}

Result<Commit> Session::AppendBatch(const Context& ctx, const std::string& operation_id,
                                    const std::vector<Event>& events) {
  Batch b;
  b.operation_id = operation_id;
  b.events = events;
  return Append(ctx, b);
}

DurableResult Session::Flush(const Context& ctx) {
  auto b = binding();
  if (!b) return {0, ErrReadOnlyHandle};
  return b->Flush(ctx);
}

void Session::settlePublications() {
  if (auto b = binding()) b->settle();
}

void Session::leaveRecoveryToNextOpen() {
  if (auto b = binding()) b->leaveRecoveryToNextOpen();
}

DurableResult Session::FlushThrough(const Context& ctx, uint64_t watermark) {
  auto b = binding();
  if (!b) return {0, ErrReadOnlyHandle};
  if (watermark > EventSequence()) {
    return {b->durableSequence(), Error::New("session: watermark exceeds accepted sequence")};
  }
  return b->FlushThrough(ctx, watermark);
}

Result<DurableReceipt> Session::Sync(const Context& ctx) {
  auto h = Handle();
  if (!h) return ErrReadOnlyHandle;
  return h->Sync(ctx);
}

Result<EventPage> Session::Read(const Context& ctx, uint64_t after, int limit) {
  auto h = Handle();
  if (!h) return ErrFileClosed();
  return h->Read(ctx, after, limit);
}

void Session::seal(Error err) {
  std::shared_ptr<PersistenceBinding> b;
  {
    std::lock_guard l(mu_);
    sealed_ = true;
    sealed_error_ = std::move(err);
    b = binding_;
  }
  if (b) b->stopAccepting();
}

Error Session::close(const Context& ctx) {
  seal(Error::New("session runtime is closed"));
  std::shared_ptr<PersistenceBinding> b;
  std::shared_ptr<SessionHandle> cold;
  {
    std::lock_guard l(mu_);
    b = binding_;
    cold = cold_handle_;
  }
  if (b) return b->Close(ctx);
  if (cold) return cold->Close(ctx);
  return {};
}

std::shared_ptr<checkpoint::Store> Session::FileCheckpoints(const std::string& workspace_root,
                                                            const checkpoint::Options& options) {
  std::lock_guard fl(file_checkpoints_.mu);
  if (!file_checkpoints_.store) {
    std::string dir, id;
    {
      std::lock_guard l(mu_);
      dir = dir_;
      id = id_;
    }
    const std::string store_dir = dir.empty() ? "" : JoinPath(dir, "file-checkpoints");
    file_checkpoints_.store = checkpoint::New(store_dir, workspace_root, options);
    if (file_checkpoints_.store) file_checkpoints_.store->SetSessionID(id);
  }
  return file_checkpoints_.store;
}

Error Session::freezeFileCheckpoints(const std::function<Error()>& fn) {
  std::lock_guard fl(file_checkpoints_.mu);
  if (file_checkpoints_.store) return file_checkpoints_.store->FreezeSnapshot(fn);
  return fn ? fn() : Error();
}

// ---- snapshots and pages ----

namespace {

// The fold behind materializeSnapshotMessages; `commit_at(i)` gives the i-th
// of `count` commits still in memory.
template <class CommitAt>
Result<MessagePtrs> materializeMessages(SessionHandle* reader, size_t count, CommitAt&& commit_at, uint64_t through) {
  Projection state = emptyProjection();
  uint64_t applied = 0;
  if (reader) {
    uint64_t cursor = 0;
    while (true) {
      TW_ASSIGN_OR_RETURN(EventPage page, reader->Read(Context(), cursor, 1000));
      applied = cursor;
      for (const Commit& c : page.commits) {
        if (c.LastSequence() > through) break;
        TW_TRY(applyProjectionCommit(state, c));
        state.model_messages.clear();
        applied = c.LastSequence();
      }
      if (!page.truncated || applied >= through) break;
      if (applied <= cursor) return Errorf("%w: full snapshot cursor did not advance", ErrDamagedStore);
      cursor = applied;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const Commit& c = commit_at(i);
    if (c.LastSequence() <= applied || c.first_sequence > through) continue;
    TW_TRY(applyProjectionCommit(state, c));
    state.model_messages.clear();
    applied = c.LastSequence();
  }
  return state.messages;
}

}  // namespace

Result<MessagePtrs> materializeSnapshotMessages(SessionHandle* reader, const std::vector<Commit>& commits,
                                                uint64_t through) {
  return materializeMessages(reader, commits.size(), [&](size_t i) -> const Commit& { return commits[i]; }, through);
}

Result<MessagePtrs> materializeSnapshotMessages(SessionHandle* reader,
                                                const std::vector<std::shared_ptr<const Commit>>& commits,
                                                uint64_t through) {
  return materializeMessages(reader, commits.size(), [&](size_t i) -> const Commit& { return *commits[i]; }, through);
}

session::Snapshot Session::snapshot(bool include_messages, bool include_model) {
  Projection p;
  uint64_t next;
  bool external;
  std::vector<std::shared_ptr<const Commit>> commits;
  std::shared_ptr<SessionHandle> reader;
  std::shared_ptr<PersistenceBinding> b;
  {
    std::lock_guard l(mu_);
    if (!include_messages && !include_model) {
      // The turn's sampling attempts and tool calls grow with every round
      // and only the reducer counts them: a snapshot without the
      // conversation leaves them out too, instead of copying them at every
      // event of a long turn.
      StringSet attempts = std::move(projection_.current_attempts);
      StringSet calls = std::move(projection_.current_calls);
      projection_.current_attempts.clear();
      projection_.current_calls.clear();
      p = projection_;
      projection_.current_attempts = std::move(attempts);
      projection_.current_calls = std::move(calls);
    } else {
      p = projection_;
    }
    next = next_;
    external = external_history_;
    if (include_messages && external) commits = commits_;
    b = binding_;
    reader = binding_ ? binding_->handle() : cold_handle_;
  }
  session::Snapshot out;
  if (include_messages && external) {
    auto rebuilt = materializeSnapshotMessages(reader.get(), commits, next - 1);
    if (rebuilt.ok()) {
      p.messages = std::move(*rebuilt);
      p.message_index.Reset();
    } else {
      // The conversation is only partly in memory: say so instead of passing
      // it off as whole.
      out.persistence_error = "history rebuild failed: " + rebuilt.error().Message();
    }
  }
  if (!include_messages) p.messages.clear();
  if (!include_model) {
    p.model_messages.clear();
    p.turns.clear();
  }
  // The copy made under the lock is the clone (cloneProjection) once its
  // maintenance receipt is a copy of its own.
  p.context_maintenance = agent::CloneSessionContextMaintenance(p.context_maintenance);
  out.projection = std::move(p);
  out.event_sequence = next - 1;
  if (b) {
    PersistenceProgress pr = b->progress();
    out.durable_sequence = pr.durable;
    out.persistence_status = pr.state;
    if (!pr.error.empty()) {
      out.persistence_error = out.persistence_error.empty() ? pr.error : pr.error + "; " + out.persistence_error;
    }
  }
  // The lists share their chunks with the live projection, which never
  // changes a chunk once made; evidence lists are shared the same way, as
  // they are replaced, never changed, once a projection holds them.
  out.projection.message_index.Reset();
  out.projection.model_message_index.Reset();
  return out;
}

session::Snapshot Session::Snapshot() {
  return snapshot(true, true);
}

session::Snapshot Session::StateSnapshot() {
  return snapshot(false, false);
}

Result<EventPage> Session::AcceptedPage(const Context& ctx, uint64_t after, int limit) {
  return AcceptedPage(ctx, after, limit, nullptr);
}

Result<EventPage> Session::AcceptedPage(const Context& ctx, uint64_t after, int limit, const PageResume* resume) {
  TW_TRY(ctx.Err());
  if (limit == 0) limit = 100;
  if (limit < 1 || limit > 1000) return Error::New("session: read limit must be 1..1000 commits");
  std::vector<std::shared_ptr<const Commit>> commits;
  std::shared_ptr<SessionHandle> handle;
  {
    std::lock_guard l(mu_);
    commits = commits_;
    handle = binding_ ? binding_->handle() : cold_handle_;
  }
  EventPage page;
  if (handle) {
    TW_ASSIGN_OR_RETURN(page,
                        resume ? handle->ReadResuming(ctx, after, limit, *resume) : handle->Read(ctx, after, limit));
    if (page.truncated || page.commits.size() >= static_cast<size_t>(limit)) return page;
  }
  for (const auto& kept : commits) {
    const Commit& c = *kept;
    if (c.LastSequence() <= after) continue;
    if (!page.commits.empty() && c.LastSequence() <= page.commits.back().LastSequence()) continue;
    if (page.commits.size() >= static_cast<size_t>(limit)) {
      page.truncated = true;
      break;
    }
    page.commits.push_back(c);
    page.next = c.LastSequence();
  }
  return page;
}

MessagePtrs Session::DeriveMessages() const {
  std::lock_guard l(mu_);
  return projection_.model_messages.items();
}

MessagePtrs Session::ResumedConversation(const MessagePtrs& model) const {
  MessagePtrs tail;
  {
    std::lock_guard l(mu_);
    // The transcript's newest part: the recent window, or the whole
    // conversation while it is still in memory.
    tail = recent_messages_.empty() ? projection_.messages.items() : recent_messages_;
  }
  return WithInterruptedRecords(model, tail);
}

MessagePtrs Session::DisplayedConversation(const MessagePtrs& model) const {
  MessagePtrs tail;
  {
    std::lock_guard l(mu_);
    tail = recent_messages_.empty() ? projection_.messages.items() : recent_messages_;
  }
  MessagePtrs out = WithInterruptedRecords(model, tail);
  std::unordered_map<std::string_view, const MessagePtr*> records;
  for (const MessagePtr& m : tail) {
    if (m && !m->local_only && !m->id.empty() && m->role == provider::kRoleUser) records.emplace(m->id, &m);
  }
  for (MessagePtr& m : out) {
    if (!m || m->local_only || m->role != provider::kRoleUser) continue;
    if (auto it = records.find(m->id); it != records.end()) m = *it->second;
  }
  return out;
}

catalogMetadata Session::CatalogMetadata() const {
  std::lock_guard l(mu_);
  return metadataFromProjection(next_ - 1, manifest_, projection_);
}

int64_t Session::cacheWeight() const {
  std::lock_guard l(mu_);
  int64_t w = 65536;
  for (const auto& [key, r] : projection_.rejected_tool_results) {
    w += static_cast<int64_t>(key.size() + r.tool_call_id.size() + r.name.size() + r.state.size()) + 128;
  }
  for (const auto& m : projection_.model_messages) {
    if (!m) continue;
    w += static_cast<int64_t>(m->content.size() + m->id.size() + m->raw_content.size() + m->reasoning_content.size() +
                              m->reasoning_signature.size() + m->original.size());
    for (const auto& img : m->images) w += static_cast<int64_t>(img.size());
    for (const auto& tc : m->tool_calls) {
      w += static_cast<int64_t>(tc.id.size() + tc.name.size() + tc.arguments.size() + tc.diff.size());
    }
    for (const auto& item : m->responses_items) w += static_cast<int64_t>(item.str().size());
    for (const auto& tb : m->thinking_blocks) {
      auto encoded = json::Marshal(tb);
      if (encoded.ok()) w += static_cast<int64_t>(encoded->size());
    }
  }
  w += static_cast<int64_t>(projection_.plan_state.str().size() + projection_.goal_state.str().size());
  return w;
}

session::RecentSnapshot Session::RecentSnapshot() {
  std::shared_ptr<PersistenceBinding> b = binding();
  const uint64_t d = b ? b->durableSequence() : 0;
  session::RecentSnapshot out;
  MessagePtrs messages;
  std::string dir;
  {
    std::lock_guard l(mu_);
    messages = detachMessages(durable_recent_);
    dir = binding_ ? binding_->dir() : "";
    out.version = 1;
    out.session_id = id_;
    out.storage_generation = storage_generation_;
    out.durable_sequence = d;
    out.title = projection_.title;
    out.model_ref = projection_.model_ref;
    out.model_identity = projection_.model_identity;
    int turns = 0;
    for (const auto& t : projection_.turns) {
      if (!projection_.hidden_turns.count(t.turn_id)) turns++;
    }
    out.total_turns = turns;
  }
  if (!dir.empty()) {
    auto entries = buildRecentEntries(Context(), dir, messages, d, out.total_turns);
    if (entries.ok()) out.entries = std::move(*entries);
  }
  return out;
}

void Session::externalizeDurableHistory() {
  std::lock_guard l(mu_);
  if (external_history_) return;
  if (catalog_preview_.empty()) {
    for (const auto& m : projection_.messages) {
      if (!m) continue;
      std::string p = catalogMessagePreview(*m);
      if (!p.empty()) {
        catalog_preview_ = std::move(p);
        break;
      }
    }
  }
  Projection p = projection_;
  p.messages.clear();
  projection_ = std::move(p);
  external_history_ = true;
}

// ---- binding sources ----

std::optional<catalogMetadata> Session::metadataForDurable(uint64_t d) const {
  std::lock_guard l(mu_);
  if (next_ != d + 1) return std::nullopt;
  return metadataFromProjection(d, manifest_, projection_);
}

std::optional<recoveryPublishState> Session::recoveryForDurable(uint64_t d) const {
  std::unique_lock l(mu_);
  if (!recovery_ || next_ != d + 1 || !binding_) return std::nullopt;
  auto* store = dynamic_cast<Store*>(binding_->handle().get());
  if (!store) return std::nullopt;
  const durableTip tip = store->Tip();
  recoveryPublishState out;
  recoveryCheckpoint& c = out.checkpoint;
  c.version = 1;
  c.storage_revision = kStorageRevision;
  c.projection_version = kRecoveryProjectionVersion;
  c.session_id = id_;
  c.storage_generation = storage_generation_;
  c.durable_sequence = d;
  c.log_offset = tip.log_offset;
  c.anchor_offset = tip.anchor_offset;
  c.anchor_first = tip.anchor_first;
  c.anchor_commit_id = tip.anchor_commit_id;
  c.anchor_hash = tip.anchor_hash;
  c.projection = cloneProjection(projection_);
  c.projection.messages.clear();
  c.recent_messages = detachMessages(recent_messages_);
  c.catalog_preview = catalog_preview_;
  const SharedList<std::string> ids = message_ids_.unordered();
  for (const auto& [id, rec] : operations_) {
    if (rec->LastSequence() <= d) out.operations.push_back(rec);
  }
  // Commits wait for the lock: every message id is copied and sorted after it.
  l.unlock();
  c.message_ids = sortedIDs(ids);
  return out;
}

std::optional<recentPublication> Session::recentForDurable(uint64_t d) const {
  std::lock_guard l(mu_);
  if (!recovery_ || next_ != d + 1) return std::nullopt;
  recentPublication r;
  r.session_id = id_;
  r.storage_generation = storage_generation_;
  r.durable_sequence = d;
  r.title = projection_.title;
  r.model_ref = projection_.model_ref;
  r.model_identity = projection_.model_identity;
  for (const TurnBoundary& b : projection_.turns) {
    if (projection_.hidden_turns.count(b.turn_id) == 0) ++r.total_turns;
  }
  r.recent_messages = detachMessages(recent_messages_);
  r.submissions = projection_.submissions;
  return r;
}

namespace {

// The accepted commits, from the front, that end at or before d, taken out
// of commits (for the caller to free once it let go of the session lock).
std::vector<std::shared_ptr<const Commit>> takeCommitsThrough(std::vector<std::shared_ptr<const Commit>>& commits,
                                                              uint64_t d) {
  size_t n = 0;
  while (n < commits.size() && commits[n]->LastSequence() <= d) n++;
  const auto end = commits.begin() + static_cast<std::ptrdiff_t>(n);
  std::vector<std::shared_ptr<const Commit>> taken(std::make_move_iterator(commits.begin()),
                                                   std::make_move_iterator(end));
  commits.erase(commits.begin(), end);
  return taken;
}

}  // namespace

void Session::commitsDurable(uint64_t d) {
  // The commits are freed after the session lock is released.
  std::vector<std::shared_ptr<const Commit>> released;
  {
    std::lock_guard l(mu_);
    released = takeCommitsThrough(commits_, d);
  }
}

size_t Session::heldCommits() const {
  std::lock_guard l(mu_);
  return commits_.size();
}

void Session::recoveryPublished(uint64_t d, bool cached) {
  // What is let go of (released commits, the former recent messages and
  // projection) is freed after the session lock is released: the agent's
  // next commit waits for that lock.
  std::vector<std::shared_ptr<const Commit>> released;
  Projection former_projection;
  MessagePtrs former_recent;
  std::lock_guard l(mu_);
  if (next_ == d + 1) {
    former_recent = std::move(durable_recent_);
    durable_recent_ = detachMessages(recent_messages_);
  }
  if (cached && recovery_) {
    // The operation records leave memory only when a cache answers for
    // them; otherwise a retry after this point would be appended again.
    for (auto it = operations_.begin(); it != operations_.end();) {
      if (it->second->LastSequence() > d) {
        ++it;
        continue;
      }
      it = operations_.erase(it);
    }
  }
  released = takeCommitsThrough(commits_, d);
  if (external_history_ && !projection_.messages.empty()) {
    Projection p = projection_;
    p.messages.clear();
    former_projection = std::exchange(projection_, std::move(p));
  }
}

// ---- interrupted turns ----

std::vector<Event> ClosureEvents(std::string_view interaction_state, std::string_view tool_error, const Projection& p) {
  std::vector<Event> out;
  out.reserve(p.active_tools.size() + p.interactions.size() + p.active_steps.size());
  auto make = [](std::string kind, std::string payload) {
    Event e;
    e.kind = std::move(kind);
    e.payload = json::RawMessage(std::move(payload));
    return e;
  };
  for (const auto& [id, name] : p.active_tools) {
    json::Writer w;
    w.BeginObject();
    w.Key("error").String(tool_error);
    w.Key("id").String(id);
    w.Key("name").String(name);
    w.Key("runState").String(p.started_tools.count(id) ? "unknown" : "not_started");
    w.EndObject();
    out.push_back(make("tool/result", w.Take()));
  }
  for (const auto& [id, state] : p.interactions) {
    json::Writer w;
    w.BeginObject();
    w.Key("id").String(id);
    w.Key("state").String(interaction_state);
    w.EndObject();
    out.push_back(make("interaction/resolved", w.Take()));
  }
  for (const auto& [id, on] : p.active_steps) {
    json::Writer w;
    w.BeginObject();
    w.Key("id").String(id);
    w.EndObject();
    out.push_back(make("step/end", w.Take()));
  }
  return out;
}

Result<Session::Recovered> Session::RecoverInterrupted(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (read_only_ || !binding_) return ErrReadOnlyHandle;
  }
  session::Snapshot snap = StateSnapshot();
  const Projection& p = snap.projection;
  if (p.turn_id.empty()) return Recovered{};
  std::vector<Event> events;
  if (p.stream_checkpoint) {
    TW_ASSIGN_OR_RETURN(std::string message, p.stream_checkpoint->MarshalJSON());
    json::Writer w;
    w.BeginObject();
    w.Key("message").Raw(message);
    w.EndObject();
    Event e;
    e.kind = "message/upsert";
    e.payload = json::RawMessage(w.Take());
    events.push_back(std::move(e));
  }
  for (Event& e : ClosureEvents("unavailable", "previous runtime exited before recording a result", p)) {
    events.push_back(std::move(e));
  }
  Event end;
  end.kind = "turn/end";
  end.payload = json::RawMessage(R"({"status":"interrupted"})");
  events.push_back(std::move(end));
  Batch b;
  b.operation_id = "turn-finalize:" + p.turn_id;
  b.turn_id = p.turn_id;
  b.events = std::move(events);
  TW_ASSIGN_OR_RETURN(Commit c, Append(ctx, b));
  DurableResult flushed = Flush(ctx);
  if (flushed.error) return flushed.error;
  return Recovered{true, std::move(c)};
}

// ---- inbox ----

Result<std::vector<sessioncontent::Ref>> collectInboxContentRefsChecked(const Context& ctx,
                                                                        std::string_view session_dir) {
  const std::string inbox = JoinPath(session_dir, "inbox");
  TW_ASSIGN_OR_RETURN(std::function<void()> release, sessioninbox::FreezeSnapshot(ctx, inbox));
  auto refs = sessioninbox::FrozenContentRefs(inbox);
  if (release) release();
  return refs;
}

}  // namespace tw::session
