/*
 * Creates a child session from a prefix of a parent's log. A turn id is first resolved against a
 * Projection to a cut, the last sequence the child inherits. The parent's commits up to that cut
 * are then read, from a flushed live session or in one scan of a stored log, and must end exactly
 * on it. writeForkChild rewrites them under the child's identity and builds log, manifest, header
 * and attachments in a staging directory, which a single rename publishes. Until that rename, a
 * failure leaves nothing at the child's path.
 */
#include "session/fork.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/names.h"
#include "session/parallel_for.h"
#include "session/persistence.h"
#include "session/session.h"
#include "session/store.h"

namespace tw::session {

const Error ErrForkBoundaryAuthority = Error::Sentinel("session: fork boundary retains active runtime authority");
// Raised when no inherited commit ends exactly at the cut. With commits ending at 3, 7 and 9, a
// cut of 7 works, while 8 would split the third commit and is refused.
const Error ErrForkCut = Error::Sentinel("session: fork cut is not an atomic batch boundary");

namespace {

constexpr int kForkPageCommits = 1000;
// Inherited commits per thread from which their rewriting spreads over threads.
constexpr size_t kRewritesPerThread = 256;

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

bool hiddenTurn(const Projection& p, const std::string& turn_id) {
  auto it = p.hidden_turns.find(turn_id);
  return it != p.hidden_turns.end() && it->second;
}

// A commit starting at 10 with 3 events ends at 12. One without events yields its first sequence,
// where the formula would give 9.
uint64_t lastSequenceOf(const Commit& c) {
  return c.event_count > 0 ? c.first_sequence + static_cast<uint64_t>(c.event_count) - 1 : c.first_sequence;
}

// Removes a staging directory unless it was published.
struct StagingGuard {
  std::string path;
  bool keep = false;
  // The error_code overload is used because a destructor must not throw; a failed removal is
  // ignored.
  ~StagingGuard() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs `scan` on a thread of its own, handing it a keeper for each commit
// it reads, while this thread folds the kept commits into `folded` (when
// given) in order: the projection is made on the caller's thread, where the
// rest of its life is spent. The commits are kept in a deque, which never
// moves what it holds, so the fold reads each one in place. The scan stops
// soon after a commit that does not fold, and that failure is what is
// reported, as if the scan had stopped there.
using CommitKeeper = std::function<bool(Commit& c)>;
// The scanner never waits for the fold, so joining it cannot deadlock. With no projection given,
// the loop is skipped and the call only collects the commits.
Result<std::vector<Commit>> foldWhileScanning(Projection* folded,
                                              const std::function<Error(const CommitKeeper& keep)>& scan) {
  constexpr size_t kWakeEvery = 64;
  std::mutex mu;
  std::condition_variable more;
  std::deque<Commit> kept;  // guarded by mu while the scan runs
  bool done = false;        // guarded by mu
  std::atomic<bool> failed{false};
  Error scanned;
  // Declared after the state it captures, so that an early exit joins the thread before that state
  // is destroyed.
  std::jthread scanner([&] {
    scanned = scan([&](Commit& c) {
      // Relaxed order is enough: the flag only asks the scan to stop, and the commits themselves
      // are published under mu.
      if (failed.load(std::memory_order_relaxed)) return false;
      size_t n = 0;
      {
        std::lock_guard l(mu);
        kept.push_back(std::move(c));
        n = kept.size();
      }
      // Waking the folding thread for each commit would cost more than it gains. For 100 commits
      // it is notified at 64, and the remaining 36 are covered at the latest by the notification
      // after done is set.
      if (n % kWakeEvery == 0) more.notify_one();
      return true;
    });
    {
      std::lock_guard l(mu);
      done = true;
    }
    more.notify_one();
  });
  Error fold_failed;
  size_t next = 0;
  std::vector<const Commit*> batch;
  while (folded && !fold_failed) {
    {
      std::unique_lock l(mu);
      more.wait(l, [&] { return kept.size() > next || done; });
      // The wait ended with nothing new, so done is set and the last commit has been folded.
      if (kept.size() == next) break;
      // Only addresses are gathered under the lock. Indexing the deque has to exclude push_back,
      // but the elements stay put, so folding can run without holding up the scanner.
      for (; next < kept.size(); ++next) batch.push_back(&kept[next]);
    }
    for (const Commit* c : batch) {
      if ((fold_failed = applyProjectionCommit(*folded, *c))) {
        failed.store(true, std::memory_order_relaxed);
        break;
      }
    }
    batch.clear();
  }
  // After the join, scanned and kept can be read without the lock.
  scanner.join();
  TW_TRY(fold_failed);
  TW_TRY(scanned);
  std::vector<Commit> out;
  out.reserve(kept.size());
  for (Commit& c : kept) out.push_back(std::move(c));
  return out;
}

// lstat does not follow links, so a dangling symlink counts as existing. Errors other than ENOENT
// are returned, not taken as absence.
Result<bool> pathExists(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrnoError("lstat", p, errno);
}

}  // namespace

Error NewForkUnavailableError(std::string turn_id, ForkAvailability reason) {
  // Formatted before the return statement moves both strings away.
  std::string text = Sprintf("session: turn %q cannot start a fork (%s)", turn_id, reason);
  return Error::Typed(ForkUnavailableError{std::move(turn_id), std::move(reason)}, std::move(text));
}

// The projection must be folded exactly up to the cut, or nothing can be said about the state
// there. At that point an open turn, a pending interaction or an active tool blocks the fork.
ForkAvailability forkBoundaryAvailability(const Projection& p, uint64_t cut) {
  if (cut != 0 && cut == p.committed_sequence) {
    if (!p.turn_id.empty() || !p.interactions.empty() || !p.active_tools.empty()) {
      return std::string(kForkActiveAuthority);
    }
    return std::string(kForkAvailable);
  }
  return std::string(kForkHistoryUnverifiable);
}

// Hidden turns are skipped before numbering, so numbers stay contiguous: with A, hidden B, C and
// open D, the targets are A 1, C 2 and D 3. The second value is true when the projection has any
// turn, which tells a session whose turns are all hidden from one without turns.
std::pair<std::vector<ForkTarget>, bool> ForkTargets(const Projection& p) {
  std::vector<ForkTarget> out;
  for (const TurnBoundary& b : p.turns) {
    if (hiddenTurn(p, b.turn_id)) continue;
    ForkTarget t;
    t.turn_id = b.turn_id;
    t.turn_number = static_cast<int>(out.size()) + 1;
    t.start_sequence = b.start_sequence;
    t.end_sequence = b.end_sequence;
    t.boundary_sequence = b.boundary_sequence;
    t.status = b.status;
    t.message_id = b.message_id;
    t.available = b.availability == kForkAvailable;
    if (!t.available) t.reason = b.availability.empty() ? std::string(kForkHistoryUnverifiable) : b.availability;
    out.push_back(std::move(t));
  }
  if (!p.turn_id.empty()) {
    ForkTarget t;
    t.turn_id = p.turn_id;
    t.turn_number = static_cast<int>(out.size()) + 1;
    t.start_sequence = p.current_turn_start;
    t.status = p.turn_status;
    t.message_id = p.current_turn_message_id;
    t.reason = std::string(kForkTurnOpen);
    out.push_back(std::move(t));
  }
  return {std::move(out), !p.turns.empty() || !p.turn_id.empty()};
}

// Resolves to the boundary at which the turn can be forked, so the turn itself is inherited. On
// refusal the cut is 0 and the string holds the reason, so callers must check the string and not
// the number.
Result<ForkCut> ForkSequence(std::string_view turn_id, const Projection& p) {
  const std::string id = trimmed(turn_id);
  if (id.empty()) return Error::New("session: fork needs a turn id");
  if (hiddenTurn(p, id)) return ForkCut{0, std::string(kForkHistoryUnverifiable)};
  if (id == p.turn_id) return ForkCut{0, std::string(kForkTurnOpen)};
  for (const TurnBoundary& b : p.turns) {
    if (b.turn_id != id) continue;
    if (b.availability == kForkAvailable) return ForkCut{b.boundary_sequence, std::string(kForkAvailable)};
    return ForkCut{0, b.availability.empty() ? std::string(kForkHistoryUnverifiable) : b.availability};
  }
  return ForkCut{0, std::string(kForkHistoryUnverifiable)};
}

// Resolves to the sequence just before the turn, dropping it from the child: a turn starting at 13
// gives cut 12. A first turn starting at 1 gives 0, here a valid cut that inherits nothing.
Result<ForkCut> rewindSequence(std::string_view turn_id, const Projection& p) {
  const std::string id = trimmed(turn_id);
  if (id.empty()) return Error::New("session: rewind needs a turn id");
  if (hiddenTurn(p, id)) return ForkCut{0, std::string(kForkHistoryUnverifiable)};
  for (const TurnBoundary& b : p.turns) {
    // A start of 0 has no sequence before it, and subtracting would wrap an unsigned value, so
    // such a turn falls through to a refusal.
    if (b.turn_id == id && b.start_sequence > 0) return ForkCut{b.start_sequence - 1, std::string(kForkAvailable)};
  }
  if (id == p.turn_id) return ForkCut{0, std::string(kForkTurnOpen)};
  return ForkCut{0, std::string(kForkHistoryUnverifiable)};
}

std::optional<ForkTarget> forkTargetByID(std::string_view turn_id, const Projection& p) {
  const std::string id = trimmed(turn_id);
  // Binding the loop to a member of the temporary pair keeps the whole pair alive until the loop
  // ends.
  for (ForkTarget& t : ForkTargets(p).first) {
    if (t.turn_id == id) return t;
  }
  return std::nullopt;
}

bool Session::cold() const {
  std::lock_guard l(mu_);
  return !binding_ && cold_handle_ != nullptr;
}

std::string Session::dir() const {
  std::lock_guard l(mu_);
  return binding_ ? binding_->dir() : dir_;
}

Result<Manifest> Session::Fork(const Context& ctx, const std::string& child_dir, const std::string& child_id,
                               uint64_t cut) {
  return forkInto(ctx, child_dir, child_id, cut, "");
}

// Returns the commits that end at or before the cut, without checking that the last one ends on
// it; the callers do that. When frames are collected, entry k belongs to commit k. They are filled
// only for a stored parent and stay empty for a live one.
Result<std::vector<Commit>> Session::forkCommits(const Context& ctx, uint64_t cut, Projection* folded,
                                                 CommitEventFrames* frames) {
  TW_TRY(ctx.Err());
  if (frames) frames->clear();
  if (binding()) {
    // Accepted events may not have reached the log yet, so they are flushed before it is read.
    DurableResult flushed = Flush(ctx);
    if (flushed.error) return Errorf("flush parent before fork: %w", flushed.error);
  } else if (!cold()) {
    return Error::New("session: fork needs a durable parent log");
  } else {
    // A stored parent's log is read in one pass, not page by page (each
    // page would look its start up and scan to it again), on a thread of
    // its own while the commits read are folded here; the scan decodes the
    // frames ahead of it on a few more.
    const std::string parent_dir = dir();
    auto scan = [&](const CommitKeeper& keep) -> Error {
      auto take = [&](Commit& c) { return !ctx.Done() && lastSequenceOf(c) <= cut && keep(c); };
      if (!frames) return scanDurableCommits(parent_dir, nullptr, [&](int64_t, Commit& c) { return take(c); });
      return scanDurableCommitFrames(parent_dir, [&](int64_t, Commit& c, std::vector<StoredEventFrame>& f) {
        if (!take(c)) return false;
        // Added only after the commit was kept, which holds both lists in step when the scan is
        // stopped.
        frames->push_back(std::move(f));
        return true;
      });
    };
    auto kept = foldWhileScanning(folded, scan);
    if (!kept.ok()) {
      if (frames) frames->clear();
      return kept.error();
    }
    // Cancellation makes the callback stop the scan, and the shortened list must not pass for the
    // full one.
    TW_TRY(ctx.Err());
    return kept;
  }
  std::vector<Commit> kept;
  uint64_t after = 0;
  bool done = cut == 0;
  while (!done) {
    TW_TRY(ctx.Err());
    TW_ASSIGN_OR_RETURN(EventPage page, Read(ctx, after, kForkPageCommits));
    for (Commit& c : page.commits) {
      if (lastSequenceOf(c) > cut) {
        done = true;
        break;
      }
      kept.push_back(std::move(c));
    }
    if (done || !page.truncated) break;
    // A cursor that stands still would fetch the same page again without end, so it is reported as
    // damage.
    if (page.next <= after) return Errorf("%w: fork cursor did not advance", ErrDamagedStore);
    after = page.next;
  }
  if (folded) {
    for (const Commit& c : kept) TW_TRY(applyProjectionCommit(*folded, c));
  }
  return kept;
}

Result<Manifest> Session::forkInto(const Context& ctx, const std::string& child_dir, const std::string& child_id,
                                   uint64_t cut, const std::string& cwd) {
  TW_ASSIGN_OR_RETURN(std::vector<Commit> kept, forkCommits(ctx, cut));
  if (cut != 0 && (kept.empty() || lastSequenceOf(kept.back()) != cut)) {
    return Errorf("%w: cut %d", ErrForkCut, static_cast<unsigned long long>(cut));
  }
  std::string parent_dir;
  // Directory and id are copied under mu_, which is released before the long work of writing the
  // child.
  std::string parent_id;
  {
    std::lock_guard l(mu_);
    parent_dir = binding_ ? binding_->dir() : dir_;
    parent_id = id_;
  }
  return writeForkChild(ctx, parent_dir, parent_id, std::move(kept), child_dir, child_id, cut, cwd);
}

// For callers that already hold the commits. The given projection is reused only if it ends at the
// cut: folded to 20 with a cut of 12, it describes too much, and writeForkChild folds the
// shortened list anew.
Result<Manifest> Session::forkFromCommits(const Context& ctx, const std::string& child_dir, const std::string& child_id,
                                          uint64_t cut, const std::string& cwd, std::vector<Commit> commits,
                                          const Projection& folded, CommitEventFrames* frames) {
  TW_TRY(ctx.Err());
  const bool at_end = cut != 0 && cut == folded.committed_sequence;
  size_t n = 0;
  while (n < commits.size() && lastSequenceOf(commits[n]) <= cut) ++n;
  commits.resize(n);
  if (cut == 0) commits.clear();
  if (cut != 0 && (commits.empty() || lastSequenceOf(commits.back()) != cut)) {
    return Errorf("%w: cut %d", ErrForkCut, static_cast<unsigned long long>(cut));
  }
  std::string parent_dir;
  std::string parent_id;
  {
    std::lock_guard l(mu_);
    parent_dir = binding_ ? binding_->dir() : dir_;
    parent_id = id_;
  }
  return writeForkChild(ctx, parent_dir, parent_id, std::move(commits), child_dir, child_id, cut, cwd,
                        at_end ? &folded : nullptr, frames);
}

// Takes ownership of the commits and rewrites them in place. Frames, if given, are taken over too,
// leaving the caller's list empty once encoding has succeeded.
Result<Manifest> writeForkChild(const Context& ctx, const std::string& parent_dir_in, const std::string& parent_id,
                                std::vector<Commit> commits, const std::string& child_dir_in,
                                const std::string& child_id_in, uint64_t cut, const std::string& cwd_in,
                                const Projection* folded_in, CommitEventFrames* frames) {
  const std::string child_dir = CleanPath(TrimSpace(child_dir_in));
  const std::string child_id = trimmed(child_id_in);
  if (child_dir == "." || child_id.empty()) return Error::New("session: child directory and id are required");
  const std::string parent_dir = trimmed(parent_dir_in);
  if (parent_dir.empty()) return Error::New("session: fork requires the parent session directory");

  TW_ASSIGN_OR_RETURN(HeaderRead parent_header, readSessionHeader(parent_dir, parent_id));
  const std::string cwd = !cwd_in.empty() ? cwd_in : (parent_header.found ? parent_header.header.cwd : "");

  std::optional<Projection> own;
  // The fold has to come before the rewriting below, which changes the same commits.
  if (!folded_in) {
    TW_ASSIGN_OR_RETURN(Projection p, Project(commits));
    own = std::move(p);
  }
  const Projection& folded = folded_in ? *folded_in : *own;
  if (forkBoundaryAvailability(folded, cut) == kForkActiveAuthority) return ErrForkBoundaryAuthority;

  std::vector<Commit>& rewritten = commits;
  // One slot per commit, so threads never write to the same one, and the first failure in log
  // order is returned whatever order they finish in.
  std::vector<Error> failed(rewritten.size());
  parallelFor(rewritten.size(), parallelWorkers(rewritten.size(), kRewritesPerThread), [&](size_t k, size_t) {
    Commit& c = rewritten[k];
    c.codec = std::string(kFramedCodec);
    // Must precede the new id, since it records the parent's: commit c7 of parent p1 becomes
    // "inherit:p1:c7".
    c.operation_id = "inherit:" + parent_id + ":" + c.id;
    // Derived from the child and the old id, so the same commit gets a different id in each child.
    // The NUL bytes keep the parts from running together.
    c.id = deterministicID(std::string("fork") + '\0' + child_id + '\0' + c.id);
    c.writer_generation = 1;
    // The session id is part of the hash, so the parent's value would not hold for the child.
    auto hash = hashOperation(child_id, c.turn_id, c.events);
    if (hash.ok()) {
      c.operation_hash = std::move(*hash);
    } else {
      failed[k] = hash.error();
    }
  });
  for (const Error& e : failed) TW_TRY(e);
  sessioncontent::Store content = contentStoreForSessionDir(child_dir);
  StringWriter encoded;
  static const CommitEventFrames kNoFrames;
  // The log is encoded in memory before any directory is created, so a failure here leaves no
  // staging directory behind.
  TW_TRY(encodeV4Commits(ctx, encoded, &content, rewritten, frames ? *frames : kNoFrames).error());
  // The inherited commits and their frames are let go of on another thread
  // while the child is written.
  CommitEventFrames dead_frames;
  if (frames) dead_frames.swap(*frames);
  // From here on neither commits nor its alias rewritten may be used. The jthread joins on
  // destruction, so early returns wait for it.
  std::jthread release([dead = std::move(commits), dead_frames = std::move(dead_frames)]() mutable {
    dead.clear();
    dead_frames.clear();
  });
  // The log's digest (for the manifest) is taken while the log is written.
  std::string digest;
  // Reads encoded.out in parallel with the file write, so the buffer must not change before the
  // join.
  std::jthread hashing([&] { digest = Sha256Hex(encoded.out); });
  const WallTime now = std::chrono::system_clock::now();

  // An early refusal that saves the work. The rename that refuses to replace covers a child
  // appearing later.
  TW_ASSIGN_OR_RETURN(bool exists, pathExists(child_dir));
  if (exists) return Error::New("session: child session already exists");

  const std::string parent_of_child = Dir(child_dir);
  std::error_code ec;
  std::filesystem::create_directories(parent_of_child, ec);
  if (ec) return ErrnoError("mkdir", parent_of_child, ec.value());
  StagingGuard staging;
  {
    std::string name = fitIDName(".", child_id, ".fork-" + randomID());
    // Staged beside the child, so that publishing is a rename within one parent directory.
    staging.path = JoinPath(parent_of_child, name);
    if (::mkdir(staging.path.c_str(), 0700) != 0) {
      int e = errno;
      // The guard must not remove a directory this call did not create.
      staging.path.clear();
      return ErrnoError("mkdir", JoinPath(parent_of_child, name), e);
    }
  }

  TW_TRY(fileutil::AtomicWriteFile(JoinPath(staging.path, kLogFile), encoded.out, 0600));
  // digest is complete only after this, and the manifest below needs it.
  hashing.join();

  Manifest m;
  m.schema_version = kManifestSchemaVersion;
  m.codec = std::string(kFramedCodec);
  m.storage_revision = kStorageRevision;
  m.content_root = std::string(kDefaultContentRoot);
  m.session_id = child_id;
  m.created_at.value = now;
  m.writer_generation = 0;
  m.inherited_events = cut;
  // The path names the parent, while size and digest describe the log just written for the child.
  m.source = Source{parent_dir, static_cast<int64_t>(encoded.out.size()), digest, std::string(kFramedCodec)};
  TW_TRY(writeManifestFile(JoinPath(staging.path, kManifestFile), m));
  SessionHeader h;
  h.schema_version = 1;
  h.session_id = child_id;
  h.created_at.value = now;
  h.cwd = cwd;
  h.parent_session_id = parent_id;
  h.origin = std::string(kOriginFork);
  TW_TRY(writeSessionHeader(staging.path, h));
  if (Error err = copyOwnedSessionFiles(ctx, parent_dir, staging.path)) return Errorf("copy fork attachments: %w", err);

  // The staged log is the encoder's output for commits verified as they were
  // read, with the payloads it refers to verified as it was encoded, so it
  // is not decoded again; it must hold all of that output.
  const std::string staged_log = JoinPath(staging.path, kLogFile);
  struct stat st{};
  if (::stat(staged_log.c_str(), &st) != 0) return ErrnoError("stat", staged_log, errno);
  if (static_cast<uint64_t>(st.st_size) != encoded.out.size()) {
    return Errorf("validate fork: %w",
                  Errorf("staged log holds %d of %d bytes", static_cast<long long>(st.st_size), encoded.out.size()));
  }
  // The child appears complete or not at all. If the rename fails, the guard still removes the
  // staging directory.
  if (Error err = fileutil::RenameNoReplace(staging.path, child_dir)) return Errorf("publish child session: %w", err);
  staging.keep = true;
  (void)fileutil::SyncParentDir(child_dir);
  return m;
}

// Tells whether an existing child was made from the same parent directory, cut and working
// directory. The cwd is compared with the stored one, so a value inherited from the parent has to
// be passed resolved, not empty. An unreadable manifest is an error, not a mismatch.
Result<bool> forkChildMatches(const std::string& child_dir, const std::string& parent_dir, uint64_t cut,
                              const std::string& cwd) {
  TW_ASSIGN_OR_RETURN(Manifest m, readStoredManifest(JoinPath(child_dir, kManifestFile)));
  TW_ASSIGN_OR_RETURN(HeaderRead h, readSessionHeader(child_dir, m.session_id));
  return h.found && h.header.cwd == cwd && m.inherited_events == cut && m.source &&
         CleanPath(m.source->path) == CleanPath(parent_dir);
}

TW_JSON_DEFINE(ForkTarget);
TW_JSON_DEFINE(ForkTargetSet);

}  // namespace tw::session
