/*
 * Records configurations that passed validation, as a last-known-good copy and as a short history
 * of snapshots, each a ".toml" file with a ".toml.json" record beside it. RecordHealthyConfig
 * takes the repair locks, reads and validates the file, then stores the snapshot before the
 * last-known-good copy; the functions below it take no locks themselves. A snapshot exists for
 * listing only through its record, so content is written before the record and the record is taken
 * away before the content. Pruning moves both files aside, checks them again under their new names
 * and deletes them only then, moving them back when a check fails.
 */
#include "repair/snapshot.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/crypto.h"
#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "repair/locks.h"

namespace tw::repair {

TW_JSON_DEFINE(snapshotMeta);
TW_JSON_DEFINE(ConfigSnapshot);

namespace {

// Guards snapshot_clock. It stays held during the clock's Now(), so once SetSnapshotClockForTest
// returns, no thread is still using the previous clock.
std::mutex clock_mu;
const Clock* snapshot_clock = nullptr;

WallTime now() {
  std::lock_guard lock(clock_mu);
  return snapshot_clock ? snapshot_clock->Now() : RealClock().Now();
}

// A value that cannot be marshalled gives "{}" instead of an error. The text ends in a newline
// either way.
template <class T>
std::string indentedJSON(const T& value) {
  Result<std::string> text = json::MarshalIndent(value, "", "  ");
  return (text.ok() ? *text : std::string("{}")) + "\n";
}

// UTC time with exactly nine fraction digits, so that stamps sort as text in time order: 5 ns past
// a second ends in ".000000005Z".
std::string snapshotStamp(WallTime at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09lldZ", buf, frac);
  return out;
}

// Creates each missing level in turn: "/a/b" splits into "", "a" and "b", where the leading empty
// part becomes "/" and later empty parts are skipped. Levels that already exist keep their mode.
Error mkdirAll0700(const std::string& dir) {
  std::string at;
  for (const std::string& part : Split(dir, "/")) {
    if (part.empty()) {
      if (at.empty()) at = "/";
      continue;
    }
    at = at.empty() ? part : JoinPath(at, part);
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", at, errno);
  }
  return {};
}

// Does not follow a final link, so a dangling link counts as present. False has two meanings: with
// *err set the answer is unknown, so callers must look at it too.
bool exists(const std::string& path, Error* err) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = ErrnoError("lstat", path, errno);
  return false;
}

// The path is separate from record.path because pruning verifies content that it has already moved
// to a cleanup name. The hash comparison ignores case, so a record with uppercase hex digits still
// matches.
Result<std::string> readVerifiedAt(const ConfigSnapshot& record, const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string bytes, ReadWholeFile(path));
  TW_TRY(config::ValidateBytes(bytes));
  if (!EqualFoldASCII(Sha256Hex(bytes), record.sha256)) {
    return Errorf("snapshot %s failed SHA-256 verification", record.id);
  }
  return bytes;
}

}  // namespace

namespace internal {
void SetSnapshotClockForTest(const Clock* clock) {
  std::lock_guard lock(clock_mu);
  snapshot_clock = clock;
}
}  // namespace internal

std::string lastKnownGoodConfigPath() {
  return config::LastKnownGoodConfigPath();
}

// Empty when there is no support directory; recording then succeeds without a snapshot and listing
// returns nothing.
std::string snapshotDir() {
  std::string state = config::userSupportDir();
  return state.empty() ? "" : JoinPath(state, "repair", "snapshots");
}

Error RecordHealthyConfig(std::string_view version) {
  const std::string cfg = config::UserConfigPath();
  const std::string lkg = lastKnownGoodConfigPath();
  if (cfg.empty() || lkg.empty()) return {};
  // All four paths are locked in one request, as a request must not wait while holding another's
  // locks. A blank snapshot directory is simply skipped.
  TW_ASSIGN_OR_RETURN(Release release, lockRepairMutations({cfg, lkg, lkg + ".json", snapshotDir()}));
  // Releases the locks on each return below, including those inside the TW_TRY macros.
  struct Unlock {
    Release r;
    ~Unlock() { r(); }
  } unlock{release};
  // Read only after the locks are held, so that the bytes validated here are the ones stored in
  // both places. A missing configuration is not an error.
  Result<std::string> bytes = ReadWholeFile(cfg);
  if (!bytes.ok()) return Is(bytes.error(), kErrNotExist) ? Error() : bytes.error();
  TW_TRY(config::ValidateBytes(*bytes));
  // Taken once, so the snapshot and the last-known-good metadata carry the same time.
  const WallTime at = now();
  snapshotMeta meta{1, cfg, FormatRFC3339Nano(at), std::string(version)};
  // An error at any of these steps leaves the later files untouched, so the last-known-good copy
  // is replaced only after the snapshot was stored and verified.
  TW_TRY(recordConfigSnapshot(cfg, *bytes, version, at));
  TW_TRY(fileutil::AtomicWriteFile(lkg, *bytes, 0600));
  return fileutil::AtomicWriteFile(lkg + ".json", indentedJSON(meta), 0600);
}

Error recordConfigSnapshot(std::string_view source_path, std::string_view bytes, std::string_view version,
                           WallTime at) {
  const std::string dir = snapshotDir();
  if (dir.empty()) return {};
  const std::string sha = Sha256Hex(bytes);
  TW_ASSIGN_OR_RETURN(std::vector<ConfigSnapshot> list, ListConfigSnapshots());
  // Only the newest snapshot is compared: saving A, B, A gives three snapshots, while A, A gives
  // one. The stored content is read again, so a damaged newest snapshot is reported, not taken as
  // a match.
  if (!list.empty() && EqualFoldASCII(list.front().sha256, sha)) {
    Result<std::string> existing = readVerifiedConfigSnapshot(list.front());
    if (!existing.ok()) return Errorf("verify existing config snapshot %s: %w", list.front().id, existing.error());
    if (*existing == bytes) return {};
    return Errorf("config snapshot %s SHA-256 collision", list.front().id);
  }
  TW_TRY(mkdirAll0700(dir));
  ConfigSnapshot record{1,
                        snapshotStamp(at) + "-" + sha.substr(0, 12),
                        "",
                        sha,
                        std::string(source_path),
                        FormatRFC3339Nano(at),
                        std::string(version)};
  // Must stay exactly the directory plus id plus ".toml", since validateConfigSnapshot rejects any
  // other path and the snapshot would never be listed.
  record.path = JoinPath(dir, record.id + ".toml");
  const std::string meta = indentedJSON(record);
  // Content goes first: if the second write fails, a lone ".toml" is left, which listing ignores,
  // and not a record without content.
  TW_TRY(createOrVerifyConfigSnapshotFile(record.path, bytes));
  TW_TRY(createOrVerifyConfigSnapshotFile(record.path + ".json", meta));
  TW_TRY(verifyConfigSnapshotFile(record.path, bytes));
  TW_TRY(verifyConfigSnapshotFile(record.path + ".json", meta));
  // Runs last, so the new snapshot is on disk and counts towards the number kept.
  return pruneConfigSnapshots(kConfigSnapshotsKept);
}

// Never overwrites. An existing file with the same bytes counts as success; one with different
// bytes is an error and stays as it is.
Error createOrVerifyConfigSnapshotFile(std::string_view path, std::string_view bytes) {
  Error err = fileutil::AtomicCreateFile(path, bytes, 0600);
  if (!err) return {};
  if (!Is(err, kErrExist)) return err;
  if (Error mismatch = verifyConfigSnapshotFile(path, bytes)) {
    return Errorf("config snapshot path already exists with different state: %w", mismatch);
  }
  return {};
}

Error verifyConfigSnapshotFile(std::string_view path, std::string_view bytes) {
  const std::string p(path);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return ErrnoError("lstat", p, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", p);
  TW_ASSIGN_OR_RETURN(std::string got, ReadWholeFile(p));
  if (got != bytes) return Errorf("%s content changed", p);
  return {};
}

Error validateConfigSnapshot(std::string_view dir_view, const ConfigSnapshot& r) {
  if (r.schema_version != 1 || r.id.empty() || r.path.empty() || r.sha256.empty()) {
    return Error::New("snapshot metadata is incomplete");
  }
  // The length test is needed beside the decoding, which alone would accept shorter hex strings.
  if (r.sha256.size() != 64 || !HexDecode(r.sha256).ok()) return Error::New("snapshot SHA-256 is invalid");
  const std::string dir = CleanPath(dir_view);
  const std::string path = CleanPath(r.path);
  Result<std::string> rel = RelPath(dir, path);
  // For directory "/s", a path "/t/a.toml" becomes "../t/a.toml" and is refused.
  if (!rel.ok() || *rel == ".." || rel->starts_with("../")) {
    return Error::New("snapshot path is outside snapshot directory");
  }
  if (path != JoinPath(dir, r.id + ".toml")) return Error::New("snapshot id does not match path");
  return {};
}

// Returns the usable records, newest first. A record that cannot be read, parsed or validated is
// left out without an error, and so is never pruned either. The content files are not opened here.
Result<std::vector<ConfigSnapshot>> ListConfigSnapshots() {
  std::vector<ConfigSnapshot> out;
  const std::string dir = snapshotDir();
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return ErrnoError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(".toml.json")) names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Result<std::string> text = ReadWholeFile(path);
    if (!text.ok()) continue;
    ConfigSnapshot record;
    if (json::UnmarshalInto(*text, record)) continue;
    if (validateConfigSnapshot(dir, record)) continue;
    // An id containing a slash could pass validation, but it can never equal a directory entry's
    // name. This also drops a record copied under another name.
    if (name != record.id + ".toml.json") continue;
    out.push_back(std::move(record));
  }
  std::sort(out.begin(), out.end(), [](const ConfigSnapshot& a, const ConfigSnapshot& b) {
    Result<WallTime> ta = ParseRFC3339(a.recorded_at);
    Result<WallTime> tb = ParseRFC3339(b.recorded_at);
    // Compares instants, because text order misleads across offsets: 01:00+02:00 is earlier than
    // 00:00Z on the same date.
    if (ta.ok() && tb.ok() && *ta != *tb) return *ta > *tb;
    if (a.recorded_at == b.recorded_at) return a.id > b.id;
    return a.recorded_at > b.recorded_at;
  });
  return out;
}

Result<std::string> readVerifiedConfigSnapshot(const ConfigSnapshot& record) {
  return readVerifiedAt(record, record.path);
}

Error pruneConfigSnapshots(int keep) {
  TW_ASSIGN_OR_RETURN(std::vector<ConfigSnapshot> list, ListConfigSnapshots());
  // The list is newest first, so with keep 3 and five records, indexes 3 and 4 go. A negative keep
  // acts as 0 and removes all; the first failure ends the loop.
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < list.size(); ++i) {
    TW_TRY(pruneConfigSnapshot(list[i]));
  }
  return {};
}

Error pruneConfigSnapshot(const ConfigSnapshot& s) {
  const std::string meta_path = s.path + ".json";
  const std::string& content_path = s.path;
  const std::string& id = s.id;
  // Restoring uses the rename that never replaces, so a file recreated at the old name survives
  // and the displaced one stays under its cleanup name.
  auto back = [](const std::string& from, const std::string& to) { return renameRepairNodeNoReplace(from, to); };

  Result<std::string> meta_bytes = ReadWholeFile(meta_path);
  if (!meta_bytes.ok()) return Is(meta_bytes.error(), kErrNotExist) ? Error() : meta_bytes.error();
  ConfigSnapshot decoded;
  // The record on disk must still equal the listed one in each compared field; otherwise nothing
  // has been moved yet and pruning stops.
  if (json::UnmarshalInto(*meta_bytes, decoded) || validateConfigSnapshot(snapshotDir(), decoded) || !(decoded == s)) {
    return Errorf("config snapshot %s metadata changed before prune", id);
  }
  // Moving the record first takes the snapshot out of the listing, since a cleanup name no longer
  // ends in ".toml.json".
  Result<std::string> moved_meta = moveRepairNodeToUniqueCleanup(meta_path);
  if (!moved_meta.ok()) return Errorf("prune config snapshot %s metadata: %w", id, moved_meta.error());
  if (moved_meta->empty()) return {};
  const std::string dmeta = *moved_meta;
  // The file could have changed between the read and the rename. At its cleanup name it is
  // compared with the bytes read earlier, and a changed one is put back.
  if (Error changed = verifyConfigSnapshotFile(dmeta, *meta_bytes)) {
    if (Error err = back(dmeta, meta_path)) {
      return Join({changed, Errorf("preserve changed snapshot metadata at %s: %w", dmeta, err)});
    }
    return Errorf("config snapshot %s metadata changed during prune: %w", id, changed);
  }
  Error look;
  if (exists(meta_path, &look)) {
    return Errorf("config snapshot %s metadata was recreated during prune; displaced metadata remains at %s", id,
                  dmeta);
  }
  if (look) return Join({look, Errorf("displaced snapshot metadata remains at %s", dmeta)});

  Result<std::string> moved_content = moveRepairNodeToUniqueCleanup(content_path);
  if (!moved_content.ok()) {
    if (Error err = back(dmeta, meta_path)) {
      return Join({moved_content.error(), Errorf("restore snapshot metadata from %s: %w", dmeta, err)});
    }
    return Errorf("prune config snapshot %s content: %w", id, moved_content.error());
  }
  // The content was already gone, so only the displaced record is left to delete.
  if (moved_content->empty()) {
    if (::unlink(dmeta.c_str()) != 0) {
      return Errorf("remove metadata for missing config snapshot %s: %w", id, ErrnoError("remove", dmeta, errno));
    }
    return {};
  }
  const std::string dcontent = *moved_content;
  if (Result<std::string> verified = readVerifiedAt(s, dcontent); !verified.ok()) {
    const Error changed = verified.error();
    // Content returns before its record, so the snapshot is not listed again until its content is
    // back in place.
    if (Error err = back(dcontent, content_path)) {
      return Join({changed, Errorf("preserve changed snapshot content at %s: %w", dcontent, err)});
    }
    if (Error err = back(dmeta, meta_path)) {
      return Join({changed, Errorf("restore snapshot metadata from %s: %w", dmeta, err)});
    }
    return Errorf("config snapshot %s content changed during prune: %w", id, changed);
  }
  // Looks again because a new record may have appeared while the content was moved and verified;
  // both displaced files are then kept and named in the error.
  if (exists(meta_path, &look)) {
    return Errorf(
        "config snapshot %s metadata was recreated during content cleanup; displaced files remain at %s and %s", id,
        dmeta, dcontent);
  }
  if (look) return Join({look, Errorf("displaced snapshot files remain at %s and %s", dmeta, dcontent)});
  // The record is deleted first, while the content still exists, so that a failure here can put
  // both files back.
  if (::unlink(dmeta.c_str()) != 0) {
    const Error removal = ErrnoError("remove", dmeta, errno);
    if (Error err = back(dcontent, content_path)) {
      return Join({removal, Errorf("restore snapshot content from %s: %w", dcontent, err)});
    }
    if (Error err = back(dmeta, meta_path)) {
      return Join({removal, Errorf("restore snapshot metadata from %s: %w", dmeta, err)});
    }
    return Errorf("remove config snapshot %s metadata: %w", id, removal);
  }
  // Past this point nothing is restored: on failure the content stays under its cleanup name,
  // without a record, and is not listed.
  if (::unlink(dcontent.c_str()) != 0) {
    return Errorf("remove config snapshot %s content: %w", id, ErrnoError("remove", dcontent, errno));
  }
  return {};
}

}  // namespace tw::repair
