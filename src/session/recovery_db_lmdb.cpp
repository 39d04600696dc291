// The recovery database on LMDB: one environment per file (MDB_NOSUBDIR, its
// lock file "<path>-lock" beside it), named databases for the buckets, a map
// of at least 1 GiB that grows on MDB_MAP_FULL, and an exclusive flock of the
// data file, polled without blocking, so that a second opener gives up after
// the wait instead of hanging.

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"
#include "session/recovery_db.h"

namespace tw::session {

namespace {

// The map size reserves address space and caps how far the file can grow, so the smallest map does
// not mean a file of that size on disk.
constexpr size_t kMinMapSize = size_t{1} << 30;

// rc may be an LMDB code or a plain errno value, since LMDB returns both; mdb_strerror covers
// either.
Error mdbError(std::string_view op, int rc) {
  return Error::New("session: recovery database " + std::string(op) + ": " + mdb_strerror(rc));
}

// Files open in this process, by device and inode: LMDB allows one
// environment per file and process.
std::mutex open_mu;
// Device and inode identify the file itself, so two paths or hard links to one file share an
// entry.
std::set<std::pair<dev_t, ino_t>> open_files;  // guarded by open_mu

// open must succeed before the other methods are of use. A null env_ marks the handle as closed,
// and the methods below test it before starting a transaction.
class lmdbRecoveryDB final : public recoveryDB {
 public:
  ~lmdbRecoveryDB() override { (void)close(); }

  Error open(std::string_view path, std::string_view generation, std::chrono::milliseconds lock_wait) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open", p, errno);
    // Ownership passes to the member at once, so an early return below leaves the descriptor, and
    // with it the flock, to be released by close through the destructor.
    lock_fd_ = fileutil::UniqueFd(fd);
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    // The deadline is tested only after a failed try, so even a zero lock_wait makes one attempt.
    // With 25 ms, tries fall at about 0, 10, 20 and 30 ms before the timeout. An interrupted call
    // counts as another failed try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return ErrnoError("lock", p, errno);
      if (std::chrono::steady_clock::now() >= deadline) return Error::New("session: recovery database lock timeout");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The size is read once the lock is held, so another opener that honours the lock cannot still
    // be growing the file.
    struct stat st{};
    if (::fstat(fd, &st) != 0) return ErrnoError("stat", p, errno);
    {
      std::lock_guard<std::mutex> lock(open_mu);
      if (!open_files.insert({st.st_dev, st.st_ino}).second) {
        return Error::New("session: recovery database is already open in this process");
      }
    }
    registered_ = {st.st_dev, st.st_ino};
    // Set only after the insert succeeded: a handle refused as a duplicate must not erase the
    // entry of the handle that owns it.
    is_registered_ = true;

    int rc = mdb_env_create(&env_);
    if (rc != 0) return mdbError("create", rc);
    // Doubles from the minimum until the existing file fits: a new file gets 1 GiB, one of 3 GiB
    // goes through 2 to 4 GiB.
    map_size_ = kMinMapSize;
    while (map_size_ < static_cast<size_t>(st.st_size)) map_size_ *= 2;
    // The limit on named databases has to be set before mdb_env_open; setup needs three of the
    // four slots.
    if ((rc = mdb_env_set_maxdbs(env_, 4)) != 0) return mdbError("set maxdbs", rc);
    if ((rc = mdb_env_set_mapsize(env_, map_size_)) != 0) return mdbError("set map size", rc);
    // MDB_NOTLS ties a reader slot to its transaction rather than to the calling thread.
    rc = mdb_env_open(env_, p.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD, 0600);
    if (rc != 0) return mdbError("open", rc);

    MDB_txn* txn = nullptr;
    if ((rc = mdb_txn_begin(env_, nullptr, 0, &txn)) != 0) return mdbError("begin", rc);
    Error err = setup(txn, generation);
    if (err) {
      mdb_txn_abort(txn);
      return err;
    }
    // The commit also makes the bucket handles opened in setup usable by later transactions. It
    // frees txn even when it fails, so no abort follows.
    if ((rc = mdb_txn_commit(txn)) != 0) return mdbError("commit", rc);
    return Error();
  }

  Result<std::vector<std::optional<std::string>>> checkpointValues() override {
    if (!env_) return ErrFileClosed();
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return mdbError("begin", rc);
    std::vector<std::optional<std::string>> out;
    bool any = false;
    // Both keys are read in one read transaction, so the pair comes from a single snapshot and
    // never mixes two publications. After a first publish the result is the checkpoint followed by
    // nullopt.
    for (std::string_view key : {"current", "previous"}) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{};
      rc = mdb_get(txn, checkpoints_, &k, &v);
      if (rc == 0) {
        // Copied because LMDB's pointer is into the map and is valid only until the transaction
        // ends.
        out.emplace_back(std::string(static_cast<const char*>(v.mv_data), v.mv_size));
        any = true;
      } else if (rc == MDB_NOTFOUND) {
        out.emplace_back(std::nullopt);
      } else {
        mdb_txn_abort(txn);
        return mdbError("get checkpoint", rc);
      }
    }
    mdb_txn_abort(txn);
    if (!any) return ErrnoError("read", "recovery checkpoints", ENOENT);
    return out;
  }

  Result<std::optional<std::string>> operation(std::string_view id) override {
    if (!env_) return ErrFileClosed();
    // LMDB keys are 1 to 511 bytes by default, so such an id cannot have been stored and counts as
    // missing rather than as an error.
    if (id.empty() || id.size() > 511) return std::optional<std::string>();
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return mdbError("begin", rc);
    MDB_val k{id.size(), const_cast<char*>(id.data())};
    MDB_val v{};
    rc = mdb_get(txn, operations_, &k, &v);
    std::optional<std::string> out;
    if (rc == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    if (rc != 0 && rc != MDB_NOTFOUND) return mdbError("get operation", rc);
    return out;
  }

  Error publish(const std::vector<std::pair<std::string, std::string>>& operations, std::string_view checkpoint,
                uint64_t coverage_sequence) override {
    if (!env_) return ErrFileClosed();
    // A full map aborts the whole attempt, so a retry starts from the unchanged database and does
    // not move the checkpoint twice. Starting at 1 GiB, the eighth and last attempt runs with 128
    // GiB. Other errors return at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int rc = publishOnce(operations, checkpoint, coverage_sequence);
      if (rc == 0) return Error();
      if (rc != MDB_MAP_FULL) return mdbError("publish", rc);
      map_size_ *= 2;
      // publishOnce has ended its transaction by now; LMDB does not allow a resize while one is
      // active in the process.
      if (const int grow = mdb_env_set_mapsize(env_, map_size_); grow != 0) return mdbError("grow map", grow);
    }
    return mdbError("publish", MDB_MAP_FULL);
  }

  Error close() override {
    // The order matters: the environment goes first, then the registry entry, then the lock, so
    // whoever gets the lock next finds neither in the way. Each step tolerates having been done or
    // never reached, which makes close repeatable and fit for a half-finished open.
    if (env_) {
      mdb_env_close(env_);
      env_ = nullptr;
    }
    if (is_registered_) {
      std::lock_guard<std::mutex> lock(open_mu);
      open_files.erase(registered_);
      is_registered_ = false;
    }
    lock_fd_.Reset();
    return Error();
  }

 private:
  Error setup(MDB_txn* txn, std::string_view generation) {
    int rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &meta_);
    if (rc == 0) rc = mdb_dbi_open(txn, "checkpoints", MDB_CREATE, &checkpoints_);
    if (rc == 0) rc = mdb_dbi_open(txn, "operations", MDB_CREATE, &operations_);
    if (rc != 0) return mdbError("open buckets", rc);
    MDB_val k{std::string_view("storage_generation").size(), const_cast<char*>("storage_generation")};
    MDB_val v{};
    rc = mdb_get(txn, meta_, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) return mdbError("read generation", rc);
    // A missing or empty stored generation leaves the buckets as they are; only a different,
    // non-empty one empties them. The comparison comes before any write because v points into the
    // map.
    if (rc == 0 && v.mv_size > 0 && std::string_view(static_cast<const char*>(v.mv_data), v.mv_size) != generation) {
      // The 0 empties the database but keeps it and its handle; 1 would delete both.
      if ((rc = mdb_drop(txn, checkpoints_, 0)) != 0) return mdbError("empty checkpoints", rc);
      if ((rc = mdb_drop(txn, operations_, 0)) != 0) return mdbError("empty operations", rc);
    }
    MDB_val g{generation.size(), const_cast<char*>(generation.data())};
    if ((rc = mdb_put(txn, meta_, &k, &g, 0)) != 0) return mdbError("write generation", rc);
    return Error();
  }

  // Returns the raw LMDB code instead of an Error so that publish can recognise MDB_MAP_FULL. The
  // transaction is finished on every return.
  int publishOnce(const std::vector<std::pair<std::string, std::string>>& operations, std::string_view checkpoint,
                  uint64_t coverage_sequence) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return rc;
    auto put = [&](MDB_dbi dbi, std::string_view key, std::string_view value) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      return mdb_put(txn, dbi, &k, &v, 0);
    };
    // 7 is the length of "current" without its terminating NUL, matching the key that put writes
    // from a string_view.
    MDB_val ck{7, const_cast<char*>("current")};
    MDB_val cur{};
    rc = mdb_get(txn, checkpoints_, &ck, &cur);
    if (rc == 0) {
      // The copy is needed: cur points into the database, and the put that follows may change the
      // page it lies on.
      const std::string previous(static_cast<const char*>(cur.mv_data), cur.mv_size);
      rc = put(checkpoints_, "previous", previous);
    } else if (rc == MDB_NOTFOUND) {
      // Before the first publication there is nothing to move, so "previous" stays absent and the
      // rest goes on.
      rc = 0;
    }
    for (size_t i = 0; rc == 0 && i < operations.size(); ++i) {
      rc = put(operations_, operations[i].first, operations[i].second);
    }
    if (rc == 0) rc = put(checkpoints_, "current", checkpoint);
    // Stored as decimal text, so 42 becomes the two bytes "42".
    if (rc == 0) rc = put(meta_, "coverage_sequence", std::to_string(coverage_sequence));
    if (rc != 0) {
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }

  MDB_env* env_ = nullptr;
  MDB_dbi meta_ = 0;
  MDB_dbi checkpoints_ = 0;
  MDB_dbi operations_ = 0;
  // Follows the size last given to LMDB and keeps its growth between publications, so a later
  // publish starts from the larger map.
  size_t map_size_ = kMinMapSize;
  fileutil::UniqueFd lock_fd_;
  std::pair<dev_t, ino_t> registered_{};
  bool is_registered_ = false;
};

}  // namespace

Result<std::unique_ptr<recoveryDB>> openRecoveryDB(std::string_view path, std::string_view generation,
                                                   std::chrono::milliseconds lock_wait) {
  auto db = std::make_unique<lmdbRecoveryDB>();
  // On failure db is destroyed here, and its destructor undoes whatever part of open was
  // completed.
  if (Error err = db->open(path, generation, lock_wait); err) return err;
  return std::unique_ptr<recoveryDB>(std::move(db));
}

}  // namespace tw::session
