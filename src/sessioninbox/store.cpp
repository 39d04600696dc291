/*
 * Keeps a session's queue of prompts on disk: manifest.json lists the items in order with their
 * states, and each body is a file under blobs. A change takes mu_, then the lock file, reloads the
 * manifest, edits a copy and passes it to commitLocked, which writes it before replacing cached_.
 * Bodies are written before the manifest that names them and removed after the one that drops them
 * is flushed, so a crash between the steps leaves a surplus file rather than an item without a
 * body. Methods ending in Locked expect mu_ to be held.
 */
#include "sessioninbox/store.h"

#include "base/process_threads.h"
#include "sessioninbox/inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/stale_temps.h"
#include "identitylock/identitylock.h"
#include "sessioninbox/journal.h"

namespace tw::sessioninbox {

const Error kErrIdempotencyConflict = Error::Sentinel("idempotency key was already used for different input");
const Error kErrInboxClosed = Error::Sentinel("inbox is closed");
const Error kErrReadOnly = Error::Sentinel("inbox schema is newer and is read-only");
const Error kErrPaused = Error::Sentinel("inbox is paused");
const Error kErrItemNotFound = Error::Sentinel("inbox item not found");
const Error kErrStateNotAllowed = Error::Sentinel("inbox item state does not allow this operation");
const Error kErrContentChanged = Error::Sentinel("inbox content changed");
// Stands for an item that is not first in the queue and also for an outdated revision in
// MoveItemBefore. Any commit moves the revision on, so this error does not prove that the order
// itself differs.
const Error kErrOrderChanged = Error::Sentinel("inbox order changed");
const Error kErrAnchorMissing = Error::Sentinel("inbox reorder anchor missing");

namespace {

constexpr std::string_view kRoutePrefix = "session-id:";
// The wait happens with mu_ held, so other calls on the same store that need mu_ can be held up
// for as long.
constexpr auto kLockWait = std::chrono::seconds(5);

// Work on these items has begun. NextQueued passes over them, AckDequeue accepts no others, and
// when their run is gone they become uncertain, because nobody can tell how far they got.
bool isInFlight(std::string_view state) {
  return state == kStateRunning || state == kStateSteerAccepted || state == kStateSteerConsumed;
}

// The fingerprint record: what identifies a request.
struct stableInvocation {
  std::string name;
  // The map keeps arguments in key order, so the JSON and its hash do not depend on the order in
  // which they were given.
  std::map<std::string, std::string> args;
  std::string display;
};
TW_JSON_FIELDS(stableInvocation, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(display, "display", json::OmitEmpty));

// The JSON of this record is hashed and the hash is stored in manifests. Renaming or reordering a
// field, or writing an empty one that is now left out, would give the same request another hash
// and turn its repeat into a conflict. The envelope's idempotency key, refs and reference errors
// are not part of it.
struct fingerprintRecord {
  std::string display_text;
  std::string raw_text;
  std::string submit_text;
  std::vector<stableInvocation> invocations;
  std::string format;
  std::vector<std::string> attachments;
  std::vector<std::string> attachment_identities;
  std::vector<std::string> explicit_refs;
  std::string source;
  std::map<std::string, std::string> extra;
};
TW_JSON_FIELDS(fingerprintRecord, TW_JSON_FIELD(display_text, "displayText"), TW_JSON_FIELD(raw_text, "rawText"),
               TW_JSON_FIELD(submit_text, "submitText"), TW_JSON_FIELD(invocations, "invocations", json::OmitEmpty),
               TW_JSON_FIELD(format, "format", json::OmitEmpty),
               TW_JSON_FIELD(attachments, "attachments", json::OmitEmpty),
               TW_JSON_FIELD(attachment_identities, "attachmentIdentities", json::OmitEmpty),
               TW_JSON_FIELD(explicit_refs, "explicitRefs", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(extra, "extra", json::OmitEmpty));

bool blank(std::string_view s) {
  return TrimSpace(s).empty();
}

}  // namespace

// ---- envelope helpers ----

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  // A text made of blanks counts as missing and the result is trimmed: "  " followed by " b "
  // gives "b".
  for (std::string_view t : texts) {
    if (!blank(t)) return std::string(TrimSpace(t));
  }
  return {};
}

PromptEnvelope normalizeEnvelope(PromptEnvelope env) {
  for (std::string* s :
       {&env.display_text, &env.raw_text, &env.submit_text, &env.format, &env.idempotency_key, &env.source}) {
    *s = std::string(TrimSpace(*s));
  }
  return env;
}

// Fills missing texts from each other, raw before display: raw "r" with display "d" gives submit
// "r", and display "d" alone gives "d" three times. With invocations the texts stay as they are,
// since the invocations carry the request. Hashing has to follow this step, or a short and a
// completed form of one request would not match.
PromptEnvelope completeEnqueueEnvelope(PromptEnvelope env) {
  env = normalizeEnvelope(std::move(env));
  if (env.invocations.empty()) {
    if (env.submit_text.empty()) env.submit_text = firstNonEmpty({env.raw_text, env.display_text});
    if (env.display_text.empty()) env.display_text = env.submit_text;
    if (env.raw_text.empty()) env.raw_text = env.submit_text;
  }
  return env;
}

Result<EncodedEnvelope> encodeEnvelope(const PromptEnvelope& env) {
  EncodedEnvelope out;
  TW_ASSIGN_OR_RETURN(out.bytes, json::Marshal(env));
  // The checksum and size describe the exact bytes that go into the body file, because
  // readBlobLocked hashes the file before decoding it.
  out.checksum = sha256Hex(out.bytes);
  out.size = static_cast<int64_t>(out.bytes.size());
  return out;
}

Result<std::string> idempotencyRequestHash(const PromptEnvelope& env) {
  if (env.fingerprint_version != 0) {
    // An envelope may bring its own fingerprint. One of version 1 with 64 characters is used as it
    // is; another version or length is an error, since a hash computed here instead could miss the
    // earlier request.
    if (env.fingerprint_version == 1 && env.request_fingerprint.size() == 64) return env.request_fingerprint;
    return Error::New("unsupported or invalid inbox request fingerprint; automatic replay is disabled");
  }
  std::vector<StructuredInvocation> inv = env.invocations;
  // Sorting by offset makes the listing order irrelevant, and a stable sort keeps invocations with
  // equal offsets in the order given. The offset itself is not hashed, so shifting an invocation
  // without passing another one leaves the hash as it was.
  std::stable_sort(inv.begin(), inv.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  fingerprintRecord r;
  r.display_text = env.display_text;
  r.raw_text = env.raw_text;
  r.submit_text = env.submit_text;
  for (const auto& i : inv) r.invocations.push_back({i.name, i.args, i.display});
  r.format = env.format;
  r.attachments = env.attachments;
  r.attachment_identities = env.attachment_identities;
  r.explicit_refs = env.explicit_refs;
  r.source = env.source;
  r.extra = env.extra;
  TW_ASSIGN_OR_RETURN(std::string bytes, json::Marshal(r));
  return sha256Hex(bytes);
}

// The manifest gets just the size in bytes and a preview of up to 40 characters for each
// reference; the content stays in the body file.
std::vector<RefSummary> refSummaries(const std::vector<RefSnapshot>& refs) {
  std::vector<RefSummary> out;
  for (const RefSnapshot& r : refs) {
    out.push_back({r.kind, firstNonEmpty({r.display_path, r.path}), r.commit,
                   static_cast<int64_t>(r.content.data.size()), PreviewText(r.content.data, 40)});
  }
  return out;
}

// ---- files ----

Result<std::string> processRunID() {
  // One id serves all stores of this process for its lifetime. recoverOtherRunLocked compares it
  // with the id in the manifest to tell whether in-flight items belong to another run. If no id
  // can be made, the next call tries again.
  static std::mutex mu;
  static std::string id;
  std::lock_guard lock(mu);
  if (id.empty()) {
    TW_ASSIGN_OR_RETURN(id, newRandomID());
  }
  return id;
}

Error validatePrivateDir(const std::string& dir) {
  struct stat st;
  // lstat does not follow a link, so a symlink is refused even when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("refusing non-directory or symlink");
  return {};
}

Error ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  // create_directories uses the default mode; create each missing level
  // ourselves so every new directory is 0700.
  std::vector<std::filesystem::path> missing;
  // Walks up from the deepest level until something exists: for /a/b/c with only /a present it
  // collects c and b, and the loop below creates b first. symlink_status makes a dangling link
  // count as existing, so it is not mistaken for a missing level.
  for (std::filesystem::path p(dir); !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    // The parent of the root is the root itself, so without this test the walk might not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have created the level in the meantime, so EEXIST is no failure; the
    // final check still looks at what stands there.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", it->string(), errno);
  }
  return validatePrivateDir(dir);
}

Result<std::string> readRegularFile(const std::string& path, int64_t limit) {
  return readRegularFileKeeping(path, limit, nullptr);
}

// Compares the file seen by lstat with the one actually opened, by device and inode, and refuses
// if they differ. A limit of zero or less means no limit. The open file goes to the caller through
// keep on success alone; the failing paths close it here.
Result<std::string> readRegularFileKeeping(const std::string& path, int64_t limit, fileutil::UniqueFd* keep) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("refusing non-regular file");
  if (limit > 0 && st.st_size > limit) return Errorf("file exceeds %d bytes", limit);
  // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps the open from
  // hanging if the path has become a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat ost;
  if (::fstat(fd, &ost) != 0 || !S_ISREG(ost.st_mode) || ost.st_dev != st.st_dev || ost.st_ino != st.st_ino) {
    ::close(fd);
    return Error::New("file changed while opening");
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return ErrnoError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since its size was taken.
    if (limit > 0 && static_cast<int64_t>(out.size()) > limit) {
      ::close(fd);
      return Errorf("file exceeds %d bytes", limit);
    }
  }
  if (keep) {
    *keep = fileutil::UniqueFd(fd);
  } else {
    ::close(fd);
  }
  return out;
}

// ---- store ----

Result<std::shared_ptr<Store>> Store::OpenAt(std::string_view session_route, std::string_view dir, int max_items,
                                             int64_t max_item_bytes, int64_t max_total_bytes, Clock& clock) {
  const std::string_view route = TrimSpace(session_route);
  // The prefix alone is not enough: at least one character has to name the session.
  if (!HasPrefix(route, kRoutePrefix) || route.size() <= kRoutePrefix.size()) {
    return Error::New("sessioninbox: current session identity required");
  }
  if (blank(dir)) return Error::New("sessioninbox: empty inbox directory");
  std::shared_ptr<Store> s(new Store());
  s->route_ = std::string(route);
  s->dir_ = std::string(dir);
  s->clock_ = &clock;
  TW_ASSIGN_OR_RETURN(s->run_id_, processRunID());
  // Values below 1 leave the default limit in place, so callers can pass 0 for no preference.
  if (max_items >= 1) s->limits_.MaxItems = max_items;
  if (max_item_bytes >= 1) s->limits_.MaxItemBytes = max_item_bytes;
  if (max_total_bytes >= 1) s->limits_.MaxTotalBytes = max_total_bytes;
  s->cached_ = emptyManifest(s->run_id_, clock.Now());
  // Temporary files of writes that a kill interrupted.
  const auto opened = std::chrono::system_clock::now();
  fileutil::RemoveStaleAtomicTemps(s->dir_, opened);
  fileutil::RemoveStaleAtomicTemps(JoinPath(s->dir_, "blobs"), opened);
  TW_TRY(s->loadOrInit());
  return s;
}

std::string Store::Dir() const {
  return dir_;
}
std::string Store::SessionRoute() const {
  return route_;
}

// Flushes the directory if bodies still wait for it, so that they can be removed now. If the flush
// fails they stay, and the next store to open this inbox finds them unlisted and moves them to
// quarantine. Forgetting the manifest file also closes its descriptor.
void Store::Close() {
  std::lock_guard lock(mu_);
  if (!removals_after_flush_.empty()) syncManifestRenameLocked();
  closed_ = true;
  forgetManifestFileLocked();
}

void Store::OnChange(ChangeListener listener) {
  if (!listener) return;
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

// A suffix in nanoseconds, so that files of the same name set aside at different times do not
// replace each other in quarantine.
std::string Store::stamp() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
}

Error Store::loadOrInit() {
  std::lock_guard lock(mu_);
  // Loading is part of starting a transaction, so taking the lock and giving it back at once is
  // enough to fill the cache.
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  release();
  return {};
}

// Waits for the lock file and then reloads, in that order, so that cached_ matches the disk for as
// long as the lock is held. The caller must run the returned function to give the lock up; most do
// so through a small guard object. When loading fails the lock is released here and the caller
// gets only the error.
Result<std::function<void()>> Store::beginDiskTransactionLocked() {
  if (Error err = ensurePrivateDir(dir_)) return Errorf("sessioninbox: create inbox directory: %w", err);
  auto [ctx, cancel] = WithTimeout(Context(), kLockWait);
  auto release = identitylock::AcquireMode(ctx, JoinPath(dir_, "transaction.lock"), identitylock::Mode::kExclusive);
  cancel();
  if (!release.ok()) return Errorf("sessioninbox: acquire disk lock: %w", release.error());
  if (Error err = loadOrInitLocked()) {
    (*release)();
    return err;
  }
  return std::function<void()>(std::move(*release));
}

// Brings cached_ in line with manifest.json. A file with the remembered text needs no decoding, a
// missing one means an empty queue, and one that cannot be decoded is set aside and rebuilt from
// the body files. The journal form is migrated and a newer schema becomes read-only. Otherwise the
// manifest is adopted, and committed again if it holds items of another run. Needs both mu_ and
// the disk lock.
Error Store::loadOrInitLocked() {
  const std::string path = JoinPath(dir_, "manifest.json");
  // Whatever happens below, the cache is tied to a file only where it is
  // recorded again.
  forgetManifestFileLocked();
  fileutil::UniqueFd file;
  auto data = readRegularFileKeeping(path, kManifestReadLimit, &file);
  // The remembered text is this store's last commit or load, so equal bytes mean that the cache is
  // current. An empty text means that there is nothing to compare with.
  if (data.ok() && !manifest_text_.empty() && *data == manifest_text_) {
    recordManifestFileLocked(std::move(file));
    gcOrphansLocked();
    return {};
  }
  // Cleared before anything can fail, so that after an error the next transaction decodes the file
  // again instead of taking the cache for current.
  manifest_text_.clear();
  // Written by another store, which may not have flushed its rename.
  manifest_rename_flushed_ = false;
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) {
      cached_ = emptyManifest(run_id_, clock_->Now());
      readonly_ = false;
      manifest_file_.state = ManifestFile::kAbsent;
      return {};
    }
    return Errorf("sessioninbox: read manifest: %w", data.error());
  }
  auto decoded = decodeManifest(*data);
  if (!decoded.ok()) {
    // An unsupported schema is reported with the file left where it is; only a manifest that fails
    // to decode for another reason is moved aside and salvaged.
    if (Is(decoded.error(), kErrUnsupportedSchema)) return decoded.error();
    (void)quarantineFileLocked(path, "manifest-corrupt");
    // An earlier build's journal may hold bodies whose file is missing or
    // was left empty by a power loss: they get theirs first, so that the
    // salvage finds them.
    bool journal_exists = false;
    if (auto journal = readJournalFrom(dir_, 0, &journal_exists); journal.ok()) {
      for (const auto& [blob, bytes] : liveJournalBodies(*journal)) (void)writeCarriedBodyLocked(blob, bytes);
    }
    std::vector<InboxItemMeta> salvaged = salvageOrphanBlobsLocked();
    manifest m = emptyManifest(run_id_, clock_->Now());
    // The pause keeps the queue from going on before somebody has looked at the salvaged items.
    m.paused = true;
    m.recovered = true;
    m.recovered_count = static_cast<int>(salvaged.size());
    m.items = std::move(salvaged);
    // commitLocked checks the new manifest against cached_, so the cache has to hold the rebuilt
    // one first and not what was known before the damage.
    cached_ = m;
    readonly_ = false;
    TW_TRY(commitLocked(std::move(m), true));
    // Removed after the flushed commit, because until then the journal may hold the sole copy of a
    // body.
    if (journal_exists) (void)::unlink(JoinPath(dir_, kJournalFile).c_str());
    return {};
  }
  manifest m = std::move(*decoded);
  if (m.schema_version == kJournalSchema) return migrateJournalLocked(std::move(m));
  // The items can be shown, but the calls that change the queue return kErrReadOnly. The text is
  // not remembered, so each transaction decodes the file again.
  if (m.schema_version > kSchemaVersion) {
    m.paused = true;
    cached_ = std::move(m);
    readonly_ = true;
    return {};
  }
  // A journal beside a manifest of schema 3 is read by nobody: one that a
  // migration did not get to remove.
  (void)::unlink(JoinPath(dir_, kJournalFile).c_str());
  cached_ = m;
  readonly_ = false;
  // A count above zero means that the manifest came from another run and has items, so the
  // recovered states are written at once. The cache was set before the recovery and serves
  // commitLocked as the manifest to compare with.
  if (recoverOtherRunLocked(m) > 0) return commitLocked(std::move(m), true);
  // The new run id is set in memory only; the file keeps the old one until the next commit writes
  // it.
  cached_.run_id = run_id_;
  recordManifestFileLocked(std::move(file));
  gcOrphansLocked();
  manifest_text_ = std::move(*data);
  return {};
}

void Store::forgetManifestFileLocked() {
  manifest_file_ = ManifestFile{};
}

// Remembers which file the cache was read from. Keeping it open stops the file system from giving
// its inode to a new file, so an equal device and inode later mean the same file and not a reused
// number.
void Store::recordManifestFileLocked(fileutil::UniqueFd file) {
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    forgetManifestFileLocked();
    return;
  }
  manifest_file_.state = ManifestFile::kFile;
  manifest_file_.fd = std::move(file);
  manifest_file_.dev = static_cast<uint64_t>(st.st_dev);
  manifest_file_.ino = static_cast<uint64_t>(st.st_ino);
  manifest_file_.size = static_cast<int64_t>(st.st_size);
  manifest_file_.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Lets CurrentSnapshot answer without the disk lock or a read. A missing manifest counts as
// unchanged only if the last load found none either. After a commit the state is unknown, so the
// first call then runs a full transaction, which records the new file.
bool Store::manifestFileUnchangedLocked() const {
  if (manifest_file_.state == ManifestFile::kUnknown) return false;
  struct stat st;
  if (::lstat(JoinPath(dir_, "manifest.json").c_str(), &st) != 0) {
    return errno == ENOENT && manifest_file_.state == ManifestFile::kAbsent;
  }
  return manifest_file_.state == ManifestFile::kFile && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == manifest_file_.dev &&
         static_cast<uint64_t>(st.st_ino) == manifest_file_.ino &&
         static_cast<int64_t>(st.st_size) == manifest_file_.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == manifest_file_.mtime_ns;
}

// Turns a manifest with a journal into a single manifest. The order carries the durability: bodies
// that only the journal holds are written first, then the manifest that names them, and the
// journal is unlinked last. A failure before the last step leaves the old manifest or the journal
// to start from again.
Error Store::migrateJournalLocked(manifest m) {
  const std::string journal_path = JoinPath(dir_, kJournalFile);
  bool exists = false;
  std::map<std::string, std::string> bodies;
  auto journal = readJournalFrom(dir_, 0, &exists);
  if (!journal.ok()) {
    // Not a regular file: set aside; the manifest alone is what is known.
    (void)quarantineFileLocked(journal_path, "journal-refused");
    // The journal has been set aside, so there is nothing to unlink at the end.
    exists = false;
  } else {
    JournalFold fold = foldJournal(m, *journal);
    bodies = std::move(fold.bodies);
    // fold.valid is the length of the part that could be applied: of a 100-byte journal with 80
    // valid bytes, the last 20 go to quarantine.
    if (fold.valid < journal->size()) {
      // The tail of a write a crash cut short, never acknowledged as durable.
      // Its bytes are kept in quarantine, in case they were more than that.
      const std::string q = JoinPath(dir_, "quarantine");
      if (!ensurePrivateDir(q)) {
        (void)fileutil::AtomicWriteFileStrict(JoinPath(q, std::string(kJournalFile) + ".tail." + stamp()),
                                              std::string_view(*journal).substr(fold.valid), 0600);
      }
    }
  }
  (void)recoverOtherRunLocked(m);
  cached_ = m;
  readonly_ = false;
  // The schema 3 manifest names every body by its file: those the journal
  // alone held are written, flushed, before it.
  TW_TRY(writeCarriedBodiesLocked(m, bodies));
  TW_TRY(commitLocked(std::move(m), true));
  // The new manifest is durable and nobody reads the journal beside it.
  if (exists) (void)::unlink(journal_path.c_str());
  return {};
}

Error Store::writeCarriedBodiesLocked(const manifest& m, const std::map<std::string, std::string>& bodies) {
  // Goes by the items and not by the bodies, so a body whose item is gone from the folded manifest
  // is not written.
  for (const InboxItemMeta& it : m.items) {
    if (auto carried = bodies.find(it.blob_name); carried != bodies.end()) {
      TW_TRY(writeCarriedBodyLocked(it.blob_name, carried->second));
    }
  }
  return {};
}

Error Store::writeCarriedBodyLocked(std::string_view blob_name, std::string_view bytes) {
  TW_ASSIGN_OR_RETURN(std::string path, blobPath(blob_name));
  // That build wrote a body file unflushed: a power loss may have left it
  // empty or taken it.
  if (auto have = readRegularFile(path, limits_.MaxItemBytes); have.ok() && *have == bytes) return {};
  return writeBlobLocked(blob_name, bytes);
}

// Counts every item of the other run, not just those whose state changes: one running and two
// queued items give 3, with the running one now uncertain. That keeps the queue paused until it is
// resumed. A manifest without a run id is not treated as another run's.
int Store::recoverOtherRunLocked(manifest& m) {
  int recovered = 0;
  if (!m.run_id.empty() && m.run_id != run_id_) {
    const WallTime now = clock_->Now();
    for (InboxItemMeta& it : m.items) {
      if (isInFlight(it.state)) {
        it.state = std::string(kStateUncertain);
        it.updated_at.value = now;
      }
      ++recovered;
    }
    if (recovered > 0) {
      m.paused = true;
      m.recovered = true;
      m.recovered_count = recovered;
    }
  }
  m.run_id = run_id_;
  return recovered;
}

Error Store::commitManifestLocked(const manifest* m) {
  return commitManifestLocked(m, true);
}

Error Store::commitManifestLocked(const manifest* m, bool durable) {
  if (m == nullptr) return Error::New("sessioninbox: nil manifest");
  return commitLocked(*m, durable);
}

// Writes the manifest and replaces the cache only after the write has succeeded, so a failed
// commit leaves cached_ as it was. The revision goes up by one here, so callers must pass a copy
// that still has the old number. The caller holds mu_ and the disk lock and has reloaded, or
// another store's commit would be overwritten.
Error Store::commitLocked(manifest next, bool durable) {
  if (Error err = validateManifestChange(cached_, next)) return Errorf("sessioninbox: invalid manifest: %w", err);
  if (Error err = ensurePrivateDir(dir_)) return Errorf("sessioninbox: mkdir: %w", err);
  next.schema_version = kSchemaVersion;
  next.run_id = run_id_;
  next.revision += 1;
  next.updated_at.value = clock_->Now();
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(next, "", "  "));
  text.push_back('\n');
  const std::string path = JoinPath(dir_, "manifest.json");
  // The strict write flushes the directory after the rename.
  if (Error err = durable ? fileutil::AtomicWriteFileStrict(path, text, 0600)
                          : fileutil::AtomicReplaceFileOrdered(path, text, 0600)) {
    return Errorf("sessioninbox: write manifest: %w", err);
  }
  // The hook, when set, runs while the new manifest is on disk and the cache still holds the old
  // one.
  if (internal::killPointHook) internal::killPointHook("commit:renamed");
  // The recorded device, inode and times belong to the file that has just been replaced.
  forgetManifestFileLocked();
  cached_ = std::move(next);
  // With the text remembered, the next transaction recognises its own write without decoding it.
  manifest_text_ = std::move(text);
  manifest_rename_flushed_ = durable;
  // The flush of the directory also covers earlier renames that were left unflushed, so bodies
  // waiting for it can go now.
  if (durable) {
    for (const std::string& blob : removals_after_flush_) removeBlobLocked(blob);
    removals_after_flush_.clear();
  }
  return {};
}

// Flushes the directory if the last rename was not flushed, then removes the waiting bodies. In
// the other order a power loss could bring back a manifest that still names a removed body.
void Store::syncManifestRenameLocked() {
  if (!manifest_rename_flushed_) {
    // A directory that cannot be flushed keeps the bodies for later.
    if (fileutil::SyncParentDir(JoinPath(dir_, "manifest.json"))) return;
    manifest_rename_flushed_ = true;
  }
  for (const std::string& blob : removals_after_flush_) removeBlobLocked(blob);
  removals_after_flush_.clear();
}

Result<std::string> Store::blobPath(std::string_view blob_name) const {
  if (!validBlobStem(blob_name)) return Error::New("sessioninbox: invalid blob name");
  const std::string name = std::string(blob_name) + ".json";
  // A valid stem has no separator, so the name is one local element; "."
  // and ".." are refused above and cannot arise with the suffix.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error::New("sessioninbox: blob path escapes inbox");
  }
  return JoinPath(JoinPath(dir_, "blobs"), name);
}

Error Store::writeBlobLocked(std::string_view blob_name, std::string_view bytes) {
  TW_TRY(ensurePrivateDir(dir_));
  if (Error err = ensurePrivateDir(JoinPath(dir_, "blobs"))) return Errorf("sessioninbox: blobs dir: %w", err);
  TW_ASSIGN_OR_RETURN(std::string path, blobPath(blob_name));
  // Flushed before it returns, because the manifest that names this body is committed next and
  // must not outlive it.
  if (Error err = fileutil::AtomicWriteFileStrict(path, bytes, 0600))
    return Errorf("sessioninbox: write blob: %w", err);
  return {};
}

Result<PromptEnvelope> Store::readBlobLocked(std::string_view blob_name, std::string_view checksum) {
  if (Error err = validatePrivateDir(JoinPath(dir_, "blobs"))) return Errorf("sessioninbox: blobs dir: %w", err);
  TW_ASSIGN_OR_RETURN(std::string path, blobPath(blob_name));
  auto bytes = readRegularFile(path, limits_.MaxItemBytes);
  if (!bytes.ok()) return Errorf("sessioninbox: read blob: %w", bytes.error());
  // The raw bytes are hashed before decoding, so damage is reported as such even when the JSON
  // still parses. An item without a checksum skips the test.
  if (!checksum.empty() && sha256Hex(*bytes) != checksum) return Error::New("sessioninbox: blob checksum mismatch");
  auto env = json::Unmarshal<PromptEnvelope>(*bytes);
  if (!env.ok()) return Errorf("sessioninbox: decode blob: %w", env.error());
  return std::move(*env);
}

void Store::removeBlobLocked(std::string_view blob_name) {
  // Nothing is unlinked through a blobs directory that is a link or not a directory. Failures are
  // not reported: a file that stays behind is unlisted, and a later sweep moves it to quarantine.
  if (validatePrivateDir(JoinPath(dir_, "blobs"))) return;
  auto path = blobPath(blob_name);
  if (path.ok()) ::unlink(path->c_str());
}

Error Store::quarantineFileLocked(const std::string& path, std::string_view reason) {
  const std::string q = JoinPath(dir_, "quarantine");
  TW_TRY(ensurePrivateDir(q));
  // For the reason "manifest-corrupt", manifest.json becomes manifest.json.manifest-corrupt
  // followed by a dot and the stamp.
  const std::string target = JoinPath(q, std::string(Base(path)) + "." + std::string(reason) + "." + stamp());
  if (::rename(path.c_str(), target.c_str()) != 0) return ErrnoError2("rename", path, target, errno);
  return {};
}

Error Store::quarantineUnknownLocked(const std::string& path) {
  const std::string q = JoinPath(dir_, "quarantine");
  TW_TRY(ensurePrivateDir(q));
  const std::string target = JoinPath(q, std::string(Base(path)) + "." + stamp());
  if (::rename(path.c_str(), target.c_str()) != 0) return ErrnoError2("rename", path, target, errno);
  return {};
}

namespace {

struct dirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// The entries of dir sorted by name; empty when it cannot be listed.
std::vector<dirEntry> listDir(const std::string& dir) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type from the directory itself; a file system that does
    // not record it is asked.
    if (e->d_type != DT_UNKNOWN) {
      out.push_back({name, e->d_type == DT_DIR, e->d_type == DT_LNK});
      continue;
    }
    struct stat st;
    if (::lstat(JoinPath(dir, name).c_str(), &st) != 0) continue;
    out.push_back({name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

void Store::gcOrphansLocked() {
  const std::string blobs = JoinPath(dir_, "blobs");
  if (validatePrivateDir(blobs)) return;
  std::set<std::string, std::less<>> names;
  for (const auto& it : cached_.items) names.insert(it.blob_name);
  // Bodies removed by a commit whose rename is not flushed yet go when it is.
  for (const auto& blob : removals_after_flush_) names.insert(blob);
  std::vector<std::string> orphans;
  for (const dirEntry& e : listDir(blobs)) {
    if (e.is_dir) continue;
    if (!HasSuffix(e.name, ".json") || !names.count(TrimSuffix(e.name, ".json"))) {
      orphans.push_back(JoinPath(blobs, e.name));
    }
  }
  // Leaving here in the usual case avoids a directory flush on every transaction.
  if (orphans.empty()) return;
  // An older manifest that a power loss could bring back may refer to them.
  syncManifestRenameLocked();
  if (!manifest_rename_flushed_) return;
  for (const std::string& path : orphans) (void)quarantineUnknownLocked(path);
}

// Rebuilds items from the bodies that can still be read. The file name becomes the id, so a
// replaced body "id.suffix" yields an item with that longer id. The items come out in name order,
// not in queue order. Their state is uncertain because the old one was lost with the manifest.
std::vector<InboxItemMeta> Store::salvageOrphanBlobsLocked() {
  std::vector<InboxItemMeta> out;
  const std::string blobs = JoinPath(dir_, "blobs");
  if (validatePrivateDir(blobs)) return out;
  const WallTime now = clock_->Now();
  for (const dirEntry& e : listDir(blobs)) {
    if (e.is_dir || e.is_link || !HasSuffix(e.name, ".json")) continue;
    const std::string stem(TrimSuffix(e.name, ".json"));
    if (!validBlobStem(stem)) continue;
    auto bytes = readRegularFile(JoinPath(blobs, e.name), limits_.MaxItemBytes);
    if (!bytes.ok()) continue;
    auto env = json::Unmarshal<PromptEnvelope>(*bytes);
    if (!env.ok()) continue;
    InboxItemMeta it;
    it.id = stem;
    it.blob_name = stem;
    it.intent = std::string(kIntentFollowup);
    it.state = std::string(kStateUncertain);
    it.block_reason = "salvaged after corrupt manifest";
    it.created_at.value = now;
    it.updated_at.value = now;
    const std::string text = firstNonEmpty({env->display_text, env->submit_text, env->raw_text});
    it.preview = text.empty() ? "(salvaged body)" : PreviewText(text, 120);
    it.byte_size = static_cast<int64_t>(bytes->size());
    it.checksum = sha256Hex(*bytes);
    it.run_id = run_id_;
    out.push_back(std::move(it));
  }
  return out;
}

InboxSnapshot Store::snapshotOf(const manifest& m, bool readonly) const {
  InboxSnapshot s;
  s.schema_version = m.schema_version;
  s.revision = m.revision;
  s.paused = m.paused;
  s.recovered = m.recovered;
  s.recovered_count = m.recovered_count;
  s.readonly = readonly;
  s.run_id = m.run_id;
  s.session_path = route_;
  s.items = m.items;
  s.capacity.items = static_cast<int64_t>(m.items.size());
  s.capacity.max_items = limits_.MaxItems;
  // The used bytes are added up from the sizes in the manifest; the body files are not looked at.
  for (const auto& it : m.items) s.capacity.bytes += it.byte_size;
  s.capacity.max_bytes = limits_.MaxTotalBytes;
  s.capacity.max_item_bytes = limits_.MaxItemBytes;
  return s;
}

InboxSnapshot Store::snapshotLocked() const {
  return snapshotOf(cached_, readonly_);
}

InboxSnapshot Store::Snapshot() {
  std::lock_guard lock(mu_);
  // When the lock cannot be had or the load fails, the answer still comes from the cache, so it
  // may lag behind the disk.
  if (auto release = beginDiskTransactionLocked(); release.ok()) (*release)();
  return snapshotLocked();
}

// Costs a single lstat while the manifest file is the one last read, and falls back to a full
// transaction otherwise.
InboxSnapshot Store::CurrentSnapshot() {
  std::lock_guard lock(mu_);
  if (manifestFileUnchangedLocked()) return snapshotLocked();
  if (auto release = beginDiskTransactionLocked(); release.ok()) (*release)();
  return snapshotLocked();
}

InboxSnapshot Store::CachedSnapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// Waits for neither lock: if mu_ or the lock file is taken it reports that the snapshot is busy.
// It decodes the manifest for this answer alone and leaves cached_ untouched, so it performs no
// recovery, migration or sweep. The directory is checked but not created.
Result<InboxSnapshot> Store::TryFreshSnapshot() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Error::New("inbox snapshot is busy");
  if (closed_) return kErrInboxClosed;
  if (Error err = validatePrivateDir(dir_)) return Errorf("sessioninbox: validate inbox directory: %w", err);
  auto release = identitylock::TryAcquireMode(JoinPath(dir_, "transaction.lock"), identitylock::Mode::kExclusive);
  if (!release.ok()) {
    if (Is(release.error(), identitylock::kErrLockHeld)) return Error::New("inbox snapshot is busy");
    return Errorf("sessioninbox: acquire disk lock: %w", release.error());
  }
  // Gives the disk lock back on every return. It is declared after the guard of mu_ and so runs
  // before mu_ is released.
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{*release};
  auto data = readRegularFile(JoinPath(dir_, "manifest.json"), kManifestReadLimit);
  if (!data.ok()) {
    // Without a manifest on disk the cache is the best answer there is.
    if (Is(data.error(), kErrNotExist)) return snapshotLocked();
    return Errorf("sessioninbox: read manifest: %w", data.error());
  }
  auto m = decodeManifest(*data);
  if (!m.ok()) return Errorf("sessioninbox: decode manifest: %w", m.error());
  if (m->schema_version == kJournalSchema) {
    // An earlier build's form, which the next transaction writes again as
    // schema 3: what it holds is the manifest with its journal.
    auto journal = readJournalFrom(dir_, 0);
    if (!journal.ok()) return Errorf("sessioninbox: read journal: %w", journal.error());
    (void)foldJournal(*m, *journal);
    return snapshotOf(*m, false);
  }
  return snapshotOf(*m, m->schema_version > kSchemaVersion);
}

void Store::notifyLocked(const InboxSnapshot& snap) {
  if (listeners_.empty()) return;
  // Listeners run on a task of their own: a commit never waits for them.
  // One task at a time hands the snapshots over in commit order, so the
  // last snapshot a listener sees is the latest.
  std::shared_ptr<Delivery> d = delivery_;
  std::lock_guard lock(d->mu);
  d->pending.push_back({listeners_, snap});
  // The running task rereads the queue under the same lock before it stops, so a job added while
  // it runs is not lost and needs no second task.
  if (d->running) return;
  d->running = true;
  GoProcessThread([d] {
    std::unique_lock lock(d->mu);
    while (!d->pending.empty()) {
      Delivery::Job job = std::move(d->pending.front());
      d->pending.pop_front();
      // Listeners run without this lock, so a listener may itself change the inbox and queue
      // another snapshot without blocking on its own task.
      lock.unlock();
      for (const auto& l : job.listeners) l(job.snap);
      lock.lock();
    }
    d->running = false;
  });
}

// Answers a repeated request in three ways: nothing for an unknown or expired key, a receipt when
// the hash matches, and a conflict when the key was used for other input. Items still in the queue
// are searched first; a key whose item is gone falls through to the receipts.
Result<std::optional<InboxReceipt>> Store::idempotentReceiptLocked(std::string_view key, std::string_view hash) {
  if (key.empty()) return std::optional<InboxReceipt>();
  const std::string k(key);
  InboxReceipt r;
  r.disposition = std::string(kDispositionIdempotentHit);
  r.idempotent = true;
  r.paused = cached_.paused;
  if (auto live = cached_.idempotency.find(k); live != cached_.idempotency.end()) {
    for (size_t i = 0; i < cached_.items.size(); ++i) {
      if (cached_.items[i].id != live->second) continue;
      auto h = cached_.idempotency_hashes.find(k);
      // A live key without a recorded hash also counts as a conflict, since nothing shows that the
      // input was the same.
      if (h == cached_.idempotency_hashes.end() || h->second != hash) return kErrIdempotencyConflict;
      r.item_id = live->second;
      // Positions in receipts count from 1; 0 below marks an item that has left the queue.
      r.position = static_cast<int>(i + 1);
      r.capacity = snapshotLocked().capacity;
      return std::optional<InboxReceipt>(r);
    }
  }
  auto rec = cached_.receipts.find(k);
  if (rec == cached_.receipts.end() || rec->second.completed_at.IsZero() ||
      clock_->Now() - *rec->second.completed_at.value > kReceiptRetention) {
    return std::optional<InboxReceipt>();
  }
  if (rec->second.request_hash != hash) return kErrIdempotencyConflict;
  r.item_id = rec->second.item_id;
  r.position = 0;
  r.capacity = snapshotLocked().capacity;
  return std::optional<InboxReceipt>(r);
}

// Looks in the cache alone: it neither reloads from disk nor compares a hash, so it cannot report
// a conflict. The capacity in the receipt is left at its default.
std::optional<InboxReceipt> Store::LookupReceipt(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const std::string k(key);
  InboxReceipt r;
  r.disposition = std::string(kDispositionIdempotentHit);
  r.idempotent = true;
  r.paused = cached_.paused;
  if (auto live = cached_.idempotency.find(k); live != cached_.idempotency.end()) {
    for (size_t i = 0; i < cached_.items.size(); ++i) {
      if (cached_.items[i].id == live->second) {
        r.item_id = live->second;
        r.position = static_cast<int>(i + 1);
        return r;
      }
    }
  }
  auto rec = cached_.receipts.find(k);
  if (rec == cached_.receipts.end() || rec->second.completed_at.IsZero() ||
      clock_->Now() - *rec->second.completed_at.value > kReceiptRetention) {
    return std::nullopt;
  }
  r.item_id = rec->second.item_id;
  return r;
}

// Prepares the body and hash before taking the locks, to keep the locked part short. Under the
// locks it looks for a replay, checks the limits, writes the body and then commits the manifest
// that names it.
Result<InboxReceipt> Store::Enqueue(const EnqueueRequest& req) {
  const PromptEnvelope env = completeEnqueueEnvelope(req.Envelope);
  if (blank(env.submit_text) && blank(env.display_text) && blank(env.raw_text) && env.invocations.empty()) {
    return Error::New("inbox item body is empty");
  }
  // Anything other than steer becomes a followup, so an unknown intent is not refused here.
  const std::string intent(req.Intent == kIntentSteer ? kIntentSteer : kIntentFollowup);
  // The key of the request wins over the one inside the envelope.
  const std::string key = firstNonEmpty({req.Idempotency, env.idempotency_key});
  if (!key.empty() && !validIdempotencyKey(key)) return Error::New("sessioninbox: invalid idempotency key");
  const std::string source = firstNonEmpty({req.Source, env.source});
  TW_ASSIGN_OR_RETURN(EncodedEnvelope enc, encodeEnvelope(env));
  TW_ASSIGN_OR_RETURN(std::string hash, idempotencyRequestHash(env));

  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  if (closed_) return kErrInboxClosed;
  if (readonly_) return kErrReadOnly;
  TW_ASSIGN_OR_RETURN(std::optional<InboxReceipt> replay, idempotentReceiptLocked(key, hash));
  // Comes before the limit checks, so that repeating a request that was accepted gets its receipt
  // even when the queue is now full.
  if (replay) return std::move(*replay);
  if (enc.size > limits_.MaxItemBytes) return Error::New("inbox item exceeds single-item size limit");
  if (static_cast<int64_t>(cached_.items.size()) >= limits_.MaxItems) {
    return Error::New("session inbox item limit reached");
  }
  // The new body counts towards the total: with a limit of 100 and 70 in use, 30 bytes fit and 31
  // do not.
  int64_t total = enc.size;
  for (const auto& it : cached_.items) total += it.byte_size;
  if (total > limits_.MaxTotalBytes) return Error::New("session inbox byte limit reached");
  TW_ASSIGN_OR_RETURN(std::string id, newRandomID());
  const WallTime now = clock_->Now();
  InboxItemMeta item;
  item.id = id;
  item.blob_name = id;
  item.session_id = firstNonEmpty({req.SessionID, TrimPrefix(route_, kRoutePrefix)});
  item.intent = intent;
  item.state = std::string(kStateQueued);
  // The number that commitLocked is about to give the manifest, so the item records the revision
  // that introduced it.
  item.revision = cached_.revision + 1;
  item.source = source;
  item.created_at.value = now;
  item.updated_at.value = now;
  item.preview = PreviewText(env.display_text, 120);
  item.byte_size = enc.size;
  item.checksum = enc.checksum;
  item.idempotency_key = key;
  item.refs = refSummaries(env.refs);
  item.run_id = run_id_;
  TW_TRY(writeBlobLocked(id, enc.bytes));
  if (internal::killPointHook) internal::killPointHook("enqueue:body");
  manifest next = clone(&cached_, now);
  next.items.push_back(item);
  if (!key.empty()) {
    next.idempotency[key] = id;
    next.idempotency_hashes[key] = hash;
  }
  if (Error err = commitLocked(std::move(next), true)) {
    // No committed manifest names the body, so it can be removed straight away.
    removeBlobLocked(id);
    return err;
  }
  const InboxSnapshot snap = snapshotLocked();
  notifyLocked(snap);
  InboxReceipt r;
  r.item_id = id;
  r.disposition = std::string(kDispositionQueuedFollowup);
  r.position = static_cast<int>(cached_.items.size());
  r.paused = cached_.paused;
  r.capacity = snap.capacity;
  return r;
}

Result<Store::ItemRead> Store::ReadItem(std::string_view raw_id) {
  const std::string id(TrimSpace(raw_id));
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  if (closed_) return kErrInboxClosed;
  for (const auto& it : cached_.items) {
    if (it.id != id) continue;
    ItemRead out;
    out.meta = it;
    auto env = readBlobLocked(it.blob_name, it.checksum);
    if (env.ok()) {
      out.envelope = std::move(*env);
    } else {
      // An unreadable body does not fail the call: the caller still gets the item's metadata, with
      // the reason beside it.
      out.error = env.error();
    }
    return out;
  }
  return kErrItemNotFound;
}

// ---- state machine ----

namespace {

// Pending covers more than queued: blocked and uncertain items can also be moved, converted,
// replaced and deleted.
bool isPending(std::string_view state) {
  return state == kStateQueued || state == kStateBlocked || state == kStateUncertain;
}

// The index of the item with exactly this id, or -1.
int findItem(const manifest& m, std::string_view id) {
  for (size_t i = 0; i < m.items.size(); ++i) {
    if (m.items[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// The NUL bytes keep the parts apart, so "ab" with "c" and "a" with "bc" do not give the same
// data. updateItem picks a new blob name each time, so the version changes even when the text is
// replaced by an equal one. A change of state, intent or place leaves it alone.
std::string ContentVersion(const InboxItemMeta& item) {
  std::string data = item.id;
  data.push_back('\0');
  data += item.blob_name;
  data.push_back('\0');
  data += item.checksum;
  return sha256Hex(data);
}

Error Store::mutate(const std::function<Result<bool>(manifest&, std::vector<std::string>&)>& edit) {
  return mutate(edit, true);
}

// Shared frame of the item and queue edits. The edit works on a copy under both locks and must not
// call methods that take mu_. If it fails or returns false the copy is dropped: no commit, no new
// revision, no notification. Names put into the second argument are bodies to remove once the
// commit stands.
Error Store::mutate(const std::function<Result<bool>(manifest&, std::vector<std::string>&)>& edit, bool durable) {
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  if (closed_) return kErrInboxClosed;
  if (readonly_) return kErrReadOnly;
  manifest next = clone(&cached_, clock_->Now());
  std::vector<std::string> removed;
  TW_ASSIGN_OR_RETURN(bool changed, edit(next, removed));
  if (!changed) return {};
  TW_TRY(commitLocked(std::move(next), durable));
  for (auto& blob : removed) {
    // After an unflushed commit the older manifest may still come back and name the body, so its
    // removal waits for a later flush.
    if (manifest_rename_flushed_) {
      removeBlobLocked(blob);
    } else {
      removals_after_flush_.push_back(std::move(blob));
    }
  }
  notifyLocked(snapshotLocked());
  return {};
}

Error Store::removeItemLocked(manifest& m, size_t index, std::string_view disposition,
                              std::vector<std::string>& removed_blobs) {
  // A copy, because the erase below destroys the element whose id and blob name are still needed.
  const InboxItemMeta item = m.items[index];
  std::vector<std::string> keys;
  // More than one key can lead to the same item, since updateItem adds keys to an existing one.
  for (const auto& [key, id] : m.idempotency) {
    if (id == item.id) keys.push_back(key);
  }
  // Has to run before the keys are erased, because the receipts take their request hashes from the
  // map that is cleared below.
  m.rememberReceipt(keys, item.id, disposition, clock_->Now());
  m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(index));
  for (const auto& key : keys) {
    m.idempotency.erase(key);
    m.idempotency_hashes.erase(key);
  }
  // With no item left there is nothing to hold back, so the pause and the recovery notice go too.
  if (m.items.empty()) {
    m.paused = false;
    m.recovered = false;
    m.recovered_count = 0;
  }
  removed_blobs.push_back(item.blob_name);
  return {};
}

// Returns the first item that is not in flight, with true only if it is queued. For running,
// blocked, queued it gives the blocked one and false, so an item needing attention is not
// overtaken. A paused or read-only inbox gives an empty item.
std::pair<InboxItemMeta, bool> Store::NextQueued() {
  std::lock_guard lock(mu_);
  if (auto release = beginDiskTransactionLocked(); release.ok()) (*release)();
  if (cached_.paused || readonly_) return {};
  for (const auto& it : cached_.items) {
    if (isInFlight(it.state)) continue;
    return {it, it.state == kStateQueued};
  }
  return {};
}

// Starts an item by id alone: it asks neither for the content version nor for the first place in
// the queue, as TransitionPrepared can.
Error Store::ClaimItem(std::string_view raw_id) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    if (m.paused) return kErrPaused;
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    if (it.state != kStateQueued) return kErrStateNotAllowed;
    it.state = std::string(kStateRunning);
    it.block_reason.clear();
    it.updated_at.value = clock_->Now();
    return true;
  });
}

// For a caller that prepared the item without holding the lock: the version shows whether the body
// was replaced meanwhile. The checks run from the item itself to the queue, so the error names the
// first thing that no longer holds.
Error Store::TransitionPrepared(std::string_view id, std::string_view expected_version, std::string_view new_state,
                                std::string_view reason, bool require_head) {
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    if (it.state != kStateQueued) return kErrStateNotAllowed;
    if (ContentVersion(it) != expected_version) return kErrContentChanged;
    // Blocking starts no work, so it is allowed even while the queue is paused.
    if (new_state != kStateBlocked && m.paused) return kErrPaused;
    if (require_head) {
      // Only the first pending item decides. Items in flight ahead of it do not count: with
      // running, queued a, queued b, the head is a.
      for (const auto& other : m.items) {
        if (!isPending(other.state)) continue;
        if (other.id != it.id) return kErrOrderChanged;
        break;
      }
    }
    it.state = std::string(new_state);
    it.block_reason = std::string(reason);
    it.updated_at.value = clock_->Now();
    if (new_state == kStateBlocked) m.paused = true;
    return true;
  });
}

Error Store::AckDequeue(std::string_view raw_id) {
  const std::string id(TrimSpace(raw_id));
  // The acknowledgement's rename is not flushed: a power loss that undoes it
  // leaves the item in flight, which the next run turns "uncertain" exactly
  // as after a crash just before the acknowledgement, and its idempotency key
  // still answers with the item. The next durable commit flushes it; the
  // body is removed only then.
  return mutate(
      [&](manifest& m, std::vector<std::string>& removed) -> Result<bool> {
        const int i = findItem(m, id);
        if (i < 0) return kErrItemNotFound;
        if (!isInFlight(m.items[static_cast<size_t>(i)].state)) return kErrStateNotAllowed;
        TW_TRY(removeItemLocked(m, static_cast<size_t>(i), kDispositionAcknowledged, removed));
        return true;
      },
      false);
}

Error Store::RetryItem(std::string_view raw_id) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    // Allowed only from uncertain and blocked. The pause stays, so the item is not handed out
    // before the queue is resumed.
    if (it.state != kStateUncertain && it.state != kStateBlocked) return kErrStateNotAllowed;
    it.state = std::string(kStateQueued);
    it.block_reason.clear();
    it.updated_at.value = clock_->Now();
    return true;
  });
}

// Applies the state whatever the current one is. An unknown state is not caught here but by the
// validation in commitLocked, which then leaves the old state in place.
Error Store::SetState(std::string_view raw_id, std::string_view state, std::string_view reason) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    it.state = std::string(state);
    it.block_reason = std::string(reason);
    it.updated_at.value = clock_->Now();
    return true;
  });
}

Error Store::transitionAcceptedSteer(std::string_view raw_id, std::string_view target, std::string_view reason,
                                     bool consumed_ok) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    // Reporting consumption twice succeeds without a new commit. The uncertain path passes false,
    // so a steer already consumed cannot be made uncertain through it.
    if (consumed_ok && it.state == kStateSteerConsumed) return false;
    if (it.state != kStateSteerAccepted) return kErrStateNotAllowed;
    it.state = std::string(target);
    it.block_reason = std::string(reason);
    it.updated_at.value = clock_->Now();
    return true;
  });
}

Error Store::MarkSteerConsumed(std::string_view id) {
  return transitionAcceptedSteer(id, kStateSteerConsumed, "", true);
}

Error Store::MarkAcceptedSteerUncertain(std::string_view id, std::string_view reason) {
  return transitionAcceptedSteer(id, kStateUncertain, reason, false);
}

// The id is compared as given, without trimming, and an intent other than steer is stored as
// followup. It commits even when the intent stays the same.
Error Store::ConvertIntent(std::string_view id, std::string_view intent) {
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    InboxItemMeta& it = m.items[static_cast<size_t>(i)];
    if (!isPending(it.state)) return kErrStateNotAllowed;
    it.intent = std::string(intent == kIntentSteer ? kIntentSteer : kIntentFollowup);
    it.updated_at.value = clock_->Now();
    return true;
  });
}

// ---- body replacement ----

Result<InboxItemMeta> Store::UpdateItem(std::string_view id, const PromptEnvelope& env) {
  return updateItem(id, "", std::nullopt, env, PromptEnvelope());
}

Result<InboxItemMeta> Store::UpdateItemWithIdempotency(std::string_view id, std::string_view key,
                                                       const PromptEnvelope& env, const PromptEnvelope& request) {
  return updateItem(id, key, std::nullopt, env, request);
}

Result<InboxItemMeta> Store::UpdateItemWithIdempotencyIfVersion(std::string_view id, std::string_view key,
                                                                std::string_view expected_version,
                                                                const PromptEnvelope& env,
                                                                const PromptEnvelope& request) {
  // An empty version is refused rather than read as no check, which updateItem expresses with
  // nullopt.
  if (expected_version.empty()) return kErrContentChanged;
  return updateItem(id, key, std::string(expected_version), env, request);
}

Result<InboxItemMeta> Store::UpdateItemIfVersion(std::string_view id, std::string_view expected_version,
                                                 const PromptEnvelope& env) {
  if (expected_version.empty()) return kErrContentChanged;
  return updateItem(id, "", std::string(expected_version), env, PromptEnvelope());
}

// Replaces an item's body by writing a new file and switching the manifest over to it. The old
// file stays untouched until the commit is flushed, so a crash leaves either the old body or the
// new one complete.
Result<InboxItemMeta> Store::updateItem(std::string_view raw_id, std::string_view raw_key,
                                        const std::optional<std::string>& expected_version, const PromptEnvelope& given,
                                        const PromptEnvelope& request) {
  const std::string id(TrimSpace(raw_id));
  const std::string key(TrimSpace(raw_key));
  if (!key.empty() && !validIdempotencyKey(key)) return Error::New("sessioninbox: invalid idempotency key");
  // With an expected version the envelope is stored exactly as given; without one its texts are
  // trimmed first.
  const PromptEnvelope env = expected_version ? given : normalizeEnvelope(given);
  // Stricter than Enqueue: here a display or raw text alone does not count as a body.
  if (blank(env.submit_text) && env.invocations.empty()) return Error::New("inbox item body is empty");
  TW_ASSIGN_OR_RETURN(EncodedEnvelope enc, encodeEnvelope(env));
  std::string hash;
  if (!key.empty()) {
    // Hashes the original request and not the new body, completed in the same way as in Enqueue,
    // so both calls reach the same hash for the same request.
    TW_ASSIGN_OR_RETURN(hash, idempotencyRequestHash(completeEnqueueEnvelope(request)));
  }

  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  if (closed_) return kErrInboxClosed;
  if (readonly_) return kErrReadOnly;
  int index = -1;
  for (size_t i = 0; i < cached_.items.size(); ++i) {
    if (cached_.items[i].id == id) index = static_cast<int>(i);
  }
  if (index < 0) return kErrItemNotFound;
  const InboxItemMeta current = cached_.items[static_cast<size_t>(index)];
  if (current.state != kStateQueued && current.state != kStateBlocked && current.state != kStateUncertain) {
    return kErrStateNotAllowed;
  }
  // Comes before the version check: the first run of this update has already changed the version,
  // so its repeat would otherwise fail as changed instead of succeeding.
  TW_ASSIGN_OR_RETURN(bool replay, idempotentAliasReplayLocked(key, hash, id));
  if (replay) return current;
  if (expected_version && *expected_version != ContentVersion(current)) return kErrContentChanged;
  if (enc.size > limits_.MaxItemBytes) return Error::New("inbox item exceeds single-item size limit");
  int64_t total = enc.size;
  // The size of the body being replaced is left out: with a limit of 100 and items of 60 and 30
  // bytes, the first may grow to 70.
  for (const auto& it : cached_.items) total += it.id == id ? 0 : it.byte_size;
  if (total > limits_.MaxTotalBytes) return Error::New("session inbox byte limit reached");
  TW_ASSIGN_OR_RETURN(std::string suffix, newRandomID());
  // The id stays in front and the random part makes the name new, so the write cannot replace the
  // body that the current manifest names.
  const std::string blob = id + "." + suffix;
  TW_TRY(writeBlobLocked(blob, enc.bytes));
  if (internal::killPointHook) internal::killPointHook("update:body");
  manifest next = clone(&cached_, clock_->Now());
  InboxItemMeta& it = next.items[static_cast<size_t>(index)];
  it.blob_name = blob;
  it.byte_size = enc.size;
  it.checksum = enc.checksum;
  it.preview = PreviewText(env.display_text, 120);
  it.refs = refSummaries(env.refs);
  it.updated_at.value = clock_->Now();
  it.revision = next.revision + 1;
  if (!key.empty()) {
    // Adds the key beside those the item already has, so the request that created it is still
    // recognised.
    next.idempotency[key] = id;
    next.idempotency_hashes[key] = hash;
  }
  // A new body may cure what blocked the item, so it goes back in the queue first; the next step
  // blocks it again if references still fail. An uncertain item stays uncertain in both steps,
  // because a new text does not tell whether the old one ran.
  if (it.state == kStateBlocked) {
    it.state = std::string(kStateQueued);
    it.block_reason.clear();
  }
  if (!env.reference_errors.empty()) {
    if (it.state != kStateUncertain) it.state = std::string(kStateBlocked);
    it.block_reason = Join(env.reference_errors, "; ");
    next.paused = true;
  }
  if (Error err = commitLocked(std::move(next), true)) {
    removeBlobLocked(blob);
    return err;
  }
  // The commit above was flushed, so the old body can go without waiting.
  if (current.blob_name != blob) removeBlobLocked(current.blob_name);
  notifyLocked(snapshotLocked());
  // The edit neither adds nor moves items, so the index still fits and the caller gets the item as
  // committed.
  return cached_.items[static_cast<size_t>(index)];
}

// ---- idempotency ----

Result<bool> Store::idempotentAliasReplayLocked(std::string_view key, std::string_view hash, std::string_view item_id) {
  // Differs from idempotentReceiptLocked in that the key must also belong to this very item. The
  // same key and hash on another item are a conflict and not a replay.
  if (key.empty()) return false;
  const std::string k(key);
  if (auto live = cached_.idempotency.find(k); live != cached_.idempotency.end()) {
    auto h = cached_.idempotency_hashes.find(k);
    if (h != cached_.idempotency_hashes.end() && h->second == hash && live->second == item_id) return true;
    return kErrIdempotencyConflict;
  }
  auto rec = cached_.receipts.find(k);
  if (rec == cached_.receipts.end() || rec->second.completed_at.IsZero() ||
      clock_->Now() - *rec->second.completed_at.value > kReceiptRetention) {
    return false;
  }
  if (rec->second.request_hash == hash && rec->second.item_id == item_id) return true;
  return kErrIdempotencyConflict;
}

Result<std::optional<InboxReceipt>> Store::LookupEnvelopeReceipt(std::string_view key, const PromptEnvelope& env) {
  if (key.empty()) return std::optional<InboxReceipt>();
  // The envelope is hashed as it is passed in. To match what Enqueue recorded it needs the form
  // that completeEnqueueEnvelope gives.
  TW_ASSIGN_OR_RETURN(std::string hash, idempotencyRequestHash(env));
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  return idempotentReceiptLocked(key, hash);
}

// ---- queue editing ----

Error Store::deleteItem(std::string_view raw_id, bool allow_accepted) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>& removed) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    const std::string& state = m.items[static_cast<size_t>(i)].state;
    // A running or consumed item cannot be deleted; an accepted steer can, but only if the caller
    // allows it.
    if (!isPending(state) && !(allow_accepted && state == kStateSteerAccepted)) return kErrStateNotAllowed;
    TW_TRY(removeItemLocked(m, static_cast<size_t>(i), kDispositionDeleted, removed));
    return true;
  });
}

Error Store::DeleteItem(std::string_view id) {
  return deleteItem(id, false);
}
Error Store::DeletePendingOrAcceptedItem(std::string_view id) {
  return deleteItem(id, true);
}

Error Store::DiscardPendingItems(const std::vector<std::string>& ids) {
  return discardPendingItemsOwnedResult(ids, "", true).error();
}

Error Store::DiscardPendingItemsOwned(const std::vector<std::string>& ids, std::string_view owner) {
  return discardPendingItemsOwnedResult(ids, owner, true).error();
}

Result<std::vector<std::string>> Store::DiscardPendingItemsOwnedResult(const std::vector<std::string>& ids,
                                                                       std::string_view owner) {
  return discardPendingItemsOwnedResult(ids, owner, false);
}

// Removes several items in one commit and returns the ids that went. Unknown ids, and items of
// another source when an owner is given, are passed over silently. If the commit fails the caller
// gets the error and no list.
Result<std::vector<std::string>> Store::discardPendingItemsOwnedResult(const std::vector<std::string>& ids,
                                                                       std::string_view owner, bool strict) {
  std::set<std::string, std::less<>> wanted;
  for (const auto& id : ids) {
    if (!blank(id)) wanted.insert(std::string(TrimSpace(id)));
  }
  std::vector<std::string> discarded;
  if (wanted.empty()) return discarded;
  TW_TRY(mutate([&](manifest& m, std::vector<std::string>& removed) -> Result<bool> {
    auto named = [&](const InboxItemMeta& it) { return wanted.count(it.id) && (owner.empty() || it.source == owner); };
    for (const auto& it : m.items) {
      // In strict mode a single named item that is not pending refuses the whole call before
      // anything is moved. An accepted steer is not pending, so it is refused here, while the
      // other mode discards it and leaves running items in place.
      if (named(it) && !isPending(it.state) && strict) return kErrStateNotAllowed;
    }
    std::vector<InboxItemMeta> kept;
    std::vector<InboxItemMeta> gone;
    for (auto& it : m.items) {
      if (named(it) && (isPending(it.state) || it.state == kStateSteerAccepted)) {
        gone.push_back(std::move(it));
      } else {
        kept.push_back(std::move(it));
      }
    }
    // The items have been moved out of the copy by now, which does no harm because returning false
    // throws the copy away.
    if (gone.empty()) return false;
    m.items = std::move(kept);
    const WallTime now = clock_->Now();
    for (const auto& it : gone) {
      std::vector<std::string> keys;
      for (const auto& [key, id] : m.idempotency) {
        if (id == it.id) keys.push_back(key);
      }
      // As in removeItemLocked, the receipts are made while the hashes are still in the map.
      m.rememberReceipt(keys, it.id, kDispositionDiscarded, now);
      for (const auto& key : keys) {
        m.idempotency.erase(key);
        m.idempotency_hashes.erase(key);
      }
      removed.push_back(it.blob_name);
      discarded.push_back(it.id);
    }
    if (m.items.empty()) {
      m.paused = false;
      m.recovered = false;
      m.recovered_count = 0;
    }
    return true;
  }));
  return discarded;
}

// The position counts from 0 over all items, those in flight included, and is brought into range:
// -3 means the front and 99 the end.
Error Store::MoveItem(std::string_view raw_id, int position) {
  const std::string id(TrimSpace(raw_id));
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    if (!isPending(m.items[static_cast<size_t>(i)].state)) return kErrStateNotAllowed;
    int target = std::max(position, 0);
    const int n = static_cast<int>(m.items.size());
    if (target >= n) target = n - 1;
    if (target == i) return false;
    InboxItemMeta item = std::move(m.items[static_cast<size_t>(i)]);
    // Taking the item out first makes target its final place: moving a to 2 in a, b, c, d gives b,
    // c, a, d.
    m.items.erase(m.items.begin() + i);
    m.items.insert(m.items.begin() + target, std::move(item));
    return true;
  });
}

// Reorders the pending items among the places they already hold, so an item in flight keeps its
// index. With a, R, b, c, where R is running, moving c before a gives c, R, a, b. An empty anchor
// means the end of the pending items.
Error Store::MoveItemBefore(std::string_view id, std::string_view anchor, int64_t expected_revision) {
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    // Any commit since the caller's snapshot refuses the move, because the anchor was chosen from
    // an order that may be out of date.
    if (m.revision != expected_revision) return kErrOrderChanged;
    const int i = findItem(m, id);
    if (i < 0) return kErrItemNotFound;
    if (!isPending(m.items[static_cast<size_t>(i)].state)) return kErrStateNotAllowed;
    if (!anchor.empty()) {
      const int a = findItem(m, anchor);
      if (a < 0 || !isPending(m.items[static_cast<size_t>(a)].state)) return kErrAnchorMissing;
      if (a == i) return false;
    }
    std::vector<std::string> old_order;
    std::vector<InboxItemMeta> working;
    for (const auto& it : m.items) {
      if (!isPending(it.state)) continue;
      old_order.push_back(it.id);
      if (it.id != id) working.push_back(it);
    }
    auto at = working.end();
    if (!anchor.empty()) {
      // The anchor is pending and is not the moved item, as checked above, so it is found in this
      // list.
      at = std::find_if(working.begin(), working.end(), [&](const auto& it) { return it.id == anchor; });
    }
    working.insert(at, m.items[static_cast<size_t>(i)]);
    bool same = true;
    // Both lists hold the same pending items, so comparing place by place is enough to tell
    // whether the move changes anything.
    for (size_t k = 0; k < working.size(); ++k) same = same && working[k].id == old_order[k];
    if (same) return false;
    size_t next = 0;
    // Refills the pending places from the new order. The list has exactly as many entries as there
    // are such places.
    for (auto& it : m.items) {
      if (isPending(it.state)) it = working[next++];
    }
    return true;
  });
}

Error Store::SetPaused(bool paused) {
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    if (m.paused == paused) return false;
    m.paused = paused;
    // Resuming also takes back the recovery notice, which belongs to the pause.
    if (!paused) {
      m.recovered = false;
      m.recovered_count = 0;
    }
    return true;
  });
}

Error Store::PauseIfPending() {
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    // Any item in the list is enough, also one that is in flight.
    if (m.items.empty() || m.paused) return false;
    m.paused = true;
    return true;
  });
}

Error Store::ForcePause(bool recovered, int recovered_count) {
  {
    // A read-only store answers success without writing.
    std::lock_guard lock(mu_);
    // The transaction is there to bring readonly_ up to date. The block ends before mutate is
    // called, because mutate takes mu_ again.
    TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
    release();
    if (readonly_) return {};
  }
  return mutate([&](manifest& m, std::vector<std::string>&) -> Result<bool> {
    // Commits even when the queue is paused already. A count of zero or less leaves the stored
    // count as it is.
    m.paused = true;
    if (recovered) {
      m.recovered = true;
      if (recovered_count > 0) m.recovered_count = recovered_count;
    }
    return true;
  });
}

// ---- orphan recovery ----

Result<int> Store::RecoverOrphanedInFlight(const std::vector<std::string>& owned_ids) {
  std::set<std::string, std::less<>> owned;
  for (const auto& id : owned_ids) {
    // Ids are compared as given and an empty one is ignored. With an empty list no item is owned,
    // so every item in flight counts as orphaned.
    if (!id.empty()) owned.insert(id);
  }
  return RecoverOrphanedInFlightOwnedBy([&](std::string_view id) { return owned.count(id) > 0; });
}

// Turns items in flight that nobody claims into uncertain ones and pauses the queue. The callback
// runs with mu_ held, so it must not call back into the store. A null callback means that no item
// is owned.
Result<int> Store::RecoverOrphanedInFlightOwnedBy(const std::function<bool(std::string_view)>& owned) {
  auto orphan = [&](const InboxItemMeta& it) { return !(owned && owned(it.id)) && isInFlight(it.state); };
  std::lock_guard lock(mu_);
  bool work = false;
  // Looks at the cache first, so a call with nothing to recover touches no file.
  for (const auto& it : cached_.items) work = orphan(it) || work;
  if (!work) return 0;
  TW_ASSIGN_OR_RETURN(auto release, beginDiskTransactionLocked());
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } guard{release};
  if (closed_) return kErrInboxClosed;
  if (readonly_) return kErrReadOnly;
  manifest next = clone(&cached_, clock_->Now());
  const WallTime now = clock_->Now();
  int count = 0;
  for (auto& it : next.items) {
    if (!orphan(it)) continue;
    it.state = std::string(kStateUncertain);
    it.block_reason = "in-flight owner is no longer active";
    it.updated_at.value = now;
    ++count;
  }
  // The transaction has reloaded the manifest since the first look and may already have recovered
  // the items or found them gone.
  if (count == 0) return 0;
  next.paused = true;
  next.recovered = true;
  // Adds to an earlier count but not beyond the number of items: 3 recovered before and 2 now in a
  // queue of 4 give 4.
  next.recovered_count = std::min(next.recovered_count + count, static_cast<int>(next.items.size()));
  TW_TRY(commitManifestLocked(&next));
  notifyLocked(snapshotLocked());
  return count;
}

}  // namespace tw::sessioninbox
