// Idempotency records of task control commands, in the store root's
// ".idempotency": <key>.json (the record), <key>.lock (the key's lock for
// the claim protocol), <key>.json.corrupt-<unix ns> (a record that did not
// decode, set aside by a claim).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "base/path.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "taskmonitor/codec.h"
#include "taskmonitor/fs.h"
#include "taskmonitor/store.h"

namespace tw::taskmonitor {

namespace {

constexpr const char* kIdempotencyDir = ".idempotency";
// A pending claim is held up to and including this age; one nanosecond more and the next claim of
// the key replaces it.
constexpr Duration kClaimTakeover = std::chrono::seconds(300);

// The record and lock names come from the same key, so one lock file guards exactly one record.
struct keyPaths {
  std::string dir;
  std::string record;
  std::string lock;
};

// The paths of a key, with the directory created (0700) for the claim protocol.
Result<keyPaths> idempotencyPaths(const std::string& project_root, std::string_view base_dir, const std::string& key) {
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir));
  // The key becomes part of a file name, so it is checked before any path is built from it or any
  // directory is created; "a/b" fails here and leaves nothing on disk.
  TW_TRY(internal::SafeID(key));
  keyPaths p;
  p.dir = JoinPath(store_root, kIdempotencyDir);
  TW_TRY(internal::RejectSymlink(p.dir));
  TW_TRY(fileutil::MakePrivateDirs(p.dir));
  (void)::chmod(p.dir.c_str(), 0700);
  p.record = JoinPath(p.dir, key + ".json");
  p.lock = JoinPath(p.dir, key + ".lock");
  TW_TRY(internal::RejectSymlink(p.record));
  TW_TRY(internal::RejectSymlink(p.lock));
  return p;
}

// Blocks until any other holder of the key lets go. The returned object releases the lock when
// destroyed, so the caller must keep it alive for its whole read, check and write.
Result<internal::FileLock> lockKey(const keyPaths& p, bool set_mode) {
  TW_ASSIGN_OR_RETURN(internal::FileLock lock, internal::FileLock::Open(p.lock));
  // Works on the open descriptor rather than the path; a failure is ignored and does not stop the
  // claim.
  if (set_mode) (void)::fchmod(lock.fd(), 0600);
  TW_TRY(lock.Lock());
  return lock;
}

// Replaces the whole record. Both callers hold the key's lock, which keeps the replacement in step
// with the read it was based on.
Error writeRecord(const std::string& path, const IdempotencyRecord& r) {
  TW_TRY(fileutil::AtomicWriteFile(path, EncodeIdempotencyRecord(r), 0600));
  (void)::chmod(path.c_str(), 0600);
  return Error();
}

}  // namespace

std::string EncodeIdempotencyRecord(const IdempotencyRecord& r) {
  json::Writer w;
  w.BeginObject();
  internal::WriteText(w, "key", r.Key, false);
  internal::WriteText(w, "op", r.Op, false);
  internal::WriteText(w, "task_id", r.TaskID, false);
  w.Key("version").Uint(r.Version);
  // Written only when true, so a finished record has no "pending" key at all and decodes as not
  // pending.
  if (r.Pending) w.Key("pending").Bool(true);
  internal::WriteTime(w, "claimed_at", r.ClaimedAt);
  w.EndObject();
  return w.Take();
}

// Members with other names are skipped, and a missing or null one leaves the field at its default.
Result<IdempotencyRecord> DecodeIdempotencyRecord(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value obj, internal::ParseObject(text));
  IdempotencyRecord r;
  for (const auto& [key, v] : obj.Members()) {
    Error err;
    if (key == "key") {
      err = internal::ReadText(v, key, r.Key);
    } else if (key == "op") {
      err = internal::ReadText(v, key, r.Op);
    } else if (key == "task_id") {
      err = internal::ReadText(v, key, r.TaskID);
    } else if (key == "version") {
      err = internal::ReadUint(v, key, r.Version);
    } else if (key == "pending") {
      err = internal::ReadBool(v, key, r.Pending);
    } else if (key == "claimed_at") {
      err = internal::ReadTime(v, key, r.ClaimedAt);
    }
    if (err) return err;
  }
  return r;
}

// An empty optional means the caller now owns the key and should later finalize or release it. A
// returned record means the key is already taken; its parameters are not compared here, so the
// caller must look at them.
Result<std::optional<IdempotencyRecord>> FileStore::ClaimIdempotency(const Context& ctx,
                                                                     const std::string& project_root,
                                                                     const IdempotencyRecord& record) {
  using Found = std::optional<IdempotencyRecord>;
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(keyPaths p, idempotencyPaths(project_root, base_dir_, record.Key));
  TW_ASSIGN_OR_RETURN(internal::FileLock lock, lockKey(p, true));
  // Read under the lock, so two claimers cannot both find the record missing and both win.
  Result<std::string> raw = internal::ReadWholeFile(p.record);
  if (raw.ok()) {
    Result<IdempotencyRecord> stored = DecodeIdempotencyRecord(*raw);
    if (!stored.ok()) {
      const Time now = Now();
      // The time in nanoseconds makes the name: second 1772359200 with no fraction gives
      // ".corrupt-1772359200000000000".
      const int64_t ns = now.UnixSeconds() * 1'000'000'000 + now.Nanosecond();
      const std::string aside = Sprintf("%s.corrupt-%d", p.record, ns);
      // ENOENT is accepted because the bad record is then already out of the way. After a
      // successful rename control falls through to write a new claim.
      if (::rename(p.record.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        Error rename_err = ErrnoError2("rename", p.record, aside, errno);
        return Errorf("idempotency claim: parse existing record: %w (quarantine: %w)", stored.error(), rename_err);
      }
    } else if (!stored->Pending) {
      // A finished record is returned whatever its age; the takeover limit concerns pending ones
      // only.
      return Found(std::move(*stored));
    } else if (Now().Sub(stored->ClaimedAt) <= kClaimTakeover) {
      return Found(std::move(*stored));
    } else {
      (void)::unlink(p.record.c_str());
    }
  } else if (!Is(raw.error(), kErrNotExist)) {
    // Only a missing file counts as a free key. Any other read error stops here, since going on
    // would overwrite a record that could not be seen.
    return raw.error();
  }
  // The claim is pending whatever the caller passed, and a ClaimedAt set by the caller is kept.
  IdempotencyRecord claim = record;
  claim.Pending = true;
  if (claim.ClaimedAt.IsZero()) claim.ClaimedAt = Now();
  TW_TRY(writeRecord(p.record, claim));
  return Found();
}

// Needs an existing claim: with no record the read fails with a not-found error. Repeating the
// call with the same parameters succeeds and leaves the same content.
Error FileStore::FinalizeIdempotency(const Context& ctx, const std::string& project_root,
                                     const IdempotencyRecord& record) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(keyPaths p, idempotencyPaths(project_root, base_dir_, record.Key));
  TW_ASSIGN_OR_RETURN(internal::FileLock lock, lockKey(p, false));
  TW_ASSIGN_OR_RETURN(std::string raw, internal::ReadWholeFile(p.record));
  TW_ASSIGN_OR_RETURN(IdempotencyRecord stored, DecodeIdempotencyRecord(raw));
  // A claim lost to takeover by a command with other parameters is caught here, so the late
  // finisher cannot mark the new owner's record as done.
  if (stored.Op != record.Op || stored.TaskID != record.TaskID || stored.Version != record.Version) {
    return Error::New("idempotency key conflict: different params");
  }
  // The stored record is written back, not the argument, so the claim's original ClaimedAt
  // survives.
  stored.Pending = false;
  return writeRecord(p.record, stored);
}

// Gives up a claim so that the key can be used again. A missing or finished record is left as it
// is and counts as success; one that does not decode gives an error. The lock file stays in place.
Error FileStore::ReleaseIdempotency(const Context& ctx, const std::string& project_root, const std::string& key) {
  TW_TRY(ctx.Err());
  TW_ASSIGN_OR_RETURN(keyPaths p, idempotencyPaths(project_root, base_dir_, key));
  TW_ASSIGN_OR_RETURN(internal::FileLock lock, lockKey(p, false));
  Result<std::string> raw = internal::ReadWholeFile(p.record);
  if (!raw.ok()) {
    if (Is(raw.error(), kErrNotExist)) return Error();
    return raw.error();
  }
  TW_ASSIGN_OR_RETURN(IdempotencyRecord stored, DecodeIdempotencyRecord(*raw));
  if (stored.Pending && ::unlink(p.record.c_str()) != 0) return ErrnoError("remove", p.record, errno);
  return Error();
}

// A plain look at the record: it takes no lock, creates no directory and applies no takeover
// limit, so an old pending claim is still returned.
Result<std::optional<IdempotencyRecord>> FileStore::CheckIdempotency(const Context& ctx,
                                                                     const std::string& project_root,
                                                                     const std::string& key) {
  (void)ctx;
  using Found = std::optional<IdempotencyRecord>;
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  TW_TRY(internal::SafeID(key));
  const std::string dir = JoinPath(store_root, kIdempotencyDir);
  TW_TRY(internal::RejectSymlink(dir));
  const std::string path = JoinPath(dir, key + ".json");
  TW_TRY(internal::RejectSymlink(path));
  Result<std::string> raw = internal::ReadWholeFile(path);
  if (!raw.ok()) {
    if (Is(raw.error(), kErrNotExist)) return Found();
    return raw.error();
  }
  Result<IdempotencyRecord> r = DecodeIdempotencyRecord(*raw);
  // An unreadable record is reported as absent and left in place; the next claim sets it aside.
  if (!r.ok()) return Found();
  return Found(std::move(*r));
}

// Stores a record in one step, without the claim protocol or its lock. The create-only write
// decides which of two callers wins, and the record is stored just as given, including a zero
// ClaimedAt.
Error FileStore::RecordIdempotency(const Context& ctx, const std::string& project_root,
                                   const IdempotencyRecord& record) {
  (void)ctx;
  TW_ASSIGN_OR_RETURN(std::string store_root, internal::TaskRoot(project_root, base_dir_));
  TW_TRY(internal::SafeID(record.Key));
  const std::string dir = JoinPath(store_root, kIdempotencyDir);
  TW_TRY(internal::RejectSymlink(dir));
  TW_TRY(internal::MakePrivateDir(dir));
  const std::string data = EncodeIdempotencyRecord(record);
  const std::string path = JoinPath(dir, record.Key + ".json");
  TW_TRY(internal::RejectSymlink(path));
  Error err = fileutil::AtomicCreateFile(path, data, 0600);
  if (!err) return Error();
  if (!Is(err, kErrExist)) return err;
  Result<std::string> raw = internal::ReadWholeFile(path);
  if (!raw.ok()) return Errorf("idempotency conflict: cannot read existing record: %w", raw.error());
  Result<IdempotencyRecord> stored = DecodeIdempotencyRecord(*raw);
  if (!stored.ok()) return Errorf("idempotency conflict: cannot parse existing record: %w", stored.error());
  // Pending and ClaimedAt are left out of the comparison, so repeating the same command succeeds
  // even though the file is not rewritten.
  if (stored->Op == record.Op && stored->TaskID == record.TaskID && stored->Version == record.Version) {
    return Error();
  }
  return Error::New("idempotency key conflict: different params");
}

}  // namespace tw::taskmonitor
