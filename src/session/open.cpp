#include "session/open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "fileutil/stale_temps.h"
#include "fileutil/unique_fd.h"
#include "identitylock/identitylock.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/names.h"
#include "session/recovery_cache.h"
#include "session/repair.h"
#include "session/startup.h"

namespace tw::session {
namespace {

// The manifest of a session directory that is still as createWithOptions
// made it: its manifest at the first writer generation (every writer's
// open after the creating one raises it) and its log empty. Called under
// the session's writer; nullopt when the directory is otherwise.
std::optional<Manifest> untouchedCreation(const std::string& dir, std::string_view id, const std::string& log_path) {
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  if (!m.ok() || m->session_id != id || m->writer_generation != 1) return std::nullopt;
  struct stat st;
  if (::lstat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
  return std::move(*m);
}

struct normalized {
  std::string dir;
  std::string id;
};

Result<normalized> normalize(std::string_view dir, std::string_view id) {
  normalized n;
  const std::string_view trimmed = TrimSpace(dir);
  n.dir = trimmed.empty() ? "" : CleanPath(trimmed);
  n.id = std::string(TrimSpace(id));
  if (n.dir.empty() || n.dir == "." || n.id.empty())
    return Error::New("session: directory and session id are required");
  TW_TRY(ValidateSessionID(n.id));
  return n;
}

// Staged appends of a writer that died: nobody else can hold the writer
// now, so none of them is evidence any more.
void removeDeadStagedAppends(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.rfind(".append-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".staged") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const auto& n : names) ::unlink(JoinPath(dir, n).c_str());
}

void loadStartupCatalogPreview(const std::string& dir, bool enabled, startupSessionState& state, const Manifest& m) {
  if (!enabled || !state.catalog_preview.empty()) return;
  auto rev = revisionOfLog(dir);
  if (!rev.ok()) return;
  auto md = readCatalogMetadata(catalogCacheDir(dir), *rev, m);
  if (md.ok()) state.catalog_preview = md->preview;
}

// The kind of the events that stand in for those lost to damage in a log,
// so the commits after them keep their sequences (payloads and caches
// refer to them). Optional: a reader that does not know the kind passes it.
constexpr std::string_view kLostEventKind = "log/lost";

// One commit of optional stand-ins for the sequences [first, last].
Result<Commit> lostEventsCommit(std::string_view session_id, uint64_t generation, uint64_t first, uint64_t last) {
  Commit c;
  c.schema_version = kManifestSchemaVersion;
  c.codec = std::string(kFramedCodec);
  c.record_type = kCommitRecordType;
  c.id = randomID();
  c.operation_id = "lost-" + c.id;
  c.first_sequence = first;
  c.event_count = static_cast<int64_t>(last - first + 1);
  c.writer_generation = std::max<uint64_t>(generation, 1);
  c.created_at.value = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  c.events.reserve(static_cast<size_t>(c.event_count));
  for (uint64_t seq = first; seq <= last; ++seq) {
    Event e;
    e.id = randomID();
    e.sequence = seq;
    e.kind = std::string(kLostEventKind);
    e.optional = true;
    e.payload = json::RawMessage(std::string("{}"));
    c.events.push_back(std::move(e));
  }
  TW_ASSIGN_OR_RETURN(c.operation_hash, hashOperation(session_id, "", c.events));
  return c;
}

// Appends to the log (cut at `cut`, where the damaged part began) the runs
// of whole commits found past the damage, copied byte for byte from the
// kept copy of the damaged part, with stand-ins for the sequences lost
// before each run. Flushed once.
Error appendResyncedRuns(const Context& ctx, const std::string& log_path, const std::string& kept_at, int64_t cut,
                         uint64_t next_sequence, const LogResync& resync, std::string_view session_id,
                         uint64_t generation) {
  const int kraw = ::open(kept_at.c_str(), O_RDONLY | O_CLOEXEC);
  if (kraw < 0) return ErrnoError("open", kept_at, errno);
  fileutil::UniqueFd kept(kraw);
  FdSource src(kept.get());
  StringWriter out;
  for (const LogResync::Run& run : resync.runs) {
    if (run.first_sequence > next_sequence) {
      TW_ASSIGN_OR_RETURN(Commit lost, lostEventsCommit(session_id, generation, next_sequence, run.first_sequence - 1));
      TW_TRY(encodeV4Commits(ctx, out, nullptr, {lost}).error());
    }
    std::string bytes(static_cast<size_t>(run.end - run.begin), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      TW_ASSIGN_OR_RETURN(size_t got, src.ReadAt(run.begin - cut + static_cast<int64_t>(done), bytes.data() + done,
                                                 bytes.size() - done));
      if (got == 0) return Errorf("read %s: unexpected end", kept_at);
      done += got;
    }
    out.out += bytes;
    next_sequence = run.last_sequence + 1;
  }
  const int lraw = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (lraw < 0) return ErrnoError("open", log_path, errno);
  fileutil::UniqueFd log(lraw);
  FdWriter w(log.get());
  Error err = writeAllContext(ctx, w, out.out);
  if (!err && ::fsync(log.get()) != 0) err = ErrnoError("sync", log_path, errno);
  if (err && ::ftruncate(log.get(), cut) != 0) return Join({err, ErrnoError("truncate", log_path, errno)});
  return err;
}
}  // namespace

Result<std::shared_ptr<Store>> openExistingHandle(std::string_view dir_arg, std::string_view id_arg,
                                                  const OpenOptions& opts) {
  const Context ctx = opts.context ? *opts.context : Context();
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(normalized n, normalize(dir_arg, id_arg));
  const std::string& dir = n.dir;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Errorf("%w: %s", ErrSessionNotFound, n.id);
    return ErrnoError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("session: session path is not a directory: %s", dir);

  auto lease = acquireSessionWriter(dir);
  if (!lease.ok()) {
    if (Is(lease.error(), identitylock::kErrLockHeld)) return Errorf("%w: %s", ErrWriterOwned, n.id);
    return lease.error();
  }
  WriterRelease release = *lease;
  std::shared_ptr<recoveryStore> recovery;
  auto fail = [&](Error e) -> Result<std::shared_ptr<Store>> {
    if (recovery) (void)recovery->close();
    release();
    return e;
  };

  const std::string log_path = JoinPath(dir, kLogFile);
  // A directory still as its creation made it has nothing to repair,
  // verify or clean up: no writer has written to it, nor left anything in
  // it, and its storage identity is the one the creation wrote.
  std::optional<Manifest> untouched;
  if (opts.just_created && opts.created_identity) untouched = untouchedCreation(dir, n.id, log_path);
  Result<Manifest> manifest = untouched ? Result<Manifest>(*untouched) : Result<Manifest>(Error::New("unread"));
  if (!untouched) {
    if (Result<bool> repaired = repairSessionFiles(dir, n.id); !repaired.ok()) return fail(repaired.error());
    manifest = readStoredManifest(JoinPath(dir, kManifestFile));
    if (!manifest.ok()) return fail(manifest.error());
    if (manifest->session_id != n.id) return fail(Errorf("session: manifest belongs to %q", manifest->session_id));
    // A first frame that does not verify is damage like any other: the scan
    // below finds it and the log is cut before it.
    if (Error e = validateStoredLogCodec(ctx, dir, *manifest); e && !isLogDamage(e)) return fail(e);
  }

  auto identity = untouched ? Result<storageIdentity>(*opts.created_identity) : ensureStorageIdentity(dir, *manifest);
  if (!identity.ok()) return fail(identity.error());
  // The first open of a session just created finds the storage generation
  // its creation minted, for which the cache holds nothing: the cache's
  // database is opened when the session first publishes to it, and the
  // checkpoint of the empty log needs no publication.
  const bool fresh_cache = opts.just_created && manifest->writer_generation == 1;
  if (fresh_cache) {
    recovery = std::shared_ptr<recoveryStore>(openRecoveryStoreDeferred(dir, *identity));
    openDeferredInBackground(recovery);
  } else {
    auto opened = openRecoveryStoreRepair(dir, *identity);
    if (!opened.ok()) return fail(opened.error());
    recovery = std::shared_ptr<recoveryStore>(std::move(*opened));
  }

  // A new storage generation with an empty cache, for a log whose cache
  // answers for commits it no longer holds.
  auto renew_recovery = [&]() -> Error {
    (void)recovery->close();
    recovery.reset();
    auto renewed = renewStorageIdentity(dir, *manifest);
    if (!renewed.ok()) return renewed.error();
    identity = std::move(renewed);
    auto fresh = openRecoveryStoreRepair(dir, *identity);
    if (!fresh.ok()) return fresh.error();
    recovery = std::shared_ptr<recoveryStore>(std::move(*fresh));
    return {};
  };
  startupLoad load =
      untouched ? emptyStartupLoad()
                : loadStartupSessionState(ctx, dir, log_path, opts.external_history, recovery.get(), *identity);
  std::string kept_at;
  bool damaged = load.damaged;
  LogResync resync;
  const int64_t cut = load.valid_end;
  // What follows the last whole commit is looked through for whole commits
  // again: after damage, and after what reads as a torn tail, which is
  // damage all the same when whole commits follow it (a frame whose length
  // was changed seems to run past the end of the log).
  if (damaged || (load.torn && !load.error && load.state)) {
    const uint64_t next_sequence = damaged ? load.last_sequence + 1 : load.state->durable_sequence + 1;
    const int raw = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(Errorf("recover damaged log: %w", ErrnoError("open", log_path, errno)));
    fileutil::UniqueFd fd(raw);
    FdSource src(fd.get());
    auto found = resyncAfterDamage(ctx, src, cut, next_sequence);
    if (!found.ok()) return fail(Errorf("recover damaged log: %w", found.error()));
    resync = std::move(*found);
    if (!damaged && !resync.runs.empty()) {
      damaged = true;
      load.last_sequence = load.state->durable_sequence;
    }
  }
  if (damaged) {
    // Every commit before the damage stays, and so does every commit past
    // it that is whole; the damaged part is kept beside the log, never
    // deleted, and the session goes on from the last good commit.
    removeDeadStagedAppends(dir);
    const uint64_t next_sequence = load.last_sequence + 1;
    auto tail = preserveAndTruncateTail(log_path, cut, "damaged");
    if (!tail.ok()) return fail(Errorf("recover damaged log: %w", tail.error()));
    kept_at = *tail;
    bool resynced = false;
    if (!resync.runs.empty()) {
      if (Error e = appendResyncedRuns(ctx, log_path, kept_at, cut, next_sequence, resync, n.id,
                                       manifest->writer_generation + 1)) {
        return fail(Errorf("recover damaged log: %w", e));
      }
      resynced = true;
      // The cache answers for the log as it was; the commits between are
      // gone from it now, so none of its checkpoints fits.
      if (Error e = renew_recovery()) return fail(e);
    }
    load = loadStartupSessionState(ctx, dir, log_path, opts.external_history, recovery.get(), *identity);
    if (resynced && (load.error || load.damaged || load.torn)) {
      // The commits past the damage do not follow on from those before it
      // (a turn that cannot be folded): the session goes on from the last
      // good commit before the damage, as the kept copy holds the rest.
      if (::truncate(log_path.c_str(), cut) != 0) {
        return fail(Errorf("recover damaged log: %w", ErrnoError("truncate", log_path, errno)));
      }
      resync.runs.clear();
      load = loadStartupSessionState(ctx, dir, log_path, opts.external_history, recovery.get(), *identity);
    }
  }
  if (opts.startup_observer) {
    opts.startup_observer(load.stats.used_checkpoint, load.stats.bytes_read, load.stats.log_size,
                          load.stats.commits_replayed);
  }
  if (load.error) return fail(load.error);
  if (Error e = ctx.Err()) return fail(e);
  startupSessionState& state = *load.state;
  if (!untouched) {
    loadStartupCatalogPreview(dir, opts.external_history, state, *manifest);
    removeDeadStagedAppends(dir);
    fileutil::RemoveStaleAtomicTemps(dir, std::chrono::system_clock::now());
  }
  if (load.torn) {
    auto tail = preserveAndTruncateTail(log_path, load.valid_end, "torn");
    if (!tail.ok()) return fail(Errorf("recover torn v3 tail: %w", tail.error()));
    if (kept_at.empty()) kept_at = *tail;
  }
  // The cache has seen commits the log no longer holds (it was cut or
  // damaged): its checkpoints and operation records answer for a log that
  // is gone, and a new operation would meet the records of lost ones. A
  // new storage generation voids them.
  bool lost = false;
  if (Result<uint64_t> covered = recovery->coverage(); covered.ok() && *covered > state.durable_sequence) {
    lost = true;
    if (Error e = renew_recovery()) return fail(e);
    load.from_cache = false;
  }
  if (!load.from_cache && !(fresh_cache && !lost && state.durable_sequence == 0)) {
    recoveryCheckpoint cp = checkpointFromStartup(*manifest, *identity, &state);
    if (!recovery->publish(Context(), state.operations, std::move(cp))) state.operations.clear();
  }
  // A torn tail alone is an append that never finished (a crash while
  // writing): nothing durable was lost, so it is kept without a word.
  std::optional<LogRecovery> recovered;
  if (lost || damaged) {
    // A turn whose end was lost is recovered too: what it said is kept, and
    // the session closes it as interrupted.
    const int64_t turns =
        static_cast<int64_t>(state.projection.turns.size()) + (state.projection.turn_id.empty() ? 0 : 1);
    recovered = LogRecovery{turns, state.durable_sequence, kept_at,
                            static_cast<int64_t>(resync.lost_turns.size() + resync.lost_unnamed)};
  }

  // The first open of a session just created finds the manifest at the
  // generation it takes, written and flushed with the directory.
  if (!opts.just_created || manifest->writer_generation != 1) {
    manifest->writer_generation++;
    if (Error e = writeManifestFile(JoinPath(dir, kManifestFile), *manifest)) return fail(e);
  }

  auto handle = fileutil::DirHandle::Open(dir);
  if (!handle.ok()) return fail(handle.error());
  auto log = handle->OpenFile(kLogFile, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!log.ok()) return fail(log.error());

  auto store = std::shared_ptr<Store>(new Store());
  store->dir_ = dir;
  store->manifest_ = *manifest;
  store->file_ = std::move(*log);
  store->release_lease_ = release;
  store->tip_ = state.tip;
  store->index_.codec = kOffsetIndexCodec;
  store->index_.log_size = load.valid_end;
  store->index_.last_sequence = state.durable_sequence;
  store->index_.partial = state.durable_sequence != 0;
  store->content_ =
      untouched ? contentStoreForContentRoot(dir, manifest->content_root) : contentStoreForSessionDir(dir);
  store->recovery_ = recovery;
  store->storage_generation_ = identity->generation;
  store->startup_ = std::make_unique<startupSessionState>(std::move(state));
  store->recovered_ = std::move(recovered);
  // The create left the store root unflushed: the log's first durable write
  // (what comes before the first model request) is not held up by it, and
  // the second one, or the close, makes the session's name durable. Until
  // then a journaling file system (ext4, xfs) commits the rename with the
  // first write's flush, which follows it.
  if (fresh_cache) store->name_flush_after_ = 2;
  store->write_fn_ = opts.write_fn ? opts.write_fn : WriteFn(writeAllContext);
  store->sync_fn_ = opts.sync_fn ? opts.sync_fn : SyncFn([](int fd) -> Error {
    if (::fsync(fd) != 0) return ErrnoError("sync", "", errno);
    return {};
  });
  return store;
}

std::shared_ptr<Session> bindSession(std::shared_ptr<Store> store, const OpenOptions& opts) {
  std::unique_ptr<startupSessionState> state = store->takeStartup();
  if (!state) {
    state = std::make_unique<startupSessionState>();
    state->projection = emptyProjection();
  }
  const std::string dir = store->Dir();
  const Manifest m = store->Manifest();
  std::shared_ptr<recoveryStore> recovery = store->recovery();
  const std::string generation = store->storageGeneration();
  // The binding writes the offset index after a flush has its answer (at
  // most once per publication interval).
  store->deferIndexWrites();
  auto binding = PersistenceBinding::New(store, dir, state->durable_sequence, opts.after_func, opts.sync_fn);
  auto session = Session::newSession(m.session_id, {}, m, std::move(state->projection), binding);
  Session::boundState b;
  b.operations = std::move(state->operations);
  b.next = state->durable_sequence + 1;
  b.catalog_preview = std::move(state->catalog_preview);
  b.message_ids = std::move(state->message_ids);
  b.recent_messages = std::move(state->recent_messages);
  b.external_history = opts.external_history;
  b.storage_generation = generation;
  b.recovery = recovery;
  b.dir = dir;
  b.recovered = store->recovered();
  session->bind(std::move(b));

  std::weak_ptr<Session> weak = session;
  bindingSources src;
  src.metadata = [weak, dir](uint64_t d, const std::string& path) -> Result<bool> {
    auto s = weak.lock();
    if (!s) return false;
    auto md = s->metadataForDurable(d);
    if (!md) return false;
    TW_TRY(writeCatalogMetadataForSession(tw::Dir(path), dir, *md));
    return true;
  };
  if (recovery) {
    std::weak_ptr<Store> weak_store = store;
    src.recovery = [weak, weak_store, recovery](uint64_t d, bool final) -> Result<bool> {
      auto s = weak.lock();
      auto st_store = weak_store.lock();
      if (!s || !st_store) return false;
      if (!recovery->checkpointDue(st_store->Tip().log_offset, final)) {
        // The checkpoint and its recent snapshot wait until the log has
        // grown enough (or the binding closes); readers of a live session
        // take its recent messages from memory, and the operations stay in
        // memory until a checkpoint holds them.
        s->recoveryPublished(d, false);
        return false;
      }
      auto st = s->recoveryForDurable(d);
      if (!st) return false;
      TW_TRY(recovery->publishRecords(Context(), st->operations, std::move(st->checkpoint)));
      return true;
    };
    src.recovery_coverage = [recovery](uint64_t d) { return recovery->raiseCoverage(d); };
    src.recovery_file = recovery->recentPath();
  }
  src.recovery_published = [weak](uint64_t d, bool cached) {
    if (auto s = weak.lock()) s->recoveryPublished(d, cached);
  };
  src.durable = [weak](uint64_t d) {
    if (auto s = weak.lock()) s->commitsDurable(d);
  };
  binding->setSources(std::move(src), opts.disable_recovery_publish);
  return session;
}

Result<std::shared_ptr<Session>> OpenWithOptions(std::string_view dir_arg, std::string_view id_arg, OpenOptions opts) {
  TW_ASSIGN_OR_RETURN(normalized n, normalize(dir_arg, id_arg));
  struct stat st;
  if (::stat(n.dir.c_str(), &st) != 0 && errno == ENOENT) {
    return createWithOptions(n.dir, n.id, std::nullopt, SessionKind{}, std::move(opts));
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Store> store, openExistingHandle(n.dir, n.id, opts));
  return bindSession(std::move(store), opts);
}

Result<std::shared_ptr<Session>> CreateWithOptions(std::string_view dir, const CreateOptions& create,
                                                   OpenOptions opts) {
  TW_ASSIGN_OR_RETURN(std::optional<SessionHeader> header, headerForCreate(create));
  return createWithOptions(dir, create.session_id, header, create.kind, std::move(opts));
}

Result<std::shared_ptr<Session>> createWithOptions(std::string_view dir_arg, std::string_view id_arg,
                                                   const std::optional<SessionHeader>& header_arg, SessionKind kind,
                                                   OpenOptions opts) {
  TW_ASSIGN_OR_RETURN(normalized n, normalize(dir_arg, id_arg));
  const std::string parent = tw::Dir(n.dir);
  TW_TRY(makeDirs(parent));
  struct stat st;
  if (::lstat(n.dir.c_str(), &st) == 0) return Errorf("%w: %s", ErrSessionExists, n.id);

  // The directory is assembled beside its place and published by one rename
  // that never replaces, so a crash leaves no half-made session behind and
  // two creates of one id cannot both win.
  const std::string staging = JoinPath(parent, fitIDName(".", n.id, ".create-" + RandomHex(8)));
  if (::mkdir(staging.c_str(), 0700) != 0) return ErrnoError("mkdir", staging, errno);
  auto discard = [&](Error e) -> Result<std::shared_ptr<Session>> {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    return e;
  };
  const WallTime now = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  std::optional<SessionHeader> header = header_arg;
  if (header) {
    header->session_id = n.id;
    header->created_at.value = now;
  }
  Manifest m;
  m.schema_version = kManifestSchemaVersion;
  m.codec = kFramedCodec;
  m.storage_revision = kStorageRevision;
  m.content_root = kDefaultContentRoot;
  m.session_id = n.id;
  m.created_at.value = now;
  // The generation its first open takes (which then has nothing to write).
  m.writer_generation = 1;
  m.kind = kind;
  // The staging directory is private until its rename, and one flush of
  // the directory makes all its names durable. The header is flushed: what
  // it holds (the working directory, the parent, the origin) is nowhere
  // else. The manifest is not: an open or a listing that finds it torn or
  // empty (what a power loss before its blocks reached the disk leaves)
  // rebuilds it from the log and the header, all but a headless run's kind,
  // which only labels the listing.
  //
  // The storage identity of the empty log is written here too, without a
  // flush: it names disposable caches only, and an open that finds it torn
  // or missing draws a new one. Its digest of the log's first bytes is
  // added when the first checkpoint is published.
  Result<std::string> manifest_text = encodeManifestFile(m);
  if (!manifest_text.ok()) return discard(manifest_text.error());
  const storageIdentity identity = newStorageIdentity(n.id, "");
  Result<std::string> identity_text = encodeStorageIdentity(identity);
  if (!identity_text.ok()) return discard(identity_text.error());
  {
    // One descriptor of the staging directory serves every file made in
    // it and the flush of its names.
    const int raw = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return discard(ErrnoError("open", staging, errno));
    fileutil::UniqueFd sdir(raw);
    if (Error e = writeStagedFileAt(sdir.get(), staging, kManifestFile, *manifest_text, false)) return discard(e);
    if (header) {
      Result<std::string> header_text = encodeSessionHeader(*header);
      if (!header_text.ok()) return discard(header_text.error());
      if (Error e = writeStagedFileAt(sdir.get(), staging, kHeaderFile, *header_text, true)) return discard(e);
    }
    if (Error e = writeStagedFileAt(sdir.get(), staging, kStorageIdentityFile, *identity_text, false)) {
      return discard(e);
    }
    // The empty log needs no flush of its own: the directory's flush makes
    // its name durable, and an open creates a log that is missing.
    if (Error e = writeStagedFileAt(sdir.get(), staging, kLogFile, "", false)) return discard(e);
    if (::fsync(sdir.get()) != 0) return discard(ErrnoError("sync", staging, errno));
    if (int code = sdir.Close()) return discard(ErrnoError("close", staging, code));
  }
  if (Error e = fileutil::RenameNoReplace(staging, n.dir)) {
    if (Is(e, kErrExist)) return discard(Errorf("%w: %s", ErrSessionExists, n.id));
    return discard(e);
  }
  opts.just_created = true;
  opts.created_identity = identity;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Store> store, openExistingHandle(n.dir, n.id, opts));
  return bindSession(std::move(store), opts);
}

}  // namespace tw::session
