#pragma once

// The file-system persistence of one store root: creates sessions, opens
// them for reading (a read handle that pages the log without the writer
// lock) or writing (the writable open), reports one session's listing
// record through a small read cache and lists the root page by page. Every
// path from a session id to its directory goes through sessionDir, which
// proves that the directory lies inside the root.
//
// Threads: any number of tasks may use one persistence at once; the
// metadata read cache has its own mutex, held only for lookups and stores.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "session/export.h"
#include "session/layout.h"
#include "session/listing_watch.h"
#include "session/manifest.h"
#include "session/session.h"

namespace tw::session {

// What stat says of one file a cached listing answer was made from.
struct listingStamp {
  bool exists = false;
  uint64_t dev = 0, ino = 0, nlink = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const listingStamp&) const = default;
};

class FilesystemPersistence {
 public:
  explicit FilesystemPersistence(std::string_view root);
  ~FilesystemPersistence();

  const std::string& Root() const { return root_; }

  // A fresh randomID replaces an empty id; kind must be "" or "headless-run".
  Result<std::shared_ptr<Session>> Create(const CreateOptions& opts);
  Result<std::shared_ptr<Session>> Open(std::string_view id, std::string_view mode) {
    return OpenContext(Context(), id, mode);
  }
  Result<std::shared_ptr<Session>> OpenContext(const Context& ctx, std::string_view id, std::string_view mode);
  Result<SessionInfo> Stat(const Context& ctx, std::string_view id) { return cachedSessionInfo(ctx, id); }
  // Sessions whose ids sort after `after`; limit 0 means 50, at most 100.
  Result<SessionPage> List(const Context& ctx, std::string_view after, int limit);
  // The first `max` sessions in id order, as the pages of List from the
  // start would give them, read with one scan of the store's directory
  // (paging through List scans it once a page).
  Result<std::vector<SessionInfo>> ListFirst(const Context& ctx, size_t max);

  // Deletes a session for good, crash-safely (purge.cpp): the tombstone step
  // records the deletion, the directory moves to ".purging/<id>" beside a
  // receipt and is removed; running the purge again finishes it. The hook
  // gets each step point's name.
  Error PurgeWithTombstone(const Context& ctx, std::string_view id, const std::function<Error()>& tombstone);
  Error purgeWithTombstone(const Context& ctx, std::string_view id, const std::function<Error()>& tombstone,
                           const std::function<void(std::string_view)>& hook);
  // Export bundles, imports and deletes (export_import.cpp).
  Error exportColdMode(const Context& ctx, std::string_view id, std::string_view destination, bool try_only);
  Result<std::string> importDirectory(const Context& ctx, std::string_view source, const ImportSettings& settings);
  Error Delete(const Context& ctx, std::string_view id);
  Error deleteWithArtifacts(const Context& ctx, std::string_view id, const std::function<Error()>& artifacts);

  // Takes an existing session's writer exclusion for a maintenance task.
  Result<std::function<void()>> AcquireMaintenance(std::string_view id);

  // The confined directory of a session (existing: it must be there).
  Result<std::string> sessionDir(std::string_view id, bool existing) const;
  // The listing record from the session's small files, cached by a
  // fingerprint of their bytes (at most 16384 ids, the least recently used
  // quarter out when full). A listing answers a cached record without a
  // look at its files while the change notifications of the listing watch
  // report nothing of the session since before the record was read (or
  // last proven current); otherwise from stats alone when the session
  // directory, its catalogue cache directory and its log (the store
  // replaces the small files by rename and appends to the log) have the
  // identities, sizes and times they had when it was read, and those times
  // were already settled (older than the file times' granularity) then.
  Result<SessionInfo> cachedSessionInfo(const Context& ctx, std::string_view id);
  // The names of the session directories that sort after `after`, sorted,
  // at most `max`. The whole sorted listing is cached by the root's change
  // notifications or its own stats (as above), so paging through a large
  // store reads it once.
  Result<std::vector<std::string>> sessionNames(const Context& ctx, std::string_view after,
                                                size_t max = static_cast<size_t>(-1));
  // How much older than the moment of its stat a file's times must be for
  // the stat to stand for its bytes (the granularity of file times; tests
  // set 0). Before any listing.
  void SetSettledWindow(int64_t nanos) { settled_ns_ = nanos; }
  // Listings without the change notifications, from stats and reads alone
  // (tests). Before any listing.
  void WithoutListingWatch() { watch_ = std::make_unique<ListingWatch>("", ""); }
  // The session's listing entry; one carrying the error when it cannot be read.
  SessionInfo listingEntry(const Context& ctx, const std::string& name, int root_fd = -1);
  // The listing entries of these names, in their order.
  std::vector<SessionInfo> listingEntries(const Context& ctx, const std::vector<std::string>& names);

 private:
  struct metadataRead {
    std::string fingerprint;
    SessionInfo info;
    uint64_t used = 0;
    std::vector<listingStamp> stamps;  // directory, catalogue cache directory, log
    bool settled = false;              // stamps alone prove the bytes unchanged
    uint64_t watch_token = 0;          // the listing watch's token the record is current at
  };
  // The cached answer of id while the listing watch reports no change of it.
  std::optional<SessionInfo> watchedInfo(const std::string& id);
  // The cached answer of id when the stamps prove it current.
  std::optional<SessionInfo> settledInfo(int root_fd, const std::string& id, std::vector<listingStamp>* stamps);
  Result<SessionInfo> cachedSessionInfoAt(const Context& ctx, std::string_view id, int root_fd);
  Result<SessionInfo> cachedSessionInfoOnce(const Context& ctx, std::string_view id, int root_fd);
  std::string root_;
  std::mutex mu_;
  uint64_t clock_ = 0;                                     // guarded by mu_
  std::unordered_map<std::string, metadataRead> entries_;  // guarded by mu_
  int64_t settled_ns_ = 2'000'000'000;
  // The sorted session names of the root and the root's stamp.
  struct namesRead {
    listingStamp stamp;
    bool settled = false;
    std::vector<std::string> names;
    uint64_t watch_token = 0;  // the listing watch's root token the names are current at
  };
  std::mutex names_mu_;
  std::optional<namesRead> names_;  // guarded by names_mu_

  // --- listing snapshot (listing_snapshot.cpp)
  // Seeds the cache, once, from the listing snapshot of the store's query
  // cache (ignored when missing, damaged, of another version or of another
  // root): its entries count as settled reads, answered only while their
  // stamps still hold.
  void loadListingSnapshot();
  // When a read since the last save cached a settled entry, replaces the
  // snapshot with the settled entries of the sessions the root lists now
  // (disposable: no flush; a failure leaves the old one).
  void saveListingSnapshot();
  bool snapshot_loaded_ = false;  // guarded by mu_
  bool snapshot_dirty_ = false;   // guarded by mu_
  // Locked after mu_ when both are held.
  std::unique_ptr<ListingWatch> watch_;
  // Whether records are watched once read: only from a process's second
  // listing on. A watch pays off when the same process lists again (a front
  // end's pages); a one-shot listing (a completion, `run --resume`) would
  // only pay for adding one per session directory.
  std::atomic<bool> arm_watches_{false};
  uint64_t armWatch(int root_fd, const std::string& id);
};

// --- listing snapshot (listing_snapshot.cpp)
// At most this many listing records are cached (and kept in the snapshot).
inline constexpr size_t kCachedListingInfos = 16384;
// One cached listing record as the snapshot keeps it.
struct listingSnapshotRecord {
  std::string fingerprint;
  std::vector<listingStamp> stamps;
  SessionInfo info;
};
// The records of a snapshot written for the store at `root`: an error for
// text that does not parse, another version or root, or an entry that does
// not name a session directory of the root.
Result<std::vector<listingSnapshotRecord>> decodeListingSnapshot(std::string_view data, std::string_view root);
Result<std::string> encodeListingSnapshot(const std::vector<listingSnapshotRecord>& records, std::string_view root);

// A read-only Session over a read handle of the session directory; the
// readers' offset index is kept in `cache_dir` (the session directory when
// blank). Nothing is replayed at open.
Result<std::shared_ptr<Session>> openReadSession(std::string_view session_dir, std::string_view id,
                                                 std::string_view cache_dir);

// The last durable sequence of a session directory (0 without a log).
Result<uint64_t> lastDurableSequence(std::string_view session_dir);

// Copies "attachments" and "assets" of one session directory into another
// (new files only, flushed); anything but directories and regular files
// fails with "session: owned artifact is not a regular file: <rel>".
// Each directory must be absent or a real directory, the receipt absent or a
// regular file holding exactly `receipt_text`.
Error validatePurgeDirectories(std::string_view root, std::string_view session_dir, std::string_view staging_dir,
                               std::string_view receipt_path, std::string_view receipt_text);

Error copyOwnedSessionFiles(const Context& ctx, std::string_view src_dir, std::string_view dst_dir);

}  // namespace tw::session
