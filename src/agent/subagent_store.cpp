/*
 * Keeps each subagent run as a JSON record beside its child transcript and moves that record from
 * "running" to one terminal state. PrepareFresh locks a new reference, creates the transcript,
 * writes the record and hands all three to a SubagentRun; SaveOutcome then records the result, and
 * Release closes the transcript and frees the lock. ReadFinalAnswer takes the same lock, so it
 * refuses a run that is still held, and checks lineage before returning text. Two mutexes split
 * the shared state: one for the locked references, one for the small answer cache.
 */
#include "agent/subagent_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "agent/conversation_session.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "provider/message.h"
#include "textenc/textenc.h"

namespace tw::agent {
namespace {

constexpr std::string_view kSubagentMetaSuffix = ".meta.json";

const Error& identityMismatch() {
  static const Error err = Error::New("metadata identity mismatch");
  return err;
}

Error decodeError(std::string_view ref, const Error& cause) {
  return Error::Typed(subagentMetaDecodeError{std::string(ref), cause},
                      Sprintf("decode subagent metadata %q: %v", ref, cause.Message()), {cause});
}

// Maps an outcome status onto the record status it is stored under.
std::string statusForOutcome(std::string_view outcome) {
  if (outcome == "completed") return std::string(kSubagentCompleted);
  if (outcome == "cancelled") return std::string(kSubagentInterrupted);
  return std::string(kSubagentFailed);
}

// How many answers the store keeps for paging: a parent reads the answers
// of its latest runs, one page a call.
constexpr size_t kCachedAnswers = 4;

// The strict size comparison refuses a file named just ".meta.json", whose stem would be empty.
// "sa_1.meta.json" has 14 bytes against the suffix's 10 and leaves the stem "sa_1".
bool hasMetaSuffix(std::string_view name) {
  return name.size() > kSubagentMetaSuffix.size() &&
         name.substr(name.size() - kSubagentMetaSuffix.size()) == kSubagentMetaSuffix;
}

}  // namespace

// The change time is included because a rewrite that keeps the size and restores the modification
// time still moves it. Callers must treat the empty result as unknown, not as a value to compare:
// two failed lookups would look equal.
std::string subagentFileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Sprintf("%d:%d:%d:%d.%d:%d.%d", static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                 static_cast<int64_t>(st.st_ctim.tv_nsec));
}

// References become file names under dir_, so the allowed set leaves out "/" and ".". The bare
// prefix "sa_" passes, since nothing is required after it.
bool validSubagentRef(std::string_view ref) {
  if (ref.size() < 3 || ref.substr(0, 3) != "sa_") return false;
  return std::all_of(ref.begin(), ref.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The stamp is in UTC and has whole seconds only, so runs started within one second differ just in
// the random tail. For 2024-01-02 03:04:05 UTC the reference begins
// "sa_20240102_030405_000000000_".
Result<std::string> newSubagentRef(WallTime now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return "sa_" + std::string(stamp) + "_000000000_" + RandomHex(6);
}

Result<std::string> EncodeSubagentMeta(const SubagentMeta& meta) {
  json::WriteOptions o;
  o.indented = true;
  o.indent = "  ";
  o.trailing_newline = true;
  return json::Marshal(meta, std::move(o));
}

Result<SubagentMeta> DecodeSubagentMeta(std::string_view ref, std::string_view text) {
  SubagentMeta meta;
  if (Error err = json::UnmarshalInto(text, meta)) return decodeError(ref, err);
  // A record must name the reference it was read for. A file copied from sa_a.meta.json to
  // sa_b.meta.json still says "sa_a" and is refused here, so one run's record can't stand in for
  // another's.
  if (meta.ref != ref) return decodeError(ref, identityMismatch());
  return meta;
}

Error requireParentSession(const SubagentSpec& spec) {
  if (TrimSpace(spec.ParentSession).empty()) return Error::New("subagent transcript parent session is required");
  return {};
}

// --- SubagentRun

SubagentRun::~SubagentRun() {
  (void)Release();
}

// Ref and release_ stay empty, which turns the store's save methods into successful no-ops for
// this run and leaves Release nothing to do.
std::unique_ptr<SubagentRun> SubagentRun::InMemory(std::shared_ptr<agent::Session> conversation) {
  std::unique_ptr<SubagentRun> run(new SubagentRun());
  run->Session = std::move(conversation);
  return run;
}

// Without a transcript, or with one that takes no cancellation, the cast gives null and the caller
// gets the plain cancel function. Otherwise the caller must invoke the returned step, because the
// transcript holds a copy of cancel until then.
std::pair<Context, std::function<void()>> SubagentRun::CancellableContext(const Context& ctx) const {
  auto [c, cancel] = WithCancel(ctx);
  auto* cancellation = dynamic_cast<SubagentCancellation*>(Persistence.get());
  if (!cancellation) return {c, cancel};
  cancellation->SetCancellation(cancel);
  // The transcript outlives the release step (the run owns it).
  return {c, [persistence = Persistence, cancellation, cancel] {
            cancellation->SetCancellation(nullptr);
            cancel();
          }};
}

// The flag is set before Close is called, so a failed close is not tried again; its error is kept
// and returned to later callers. SaveOutcome reads the same flag to avoid flushing a closed
// transcript.
Error SubagentRun::closePersistence() {
  if (persistence_closed_) return release_err_;
  persistence_closed_ = true;
  if (Persistence) release_err_ = Persistence->Close(Background());
  return release_err_;
}

// The transcript is closed before the reference is unlocked, so whoever locks it next in this
// process doesn't meet one still open. release_ is emptied before it is called, which makes a
// second Release, including the one from the destructor, skip the block.
Error SubagentRun::Release() {
  if (release_) {
    release_err_ = closePersistence();
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
  return release_err_;
}

// --- SubagentStore

SubagentStore::SubagentStore(std::shared_ptr<SubagentPersistence> persistence, std::string dir)
    : dir_(std::move(dir)), persistence_(std::move(persistence)) {}

// Blankness is tested on the trimmed root, but the directory is kept exactly as Root() returned
// it.
std::shared_ptr<SubagentStore> NewSubagentStore(std::shared_ptr<SubagentPersistence> persistence) {
  if (!persistence) return nullptr;
  std::string root = persistence->Root();
  if (TrimSpace(root).empty()) return nullptr;
  return std::make_shared<SubagentStore>(std::move(persistence), std::move(root));
}

// This callback and the two set below are read without a mutex, so install them before other
// threads use the store.
SubagentStore& SubagentStore::WithParentCatalog(ParentIdentity fn) {
  parent_identity_ = std::move(fn);
  return *this;
}
SubagentStore& SubagentStore::WithDestroyedChecker(DestroyedChecker fn) {
  destroyed_ = std::move(fn);
  return *this;
}
SubagentStore& SubagentStore::WithParentIdleGuard(IdleGuard fn) {
  parent_idle_guard_ = std::move(fn);
  return *this;
}

// With no checker installed, no parent counts as destroyed.
bool SubagentStore::destroyedParent(std::string_view parent) const {
  return destroyed_ && destroyed_(std::string(TrimSpace(parent)));
}

// Never waits: a held reference is an immediate error. The returned function copies the key, since
// ref may not outlive the call, but holds a bare pointer to the store, which must therefore
// outlive it. Call it once; a late second call would drop a lock that someone else has taken
// since.
Result<std::function<void()>> SubagentStore::lock(std::string_view ref) {
  if (!validSubagentRef(ref)) return Errorf("invalid subagent reference %q", ref);
  std::lock_guard<std::mutex> g(mu_);
  if (locked_.count(ref) != 0) return Errorf("subagent reference %q is already running; retry after it finishes", ref);
  locked_.emplace(ref);
  return std::function<void()>([this, key = std::string(ref)] {
    std::lock_guard<std::mutex> g2(mu_);
    locked_.erase(key);
  });
}

// The directory is created on demand, so the first record can be written into a root that doesn't
// exist yet; an existing directory is no error.
Error SubagentStore::saveMeta(const SubagentMeta& meta) const {
  if (!validSubagentRef(meta.ref)) return Errorf("invalid subagent reference %q", meta.ref);
  TW_ASSIGN_OR_RETURN(std::string bytes, EncodeSubagentMeta(meta));
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return ErrnoError("mkdir", dir_, ec.value());
  return fileutil::AtomicWriteFile(JoinPath(dir_, meta.ref + std::string(kSubagentMetaSuffix)), bytes, 0600);
}

// A file that can't be read gives a wrapped read error, while one that reads but doesn't decode
// gives a subagentMetaDecodeError. CleanupStaleRunning relies on this difference to skip damaged
// records yet stop on read failures.
Result<SubagentMeta> SubagentStore::LoadMeta(std::string_view ref) const {
  if (!validSubagentRef(ref)) return Errorf("invalid subagent reference %q", ref);
  auto text = textenc::ReadFileUTF8(JoinPath(dir_, std::string(ref) + std::string(kSubagentMetaSuffix)));
  if (!text.ok()) return text.error().Wrap(Sprintf("load subagent metadata %q", ref));
  return DecodeSubagentMeta(ref, *text);
}

// The lock comes first and the record last among the steps that can fail, so each failure undoes
// only what came before it. release is a plain function with no destructor action, which is why
// every early return after the lock calls it by hand.
Result<std::unique_ptr<SubagentRun>> SubagentStore::PrepareFresh(const SubagentSpec& spec) {
  TW_TRY(requireParentSession(spec));
  const WallTime now = RealClock().Now();
  TW_ASSIGN_OR_RETURN(std::string ref, newSubagentRef(now));
  TW_ASSIGN_OR_RETURN(std::function<void()> release, lock(ref));
  SubagentMeta meta = metaFromSpec(ref, kSubagentRunning, now, now, spec);
  if (destroyedParent(spec.ParentSession)) {
    release();
    return Error::New("subagent parent session is destroyed");
  }
  SessionPtr conversation = NewSession(spec.SystemPrompt);
  const std::vector<provider::Message> initial = conversation->Snapshot().ToVector();
  auto transcript = persistence_->Create(Background(), meta, initial);
  if (!transcript.ok()) {
    release();
    return transcript.error();
  }
  // Without a record the child session couldn't be found or read later, so it is closed, then
  // deleted, and only then unlocked. Join reports the write error together with any from the undo
  // steps.
  if (Error err = saveMeta(meta)) {
    Error close_err = (*transcript) ? (*transcript)->Close(Background()) : Error{};
    Error delete_err = persistence_->Delete(Background(), ref);
    release();
    return Join({err, close_err, delete_err});
  }
  std::unique_ptr<SubagentRun> run(new SubagentRun());
  run->Ref = ref;
  if (*transcript) (*transcript)->BindConversation(conversation);
  run->Session = std::move(conversation);
  run->Meta = std::move(meta);
  run->Persistence = *transcript;
  run->store_ = this;
  run->release_ = std::move(release);
  return run;
}

Result<std::unique_ptr<SubagentRun>> SubagentStore::PrepareContinue(std::string_view, const SubagentSpec&) {
  return Error::New("subagent continuation is retired; start a fresh subagent");
}

// Works on a copy, so run->Meta keeps its earlier status and time even after the write succeeds.
// Runs without a reference, and runs whose parent is destroyed, report success with nothing
// written.
Error SubagentStore::MarkRunning(SubagentRun* run) {
  if (run == nullptr || run->Ref.empty() || destroyedParent(run->Meta.parent_session)) return {};
  SubagentMeta meta = run->Meta;
  meta.status = std::string(kSubagentRunning);
  meta.updated_at = ReceiptTime{RealClock().Now()};
  return saveMeta(meta);
}

// The first outcome that is fully stored is final. Repeating it with the same status, retryable
// flag and error code succeeds without a write, so callers may retry; a different one is an error,
// as is repeating a status outside the four listed.
Error SubagentStore::SaveOutcome(SubagentRun* run, const SubagentOutcome& outcome) {
  if (run == nullptr || run->Ref.empty() || destroyedParent(run->Meta.parent_session)) return {};
  if (run->terminal_persisted_) {
    const SubagentMeta& m = run->Meta;
    const bool known = outcome.status == "completed" || outcome.status == "failed" || outcome.status == "partial" ||
                       outcome.status == "cancelled";
    if (known && !m.outcome.empty() && m.outcome == outcome.status && m.retryable == outcome.retryable &&
        m.error_code == outcome.error_code && m.status == statusForOutcome(outcome.status)) {
      return {};
    }
    return Errorf("subagent %q already has a persisted terminal outcome", run->Ref);
  }
  // The transcript is flushed before the record turns terminal, so a reader who sees the new
  // status should find the messages behind it. The record is written even if the flush fails.
  Error flush_err;
  if (run->Persistence && !run->persistence_closed_) flush_err = run->Persistence->Flush(Background());
  run->Meta.status = statusForOutcome(outcome.status);
  run->Meta.outcome = outcome.status;
  run->Meta.retryable = outcome.retryable;
  run->Meta.error_code = outcome.error_code;
  run->Meta.updated_at = ReceiptTime{RealClock().Now()};
  Error write_err = saveMeta(run->Meta);
  // Only a clean flush and write seal the run. After either fails, a further call goes through the
  // whole save again and may even carry another outcome.
  if (!flush_err && !write_err) run->terminal_persisted_ = true;
  return Join({flush_err, write_err});
}

Error SubagentStore::SaveCompleted(SubagentRun* run) {
  // The null check can't be left to SaveOutcome, because run->Ref is read while its argument is
  // built.
  if (run == nullptr) return {};
  return SaveOutcome(run, SubagentOutcome{run->Ref, "completed", "", "", false});
}

Error SubagentStore::SaveFailed(SubagentRun* run) {
  if (run == nullptr) return {};
  return SaveOutcome(run, SubagentOutcome{run->Ref, "failed", "", "", false});
}

// Works in two passes: the first groups the references of "running" records by parent, the second
// rewrites each group under that parent's idle guard. The result counts the records changed; a
// directory that doesn't exist gives 0.
Result<int> SubagentStore::CleanupStaleRunning() {
  struct stat st{};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return ErrnoError("stat", dir_, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("subagent store path %q is not a directory", dir_);
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    const int code = errno;
    if (code == ENOENT) return 0;
    return ErrnoError("open", dir_, code);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the processing order, and thus which error is met
  // first, repeatable.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::vector<std::string>> by_parent;
  for (const std::string& name : names) {
    if (!hasMetaSuffix(name)) continue;
    const std::string stem = name.substr(0, name.size() - kSubagentMetaSuffix.size());
    if (!validSubagentRef(stem)) continue;
    struct stat est{};
    // Directories and entries that vanished since the listing are passed over. lstat looks at the
    // entry itself, so a symbolic link is not followed in this test.
    if (::lstat(JoinPath(dir_, name).c_str(), &est) != 0 || S_ISDIR(est.st_mode)) continue;
    auto meta = LoadMeta(stem);
    if (!meta.ok()) {
      if (As<subagentMetaDecodeError>(meta.error()) != nullptr) continue;
      return meta.error();
    }
    const std::string parent(TrimSpace(meta->parent_session));
    if (meta->status == kSubagentRunning && !parent.empty()) by_parent[parent].push_back(stem);
  }
  // Checked after the scan, so a record that can't be read is reported even when no guard is
  // installed. Without a guard nothing is changed.
  if (!parent_idle_guard_) return 0;
  const WallTime now = RealClock().Now();
  int count = 0;
  for (const auto& [parent, refs] : by_parent) {
    // The lambda borrows locals, count among them, so the guard must run it before returning and
    // must not keep it.
    auto work = [&, &parent = parent, &refs = refs](const Context&) -> Error {
      for (const std::string& ref : refs) {
        // The first pass ran outside the guard, so the record is loaded again: a run may have
        // finished meanwhile, and writing the old copy back would erase its outcome.
        auto meta = LoadMeta(ref);
        if (!meta.ok()) {
          if (As<subagentMetaDecodeError>(meta.error()) != nullptr) continue;
          return meta.error();
        }
        if (meta->status != kSubagentRunning || TrimSpace(meta->parent_session) != parent) continue;
        meta->status = std::string(kSubagentInterrupted);
        meta->updated_at = ReceiptTime{now};
        TW_TRY(saveMeta(*meta));
        ++count;
      }
      return {};
    };
    // Only an error from the guard matters here; its boolean is not read. If the guard doesn't run
    // the work, count stays as it was and the next parent is tried.
    auto ran = parent_idle_guard_(Background(), parent, work);
    if (!ran.ok()) return ran.error().Wrap(Sprintf("clean subagents for parent %q", parent));
  }
  return count;
}

Result<SubagentStore::FinalAnswer> SubagentStore::ReadFinalAnswer(std::string_view ref_arg, std::string_view parent_arg,
                                                                  std::string_view workspace_arg) {
  const std::string ref(TrimSpace(ref_arg));
  const std::string parent(TrimSpace(parent_arg));
  if (parent.empty()) return Error::New("subagent result parent session is required");
  // Locking also validates the reference before it goes into a path. Two simultaneous reads of one
  // reference collide too, and the later one gets the "already running" error.
  TW_ASSIGN_OR_RETURN(std::function<void()> release, lock(ref));
  struct Unlock {
    std::function<void()>& fn;
    ~Unlock() { fn(); }
  } unlock{release};
  // Taken before the reads it vouches for: a change after it shows as a
  // different stamp on the next call.
  const std::string record_stamp = subagentFileStamp(JoinPath(dir_, ref + std::string(kSubagentMetaSuffix)));
  // A matching stamp saves decoding the record again, but the ownership, workspace and status
  // checks below still run on each call, since the caller may differ from the one who filled the
  // cache.
  std::shared_ptr<const answerEntry> cached = cachedRecord(ref, record_stamp);
  std::shared_ptr<const SubagentMeta> loaded;
  if (cached) {
    loaded = cached->meta;
  } else {
    TW_ASSIGN_OR_RETURN(SubagentMeta decoded, LoadMeta(ref));
    loaded = std::make_shared<const SubagentMeta>(std::move(decoded));
  }
  const SubagentMeta& meta = *loaded;
  const std::string owner(TrimSpace(meta.parent_session));
  // The parent that started the run needs no catalog lookup. Any other caller must descend from
  // it: if session c has parent b and b has parent a, then c may read runs owned by a, but a may
  // not read those of c.
  if (owner != parent) {
    if (owner.empty()) return Errorf("subagent reference %q does not belong to the current conversation lineage", ref);
    auto ancestor = isAncestorSession(owner, parent);
    if (!ancestor.ok())
      return ancestor.error().Wrap(Sprintf("subagent reference %q ownership could not be verified", ref));
    if (!*ancestor) return Errorf("subagent reference %q does not belong to the current conversation lineage", ref);
  }
  const std::string_view workspace = TrimSpace(workspace_arg);
  if (!workspace.empty() && workspace != TrimSpace(meta.workspace_root)) {
    return Errorf("subagent reference %q belongs to a different workspace", ref);
  }
  if (meta.status == kSubagentRunning) return Errorf("subagent reference %q is still in progress", ref);
  // "interrupted" covers two cases. A cancelled run has the outcome "cancelled" and stays
  // readable, while the cleanup pass sets only the status, so a run it stopped is refused here.
  if (meta.status == kSubagentInterrupted && meta.outcome != "cancelled") {
    return Errorf("subagent reference %q was interrupted; only completed or retained partial results can be read", ref);
  }
  // A run saved as "partial" has the status "failed", so preferring the outcome reports "partial"
  // to the caller.
  std::string status = meta.outcome.empty() ? meta.status : meta.outcome;
  std::string transcript_stamp = persistence_->TranscriptStamp(ref);
  // Both stamps must match before the text is reused. If only the transcript moved, the messages
  // are read again and the new entry replaces this one.
  if (cached && !transcript_stamp.empty() && cached->transcript_stamp == transcript_stamp) {
    return FinalAnswer{cached->answer, std::move(status)};
  }
  auto messages = persistence_->Read(Background(), ref);
  if (!messages.ok()) return messages.error().Wrap(Sprintf("load subagent transcript %q", ref));
  // Walks from the newest message back and takes the first assistant message with visible text,
  // skipping blank ones. For three messages it tries indexes 2, 1 and 0; an empty list falls
  // through to the error. The text is returned untrimmed.
  for (size_t i = messages->size(); i-- > 0;) {
    const provider::Message& m = (*messages)[i];
    if (m.role == provider::kRoleAssistant && !TrimSpace(m.content.view()).empty()) {
      auto answer = std::make_shared<const std::string>(m.content.view());
      if (!record_stamp.empty() && !transcript_stamp.empty()) {
        cacheAnswer(std::make_shared<const answerEntry>(
            answerEntry{ref, record_stamp, std::move(loaded), std::move(transcript_stamp), answer}));
      }
      return FinalAnswer{std::move(answer), std::move(status)};
    }
  }
  return Errorf("subagent reference %q has no final assistant answer", ref);
}

// The shared pointer keeps the entry usable after the mutex is released, even if another read
// evicts it.
std::shared_ptr<const SubagentStore::answerEntry> SubagentStore::cachedRecord(std::string_view ref,
                                                                              const std::string& record_stamp) const {
  if (record_stamp.empty()) return nullptr;
  std::lock_guard<std::mutex> g(answers_mu_);
  for (const auto& e : answers_) {
    if (e->ref == ref && e->record_stamp == record_stamp) return e;
  }
  return nullptr;
}

void SubagentStore::cacheAnswer(std::shared_ptr<const answerEntry> entry) {
  std::lock_guard<std::mutex> g(answers_mu_);
  // Removing the old entry of the same reference first keeps one entry per reference and avoids
  // evicting an unrelated one. With a, b, c, d cached, storing b again gives a, c, d, b, while
  // storing e drops a. Hits don't reorder the list.
  std::erase_if(answers_, [&entry](const auto& e) { return e->ref == entry->ref; });
  if (answers_.size() >= kCachedAnswers) answers_.erase(answers_.begin());
  answers_.push_back(std::move(entry));
}

Result<std::string> SubagentStore::parentID(std::string_view session_id) const {
  if (!parent_identity_) return Error::New("current parent session catalog is unavailable");
  return parent_identity_(Background(), std::string(session_id));
}

// Asks the catalog for one parent at a time until it answers blank. If c has parent b, and b has
// parent a, the result for c is b, a. The seen set turns a loop in the catalog into an error where
// the walk would otherwise never end.
Result<std::vector<std::string>> SubagentStore::sessionAncestors(std::string_view session_id) const {
  std::vector<std::string> out;
  std::string current(TrimSpace(session_id));
  if (current.empty()) return out;
  std::set<std::string> seen;
  for (;;) {
    if (!seen.insert(current).second) return Errorf("cycle at session %q", current);
    TW_ASSIGN_OR_RETURN(std::string parent, parentID(current));
    parent = std::string(TrimSpace(parent));
    if (parent.empty()) return out;
    out.push_back(parent);
    current = std::move(parent);
  }
}

// A blank argument gives false without touching the catalog. Otherwise the whole chain is fetched
// before comparing, so a catalog failure is returned as an error even when both names are equal.
Result<bool> SubagentStore::isAncestorSession(std::string_view candidate_arg, std::string_view session_arg) const {
  const std::string candidate(TrimSpace(candidate_arg));
  const std::string session(TrimSpace(session_arg));
  if (candidate.empty() || session.empty()) return false;
  TW_ASSIGN_OR_RETURN(std::vector<std::string> ancestors, sessionAncestors(session));
  return candidate == session || std::find(ancestors.begin(), ancestors.end(), candidate) != ancestors.end();
}

}  // namespace tw::agent
