#include "session/recovery_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// For ZSTD_createCCtx_advanced: the context's memory comes from our own maps.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/crypto.h"
#include "base/mapped_memory.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/read_file.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/names.h"
#include "session/recent_snapshot.h"

namespace tw::session {

namespace {

bool isNotExist(const Error& err) {
  return ErrnoOf(err) == ENOENT;
}

// The current digest of the log prefix; a missing log counts as empty.
Result<std::string> currentPrefix(std::string_view session_dir) {
  Result<std::string> digest = storageLogPrefix(session_dir);
  if (!digest.ok() && isNotExist(digest.error())) return std::string();
  return digest;
}

Error writeIdentity(std::string_view session_dir, const storageIdentity& id) {
  TW_ASSIGN_OR_RETURN(std::string data, encodeStorageIdentity(id));
  // The identity of the disposable caches beside the log: one lost or torn
  // by a power loss is drawn again and the caches it named are rebuilt, so
  // it is replaced without a flush.
  return fileutil::ReplaceDisposableFile(JoinPath(session_dir, kStorageIdentityFile), data, 0600);
}

Time nowUTC() {
  Time t;
  t.value = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  return t;
}

recoveryLoadResult failure(int64_t log_size) {
  recoveryLoadResult r;
  r.stats.log_size = log_size;
  return r;
}

Projection withoutMessages(const Projection& p) {
  Projection out = cloneProjection(p);
  out.messages.clear();
  return out;
}

recentPublication recentOfCheckpoint(const recoveryCheckpoint& c) {
  recentPublication r;
  r.session_id = c.session_id;
  r.storage_generation = c.storage_generation;
  r.durable_sequence = c.durable_sequence;
  r.title = c.projection.title;
  r.model_ref = c.projection.model_ref;
  r.model_identity = c.projection.model_identity;
  for (const TurnBoundary& b : c.projection.turns) {
    if (c.projection.hidden_turns.count(b.turn_id) == 0) ++r.total_turns;
  }
  r.recent_messages = c.recent_messages;
  r.submissions = c.projection.submissions;
  return r;
}

Error writeRecentSnapshotFile(const Context& ctx, std::string_view session_dir, const std::string& recent_path,
                              const recentPublication& c, recentEntryCache* cache) {
  RecentSnapshot snap;
  snap.version = 1;
  snap.session_id = c.session_id;
  snap.storage_generation = c.storage_generation;
  snap.durable_sequence = c.durable_sequence;
  snap.title = c.title;
  snap.model_ref = c.model_ref;
  snap.model_identity = c.model_identity;
  snap.total_turns = c.total_turns;
  // Each row goes to the file as soon as it is made: the rows' bodies (up
  // to the 512 KiB inline budget) are never held together, nor the text.
  // Disposable: a snapshot that is missing, damaged or behind the log is
  // ignored and rebuilt.
  return fileutil::ReplaceDisposableFileFrom(
      recent_path,
      [&](const fileutil::WriteSink& sink) -> Error {
        TW_ASSIGN_OR_RETURN(recentSnapshotEncoder enc, recentSnapshotEncoder::start(snap, sink));
        TW_TRY(forEachRecentEntry(ctx, session_dir, c.recent_messages, c.durable_sequence, snap.total_turns, cache,
                                  [&](PersistentMessage& row) {
                                    if (auto r = c.submissions.LookupMessage(c.session_id, row.message_id)) {
                                      row.submission_id = r->submission_id;
                                    }
                                    return enc.add(row);
                                  }));
        TW_TRY(enc.finish());
        return sink("\n");
      },
      0600);
}

}  // namespace

// ---------------------------------------------------------------------------
// Storage identity.

Result<std::string> encodeStorageIdentity(const storageIdentity& id) {
  TW_ASSIGN_OR_RETURN(std::string data, json::Marshal(id));
  data.push_back('\n');
  return data;
}

storageIdentity newStorageIdentity(std::string_view session_id, std::string digest) {
  storageIdentity fresh;
  fresh.version = 1;
  fresh.session_id = std::string(session_id);
  fresh.generation = randomID();
  fresh.log_prefix_digest = std::move(digest);
  fresh.created_at = nowUTC();
  return fresh;
}

std::string recoveryCacheDir(std::string_view session_dir) {
  const std::string clean = CleanPath(session_dir);
  return JoinPath(JoinPath(Dir(clean), kRecoveryCacheDir), Base(clean));
}

Result<std::string> storageLogPrefix(std::string_view session_dir) {
  const std::string path = JoinPath(session_dir, kLogFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd owned(fd);
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoError("read", path, errno);
  if (n == 0) return std::string();
  return Sha256Hex(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {
// Writes a new identity for the log whose prefix has the given digest, so
// that nothing recorded under an earlier generation is taken for it.
Result<storageIdentity> writeFreshIdentity(std::string_view session_dir, const Manifest& m, std::string digest) {
  storageIdentity fresh = newStorageIdentity(m.session_id, std::move(digest));
  TW_TRY(writeIdentity(session_dir, fresh));
  return fresh;
}
}  // namespace

Result<storageIdentity> ensureStorageIdentity(std::string_view session_dir, const Manifest& m) {
  TW_ASSIGN_OR_RETURN(std::string digest, currentPrefix(session_dir));
  Result<std::string> raw = ReadWholeFile(JoinPath(session_dir, kStorageIdentityFile));
  storageIdentity stored;
  bool usable = raw.ok() && !json::UnmarshalInto(*raw, stored) && stored.version == 1 &&
                stored.session_id == m.session_id && !TrimSpace(stored.generation).empty();
  if (usable && !stored.log_prefix_digest.empty()) {
    if (digest.empty() || digest == stored.log_prefix_digest) return stored;
    usable = false;
  } else if (usable) {
    if (!digest.empty()) {
      stored.log_prefix_digest = digest;
      TW_TRY(writeIdentity(session_dir, stored));
    }
    return stored;
  }
  return writeFreshIdentity(session_dir, m, std::move(digest));
}

Result<storageIdentity> renewStorageIdentity(std::string_view session_dir, const Manifest& m) {
  TW_ASSIGN_OR_RETURN(std::string digest, currentPrefix(session_dir));
  return writeFreshIdentity(session_dir, m, std::move(digest));
}

Result<storageIdentity> readStorageIdentity(std::string_view session_dir, const Manifest& m) {
  TW_ASSIGN_OR_RETURN(std::string raw, ReadWholeFile(JoinPath(session_dir, kStorageIdentityFile)));
  storageIdentity stored;
  TW_TRY(json::UnmarshalInto(raw, stored));
  const Error stale = Error::WithCauses(ErrStaleWriterGeneration.Message(), {ErrStaleWriterGeneration});
  if (stored.version != 1 || stored.session_id != m.session_id || TrimSpace(stored.generation).empty()) return stale;
  TW_ASSIGN_OR_RETURN(std::string digest, currentPrefix(session_dir));
  if (!stored.log_prefix_digest.empty() && digest != stored.log_prefix_digest) return stale;
  return stored;
}

// ---------------------------------------------------------------------------
// The cache database.

recoveryStore::~recoveryStore() {
  (void)close();
}

Result<std::unique_ptr<recoveryStore>> openRecoveryStore(std::string_view session_dir, const storageIdentity& id) {
  const std::string dir = recoveryCacheDir(session_dir);
  TW_TRY(makeDirs(dir));
  const std::string path = JoinPath(dir, kRecoveryDBFile);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<recoveryDB> db, openRecoveryDB(path, id.generation, kRecoveryLockWait));
  std::unique_ptr<recoveryStore> store(new recoveryStore());
  store->db_ = std::move(db);
  store->db_path_ = path;
  store->recent_path_ = JoinPath(dir, kRecentSnapshotFile);
  store->session_dir_ = std::string(session_dir);
  store->identity_ = id;
  return store;
}

Result<std::unique_ptr<recoveryStore>> openRecoveryStoreRepair(std::string_view session_dir,
                                                               const storageIdentity& id) {
  Result<std::unique_ptr<recoveryStore>> first = openRecoveryStore(session_dir, id);
  if (first.ok()) return first;
  const std::string path = JoinPath(recoveryCacheDir(session_dir), kRecoveryDBFile);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string aside = path + ".corrupt-" + std::to_string(ns);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      // The database's journal files belong to the damaged file.
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        (void)::rename((path + suffix).c_str(), (aside + suffix).c_str());
      }
    }
  }
  return openRecoveryStore(session_dir, id);
}

std::unique_ptr<recoveryStore> openRecoveryStoreDeferred(std::string_view session_dir, const storageIdentity& id) {
  const std::string dir = recoveryCacheDir(session_dir);
  std::unique_ptr<recoveryStore> store(new recoveryStore());
  store->deferred_ = true;
  store->db_path_ = JoinPath(dir, kRecoveryDBFile);
  store->recent_path_ = JoinPath(dir, kRecentSnapshotFile);
  store->session_dir_ = std::string(session_dir);
  store->identity_ = id;
  // Nothing is stored for the new generation: its checkpoint of the empty
  // log stands as published (an open replays an empty log from its start),
  // and no operation id needs looking up.
  store->published_ = true;
  store->ids_loaded_ = true;
  return store;
}

void openDeferredInBackground(const std::shared_ptr<recoveryStore>& store) {
  std::weak_ptr<recoveryStore> weak = store;
  try {
    GoProcessThread([weak] {
      if (std::shared_ptr<recoveryStore> s = weak.lock()) (void)s->database(true);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first publication opens it.
  }
}

Result<recoveryDB*> recoveryStore::database(bool open_deferred) {
  if (!open_deferred) {
    std::lock_guard l(db_mu_);
    if (closed_) return ErrFileClosed();
    return db_.get();
  }
  // One open at a time, outside db_mu_: the look-ups meanwhile answer as
  // the deferred store does instead of waiting for it.
  std::lock_guard o(open_mu_);
  {
    std::lock_guard l(db_mu_);
    if (closed_) return ErrFileClosed();
    if (!deferred_) return db_.get();
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<recoveryStore> opened, openRecoveryStoreRepair(session_dir_, identity_));
  std::lock_guard l(db_mu_);
  std::lock_guard ol(opened->db_mu_);
  if (closed_) return ErrFileClosed();  // the opened store closes its database
  db_ = std::move(opened->db_);
  opened->closed_ = true;
  deferred_ = false;
  return db_.get();
}

Result<uint64_t> recoveryStore::coverage() {
  TW_ASSIGN_OR_RETURN(recoveryDB * db, database(false));
  if (!db) return uint64_t{0};  // deferred: nothing published yet
  return db->coverageSequence();
}

Error recoveryStore::raiseCoverage(uint64_t durable_sequence) {
  TW_ASSIGN_OR_RETURN(recoveryDB * db, database(true));
  if (!db) return Error::New("session: recovery store unavailable");
  return db->raiseCoverage(durable_sequence);
}

Error recoveryStore::close() {
  // An open in flight ends first: once closed, the database is closed.
  std::lock_guard o(open_mu_);
  std::lock_guard l(db_mu_);
  closed_ = true;
  if (!db_) return Error();
  Error err = db_->close();
  db_.reset();
  return err;
}

namespace {

// The operations a publication puts in one transaction, at most (the last
// part goes with the checkpoint).
constexpr size_t kOperationsPerPart = 64;

// A Zstandard (level 1) frame written piece by piece, with a 256 KiB window
// and blocks of at most 8 KiB. The compressor's context (buffers mapped on
// their own: see MapWorkBlock) goes as soon as the frame is finished. Its
// input buffer holds the window and a block and is touched as far as the
// text reaches, as are its hash table and its buffers of a block's literals
// and sequences, so the window, the table and the block bound what a long
// session's checkpoint adds to the process at its publication. The default
// window of this level (512 KiB) held about 300 KB more at the end of a run
// of 40 tool rounds, for a frame 6 % smaller; a smaller one costs more than
// it saves, as the repeats a checkpoint holds (files read again and again)
// then fall out of reach: with a 128 KiB window, eight files read in turn
// made a frame over four times as large, and the database's write of a
// frame handles several copies of it. So did the next smaller hash table
// (13 bits, 32 KB less touched), whose slots then lose the older copies.
// Blocks of the default 128 KiB touched 170 to 260 KB more than blocks of
// 16 KiB, and those 16 to 24 KB more than blocks of 8 KiB (checkpoints of
// tool rounds and of source files); the frames of 8 KiB blocks came out
// between 32 % smaller and 6 % larger than those of 16 KiB. The frame is a
// plain one that any decoder reads: only its blocks are smaller.
class zstdFrameWriter {
 public:
  zstdFrameWriter()
      : cctx_(ZSTD_createCCtx_advanced(ZSTD_customMem{MapWorkBlock, UnmapWorkBlock, nullptr}), ZSTD_freeCCtx) {
    if (cctx_) ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, 1);
    if (cctx_) ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, 18);
    // A library that does not know the parameter writes blocks of the
    // default size, which read the same.
    if (cctx_) ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_maxBlockSize, kBlock);
  }
  Error add(std::string_view piece) { return feed(piece, ZSTD_e_continue); }
  Result<std::string> finish() {
    TW_TRY(feed({}, ZSTD_e_end));
    cctx_.reset();
    // The frame is held while the database writes it: in one string of its
    // size, made once the compressor's buffers are gone.
    if (parts_.size() == 1) {
      std::string frame = std::move(parts_.front());
      parts_.clear();
      if (frame.capacity() - frame.size() > frame.size() / 8) frame.shrink_to_fit();
      return frame;
    }
    std::string frame;
    frame.reserve(size_);
    for (std::string& part : parts_) {
      frame += part;
      std::string().swap(part);
    }
    parts_.clear();
    return frame;
  }

 private:
  static constexpr int kBlock = 8 << 10;

  // The frame is kept in parts of this size while it is written: a string
  // grown by doubling would hold up to twice the frame, and both its old and
  // its new buffer as it grew, beside the compressor's buffers.
  static constexpr size_t kPart = 16 << 10;

  // With room for a whole compressed block in `buf`, the compressor writes
  // each block straight there and leaves its own output buffer untouched;
  // the frame grows only by what was written.
  Error feed(std::string_view piece, ZSTD_EndDirective mode) {
    if (!cctx_) return Error::New("session: compress checkpoint: out of memory");
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    char buf[ZSTD_COMPRESSBOUND(kBlock)];
    for (;;) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      const size_t left = ZSTD_compressStream2(cctx_.get(), &o, &in, mode);
      if (ZSTD_isError(left)) {
        return Error::New(std::string("session: compress checkpoint: ") + ZSTD_getErrorName(left));
      }
      keep(std::string_view(buf, o.pos));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return Error();
    }
  }
  void keep(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (parts_.empty() || parts_.back().size() == kPart) {
        parts_.emplace_back();
        parts_.back().reserve(kPart);
      }
      std::string& part = parts_.back();
      const size_t n = std::min(bytes.size(), kPart - part.size());
      part.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx_;
  std::vector<std::string> parts_;
  size_t size_ = 0;
};

// A list of messages that the encoder writes one message at a time: in the
// text of the other members it stands as a list of one placeholder message
// named by a fresh random id, which marks where the messages go.
struct splicedMessages {
  std::string member;  // the list's key in the JSON text
  MessagePtrs messages;
  std::string mark_json;
  size_t at = 0;  // where the placeholder's JSON starts in that text
};

// Takes the messages out of a list, leaving the placeholder in their place.
template <class List>
Error spliceMessages(std::string_view member, List& list, std::vector<splicedMessages>& out) {
  if (list.empty()) return Error();
  splicedMessages s;
  s.member = std::string(member);
  s.messages.assign(list.begin(), list.end());
  provider::Message mark;
  mark.role = "user";
  mark.id = "checkpoint-mark-" + RandomHex(16);
  MessagePtr placeholder = std::make_shared<const provider::Message>(std::move(mark));
  TW_ASSIGN_OR_RETURN(s.mark_json, json::Marshal(placeholder));
  list.clear();
  list.push_back(std::move(placeholder));
  out.push_back(std::move(s));
  return Error();
}

}  // namespace

Result<std::string> encodeRecoveryValue(recoveryCheckpoint c) {
  // The JSON is compressed as it is written, one message at a time, so that
  // neither the whole text nor a buffer of its size exists at once (the
  // model-visible and the recent messages are most of a checkpoint).
  std::vector<splicedMessages> lists;
  TW_TRY(spliceMessages("ModelMessages", c.projection.model_messages, lists));
  TW_TRY(spliceMessages("recentMessages", c.recent_messages, lists));
  std::string data;
  {
    // Past its text the checkpoint (a copy of the session's projection) is
    // not read: its memory serves the messages' texts and the frame instead.
    const recoveryCheckpoint rest = std::move(c);
    TW_ASSIGN_OR_RETURN(data, json::Marshal(rest));
  }
  for (splicedMessages& s : lists) {
    const std::string list = "\"" + s.member + "\":[" + s.mark_json + "]";
    const size_t at = data.find(list);
    if (at == std::string::npos) return Errorf("session: encode checkpoint: no %s member", s.member);
    s.at = at + list.size() - s.mark_json.size() - 1;
  }
  std::sort(lists.begin(), lists.end(), [](const splicedMessages& a, const splicedMessages& b) { return a.at < b.at; });
  zstdFrameWriter frame;
  size_t pos = 0;      // where in the text the next byte to write is
  size_t dropped = 0;  // the bytes of the text no longer in `data`
  for (splicedMessages& s : lists) {
    TW_TRY(frame.add(std::string_view(data).substr(pos - dropped, s.at - pos)));
    pos = s.at + s.mark_json.size();
    // The text written so far goes before the list's messages are written.
    data = data.substr(pos - dropped);
    dropped = pos;
    for (size_t i = 0; i < s.messages.size(); ++i) {
      if (i > 0) TW_TRY(frame.add(","));
      TW_ASSIGN_OR_RETURN(std::string m, json::Marshal(s.messages[i]));
      // The message is held by the list no longer than its text is written.
      s.messages[i].reset();
      TW_TRY(frame.add(m));
    }
  }
  TW_TRY(frame.add(std::string_view(data).substr(pos - dropped)));
  return frame.finish();
}

Error decodeRecoveryValue(std::string_view data, recoveryCheckpoint& out) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return Error::New("session: decompress checkpoint: out of memory");
  // A window beyond the limit is refused before anything is allocated.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 26);
  std::string json;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  char buf[1 << 16];
  size_t last = 1;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last))
      return Error::New(std::string("session: decompress checkpoint: ") + ZSTD_getErrorName(last));
    json.append(buf, o.pos);
    if (json.size() > kRecoveryDecodeLimit) return Error::New("session: decompress checkpoint: over the memory limit");
    if (o.pos == 0 && in.pos == in.size && last != 0) {
      return Error::New("session: decompress checkpoint: truncated frame");
    }
    if (last == 0 && in.pos < in.size) return Error::New("session: decompress checkpoint: trailing bytes");
  }
  recoveryCheckpoint decoded;
  TW_TRY(json::UnmarshalInto(json, decoded));
  out = std::move(decoded);
  return Error();
}

Result<std::vector<recoveryCheckpoint>> recoveryStore::loadCheckpoints() {
  std::vector<recoveryCheckpoint> out;
  TW_TRY(forEachCheckpoint([&](recoveryCheckpoint& c, int64_t) {
    out.push_back(std::move(c));
    return true;
  }));
  return out;
}

Error recoveryStore::forEachCheckpoint(const std::function<bool(recoveryCheckpoint&, int64_t)>& fn) {
  Result<recoveryDB*> db = database(false);
  if (!db.ok() || !*db) return ErrnoError("open", db_path_, ENOENT);
  TW_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> values, (*db)->checkpointValues());
  bool any = false;
  for (std::optional<std::string>& v : values) {
    if (!v) continue;
    recoveryCheckpoint c;
    Error bad = decodeRecoveryValue(*v, c);
    const auto stored_bytes = static_cast<int64_t>(v->size());
    // The stored bytes are not needed once decoded.
    v.reset();
    if (bad) continue;
    any = true;
    if (!fn(c, stored_bytes)) return Error();
  }
  if (!any) return Error::WithCauses(ErrDamagedStore.Message(), {ErrDamagedStore});
  return Error();
}

namespace {
uint64_t operationDigest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// Adds digests to a sorted list of distinct ones.
void mergeDigests(std::vector<uint64_t>& into, std::vector<uint64_t> digests) {
  std::sort(digests.begin(), digests.end());
  const auto middle = static_cast<std::ptrdiff_t>(into.size());
  into.insert(into.end(), digests.begin(), digests.end());
  std::inplace_merge(into.begin(), into.begin() + middle, into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

}  // namespace

void recoveryStore::noteOperationIDs(std::vector<uint64_t> digests) {
  std::lock_guard l(ids_mu_);
  mergeDigests(id_digests_, std::move(digests));
}

bool recoveryStore::mayHoldOperation(std::string_view operation_id) {
  const uint64_t d = operationDigest(operation_id);
  std::lock_guard l(ids_mu_);
  if (!ids_loaded_) {
    // A short run commits a handful of operations: each is looked up on
    // its own until enough have been to make reading every id worth it.
    if (unlisted_lookups_ < kLookupsBeforeListing) {
      ++unlisted_lookups_;
      return true;
    }
    Result<recoveryDB*> db = database(false);
    if (!db.ok() || !*db) return true;
    std::vector<uint64_t> stored;
    // While the ids cannot be listed, each one is looked up.
    if ((*db)->forEachOperationID([&](std::string_view id) { stored.push_back(operationDigest(id)); })) return true;
    mergeDigests(id_digests_, std::move(stored));
    ids_loaded_ = true;
  }
  return std::binary_search(id_digests_.begin(), id_digests_.end(), d);
}

operationRecord::operationRecord(std::string_view hash, const Commit& header)
    : hash_is_operation_hash_(hash == header.operation_hash),
      schema_version_(header.schema_version),
      first_sequence_(header.first_sequence),
      event_count_(header.event_count),
      writer_generation_(header.writer_generation),
      created_at_(header.created_at),
      record_type_(header.record_type) {
  const std::string_view parts[kParts] = {hash_is_operation_hash_ ? std::string_view() : hash, header.id,
                                          header.operation_id, header.operation_hash, header.turn_id};
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  texts_.reserve(total);
  for (size_t i = 0; i < kParts; ++i) {
    texts_ += parts[i];
    ends_[i] = static_cast<uint32_t>(texts_.size());
  }
  setCodec(header.codec);
}

void operationRecord::setCodec(std::string_view codec) {
  framed_codec_ = codec == kFramedCodec;
  if (framed_codec_) {
    std::string().swap(other_codec_);
  } else {
    other_codec_.assign(codec);
  }
}

uint64_t operationRecord::LastSequence() const {
  if (event_count_ <= 0) return first_sequence_;
  return first_sequence_ + static_cast<uint64_t>(event_count_) - 1;
}

Commit operationRecord::header() const {
  Commit h;
  h.schema_version = schema_version_;
  h.codec = std::string(codec());
  h.record_type = record_type_;
  h.id = std::string(id());
  h.operation_id = std::string(operation_id());
  h.operation_hash = std::string(operation_hash());
  h.first_sequence = first_sequence_;
  h.event_count = event_count_;
  h.turn_id = std::string(turn_id());
  h.writer_generation = writer_generation_;
  h.created_at = created_at_;
  return h;
}

void operationRecord::number(int schema_version, std::string_view codec, uint64_t first_sequence,
                             uint64_t writer_generation, const Time& created_at) {
  setManifest(schema_version, codec);
  first_sequence_ = first_sequence;
  writer_generation_ = writer_generation;
  created_at_ = created_at;
}

void operationRecord::setManifest(int schema_version, std::string_view codec) {
  schema_version_ = schema_version;
  if (codec != this->codec()) setCodec(codec);
}

Result<std::optional<operationRecord>> recoveryStore::lookupOperation(std::string_view operation_id) {
  Result<recoveryDB*> db = database(false);
  if (!db.ok() || !*db) return std::optional<operationRecord>();
  if (!mayHoldOperation(operation_id)) return std::optional<operationRecord>();
  TW_ASSIGN_OR_RETURN(std::optional<std::string> raw, (*db)->operation(operation_id));
  if (!raw) return std::optional<operationRecord>();
  recoveryOperation op;
  TW_TRY(json::UnmarshalInto(*raw, op));
  Commit header;
  header.schema_version = kManifestSchemaVersion;
  header.codec = std::string(kFramedCodec);
  header.record_type = std::string(kCommitRecordType);
  header.id = std::move(op.commit_id);
  header.operation_id = std::move(op.operation_id);
  header.operation_hash = std::move(op.operation_hash);
  header.first_sequence = op.first_sequence;
  header.event_count = op.event_count;
  header.turn_id = std::move(op.turn_id);
  header.writer_generation = op.writer_generation;
  header.created_at = op.created_at;
  return std::optional<operationRecord>(operationRecord(op.hash, header));
}

Error recoveryStore::publish(const Context& ctx, const std::map<std::string, operationRecord>& operations,
                             recoveryCheckpoint checkpoint) {
  // std::map iterates in ascending byte order of the ids.
  std::vector<std::pair<std::string_view, const operationRecord*>> ops;
  ops.reserve(operations.size());
  for (const auto& [id, rec] : operations) ops.emplace_back(id, &rec);
  return publishOperations(ctx, ops, std::move(checkpoint));
}

Error recoveryStore::publishRecords(const Context& ctx, const std::vector<sharedOperation>& operations,
                                    recoveryCheckpoint checkpoint) {
  std::vector<std::pair<std::string_view, const operationRecord*>> ops;
  ops.reserve(operations.size());
  for (const sharedOperation& rec : operations) {
    if (rec) ops.emplace_back(rec->operation_id(), rec.get());
  }
  return publishOperations(ctx, ops, std::move(checkpoint));
}

Error recoveryStore::publishOperations(
    const Context& ctx, const std::vector<std::pair<std::string_view, const operationRecord*>>& operations,
    recoveryCheckpoint checkpoint) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(recoveryDB * db, database(true));
  if (!db) return Error::New("session: recovery store unavailable");
  if (identity_.log_prefix_digest.empty()) {
    TW_TRY(readStoredManifest(JoinPath(session_dir_, kManifestFile)).error());
    TW_ASSIGN_OR_RETURN(std::string digest, storageLogPrefix(session_dir_));
    if (!digest.empty()) {
      identity_.log_prefix_digest = digest;
      TW_TRY(writeIdentity(session_dir_, identity_));
    }
  }
  // The publication's transient memory comes on top of what the session
  // holds: the pages of spilled tool outputs read since the last one (for
  // requests, counts) leave the resident set first.
  DropSpilledTextPages();
  checkpoint.version = 1;
  checkpoint.storage_generation = identity_.generation;
  checkpoint.created_at = nowUTC();
  const int64_t log_offset = checkpoint.log_offset;
  const uint64_t durable_sequence = checkpoint.durable_sequence;
  recentPublication recent = recentOfCheckpoint(checkpoint);
  // Each operation's stored value is made as it is written, one at a time
  // (a long session's hundreds of values would otherwise all exist at once
  // beside the database's pages for them), and a long publication's
  // operations go ahead in parts of their own, the last part with the
  // checkpoint, so that the database holds one part's pages at a time. An
  // operation stored ahead of its checkpoint is a durable commit's, as any
  // stored operation is: a look-up that finds it is right, and a
  // publication that fails after it leaves it to be stored again.
  const auto put_operations = [&operations](size_t from, size_t to) {
    return [&operations, from, to](const recoveryDB::operationPut& put) -> Error {
      for (size_t i = from; i < to; ++i) {
        const auto& [id, rec] = operations[i];
        recoveryOperation op;
        op.hash = rec->hash();
        op.commit_id = rec->id();
        op.first_sequence = rec->first_sequence();
        op.event_count = rec->event_count();
        op.turn_id = rec->turn_id();
        op.operation_id = rec->operation_id();
        op.operation_hash = rec->operation_hash();
        op.writer_generation = rec->writer_generation();
        op.created_at = rec->created_at();
        TW_ASSIGN_OR_RETURN(std::string value, json::Marshal(op));
        TW_TRY(put(id, value));
      }
      return Error();
    };
  };
  const size_t ahead =
      operations.size() > kOperationsPerPart ? (operations.size() - 1) / kOperationsPerPart * kOperationsPerPart : 0;
  // Noted before they are written, so that a look-up never misses one the
  // database holds.
  std::vector<uint64_t> digests;
  digests.reserve(operations.size());
  for (const auto& [id, rec] : operations) digests.push_back(operationDigest(id));
  noteOperationIDs(std::move(digests));
  for (size_t from = 0; from < ahead; from += kOperationsPerPart) {
    TW_TRY(ctx.Err());
    TW_TRY(db->putOperations(put_operations(from, from + kOperationsPerPart)));
  }
  // The encoded checkpoint is gone before the recent snapshot is built.
  int64_t encoded_bytes = 0;
  {
    TW_ASSIGN_OR_RETURN(std::string encoded, encodeRecoveryValue(std::move(checkpoint)));
    TW_TRY(db->publishEach(put_operations(ahead, operations.size()), encoded, durable_sequence));
    encoded_bytes = static_cast<int64_t>(encoded.size());
  }
  {
    std::lock_guard l(published_mu_);
    published_ = true;
    published_offset_ = log_offset;
    published_bytes_ = encoded_bytes;
    recent_written_ = false;
  }
  return publishRecent(ctx, recent);
}

Error recoveryStore::publishRecent(const Context& ctx, const recentPublication& recent) {
  {
    std::lock_guard l(published_mu_);
    if (recent_written_ && recent_sequence_ == recent.durable_sequence) return Error();
  }
  {
    std::lock_guard rl(recent_mu_);
    Error err = writeRecentSnapshotFile(ctx, session_dir_, recent_path_, recent, &recent_cache_);
    // The rows read the recent tool outputs: their pages go again.
    DropSpilledTextPages();
    TW_TRY(std::move(err));
  }
  std::lock_guard l(published_mu_);
  recent_written_ = true;
  recent_sequence_ = recent.durable_sequence;
  return Error();
}

void recoveryStore::trustedCheckpoint(int64_t log_offset, int64_t stored_bytes) {
  std::lock_guard l(published_mu_);
  if (published_) return;
  published_ = true;
  published_offset_ = log_offset;
  published_bytes_ = stored_bytes;
}

bool recoveryStore::checkpointDue(int64_t log_offset, bool final) const {
  std::lock_guard l(published_mu_);
  if (!published_) return true;
  if (log_offset == published_offset_) return false;
  if (final) return true;
  return log_offset - published_offset_ >= std::max(kCheckpointMinGap, published_bytes_);
}

recoveryCheckpoint checkpointFromStartup(const Manifest& m, const storageIdentity& id,
                                         const startupSessionState* state) {
  recoveryCheckpoint c;
  c.version = 1;
  c.storage_revision = kStorageRevision;
  c.projection_version = kRecoveryProjectionVersion;
  c.session_id = m.session_id;
  c.storage_generation = id.generation;
  if (!state) {
    c.projection = emptyProjection();
    return c;
  }
  c.projection = withoutMessages(state->projection);
  c.durable_sequence = state->durable_sequence;
  c.log_offset = state->tip.log_offset;
  c.anchor_offset = state->tip.anchor_offset;
  c.anchor_first = state->tip.anchor_first;
  c.anchor_commit_id = state->tip.anchor_commit_id;
  c.anchor_hash = state->tip.anchor_hash;
  c.recent_messages = state->recent_messages;
  c.catalog_preview = state->catalog_preview;
  c.message_ids = state->message_ids.list();
  return c;
}

// ---------------------------------------------------------------------------
// Trusting a checkpoint.

recoveryLoadResult loadRecoveryStartupState(const Context& ctx, std::string_view session_dir, int log_fd,
                                            int64_t log_size, recoveryStore* store, const storageIdentity& id) {
  if (!store) return failure(log_size);
  // One checkpoint is decoded at a time, and the older one only when the
  // newer cannot be trusted: each holds a whole projection.
  recoveryLoadResult loaded;
  int64_t trusted_offset = 0, trusted_bytes = 0;
  Error err = store->forEachCheckpoint([&](recoveryCheckpoint& c, int64_t stored_bytes) {
    recoveryLoadResult r = tryRecoveryCheckpoint(ctx, session_dir, log_fd, log_size, id, c);
    if (!r.loaded) return true;
    loaded = std::move(r);
    trusted_offset = c.log_offset;
    trusted_bytes = stored_bytes;
    return false;
  });
  if (err || !loaded.loaded) return failure(log_size);
  store->trustedCheckpoint(trusted_offset, trusted_bytes);
  return loaded;
}

recoveryLoadResult tryRecoveryCheckpoint(const Context& ctx, std::string_view session_dir, int log_fd, int64_t log_size,
                                         const storageIdentity& id, const recoveryCheckpoint& c) {
  if (c.version != 1 || c.projection_version != kRecoveryProjectionVersion || c.session_id != id.session_id ||
      c.storage_generation != id.generation) {
    return failure(log_size);
  }
  if (c.storage_revision != kStorageRevision || c.log_offset < 0 || c.log_offset > log_size) return failure(log_size);
  if (c.durable_sequence != c.projection.committed_sequence) return failure(log_size);
  FdSource src(log_fd);
  int64_t bytes_read = 0;
  if (c.durable_sequence > 0) {
    if (c.anchor_offset < 0 || c.anchor_offset >= c.log_offset || c.anchor_first == 0 || c.anchor_commit_id.empty()) {
      return failure(log_size);
    }
    bool got = false;
    Commit anchor;
    ScanEnd end;
    Error err = scanV4CommitFileRefs(
        ctx, src, c.anchor_offset, c.anchor_first, nullptr, nullptr,
        [&](int64_t, const Commit& commit) {
          anchor = headerOf(commit);
          got = true;
          return false;
        },
        &end);
    if (err || !got || anchor.id != c.anchor_commit_id || anchor.operation_hash != c.anchor_hash ||
        anchor.LastSequence() != c.durable_sequence || end.durable_end != c.log_offset) {
      return failure(log_size);
    }
    bytes_read += c.log_offset - c.anchor_offset;
  } else if (c.log_offset != 0) {
    return failure(log_size);
  }

  startupSessionState state;
  state.projection = cloneProjection(c.projection);
  state.durable_sequence = c.durable_sequence;
  state.catalog_preview = c.catalog_preview;
  state.recent_messages = c.recent_messages;
  state.message_ids = messageIdentities(c.message_ids);
  state.tip = durableTip{c.log_offset, c.anchor_offset, c.anchor_first, c.anchor_commit_id, c.anchor_hash};

  const sessioncontent::Store content = contentStoreForSessionDir(session_dir);
  std::set<uint64_t> skipped;
  int64_t replayed = 0;
  Error apply_err;
  ScanEnd end;
  Error scan_err = scanV4CommitFile(
      ctx, src, c.log_offset, c.durable_sequence + 1, &content, nullptr,
      [&](int64_t begin, const Commit& commit) {
        Commit kept = commit;
        kept.events.clear();
        for (const Event& e : commit.events) {
          if (state.message_ids.admitEvent(skipped, e)) kept.events.push_back(e);
        }
        if ((apply_err = applyProjectionCommit(state.projection, kept))) return false;
        if ((apply_err = applyRecentCommit(state.recent_messages, kept))) return false;
        state.operations.insert_or_assign(commit.operation_id, operationRecord(commit.operation_hash, commit));
        state.durable_sequence = commit.LastSequence();
        state.tip = durableTip{end.durable_end, begin, commit.first_sequence, commit.id, commit.operation_hash};
        ++replayed;
        return true;
      },
      &end);
  if (scan_err || apply_err) return failure(log_size);

  recoveryLoadResult r;
  state.projection.messages.clear();
  state.projection.committed_sequence = state.durable_sequence;
  bytes_read += std::max<int64_t>(state.tip.log_offset - c.log_offset, 0);
  r.tip_offset = state.tip.log_offset;
  r.tail = log_size > state.tip.log_offset;
  r.stats = recoveryLoadStats{true, bytes_read, log_size, replayed};
  r.state = std::move(state);
  r.loaded = true;
  return r;
}

TW_JSON_DEFINE(storageIdentity);
TW_JSON_DEFINE(recoveryCheckpoint);
TW_JSON_DEFINE(recoveryOperation);

}  // namespace tw::session
