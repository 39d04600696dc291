// Finding facts by reference, saving them with their checks, revision
// snapshots, and the lock that serialises every change.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "filelock/filelock.h"
#include "fileutil/atomic_write.h"
#include "memory/internal.h"

namespace tw::memory::internal {
namespace {

// Every change to every memory store of this process runs under it.
Mutex& storeMu() {
  // A function-local static is built on the first call, once even with several threads, so no
  // other static initialiser can meet it unbuilt.
  static Mutex mu("memory.storeMu", LockRank::kMemoryStore);
  return mu;
}

// How long a change waits for another process's change of the same store.
constexpr Duration kLockTimeout = std::chrono::seconds(30);

// True when id can stand as one path component: not empty, not "." or "..", and free of both
// slashes. snapshotMemoryRevisionInDir and Revisions ask this before they join an id into a
// directory path.
bool singleComponent(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

// Zero padding to nine digits makes names sort in revision order: 7 gives "000000007.md", which
// sorts before "000000012.md".
std::string revisionFileName(int revision) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%09d.md", revision);
  return buf;
}

// Fills the fields an update left blank from the stored fact, where a value that normalises to
// empty counts as blank. Name, title, description, body and type are not inherited, so an update
// has to bring those itself. Runs before the normalising steps of the save, which would otherwise
// turn blanks into defaults and lose the stored values.
void inheritOnUpdate(bool clear_expiry, Memory& m, const Memory& prev) {
  if (isBlank(m.scope)) m.scope = prev.scope;
  if (NormalizeActivation(m.activation).empty()) m.activation = prev.activation;
  if (NormalizeVolatility(m.volatility).empty()) m.volatility = prev.volatility;
  if (NormalizeSubjectKey(m.subject_key).empty()) m.subject_key = prev.subject_key;
  if (m.last_verified_at.IsZero()) m.last_verified_at = prev.last_verified_at;
  if (isBlank(m.keywords)) m.keywords = prev.keywords;
  // A blank expiry means "keep the old one", so removing an expiry needs this separate flag. The
  // flag also wins over an expiry given in the same update.
  if (clear_expiry) {
    m.expires_at = Time();
  } else if (m.expires_at.IsZero()) {
    m.expires_at = prev.expires_at;
  }
}

}  // namespace

// The lock file is a sibling of the store directory, not an entry in it: "/a/mem" is locked
// through "/a/mem.lock". It can therefore be taken before the store directory exists.
std::string lockPathFor(std::string_view dir) {
  const std::string abs = absOf(dir);
  return JoinPath(Dir(abs), Base(abs) + ".lock");
}

// What a held ChangeLock owns. The destructor body runs before the members are destroyed, so the
// file locks go first, last taken first released, and the process mutex is unlocked after them.
struct ChangeLock::State {
  std::unique_lock<Mutex> mu;
  std::vector<filelock::Release> releases;
  ~State() {
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
  }
};

// The move operations and the destructor are defaulted here, after State is complete, because
// destroying the unique_ptr to State needs the full type.
ChangeLock::ChangeLock(ChangeLock&&) noexcept = default;
ChangeLock& ChangeLock::operator=(ChangeLock&&) noexcept = default;
ChangeLock::~ChangeLock() = default;

// Takes the process mutex first, then one file lock per store directory. On an error return the
// local lock is destroyed, which releases whatever was already taken. The mutex is held while
// waiting for other processes, so other changes in this process queue behind it.
Result<ChangeLock> lockStore(const Store& s) {
  ChangeLock lock;
  lock.state_ = std::make_unique<ChangeLock::State>();
  lock.state_->mu = std::unique_lock<Mutex>(storeMu());
  // Lock files in one order everywhere, so two processes never wait on each other.
  std::set<std::string> paths;
  // The set both sorts the paths and drops duplicates: if dir and global_dir name the same
  // directory, its lock is taken once instead of waiting on itself. An unset directory is skipped.
  for (const std::string* d : {&s.dir, &s.global_dir}) {
    if (!d->empty()) paths.insert(lockPathFor(*d));
  }
  for (const std::string& p : paths) {
    TW_TRY(makePrivateDirs(Dir(p)));
    Result<filelock::Release> r = filelock::AcquireWithExternalTimeout(Background(), p, kLockTimeout);
    if (!r.ok()) return r.error().Wrap("lock memory store");
    lock.state_->releases.push_back(std::move(*r));
  }
  return lock;
}

// Splits a reference into raw text, slug and optional scope. "project/foo.md" gives slug
// Slug("foo"), scope "project" and qualified set. Raw keeps the whole trimmed text, since
// findActiveInDir compares it with ids.
Reference parseMemoryReference(std::string_view ref) {
  Reference r;
  r.raw = std::string(TrimSpace(ref));
  r.slug = Slug(TrimSuffix(r.raw, ".md"));
  for (std::string_view prefix : {std::string_view("project/"), std::string_view("global/")}) {
    if (!HasPrefix(r.raw, prefix)) continue;
    const std::string_view rest = std::string_view(r.raw).substr(prefix.size());
    // The prefix counts only when exactly one component follows it. "project/" and "project/a/b"
    // stay unqualified and keep the slug made from the whole text.
    if (!rest.empty() && rest.find('/') == std::string_view::npos && rest.find('\\') == std::string_view::npos) {
      r.slug = Slug(TrimSuffix(rest, ".md"));
      r.scope = std::string(prefix.substr(0, prefix.size() - 1));
      r.qualified = true;
    }
    break;
  }
  return r;
}

// Absolute form of a path, used to decide whether an update stays in the file it came from.
std::string cleanMemoryPath(std::string_view p) {
  return absOf(p);
}

// Scans the facts of one directory and returns the first whose id equals the raw reference or
// whose slugged name equals its slug. A blank or unopenable directory gives no match, and files
// that do not load as facts are passed over. The returned name is the slug, not the stored
// spelling.
std::optional<Found> findActiveInDir(std::string_view dir, const Reference& ref) {
  if (isBlank(dir)) return std::nullopt;
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(dir);
  if (!h.ok()) return std::nullopt;
  for (const std::string& n : factNames(*h)) {
    std::optional<Memory> m = loadMemoryAt(*h, n);
    if (!m) continue;
    const std::string slug = Slug(m->name);
    // An empty slug must not take part in the comparison, or it would match a fact whose own name
    // slugs to nothing.
    if (m->id == ref.raw || (!ref.slug.empty() && slug == ref.slug)) {
      m->name = slug;
      return Found{JoinPath(dir, n), std::move(*m)};
    }
  }
  return std::nullopt;
}

std::optional<Found> findActive(const Store& s, std::string_view raw_ref) {
  const Reference ref = parseMemoryReference(raw_ref);
  if (ref.raw.empty()) return std::nullopt;
  // A qualified reference is looked up in its own scope only; a miss there does not fall back to
  // the other directory.
  if (ref.qualified) return findActiveInDir(s.DirFor(ref.scope), ref);
  const std::vector<std::string> ds = dirs(s);
  // Goes through the directories from last to first, so when a name exists in several, the one
  // listed later wins.
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    if (std::optional<Found> f = findActiveInDir(*it, ref)) return f;
  }
  return std::nullopt;
}

// Passes the work on only for a store with dir set and no global_dir; for other stores it does
// nothing and reports success. The caller holds the change lock.
Error recoverIsolatedBatchLocked(const Store& s) {
  if (!s.dir.empty() && s.global_dir.empty()) return recoverBatchLocked(s);
  return Error();
}

// Checks that pinned bodies stay within kPinnedBudget, counted in characters rather than bytes; a
// total equal to the budget passes. The stored copy of m is left out by id: rewriting a
// 200-character pinned body to 250 adds 250, not 450. m.id must therefore be set before the call.
Error validatePinnedBudget(const Store& s, const Memory& m) {
  if (ResolveActivation(m.activation) != kActivationPinned) return Error();
  size_t total = RuneCount(TrimSpace(m.body));
  for (const Memory& p : pinnedGuidance(s)) {
    if (p.id == m.id) continue;
    total += RuneCount(TrimSpace(p.body));
  }
  if (total > kPinnedBudget) {
    return Errorf(
        "pinning this fact would put pinned guidance at %d chars, over the %d budget: rules that must always hold "
        "belong in TARNWICK.md/AGENTS.md instructions; unpin or consolidate existing pinned facts first",
        static_cast<long long>(total), static_cast<long long>(kPinnedBudget));
  }
  return Error();
}

// Keeps a subject key unique within one scope. The error carries the id, revision and current text
// of the fact that holds the key, so the caller can update that one.
Error validateSubjectKey(const Store& s, const Memory& m) {
  const std::string key = NormalizeSubjectKey(m.subject_key);
  if (key.empty()) return Error();
  const std::string dir = s.DirFor(NormalizeFactScope(m.scope));
  if (isBlank(dir)) return Error();
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(dir);
  // The directory may not exist yet, as the save creates it after this check; then there is
  // nothing to clash with.
  if (!h.ok()) return Error();
  for (const std::string& n : factNames(*h)) {
    std::optional<Memory> other = loadMemoryAt(*h, n);
    if (!other || NormalizeSubjectKey(other->subject_key) != key) continue;
    // The fact being updated may keep its own key.
    if (other->id == m.id) return Error();
    std::string current = OneLine(other->description);
    if (current.empty()) current = OneLine(other->body);
    return Errorf(
        "subject %q is already tracked by memory id=%s revision=%d name=%s (current: %s); if this is the new value "
        "of the same fact, update that id instead of creating a second one",
        key, other->id, other->revision, other->name, current);
  }
  return Error();
}

// Copies the stored file byte for byte to <dir>/<kRevisionsDir>/<id>/<revision>.md, rather than
// rendering m again, so the snapshot holds exactly what was on disk. Has to run before that file
// is overwritten or removed. A fact without a usable id or with a revision below 1 is skipped
// without an error.
Error snapshotMemoryRevisionInDir(std::string_view dir, std::string_view path, const Memory& m) {
  if (m.id.empty() || m.revision < 1 || !singleComponent(m.id)) return Error();
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle file_dir, fileutil::DirHandle::Open(Dir(path)));
  TW_ASSIGN_OR_RETURN(std::string bytes, readConfined(file_dir, Base(path)));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle root, fileutil::DirHandle::Open(dir));
  TW_ASSIGN_OR_RETURN(fileutil::DirHandle rev_dir, root.MakeDirs(JoinPath(kRevisionsDir, m.id), kDirMode));
  return fileutil::AtomicWriteFileAt(rev_dir, revisionFileName(m.revision), bytes, kFileMode);
}

// Creates or updates one fact; the caller must hold the ChangeLock, since lookup, checks and
// writes have to see the same state. The order is: find the stored fact, check the caller's
// conditions, fill and normalise fields, validate, snapshot, write, remove the old file, reindex.
Result<SaveResult> saveWithOptionsLocked(const Store& s, const SaveOptions& opts, const Memory& input,
                                         SaveResult* partial) {
  Memory m = input;
  const std::string id(TrimSpace(input.id));
  const Reference ref = parseMemoryReference(input.name);
  const std::string scope_text(TrimSpace(input.scope));

  if (id.empty() && ref.qualified && !scope_text.empty() && NormalizeFactScope(scope_text) != ref.scope) {
    return Errorf("memory reference scope %q conflicts with explicit scope %q", ref.scope, input.scope);
  }

  std::optional<Found> prev;
  if (!id.empty()) {
    prev = findActive(s, id);
    // An id can only name an existing fact; a new fact gets its id from newMemoryID, never from
    // the caller.
    if (!prev) return Errorf("memory id %q not found", input.id);
  } else if (!ref.raw.empty()) {
    // With a plain name and an explicit scope only that scope is searched, so a fact of the same
    // name in the other scope is not updated by mistake.
    if (!ref.qualified && !scope_text.empty()) {
      prev = findActiveInDir(s.DirFor(scope_text), ref);
    } else {
      prev = findActive(s, ref.raw);
    }
  }

  // No stored fact counts as revision 0, so requiring revision 0 means "must not exist yet".
  const int found_revision = prev ? prev->memory.revision : 0;
  if (opts.require_expected_revision && found_revision != opts.expected_revision) {
    return Errorf("memory revision conflict: expected %d, found %d", opts.expected_revision, found_revision);
  }
  if (opts.require_create && prev) {
    return Errorf("memory %q already exists; automatic writes are create-only", prev->memory.name);
  }

  std::string choice;
  if (!ref.raw.empty()) {
    // A name given along with an id renames the fact. Without an id the reference only served to
    // find it, so the stored name stays; otherwise passing an id as the name would rename the fact
    // to its own id.
    choice = (!prev || !id.empty()) ? ref.slug : prev->memory.name;
  } else if (prev) {
    choice = prev->memory.name;
  } else {
    return Error::New("memory needs a name");
  }
  m.name = Slug(choice);
  if (m.name.empty()) return Error::New("memory name needs at least one letter or digit");

  const Time now = NowUTC();
  if (prev) {
    m.id = prev->memory.id;
    m.revision = prev->memory.revision + 1;
    m.created_at = prev->memory.created_at;
    inheritOnUpdate(opts.clear_expiry, m, prev->memory);
  } else {
    m.id = newMemoryID(m.name, now);
    m.revision = 1;
    m.created_at = now;
  }
  if (m.created_at.IsZero()) m.created_at = now;
  m.updated_at = now;

  m.activation = ResolveActivation(m.activation);
  m.volatility = NormalizeVolatility(m.volatility);
  if (m.volatility.empty()) m.volatility = std::string(kVolatilityStable);
  m.type = NormalizeType(m.type);
  // By now an update has already inherited a blank scope, so the prefix of the reference and then
  // the project default apply only where no scope is known.
  if (!isBlank(m.scope)) {
    m.scope = NormalizeFactScope(m.scope);
  } else if (ref.qualified) {
    m.scope = ref.scope;
  } else {
    m.scope = std::string(kScopeProject);
  }
  m.subject_key = NormalizeSubjectKey(m.subject_key);
  m.title = OneLine(m.title);
  m.description = OneLine(m.description);
  m.keywords = OneLine(m.keywords);
  m.body = std::string(TrimSpace(m.body));
  m.created_at = m.created_at.In(Zone::UTC());
  m.expires_at = m.expires_at.In(Zone::UTC());
  m.last_verified_at = m.last_verified_at.In(Zone::UTC());

  // Both checks run before the first directory or file is touched, so a refused save leaves no
  // trace on disk. They need the id and the normalised fields set above.
  TW_TRY(validatePinnedBudget(s, m));
  TW_TRY(validateSubjectKey(s, m));

  const std::string target_dir = s.DirFor(m.scope);
  if (target_dir.empty()) return kErrStoreUnavailable;
  TW_TRY(makeStoreDir(target_dir));

  if (std::optional<Found> clash = findActiveInDir(target_dir, parseMemoryReference(m.name))) {
    // Finding the updated fact itself is no clash; another id under the target name is, as when a
    // rename or a change of scope lands on an existing fact.
    if (!prev || clash->memory.id != prev->memory.id) {
      return Errorf("memory name %q is already used by id %q", m.name, clash->memory.id);
    }
  }
  const std::string file_name = m.name + ".md";
  TW_ASSIGN_OR_RETURN(std::string target, safeJoin(target_dir, file_name));

  // The snapshot goes under the directory the fact came from, even if this save moves it to
  // another scope. Revisions therefore looks in both places.
  if (prev) TW_TRY(snapshotMemoryRevisionInDir(Dir(prev->path), prev->path, prev->memory));

  TW_ASSIGN_OR_RETURN(fileutil::DirHandle dir_handle, fileutil::DirHandle::Open(target_dir));
  const std::string text = render(m.name, m);
  const bool same_file = prev && cleanMemoryPath(prev->path) == cleanMemoryPath(target);
  if (same_file) {
    TW_TRY(fileutil::AtomicWriteFileAt(dir_handle, file_name, text, kFileMode));
  } else {
    // A file under that name that is no fact (a person's note, a damaged
    // file) is never replaced.
    Error err = fileutil::AtomicCreateFileAt(dir_handle, file_name, text, kFileMode);
    if (err) {
      if (Is(err, kErrExist)) return Errorf("memory name %q is taken by a file that is no valid memory", m.name);
      return err;
    }
  }

  // After a rename or move the old file goes only once the new one is written, so a failure in
  // between leaves two copies rather than none.
  if (prev && !same_file) TW_TRY(removeMemoryFromDir(prev->path, prev->memory.name));

  // The fact is already on disk when this fails. The partial result tells the caller what was
  // saved although the call returns an error.
  if (Error err = reindexIn(target_dir, m.name, m)) {
    if (partial != nullptr) *partial = SaveResult{target, m, std::nullopt};
    return err;
  }
  SaveResult result{target, m, std::nullopt};
  if (prev) result.previous = prev->memory;
  return result;
}

}  // namespace tw::memory::internal

namespace tw::memory {

using namespace internal;

std::optional<Memory> Store::Read(std::string_view ref) const {
  std::optional<Found> f = findActive(*this, ref);
  if (!f) return std::nullopt;
  return std::move(f->memory);
}

// Gives the path of a stored fact, or else the path where one with this reference would be. An
// empty string means safeJoin refused the name.
std::string Store::Path(std::string_view ref_text) const {
  if (std::optional<Found> f = findActive(*this, ref_text)) return f->path;
  const Reference ref = parseMemoryReference(ref_text);
  const std::string file = ref.slug + ".md";
  if (ref.qualified) {
    Result<std::string> p = safeJoin(DirFor(ref.scope), file);
    return p.ok() ? *p : "";
  }
  // Reached when no loadable fact matches: a file that merely has the right name still decides the
  // directory, global before project. lstat does not follow links, so a dangling one counts too.
  for (const std::string* d : {&global_dir, &dir}) {
    if (d->empty()) continue;
    Result<std::string> p = safeJoin(*d, file);
    struct stat st;
    if (p.ok() && ::lstat(p->c_str(), &st) == 0) return *p;
  }
  Result<std::string> p = safeJoin(dir, file);
  return p.ok() ? *p : "";
}

Result<std::string> Store::Save(const Memory& m) const {
  TW_ASSIGN_OR_RETURN(SaveResult r, SaveWithOptions(SaveOptions{}, m));
  return r.path;
}

Result<SaveResult> Store::SaveWithOptions(const SaveOptions& opts, const Memory& m, SaveResult* partial) const {
  if (dir.empty() && global_dir.empty()) return kErrStoreUnavailable;
  // The lock lives until the function returns and so covers the recovery and the whole save.
  // Recovery runs first, so that the save works on the recovered state.
  TW_ASSIGN_OR_RETURN(ChangeLock lock, lockStore(*this));
  TW_TRY(recoverIsolatedBatchLocked(*this));
  return saveWithOptionsLocked(*this, opts, m, partial);
}

// Collects snapshots of the active fact from all store directories, newest first. The result is
// empty when the reference finds nothing.
std::vector<Memory> Store::Revisions(std::string_view ref) const {
  std::vector<Memory> out;
  std::optional<Found> active = findActive(*this, ref);
  if (!active || !singleComponent(active->memory.id)) return out;
  std::set<int> seen;
  for (const std::string& d : dirs(*this)) {
    Result<fileutil::DirHandle> root = fileutil::DirHandle::Open(d);
    if (!root.ok()) continue;
    Result<fileutil::DirHandle> h = root->OpenDir(JoinPath(kRevisionsDir, active->memory.id));
    if (!h.ok()) continue;
    for (const std::string& n : factNames(*h)) {
      std::optional<Memory> m = loadMemoryAt(*h, n);
      // A snapshot must carry the id its directory is named after. The seen set spans the
      // directories, so a revision found in two of them is returned once, from the first.
      if (!m || m->id != active->memory.id || !seen.insert(m->revision).second) continue;
      out.push_back(std::move(*m));
    }
  }
  std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) { return a.revision > b.revision; });
  return out;
}

// Restoring writes the old snapshot as a new revision instead of turning the counter back: with
// revision 5 active, restoring 2 produces revision 6, and 5 is snapshotted on the way. Asking for
// the active revision returns it without a write.
Result<SaveResult> Store::Restore(std::string_view ref, int revision) const {
  std::optional<Found> active = findActive(*this, ref);
  if (!active) return Errorf("memory %q not found", ref);
  if (revision == active->memory.revision) return SaveResult{active->path, active->memory, std::nullopt};
  for (Memory& m : Revisions(ref)) {
    if (m.revision != revision) continue;
    m.id = active->memory.id;
    SaveOptions opts;
    // The lookup above ran without the lock. Requiring the revision seen there turns a change made
    // in the meantime into a conflict error instead of overwriting it.
    opts.require_expected_revision = true;
    opts.expected_revision = active->memory.revision;
    return SaveWithOptions(opts, m);
  }
  return Errorf("memory %q revision %d not found", active->memory.id, revision);
}

}  // namespace tw::memory
