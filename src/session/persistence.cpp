/*
 * Creates, opens and lists sessions that live as directories under one root, and copies the files
 * a session owns. A listing first gets sorted names, then an entry for each, trying the cheapest
 * proof that a cached entry is current: the watch, then file stamps, then a fingerprint of the
 * small files, and only then decoding them. Watches and stamps must be taken before the reads they
 * vouch for, or a change during a read could go unseen. The entry cache is guarded by mu_ and the
 * name list by names_mu_, and neither lock is held while session files are read. Opening for
 * reading binds a handle that refuses appends; opening for writing goes through OpenWithOptions.
 */
#include "session/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"
#include "fileutil/unique_fd.h"
#include "historywork/historywork.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/names.h"
#include "session/offset_index.h"
#include "session/open.h"
#include "session/parallel_for.h"
#include "session/repair.h"

namespace tw::session {
namespace {

// The limit applies to each file on its own: 65536 bytes pass, 65537 fail.
constexpr size_t kListingBudget = 65536;

// The read-only handle of one opened session.
class readHandle : public SessionHandle {
 public:
  readHandle(std::string id, std::string dir, std::string cache_dir, session::Manifest m)
      : id_(std::move(id)), dir_(std::move(dir)), cache_dir_(std::move(cache_dir)), manifest_(std::move(m)) {}

  // Refused whether or not the handle is closed.
  Error Append(const Context&, const std::vector<Commit>&) override { return ErrReadOnlyHandle; }
  // Only sets the flag that later reads and syncs check. ID and Manifest keep answering after it.
  Error Close(const Context&) override {
    std::lock_guard l(mu_);
    closed_ = true;
    return {};
  }
  std::string ID() const override { return id_; }
  // The manifest as it was when the handle was made; later changes on disk do not show here.
  session::Manifest Manifest() const override { return manifest_; }
  Result<EventPage> Read(const Context& ctx, uint64_t after, int limit) override {
    return read(ctx, after, limit, nullptr);
  }
  Result<EventPage> ReadResuming(const Context& ctx, uint64_t after, int limit, const PageResume& resume) override {
    return read(ctx, after, limit, &resume);
  }
  // There is nothing to flush on a read-only handle, so the receipt reports the last sequence
  // found in the session's index.
  Result<DurableReceipt> Sync(const Context&) override {
    std::string dir;
    {
      std::lock_guard l(mu_);
      if (closed_) return ErrFileClosed();
      dir = dir_;
    }
    TW_ASSIGN_OR_RETURN(uint64_t d, lastDurableSequence(dir));
    return DurableReceipt{d};
  }

 private:
  // The lock covers only the closed check and the copying of the paths. A page read that has
  // passed the check therefore runs to its end even if Close comes meanwhile, and a slow read does
  // not block other callers.
  Result<EventPage> read(const Context& ctx, uint64_t after, int limit, const PageResume* resume) {
    std::string dir, cache;
    {
      std::lock_guard l(mu_);
      if (closed_) return ErrFileClosed();
      dir = dir_;
      cache = cache_dir_;
    }
    return readCommitPageWithCache(ctx, dir, cache, after, limit, resume);
  }

  const std::string id_, dir_, cache_dir_;
  const session::Manifest manifest_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Reads a small listing file through a metered reader that checks the
// context before every read; more than 64 KiB fails.
Result<std::string> readListingMetadata(const Context& ctx, const std::string& path) {
  TW_TRY(ctx.Err());
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return ErrnoError("open", path, errno);
  fileutil::UniqueFd fd(raw);
  // An interrupted read is tried again here, so the loop below sees only data, end of file (0) or
  // a real error.
  historywork::Reader reader{ctx, [&](char* buf, size_t n) -> Result<size_t> {
                               while (true) {
                                 const ssize_t got = ::read(fd.get(), buf, n);
                                 if (got >= 0) return static_cast<size_t>(got);
                                 if (errno != EINTR) return ErrnoError("read", path, errno);
                               }
                             }};
  std::string out;
  char buf[historywork::kReadChunk];
  while (true) {
    TW_ASSIGN_OR_RETURN(size_t n, reader.Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
    // Checked after each chunk instead of by a stat beforehand, so a file that grows while it is
    // read is held to the limit too.
    if (out.size() > kListingBudget) return Error::New("listing metadata exceeds read budget");
  }
  return out;
}

constexpr size_t kCachedInfos = kCachedListingInfos;

// The real-time clock, because the result is compared with file modification and change times.
int64_t wallNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

listingStamp stampOf(const struct stat& st) {
  listingStamp s;
  // Tells a file that was found from the default stamp, which stands for a missing one.
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.nlink = st.st_nlink;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// File times have a granularity (a clock tick on most local file systems,
// up to two seconds on some): a file whose times were already `window`
// older than the moment its stat was taken cannot change again without its
// times or size changing too, so its stat stands for its bytes.
bool settledStamp(const listingStamp& s, int64_t seen_at, int64_t window) {
  // A missing file counts as settled. Both times must be older, since a program can set the
  // modification time back but doing so moves the change time. With a window of 2 s and a stat at
  // 100 s, times of 97 s are settled and times of exactly 98 s are not.
  return !s.exists || (s.mtime_ns < seen_at - window && s.ctime_ns < seen_at - window);
}

// The stamps of a session's listing files, relative to the open root. The
// store replaces its manifest, header and catalogue metadata by renaming a
// new file over the old one, which changes the folder holding them, and
// appends to the log in place: so the session directory itself (a real
// directory, never a link), its catalogue cache directory and its log
// stand for all of them. False when one cannot be taken.
bool sessionStamps(int root_fd, const std::string& id, std::vector<listingStamp>& out) {
  // The order of the stamps is fixed: session directory, cache directory, log. Stamps are compared
  // as whole vectors, and watchable reads the log's at index 2.
  out.clear();
  struct stat st;
  if (::fstatat(root_fd, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  out.push_back(stampOf(st));
  std::string path;
  path.reserve(kQueryCacheDir.size() + id.size() + kLogFile.size() + 2);
  for (int k = 0; k < 2; k++) {
    path.clear();
    if (k == 0) {
      path.append(kQueryCacheDir).append("/").append(id);
    } else {
      path.append(id).append("/").append(kLogFile);
    }
    if (::fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.push_back(stampOf(st));
    } else if (errno == ENOENT) {
      // Absence is recorded as a stamp of its own, so a log or cache directory that appears later
      // makes the comparison fail.
      out.push_back(listingStamp{});
    } else {
      return false;
    }
  }
  return true;
}

// Returns -1 on failure and leaves it to the caller to own the descriptor. Callers here treat a
// negative root as a reason to go without stamps.
int openRoot(const std::string& root) {
  return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Adds one file to the text that is hashed. The length goes before the bytes, low byte first (300
// gives 0x2c, 0x01 and six zeros), so bytes cannot shift from one file to the next and give the
// same text. A failed read adds its message in place of the read mark, which keeps a missing file
// apart from an empty one.
void feed(std::string& fp, int pos, const Error& err, const std::string& bytes) {
  fp += std::to_string(pos) + ":" + (err ? err.Message() : std::string("\x01read")) + ":";
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) fp.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  fp += bytes;
}

// A record may be vouched for by the listing watch only while its log has
// no second link: a write through a link elsewhere is reported there.
bool watchable(const std::vector<listingStamp>& stamps) {
  // The size test also turns away a vector that sessionStamps left short when it failed.
  return stamps.size() == 3 && (!stamps[2].exists || stamps[2].nlink == 1);
}

}  // namespace

// The watch is built from root_, so root_ must be declared before watch_ in the class.
FilesystemPersistence::FilesystemPersistence(std::string_view root)
    : root_(CleanPath(root)), watch_(std::make_unique<ListingWatch>(root_, std::string(kQueryCacheDir))) {}

FilesystemPersistence::~FilesystemPersistence() = default;

// Checks the ID and returns the session's path. With existing set, the directory must be there;
// otherwise the root is made if needed and a missing directory is accepted. A directory already
// present is returned in both cases, so success does not prove that an ID is unused.
Result<std::string> FilesystemPersistence::sessionDir(std::string_view id_arg, bool existing) const {
  const std::string id(TrimSpace(id_arg));
  TW_TRY(validateSessionID(id));
  if (!existing) TW_TRY(makeDirs(root_));
  auto root = fileutil::DirHandle::Open(root_);
  if (!root.ok()) {
    if (Is(root.error(), kErrNotExist)) return Errorf("%w: %s", ErrSessionNotFound, id);
    return root.error();
  }
  auto st = root->Stat(id);
  if (!st.ok()) {
    if (Is(st.error(), kErrNotExist)) {
      if (!existing) return JoinPath(root_, id);
      return Errorf("%w: %s", ErrSessionNotFound, id);
    }
    if (ErrnoOf(st.error()) == ELOOP) return Errorf("session: session identity %q is not a confined directory", id);
    return st.error();
  }
  if (!S_ISDIR(st->st_mode)) return Errorf("session: session identity %q is not a confined directory", id);
  // Opened only to show that the directory can be; the handle is dropped at once.
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle nested, fileutil::DirHandle::Open(JoinPath(root_, id)));
  (void)nested;
  return JoinPath(root_, id);
}

Result<std::shared_ptr<Session>> FilesystemPersistence::Create(const CreateOptions& opts_arg) {
  CreateOptions opts = opts_arg;
  opts.session_id = std::string(TrimSpace(opts.session_id));
  // The blank test follows the trim, so an ID of spaces alone also gets a random one.
  if (opts.session_id.empty()) opts.session_id = randomID();
  TW_TRY(validateSessionID(opts.session_id));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(opts.session_id, false));
  if (!opts.kind.empty() && opts.kind != "headless-run") {
    return Errorf("session: unsupported session kind %q", opts.kind);
  }
  TW_ASSIGN_OR_RETURN(std::optional<SessionHeader> header, headerForCreate(opts));
  OpenOptions oo;
  oo.external_history = true;
  return createWithOptions(dir, opts.session_id, header, opts.kind, oo);
}

Result<std::shared_ptr<Session>> FilesystemPersistence::OpenContext(const Context& ctx, std::string_view id_arg,
                                                                    std::string_view mode) {
  TW_TRY(ctx.Err());
  const std::string id(TrimSpace(id_arg));
  TW_TRY(validateSessionID(id));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, true));
  // Either file being unreadable leads to one repair attempt, in read mode too. Its result is
  // ignored because the header read that follows decides whether the open can go on.
  if (!readSessionHeader(dir, id).ok() || !readStoredManifest(JoinPath(dir, kManifestFile)).ok()) {
    (void)tryRepairSessionFiles(dir, id);
  }
  TW_TRY(readSessionHeader(dir, id));
  if (mode == kAccessRead) {
    // The cache directory is the session's own folder under the root's query cache, outside the
    // session directory.
    return openReadSession(dir, id, JoinPath(JoinPath(root_, kQueryCacheDir), id));
  }
  if (mode == kAccessWrite) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return Errorf("%w: %s", ErrSessionNotFound, id);
      return ErrnoError("stat", dir, errno);
    }
    OpenOptions oo;
    oo.context = ctx;
    oo.external_history = true;
    return OpenWithOptions(dir, id, oo);
  }
  // Reached only once the session has been found and its header read, so a missing session is
  // reported before a bad mode.
  return Errorf("session: unsupported access mode %q", mode);
}

Result<std::shared_ptr<Session>> openReadSession(std::string_view session_dir, std::string_view id,
                                                 std::string_view cache_dir) {
  const std::string dir(session_dir);
  // A blank cache directory means the session directory serves as its own cache.
  const std::string cache = TrimSpace(cache_dir).empty() ? dir : std::string(cache_dir);
  auto m = readStoredManifest(JoinPath(dir, kManifestFile));
  if (!m.ok()) {
    if (Is(m.error(), kErrNotExist)) return Errorf("%w: %s", ErrSessionNotFound, id);
    return m.error();
  }
  // Guards against a directory that was copied or renamed, whose manifest still carries another
  // session's ID.
  if (m->session_id != id) return Errorf("session: manifest belongs to %q", m->session_id);
  auto handle = std::make_shared<readHandle>(std::string(id), dir, cache, *m);
  // The session starts from an empty projection and no events are loaded here; the handle bound as
  // cold_handle is what reads pages from the log.
  auto s = Session::newSession(std::string(id), {}, *m, emptyProjection(), nullptr);
  Session::boundState b;
  b.read_only = true;
  b.cold_handle = handle;
  b.dir = dir;
  s->bind(std::move(b));
  return s;
}

Result<uint64_t> lastDurableSequence(std::string_view session_dir) {
  // Uses a context of its own, so a caller's cancellation does not stop an index build started
  // here.
  TW_ASSIGN_OR_RETURN(sparseIndex idx, loadOrBuildSparseIndex(Context(), session_dir, session_dir));
  return idx.last_sequence;
}

// Returns up to max names that sort strictly after the given one. The full sorted list is kept in
// names_, so later pages are cut from it without reading the directory while the watch or the
// stamp shows the root unchanged.
Result<std::vector<std::string>> FilesystemPersistence::sessionNames(const Context& ctx, std::string_view after,
                                                                     size_t max) {
  // With names a, b, c, d, after "b" and max 2 this gives c and d. The name in after need not
  // exist any more: after "bb" gives the same two.
  auto slice = [&](const std::vector<std::string>& all) {
    std::vector<std::string> out;
    auto it =
        std::upper_bound(all.begin(), all.end(), after, [](std::string_view a, const std::string& b) { return a < b; });
    const size_t n = std::min<size_t>(max, static_cast<size_t>(all.end() - it));
    out.assign(it, it + static_cast<std::ptrdiff_t>(n));
    return out;
  };
  // The root's watch token and stamp are taken before it is read: a change
  // while it is read is reported or gives it another stamp.
  uint64_t token = 0;
  {
    fileutil::UniqueFd root_fd(openRoot(root_));
    watch_->Poll(root_fd.get());
    token = watch_->ArmRoot(root_fd.get());
    std::lock_guard l(names_mu_);
    if (names_ && watch_->RootUnchanged(names_->watch_token)) return slice(names_->names);
  }
  const int64_t seen_at = wallNanos();
  struct stat rst;
  std::optional<listingStamp> stamp;
  if (::stat(root_.c_str(), &rst) == 0) {
    stamp = stampOf(rst);
    std::lock_guard l(names_mu_);
    // An unsettled stamp cannot be trusted to differ after a change, so it is not used even when
    // equal.
    if (names_ && names_->settled && names_->stamp == *stamp) {
      // The stamp has just proved the list current, so it takes the new token and the next call
      // can stop at the watch check.
      names_->watch_token = token;
      return slice(names_->names);
    }
  }
  std::vector<std::string> names;
  DIR* d = ::opendir(root_.c_str());
  if (!d) {
    // A root not created yet is an empty store, not an error.
    if (errno == ENOENT) return names;
    return ErrnoError("open", root_, errno);
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{d};
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return ErrnoError("readdir", root_, errno);
      break;
    }
    TW_TRY(ctx.Err());
    const std::string_view name(e->d_name);
    // Skips "." and ".." and also the store's own dot directories, which hold no session.
    if (name.empty() || name[0] == '.') continue;
    // Real directories only: a symbolic link to one is no session.
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it takes a stat. An entry that cannot be
    // examined is left out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  // Cut before the full list is moved into the cache below.
  std::vector<std::string> out = slice(names);
  if (stamp) {
    std::lock_guard l(names_mu_);
    // An unsettled list is kept as well: the watch can still vouch for it, though its stamp
    // cannot.
    names_ = namesRead{*stamp, settledStamp(*stamp, seen_at, settled_ns_), std::move(names), token};
  }
  return out;
}

// Turns a failure into an entry that carries the error text, so one damaged session does not fail
// the whole listing.
SessionInfo FilesystemPersistence::listingEntry(const Context& ctx, const std::string& name, int root_fd) {
  auto info = cachedSessionInfoAt(ctx, name, root_fd);
  if (info.ok()) return std::move(*info);
  SessionInfo bad;
  bad.session_id = name;
  bad.path = JoinPath(root_, name);
  bad.error = info.error().Message();
  return bad;
}

std::vector<SessionInfo> FilesystemPersistence::listingEntries(const Context& ctx,
                                                               const std::vector<std::string>& names) {
  // Sized in advance so that each worker writes its own slot, which needs no lock and keeps the
  // order of the names.
  std::vector<SessionInfo> out(names.size());
  loadListingSnapshot();
  const int raw_root = openRoot(root_);
  fileutil::UniqueFd root_fd(raw_root);
  watch_->Poll(raw_root);
  // An entry the watch reports unchanged costs no system call; one whose
  // files are unchanged since it was cached costs a few stats, here on the
  // calling thread (a thread would cost more).
  std::vector<size_t> misses;
  std::vector<listingStamp> stamps;
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<SessionInfo> hit;
    // After cancellation both lookups are skipped and the remaining names become misses, whose
    // entries then carry the context's error.
    if (raw_root >= 0 && !ctx.Err()) hit = watchedInfo(names[i]);
    if (!hit && raw_root >= 0 && !ctx.Err()) hit = settledInfo(raw_root, names[i], &stamps);
    if (hit) {
      out[i] = std::move(*hit);
    } else {
      misses.push_back(i);
    }
  }
  // Each other entry reads a few small files of its own directory; many read
  // them on a few threads (the metadata cache has its own lock), in the
  // names' order.
  constexpr size_t kPerThread = 16;
  parallelFor(misses.size(), parallelWorkers(misses.size(), kPerThread),
              [&](size_t k, size_t) { out[misses[k]] = listingEntry(ctx, names[misses[k]], raw_root); });
  if (!misses.empty()) saveListingSnapshot();
  // Session watches are armed only after a first listing has finished. That listing can store
  // entries with token 0, the next proves them by their stamps and arms a watch, and a later one
  // can answer from the watch alone.
  arm_watches_.store(true, std::memory_order_relaxed);
  return out;
}

Result<SessionPage> FilesystemPersistence::List(const Context& ctx, std::string_view after, int limit) {
  TW_TRY(ctx.Err());
  if (limit == 0) limit = 50;
  if (limit < 1 || limit > 100) return Error::New("session: list limit must be 1..100");
  // One name more than the limit is asked for, to learn whether another page follows. With limit 2
  // and names a, b, c, the page is a, b with cursor "b", and the next call starts at c.
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, sessionNames(ctx, after, static_cast<size_t>(limit) + 1));
  const bool more = names.size() > static_cast<size_t>(limit);
  if (more) names.resize(static_cast<size_t>(limit));
  SessionPage page;
  page.sessions = listingEntries(ctx, names);
  if (more) page.next_cursor = page.sessions.back().session_id;
  return page;
}

// Has no cursor and does not apply the range check that List makes on its limit.
Result<std::vector<SessionInfo>> FilesystemPersistence::ListFirst(const Context& ctx, size_t max) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, sessionNames(ctx, "", max));
  return listingEntries(ctx, names);
}

// Token 0 stands for no watch.
uint64_t FilesystemPersistence::armWatch(int root_fd, const std::string& id) {
  return arm_watches_.load(std::memory_order_relaxed) ? watch_->Arm(root_fd, id) : 0;
}

std::optional<SessionInfo> FilesystemPersistence::watchedInfo(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !watch_->Unchanged(id, it->second.watch_token)) return std::nullopt;
  // Marks the entry as recently used, which keeps it from being dropped when the cache is full.
  it->second.used = ++clock_;
  return it->second.info;
}

std::optional<SessionInfo> FilesystemPersistence::settledInfo(int root_fd, const std::string& id,
                                                              std::vector<listingStamp>* stamps) {
  {
    // A first look that avoids the system calls when there is no settled entry to prove. The lock
    // is released before them.
    std::lock_guard l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.settled) return std::nullopt;
  }
  // Watched from before the stats: once they prove the record current, a
  // later change is reported.
  const uint64_t token = armWatch(root_fd, id);
  if (!sessionStamps(root_fd, id, *stamps)) return std::nullopt;
  std::lock_guard l(mu_);
  // Looked up again because another thread may have replaced or dropped the entry while the lock
  // was free.
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.settled || it->second.stamps != *stamps) return std::nullopt;
  it->second.used = ++clock_;
  it->second.watch_token = watchable(*stamps) ? token : 0;
  return it->second.info;
}

Result<SessionInfo> FilesystemPersistence::cachedSessionInfo(const Context& ctx, std::string_view id) {
  const int raw_root = openRoot(root_);
  // If the root cannot be opened the lookup still runs with -1: no stamps are taken, and the
  // fingerprint alone decides whether the cached entry holds.
  fileutil::UniqueFd root_fd(raw_root);
  return cachedSessionInfoAt(ctx, id, raw_root);
}

Result<SessionInfo> FilesystemPersistence::cachedSessionInfoAt(const Context& ctx, std::string_view id_arg,
                                                               int root_fd) {
  Result<SessionInfo> info = cachedSessionInfoOnce(ctx, id_arg, root_fd);
  // A missing session has nothing to repair, and a cancelled caller should not start one.
  if (info.ok() || Is(info.error(), ErrSessionNotFound) || ctx.Err()) return info;
  // A manifest or header that cannot be read is rebuilt from the log (or
  // set aside) when no writer holds the session, and the entry read again.
  const std::string id(TrimSpace(id_arg));
  Result<std::string> dir = sessionDir(id, true);
  if (!dir.ok()) return info;
  Result<bool> repaired = tryRepairSessionFiles(*dir, id);
  // When nothing was repaired the first error is returned, not the repair's. A successful repair
  // leads to exactly one more read.
  if (!repaired.ok() || !*repaired) return info;
  return cachedSessionInfoOnce(ctx, id, root_fd);
}

Result<SessionInfo> FilesystemPersistence::cachedSessionInfoOnce(const Context& ctx, std::string_view id_arg,
                                                                 int root_fd) {
  TW_TRY(ctx.Err());
  const std::string id(TrimSpace(id_arg));
  TW_ASSIGN_OR_RETURN(std::string dir, sessionDir(id, true));
  // The watch and the stamps are taken before the files are read: a change
  // after them is reported or gives other stamps at the next look.
  const uint64_t token = root_fd >= 0 ? armWatch(root_fd, id) : 0;
  const int64_t seen_at = wallNanos();
  std::vector<listingStamp> stamps;
  const bool stamped = root_fd >= 0 && sessionStamps(root_fd, id, stamps);
  // One unsettled stamp makes the entry unsettled, and so does having no stamps.
  bool settled = stamped;
  for (const listingStamp& st : stamps) settled = settled && settledStamp(st, seen_at, settled_ns_);
  // The fingerprint covers the path, the bytes of the three small files, and the log's size and
  // modification time. The log's contents are not read.
  std::string fp = "root:" + dir;
  fp.push_back('\0');
  auto manifest_bytes = readListingMetadata(ctx, JoinPath(dir, kManifestFile));
  if (!manifest_bytes.ok()) {
    if (Is(manifest_bytes.error(), kErrNotExist)) return Errorf("%w: %s", ErrSessionNotFound, id);
    return manifest_bytes.error();
  }
  feed(fp, 0, {}, *manifest_bytes);
  auto header_bytes = readListingMetadata(ctx, JoinPath(dir, kHeaderFile));
  // Only the manifest is required. A missing header is accepted, other header errors fail the
  // entry, and a metadata file that cannot be read merely leaves the entry pending.
  if (!header_bytes.ok() && !Is(header_bytes.error(), kErrNotExist)) return header_bytes.error();
  feed(fp, 1, header_bytes.ok() ? Error() : header_bytes.error(), header_bytes.ok() ? *header_bytes : "");
  const std::string md_path = JoinPath(catalogCacheDir(dir), kCatalogMetadataFile);
  auto md_bytes = readListingMetadata(ctx, md_path);
  feed(fp, 2, md_bytes.ok() ? Error() : md_bytes.error(), md_bytes.ok() ? *md_bytes : "");
  struct stat st;
  bool log_exists = false;
  int64_t log_size = 0, log_mtime = 0;
  if (::stat(JoinPath(dir, kLogFile).c_str(), &st) == 0) {
    log_exists = true;
    log_size = st.st_size;
    log_mtime = modTimeNanos(st);
    fp += "log:" + std::to_string(log_size) + ":" + std::to_string(log_mtime);
  } else if (errno != ENOENT) {
    return ErrnoError("stat", JoinPath(dir, kLogFile), errno);
  }
  const std::string fingerprint = Sha256(fp);
  {
    std::lock_guard l(mu_);
    clock_++;
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.fingerprint == fingerprint) {
      it->second.used = clock_;
      // Compared before the new stamps are moved in below. The snapshot needs saving only if this
      // look made the entry settled or changed its stamps.
      if (settled && (!it->second.settled || it->second.stamps != stamps)) snapshot_dirty_ = true;
      it->second.watch_token = stamped && watchable(stamps) ? token : 0;
      it->second.stamps = std::move(stamps);
      it->second.settled = settled;
      return it->second.info;
    }
  }

  Manifest m;
  TW_TRY(json::UnmarshalInto(*manifest_bytes, m));
  if (m.schema_version != kManifestSchemaVersion || m.codec != kFramedCodec || m.storage_revision != kStorageRevision) {
    return ErrUnsupportedStorageVersion;
  }
  if (m.session_id != id) return Errorf("%w: manifest belongs to another session", ErrDamagedStore);
  SessionInfo info;
  info.session_id = id;
  info.codec = m.codec;
  info.kind = m.kind;
  info.created_at = m.created_at;
  // Starts as the creation time and moves forward only if the log was modified later, so it is
  // never earlier than created_at.
  info.updated_at = m.created_at;
  info.path = dir;
  info.metadata_status = "pending";
  if (log_exists) {
    const WallTime mt{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(log_mtime))};
    if (mt > m.created_at.value) info.updated_at = Time{mt, std::nullopt};
  }
  if (header_bytes.ok()) {
    TW_ASSIGN_OR_RETURN(HeaderRead h, decodeSessionHeader(*header_bytes, id));
    if (h.found) {
      info.cwd = h.header.cwd;
      info.parent_session_id = h.header.parent_session_id;
      info.origin = h.header.origin;
    }
  }
  if (md_bytes.ok()) {
    logRevision rev;
    rev.size = log_size;
    rev.mod_time_ns = log_mtime;
    rev.exists = log_exists;
    // Metadata is decoded against the log's current size and time and the manifest. If that fails,
    // the entry stays pending without title, preview or turns, and is still returned.
    auto md = decodeCatalogMetadata(*md_bytes, rev, m);
    if (md.ok()) {
      info.title = md->title;
      info.title_sequence = md->title_sequence;
      info.model_ref = md->model_ref;
      info.model_identity = md->model_identity;
      info.turns = md->turns;
      info.preview = md->preview;
      info.event_sequence = md->sequence;
      info.result_sequence = md->result_sequence;
      info.metadata_status = "ready";
    }
  }
  std::lock_guard l(mu_);
  // Replacing an entry already in the cache does not make it grow, so nothing is dropped then.
  if (entries_.size() >= kCachedInfos && !entries_.count(id)) {
    // The least recently used quarter goes at once, so a store larger than
    // the cache costs one sort per quarter of it, not a scan per entry.
    std::vector<uint64_t> used;
    used.reserve(entries_.size());
    for (const auto& [k, e] : entries_) used.push_back(e.used);
    // With eight entries last used at 1 to 8, the cut is at index 2, the threshold is 3, and the
    // entries used at 1 and 2 go.
    auto cut = used.begin() + static_cast<std::ptrdiff_t>(used.size() / 4);
    std::nth_element(used.begin(), cut, used.end());
    const uint64_t threshold = *cut;
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.used < threshold; });
  }
  clock_++;
  if (settled) snapshot_dirty_ = true;
  // Worked out before the stamps are moved into the entry on the next line.
  const uint64_t watch_token = stamped && watchable(stamps) ? token : 0;
  entries_[id] = metadataRead{fingerprint, info, clock_, std::move(stamps), settled, watch_token};
  return info;
}

// Copies the attachments and assets trees into another session directory, skipping one that does
// not exist. An error ends the copy and leaves what was already written in place.
Error copyOwnedSessionFiles(const Context& ctx, std::string_view src_arg, std::string_view dst_arg) {
  namespace fs = std::filesystem;
  const fs::path src(src_arg), dst(dst_arg);
  for (const char* sub : {"attachments", "assets"}) {
    const fs::path top = src / sub;
    std::error_code ec;
    // Does not follow links, so a top folder that is itself a link is refused below.
    const fs::file_status top_st = fs::symlink_status(top, ec);
    if (ec || !fs::exists(top_st)) {
      if (!ec || ec == std::errc::no_such_file_or_directory) continue;
      return ErrnoError("stat", top.string(), ec.value());
    }
    if (!fs::is_directory(top_st)) {
      return Errorf("session: owned artifact is not a regular file: %s", std::string(sub));
    }
    TW_TRY(makeDirs((dst / sub).string()));
    fs::recursive_directory_iterator it(top, ec);
    if (ec) return ErrnoError("walk", top.string(), ec.value());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return ErrnoError("walk", top.string(), ec.value());
      TW_TRY(ctx.Err());
      std::error_code sec;
      const fs::file_status st = it->symlink_status(sec);
      if (sec) return ErrnoError("stat", it->path().string(), sec.value());
      // Relative to the session and not to the subfolder: attachments/a/b.png keeps that whole
      // path under dst. The walk reaches a directory before its contents, so the target's parent
      // exists by then.
      const fs::path rel = it->path().lexically_relative(src);
      const fs::path target = dst / rel;
      if (fs::is_directory(st)) {
        TW_TRY(makeDirs(target.string()));
      } else if (fs::is_regular_file(st)) {
        // O_NOFOLLOW makes the open fail if the file was replaced by a link after its type was
        // checked.
        const int in = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) return ErrnoError("open", it->path().string(), errno);
        fileutil::UniqueFd rfd(in);
        // O_EXCL means an existing target is an error and is never overwritten.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) return ErrnoError("create", target.string(), errno);
        fileutil::UniqueFd wfd(out);
        char buf[65536];
        while (true) {
          const ssize_t n = ::read(rfd.get(), buf, sizeof buf);
          if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoError("read", it->path().string(), errno);
          }
          if (n == 0) break;
          ssize_t done = 0;
          // write may take fewer bytes than asked, so the rest of the buffer is sent until all n
          // are written.
          while (done < n) {
            const ssize_t w = ::write(wfd.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
              if (errno == EINTR) continue;
              return ErrnoError("write", target.string(), errno);
            }
            done += w;
          }
        }
        if (::fsync(wfd.get()) != 0) return ErrnoError("sync", target.string(), errno);
        // Closed by hand because an error at close would be lost in the destructor.
        if (int code = wfd.Close()) return ErrnoError("close", target.string(), code);
      } else {
        // Links, sockets, pipes and devices stop the copy instead of being skipped.
        return Errorf("session: owned artifact is not a regular file: %s", rel.string());
      }
    }
  }
  return {};
}

}  // namespace tw::session
