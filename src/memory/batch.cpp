// Transactions on an isolated namespace: the changes are staged on a copy of
// the namespace, the difference is written as a journal, and the files are
// published one by one; a later writer completes or undoes a publication
// that a crash interrupted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "memory/internal.h"

namespace tw::memory::internal {
namespace {

// ApplyBatch spells this number out in its error text, so change both together.
constexpr size_t kMaxBatchChanges = 8;
constexpr size_t kMaxRequestIDBytes = 200;
// ApplyUserChange drops the oldest receipts beyond this count, after which their request ids count
// as new.
constexpr size_t kMaxReceipts = 512;
// Both namespace limits apply to a whole snapshot, subdirectories included. The byte limit is 20
// MiB.
constexpr size_t kMaxNamespaceFiles = 2000;
constexpr size_t kMaxNamespaceBytes = 20'971'520;
// A journal holds both sides of every changed file of a namespace within the
// budget, in Base64.
constexpr size_t kMaxJournalBytes = size_t{64} << 20;
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

// Guards the hook below. publishBatch copies the hook under this lock and calls the copy without
// it, so a hook may itself set another one.
std::mutex hook_mu;
std::function<void(size_t)>& publishHook() {
  static std::function<void(size_t)> hook;
  return hook;
}

// ---- JSON forms (Go field names)

struct JournalSide {
  bool Exists = false;
  std::optional<std::string> Data;  // Base64; null when there are no bytes
};
TW_JSON_FIELDS(JournalSide, TW_JSON_FIELD(Exists, "Exists"), TW_JSON_FIELD(Data, "Data"));

// Holds both contents of one path, so recovery can go either way without any other source.
struct JournalDelta {
  std::string Path;
  JournalSide Before;
  JournalSide After;
};
TW_JSON_FIELDS(JournalDelta, TW_JSON_FIELD(Path, "Path"), TW_JSON_FIELD(Before, "Before"),
               TW_JSON_FIELD(After, "After"));

// Committed decides the direction of recovery: false restores the Before sides, true completes the
// After sides.
struct JournalDoc {
  int SchemaVersion = 0;
  bool Committed = false;
  std::vector<JournalDelta> Files;
};
TW_JSON_FIELDS(JournalDoc, TW_JSON_FIELD(SchemaVersion, "SchemaVersion"), TW_JSON_FIELD(Committed, "Committed"),
               TW_JSON_FIELD(Files, "Files"));

struct ReceiptMemory {
  std::string ID;
  int Revision = 0;
  std::string CreatedAt, UpdatedAt;
  std::string Name, Title, Description, Type, Scope, Activation, Volatility, SubjectKey;
  std::string ExpiresAt, LastVerifiedAt;
  std::string Keywords, Body;
};
TW_JSON_FIELDS(ReceiptMemory, TW_JSON_FIELD(ID, "ID"), TW_JSON_FIELD(Revision, "Revision"),
               TW_JSON_FIELD(CreatedAt, "CreatedAt"), TW_JSON_FIELD(UpdatedAt, "UpdatedAt"),
               TW_JSON_FIELD(Name, "Name"), TW_JSON_FIELD(Title, "Title"), TW_JSON_FIELD(Description, "Description"),
               TW_JSON_FIELD(Type, "Type"), TW_JSON_FIELD(Scope, "Scope"), TW_JSON_FIELD(Activation, "Activation"),
               TW_JSON_FIELD(Volatility, "Volatility"), TW_JSON_FIELD(SubjectKey, "SubjectKey"),
               TW_JSON_FIELD(ExpiresAt, "ExpiresAt"), TW_JSON_FIELD(LastVerifiedAt, "LastVerifiedAt"),
               TW_JSON_FIELD(Keywords, "Keywords"), TW_JSON_FIELD(Body, "Body"));

// Remembers the answer to a request. The digest tells a repeated request from a different one that
// reuses the same key.
struct Receipt {
  std::string Key;
  std::string Digest;
  ReceiptMemory Result;
};
TW_JSON_FIELDS(Receipt, TW_JSON_FIELD(Key, "Key"), TW_JSON_FIELD(Digest, "Digest"), TW_JSON_FIELD(Result, "Result"));

// Entries are in the order they were added, oldest first, which the trimming in ApplyUserChange
// depends on.
struct Receipts {
  int SchemaVersion = 1;
  std::vector<Receipt> Receipts;
};
TW_JSON_FIELDS(Receipts, TW_JSON_FIELD(SchemaVersion, "SchemaVersion"), TW_JSON_FIELD(Receipts, "Receipts"));

ReceiptMemory toReceipt(const Memory& m) {
  // The values are matched by position. Most are strings, so a swapped pair would still compile
  // and store the wrong fields; keep this order equal to the declaration of ReceiptMemory.
  return ReceiptMemory{m.id,
                       m.revision,
                       formatMemoryTime(m.created_at),
                       formatMemoryTime(m.updated_at),
                       m.name,
                       m.title,
                       m.description,
                       m.type,
                       m.scope,
                       m.activation,
                       m.volatility,
                       m.subject_key,
                       formatMemoryTime(m.expires_at),
                       formatMemoryTime(m.last_verified_at),
                       m.keywords,
                       m.body};
}

// Inverse of toReceipt. A field added to one and not the other would be missing from the answer to
// a repeated request.
Memory fromReceipt(const ReceiptMemory& r) {
  Memory m;
  m.id = r.ID;
  m.revision = r.Revision;
  m.created_at = parseMemoryTime(r.CreatedAt);
  m.updated_at = parseMemoryTime(r.UpdatedAt);
  m.name = r.Name;
  m.title = r.Title;
  m.description = r.Description;
  m.type = r.Type;
  m.scope = r.Scope;
  m.activation = r.Activation;
  m.volatility = r.Volatility;
  m.subject_key = r.SubjectKey;
  m.expires_at = parseMemoryTime(r.ExpiresAt);
  m.last_verified_at = parseMemoryTime(r.LastVerifiedAt);
  m.keywords = r.Keywords;
  m.body = r.Body;
  return m;
}

JournalSide toSide(const BatchFile& f) {
  JournalSide s;
  s.Exists = f.exists;
  // An empty file is stored as Exists true without Data, and a missing file as Exists false;
  // fromSide restores that difference.
  if (!f.data.empty()) s.Data = Base64Encode(f.data);
  return s;
}

Result<BatchFile> fromSide(const JournalSide& s) {
  BatchFile f;
  f.exists = s.Exists;
  if (s.Data) {
    TW_ASSIGN_OR_RETURN(f.data, Base64Decode(*s.Data));
  }
  return f;
}

// ---- files of a namespace

using Snapshot = std::map<std::string, BatchFile>;

// A missing file is a value here, not an error, so it compares equal to a journal side that says
// the file does not exist.
Result<BatchFile> readBatchFile(const fileutil::DirHandle& dir, std::string_view rel) {
  Result<std::string> data = dir.ReadFileLimited(rel, kMaxNamespaceBytes);
  if (!data.ok()) {
    if (Is(data.error(), kErrNotExist)) return BatchFile{};
    return data.error();
  }
  return BatchFile{true, std::move(*data)};
}

// Writes one file of a namespace: durably and atomically when publishing;
// as a plain new file into a fresh staging copy, which nobody reads after a crash.
Error publishBatchFile(const fileutil::DirHandle& dir, std::string_view rel, const BatchFile& file,
                       bool durable = true) {
  // Recovery passes paths read from disk, so the check stands before any directory is made or file
  // touched.
  if (!safeBatchPath(rel)) return Error::New("invalid memory batch path");
  const std::string parent = Dir(rel);
  if (file.exists) {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle sub, dir.MakeDirs(parent, kPrivateDir));
    if (durable) return fileutil::AtomicWriteFileAt(sub, Base(rel), file.data, kPrivateFile);
    // O_EXCL fails if the name is already there; a fresh staging copy has each path only once.
    TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, sub.OpenFile(Base(rel), O_WRONLY | O_CREAT | O_EXCL, kPrivateFile));
    std::string_view rest = file.data;
    while (!rest.empty()) {
      // A write may take fewer bytes than offered, so the loop continues with the rest until
      // nothing is left.
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", JoinPath(dir.path(), rel), errno);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some write errors show up only at close, and a truncated staging file would later look like
    // a wanted change.
    if (fd.Close() != 0) return ErrnoError("close", JoinPath(dir.path(), rel), errno);
    return Error();
  }
  // From here on the file is to be removed. A missing parent or a missing file counts as done, so
  // the same removal can be repeated during recovery.
  Result<fileutil::DirHandle> sub = dir.OpenDir(parent);
  if (!sub.ok()) return Is(sub.error(), kErrNotExist) ? Error() : sub.error();
  const std::string name = Base(rel);
  if (::unlinkat(sub->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove", JoinPath(dir.path(), rel), errno);
  }
  return Error();
}

// Descends into subdirectories with one shared map and one shared byte total, so the limits cover
// the tree as a whole. Directories get no entry of their own, so an empty one does not show in the
// snapshot.
Error walkSnapshot(const fileutil::DirHandle& dir, const std::string& prefix, Snapshot& out, size_t& total) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, dir.ListNames());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return ErrnoError("stat", JoinPath(dir.path(), n), errno);
    }
    if (S_ISLNK(st.st_mode)) return Error::New("memory batch refuses symbolic links");
    const std::string rel = prefix.empty() ? n : prefix + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      TW_ASSIGN_OR_RETURN(fileutil::DirHandle sub, dir.OpenDir(n));
      TW_TRY(walkSnapshot(sub, rel, out, total));
      continue;
    }
    // Only the journal at the top level is left out; it describes a publication and is not content
    // of the namespace.
    if (prefix.empty() && n == kBatchJournal) continue;
    // Tested before the file is added: the 2000th file still fits and the next one is refused.
    if (out.size() >= kMaxNamespaceFiles) return Error::New("memory batch store exceeds staging budget");
    // Each read may use only what is left of the budget: after 20,000,000 bytes, 971,520 remain.
    // The min keeps the unsigned subtraction from wrapping around.
    Result<std::string> data = dir.ReadFileLimited(n, kMaxNamespaceBytes - std::min(total, kMaxNamespaceBytes));
    if (!data.ok()) {
      if (Is(data.error(), fileutil::kErrFileTooLarge)) return Error::New("memory batch store exceeds staging budget");
      return data.error();
    }
    total += data->size();
    out[rel] = BatchFile{true, std::move(*data)};
  }
  return Error();
}

Result<Snapshot> memoryBatchSnapshot(std::string_view dir) {
  Snapshot out;
  struct stat st;
  const std::string d(dir);
  if (::lstat(d.c_str(), &st) != 0) {
    // A namespace that does not exist yet is an empty snapshot, so the first batch can create it.
    if (errno == ENOENT) return out;
    return ErrnoError("stat", d, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error::New("memory batch refuses symbolic links");
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle h, fileutil::DirHandle::Open(d));
  size_t total = 0;
  TW_TRY(walkSnapshot(h, "", out, total));
  return out;
}

bool sameBatchSnapshot(const Snapshot& a, const Snapshot& b) {
  return a == b;
}

// Goes through the union of the paths on both sides. A path found only in before gets a
// nonexistent after side, which means deletion; one found only in after is a creation. Equal files
// are left out.
BatchJournal makeBatchJournal(const Snapshot& before, const Snapshot& after) {
  BatchJournal j;
  std::set<std::string> paths;
  for (const auto& [p, f] : before) paths.insert(p);
  for (const auto& [p, f] : after) paths.insert(p);
  for (const std::string& p : paths) {
    auto b = before.find(p);
    auto a = after.find(p);
    BatchFile bf = b == before.end() ? BatchFile{} : b->second;
    BatchFile af = a == after.end() ? BatchFile{} : a->second;
    if (bf == af) continue;
    j.files.push_back(BatchDelta{p, std::move(bf), std::move(af)});
  }
  return j;
}

Error writeJournal(const fileutil::DirHandle& dir, const BatchJournal& j) {
  return fileutil::AtomicWriteFileAt(dir, kBatchJournal, encodeJournal(j), kPrivateFile);
}

// The order carries the guarantee: an uncommitted journal, then the files, then the committed
// journal, then its removal. A crash before the second journal write is undone by recovery, one
// after it is completed. The caller holds the lock.
Error publishBatch(const Store& s, const Context& ctx, BatchJournal journal) {
  if (Error err = ctx.Err()) return err;
  TW_TRY(makePrivateDirs(s.dir));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir, fileutil::DirHandle::Open(s.dir));
  TW_TRY(writeJournal(dir, journal));
  std::function<void(size_t)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = publishHook();
  }
  size_t published = 0;
  for (const BatchDelta& d : journal.files) {
    // The journal on disk is still uncommitted, so recovery puts back the before sides of the
    // files already published. The result joins both errors.
    if (Error err = publishBatchFile(dir, d.path, d.after)) return Join({err, recoverBatchLocked(s)});
    ++published;
    if (hook) hook(published);
  }
  journal.committed = true;
  if (Error err = writeJournal(dir, journal)) return Join({err, recoverBatchLocked(s)});
  (void)::unlinkat(dir.fd(), std::string(kBatchJournal).c_str(), 0);
  // The unlink result is not checked. A journal that stays is marked committed, so the next
  // recovery writes the same contents again and then removes it.
  return Error();
}

using StagedFn = std::function<Error(const Store& staging)>;

// Copies the namespace, lets the callback change the copy, and publishes the difference. The store
// lock is held from before the first snapshot until publishing ends.
Error applyNamespaceTransaction(const Store& s, const Context& ctx, const StagedFn& staged) {
  if (s.dir.empty() || !s.global_dir.empty()) return Error::New("memory batch requires one isolated namespace");
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(s));
  // Must come before the snapshot, or a half-published batch would be taken as the starting state.
  TW_TRY(recoverBatchLocked(s));
  if (Error err = ctx.Err()) return err;
  TW_ASSIGN_OR_RETURN(Snapshot before, memoryBatchSnapshot(s.dir));
  const std::string parent = Dir(absOf(s.dir));
  TW_TRY(makePrivateDirs(parent));
  // Staging lies beside the store, not in it, so the snapshots of the store do not pick it up. The
  // random suffix separates runs, and mkdir fails on a name already in use.
  const std::string staging = JoinPath(parent, ".memory-stage-" + RandomHex(12));
  if (::mkdir(staging.c_str(), kPrivateDir) != 0) return ErrnoError("mkdir", staging, errno);
  struct Cleanup {
    std::string path;
    // Runs on each way out from here, errors included. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{staging};
  {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle stage_dir, fileutil::DirHandle::Open(staging));
    for (const auto& [rel, file] : before) TW_TRY(publishBatchFile(stage_dir, rel, file, false));
  }
  // If the callback fails, the function returns here and none of the staged changes reach the real
  // namespace.
  TW_TRY(staged(Store{staging, ""}));
  TW_ASSIGN_OR_RETURN(Snapshot after, memoryBatchSnapshot(staging));
  // The lock stops only writers that take it. A second reading finds edits made without it, which
  // publishing would otherwise overwrite.
  TW_ASSIGN_OR_RETURN(Snapshot current, memoryBatchSnapshot(s.dir));
  if (!sameBatchSnapshot(before, current)) return Error::New("memory changed while preparing batch");
  return publishBatch(s, ctx, makeBatchJournal(before, after));
}

// Carries out one change on the staging copy. A change with an id targets an existing fact at an
// expected revision; one without an id creates a fact. With user false, pinned facts are out of
// reach.
Result<Memory> applyStagedChange(const Store& st, bool user, const BatchChange& change) {
  const Memory& m = change.memory;
  if (!m.scope.empty() && m.scope != kScopeProject) return Error::New("memory batch cannot change namespace");
  if (!m.id.empty()) {
    std::optional<Found> found = findActive(st, m.id);
    if (!found || found->memory.revision != change.expected_revision) return kErrRevisionConflict;
    // Checks the stored activation, while the test further down checks the requested one. Without
    // both, an automatic change could unpin a fact or pin a new one.
    if (!user && NormalizeActivation(found->memory.activation) == kActivationPinned) {
      return Error::New("automatic memory cannot change pinned guidance");
    }
  } else if (change.remove || change.expected_revision != 0) {
    // A fact without an id does not exist yet, so it can be neither removed nor expected at a
    // revision.
    return Error::New("memory batch target is invalid");
  }
  if (!user && NormalizeActivation(m.activation) == kActivationPinned) {
    return Error::New("automatic memory cannot pin guidance");
  }
  if (change.remove) {
    Result<std::string> archived = archiveLocked(st, m.id);
    if (!archived.ok()) return archived.error();
    // A removal answers with the memory as the caller passed it, not with the stored fact.
    return m;
  }
  SaveOptions opts;
  opts.expected_revision = change.expected_revision;
  // The two flags exclude each other: with an id the stored revision must match, without one the
  // save must create.
  opts.require_expected_revision = !m.id.empty();
  opts.require_create = m.id.empty();
  TW_ASSIGN_OR_RETURN(SaveResult r, saveWithOptionsLocked(st, opts, m, nullptr));
  return r.memory;
}

}  // namespace

std::string encodeJournal(const BatchJournal& j) {
  JournalDoc doc;
  doc.SchemaVersion = j.schema_version;
  doc.Committed = j.committed;
  for (const BatchDelta& d : j.files) doc.Files.push_back(JournalDelta{d.path, toSide(d.before), toSide(d.after)});
  json::Writer w;
  w.Write(doc);
  return w.Take();
}

// Stored keys are read without regard to case.
json::DecodeOptions foldCase() {
  json::DecodeOptions o;
  o.fold_case = true;
  return o;
}

// Turns text into values only. The version and the paths are not judged here; recoverBatchLocked
// does that before it acts on them.
Result<BatchJournal> decodeJournal(std::string_view text) {
  TW_ASSIGN_OR_RETURN(JournalDoc doc, json::Unmarshal<JournalDoc>(text, foldCase()));
  BatchJournal j;
  j.schema_version = doc.SchemaVersion;
  j.committed = doc.Committed;
  for (const JournalDelta& d : doc.Files) {
    BatchDelta delta;
    delta.path = d.Path;
    TW_ASSIGN_OR_RETURN(delta.before, fromSide(d.Before));
    TW_ASSIGN_OR_RETURN(delta.after, fromSide(d.After));
    j.files.push_back(std::move(delta));
  }
  return j;
}

bool safeBatchPath(std::string_view rel) {
  // Only a path already in clean form passes, so "a//b" and "a/../b" are refused. After that, ".."
  // can stand only at the front, where the next line catches it; "..a" is an ordinary name.
  if (rel.empty() || rel[0] == '/' || rel == "." || CleanPath(rel) != rel) return false;
  if (rel == ".." || HasPrefix(rel, "../")) return false;
  // A batch must not write over or delete the journal that describes it.
  return rel != kBatchJournal;
}

// Expects the caller to hold the store's lock. The first pass only checks, the second writes, so a
// bad path or a conflict in the last entry is found before the first file changes. Without a store
// or a journal there is nothing to do.
Error recoverBatchLocked(const Store& s) {
  Result<fileutil::DirHandle> dir = fileutil::DirHandle::Open(s.dir);
  if (!dir.ok()) return Is(dir.error(), kErrNotExist) ? Error() : dir.error();
  Result<std::string> raw = dir->ReadFileLimited(kBatchJournal, kMaxJournalBytes);
  if (!raw.ok()) return Is(raw.error(), kErrNotExist) ? Error() : raw.error();
  TW_ASSIGN_OR_RETURN(BatchJournal j, decodeJournal(*raw));
  if (j.schema_version != 1) return Error::New("unknown memory batch schema; journal retained");
  for (const BatchDelta& d : j.files) {
    if (!safeBatchPath(d.path)) return Error::New("invalid memory recovery path");
    TW_ASSIGN_OR_RETURN(BatchFile current, readBatchFile(*dir, d.path));
    // After a crash each file holds either its old or its new content. Anything else was written
    // later, so recovery stops and keeps both that edit and the journal.
    if (current != d.before && current != d.after) {
      return Error::New("memory recovery conflicts with a later edit; journal retained");
    }
  }
  // If a crash hit after the first of two files, the first has its after side and the second its
  // before side. Uncommitted, both end as before; files already right are simply written again.
  for (const BatchDelta& d : j.files) TW_TRY(publishBatchFile(*dir, d.path, j.committed ? d.after : d.before));
  // The journal goes last, so a recovery that is itself interrupted can start over.
  if (::unlinkat(dir->fd(), std::string(kBatchJournal).c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove", JoinPath(s.dir, kBatchJournal), errno);
  }
  return Error();
}

void SetPublishHookForTest(std::function<void(size_t)> hook) {
  std::lock_guard lock(hook_mu);
  publishHook() = std::move(hook);
}

}  // namespace tw::memory::internal

namespace tw::memory {

using namespace internal;

// The changes take effect together or not at all. They run in order on one staging copy, so a
// later change sees the result of an earlier one.
Error Store::ApplyBatch(const Context& ctx, const std::vector<BatchChange>& changes) const {
  if (changes.empty()) return Error();
  if (changes.size() > kMaxBatchChanges) return Error::New("memory batch exceeds eight changes");
  return applyNamespaceTransaction(*this, ctx, [&](const Store& staging) -> Error {
    std::set<std::string> ids;
    for (const BatchChange& c : changes) {
      if (Error err = ctx.Err()) return err;
      // Creations have an empty id and are exempt, so one batch may add several facts.
      if (!c.memory.id.empty() && !ids.insert(c.memory.id).second) return Error::New("memory batch repeats a target");
      Result<Memory> r = applyStagedChange(staging, false, c);
      if (!r.ok()) return r.error();
    }
    return Error();
  });
}

// Applies one change at most once per remembered request id. The receipt is written into the same
// staging copy as the change, so one journal publishes both and neither can be kept without the
// other.
Result<Memory> Store::ApplyUserChange(const Context& ctx, std::string_view request_id, std::string_view digest,
                                      const BatchChange& change) const {
  if (request_id.empty() || request_id.size() > kMaxRequestIDBytes || digest.empty()) {
    return Error::New("memory request id and digest required");
  }
  Memory answer;
  Error err = applyNamespaceTransaction(*this, ctx, [&](const Store& staging) -> Error {
    TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir, fileutil::DirHandle::Open(staging.dir));
    Receipts receipts;
    Result<std::string> raw = dir.ReadFileLimited(kReceiptsFile, kMaxNamespaceBytes);
    if (raw.ok()) {
      Result<Receipts> decoded = json::Unmarshal<Receipts>(*raw, foldCase());
      if (!decoded.ok()) return decoded.error();
      receipts = std::move(*decoded);
      // An unknown format stops the request, since writing the file back would lose what this code
      // does not understand.
      if (receipts.SchemaVersion != 1) return Error::New("unknown memory receipt schema");
    } else if (!Is(raw.error(), kErrNotExist)) {
      return raw.error();
    }
    for (const Receipt& r : receipts.Receipts) {
      if (r.Key != request_id) continue;
      if (r.Digest != digest) return kErrRequestIDReused;
      // The request was already applied: the stored answer is returned and staging stays as
      // copied, so the journal lists no files.
      answer = fromReceipt(r.Result);
      return Error();
    }
    TW_ASSIGN_OR_RETURN(answer, applyStagedChange(staging, true, change));
    receipts.Receipts.push_back(Receipt{std::string(request_id), std::string(digest), toReceipt(answer)});
    if (receipts.Receipts.size() > kMaxReceipts) {
      // With 513 receipts and a limit of 512, exactly one is erased from the front, the oldest.
      receipts.Receipts.erase(receipts.Receipts.begin(),
                              receipts.Receipts.begin() + static_cast<long>(receipts.Receipts.size() - kMaxReceipts));
    }
    json::Writer w;
    w.Write(receipts);
    return fileutil::AtomicWriteFileAt(dir, kReceiptsFile, w.Take(), kPrivateFile);
  });
  if (err) return err;
  return answer;
}

// Settles an interrupted publication without applying a new change. It takes the lock itself, so
// it must not be called while the lock is held.
Error Store::RecoverBatch(const Context& ctx) const {
  if (dir.empty() || !global_dir.empty()) return Error::New("memory recovery requires one isolated namespace");
  if (Error err = ctx.Err()) return err;
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(*this));
  return recoverBatchLocked(*this);
}

}  // namespace tw::memory
