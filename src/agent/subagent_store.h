#pragma once

// The store of subagent runs: one metadata record per run ("<ref>.meta.json")
// beside the run's child session in the nested session store, the run
// references, the per-reference in-process locks, the lineage rule that
// decides which conversation may read a run, the terminal-outcome
// bookkeeping and the start-up pass that marks runs a dead process left
// "running" as "interrupted". Safe for concurrent use: the lock set is
// guarded by the store's mutex and record files are replaced atomically.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent_artifacts.h"
#include "agent/subagent_run_options.h"
#include "agent/tool_call.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::agent {

class Session;

// The child transcript of one run, as the store and the run use it.
class SubagentTranscript {
 public:
  virtual ~SubagentTranscript() = default;
  virtual Error Flush(const Context& ctx) = 0;
  virtual Error Close(const Context& ctx) = 0;
  // The child's conversation, which the transcript checkpoints (when it is
  // also a SessionCheckpointer); called once, before the child runs.
  virtual void BindConversation(std::shared_ptr<Session> conversation) { (void)conversation; }
};
// Optional ability of a transcript: a cancel step that cancels the child
// when the child's session is cancelled from the session side (none clears
// it).
class SubagentCancellation {
 public:
  virtual ~SubagentCancellation() = default;
  virtual void SetCancellation(std::function<void()> cancel) = 0;
};

// Where the child sessions of the runs live.
class SubagentPersistence {
 public:
  virtual ~SubagentPersistence() = default;
  // The directory of the child sessions and of the metadata records; empty
  // when there is none.
  virtual std::string Root() const = 0;
  // Creates the child session whose id is meta.ref with the initial messages.
  virtual Result<std::shared_ptr<SubagentTranscript>> Create(const Context& ctx, const SubagentMeta& meta,
                                                             const std::vector<provider::Message>& initial) = 0;
  // Removes the child session; a missing one is success.
  virtual Error Delete(const Context& ctx, std::string_view ref) = 0;
  // The provider messages of the child session.
  virtual Result<std::vector<provider::Message>> Read(const Context& ctx, std::string_view ref) = 0;
  // A cheap mark of the child session's stored transcript that changes
  // whenever its messages may have (file identities, sizes and times);
  // empty when it cannot tell, and then no read of it is reused.
  virtual std::string TranscriptStamp(std::string_view ref) const {
    (void)ref;
    return {};
  }
};

inline constexpr std::string_view kSubagentRunning = "running";
inline constexpr std::string_view kSubagentCompleted = "completed";
inline constexpr std::string_view kSubagentFailed = "failed";
inline constexpr std::string_view kSubagentInterrupted = "interrupted";

// At least 3 bytes, beginning "sa_", only ASCII letters, digits, "-", "_".
bool validSubagentRef(std::string_view ref);
// "sa_" YYYYMMDD "_" HHMMSS "_000000000_" and 12 random lower-case hex digits.
Result<std::string> newSubagentRef(WallTime now);

// The device, inode, size and change times of the file, as a stamp that
// differs once the file is replaced or written; empty when it cannot be
// looked up.
std::string subagentFileStamp(const std::string& path);

// The payload of a metadata file that exists but is not a record of that
// reference (bad JSON or a mismatched "ref").
struct subagentMetaDecodeError {
  std::string ref;
  Error err;
};

class SubagentStore;

// One prepared run, owned by the runner until Release.
class SubagentRun {
 public:
  ~SubagentRun();
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  std::string Ref;
  std::shared_ptr<agent::Session> Session;
  SubagentMeta Meta;
  std::shared_ptr<SubagentTranscript> Persistence;

  // A run without reference or persistence over the conversation.
  static std::unique_ptr<SubagentRun> InMemory(std::shared_ptr<agent::Session> conversation);
  // A cancellable child context; the transcript's cancellation (when it
  // takes one) cancels it. The release step clears that cancellation and
  // then cancels the context.
  std::pair<Context, std::function<void()>> CancellableContext(const Context& ctx) const;

  // Closes the transcript once and gives the reference's lock back; later
  // calls return the first result.
  Error Release();
  Error closePersistence();

 private:
  friend class SubagentStore;
  SubagentRun() = default;
  SubagentStore* store_ = nullptr;
  std::function<void()> release_;
  bool terminal_persisted_ = false;
  bool persistence_closed_ = false;
  Error release_err_;
};

class SubagentStore {
 public:
  using ParentIdentity = std::function<Result<std::string>(const Context&, const std::string&)>;
  using DestroyedChecker = std::function<bool(const std::string&)>;
  using IdleGuard =
      std::function<Result<bool>(const Context&, const std::string&, const std::function<Error(const Context&)>&)>;

  explicit SubagentStore(std::shared_ptr<SubagentPersistence> persistence, std::string dir);

  SubagentStore& WithParentCatalog(ParentIdentity fn);
  SubagentStore& WithDestroyedChecker(DestroyedChecker fn);
  SubagentStore& WithParentIdleGuard(IdleGuard fn);

  const std::string& Dir() const { return dir_; }
  SubagentPersistence* persistence() const { return persistence_.get(); }

  Result<std::unique_ptr<SubagentRun>> PrepareFresh(const SubagentSpec& spec);
  Result<std::unique_ptr<SubagentRun>> PrepareContinue(std::string_view ref, const SubagentSpec& spec);
  Error MarkRunning(SubagentRun* run);
  Result<SubagentMeta> LoadMeta(std::string_view ref) const;
  Error SaveOutcome(SubagentRun* run, const SubagentOutcome& outcome);
  Error SaveCompleted(SubagentRun* run);
  Error SaveFailed(SubagentRun* run);
  Result<int> CleanupStaleRunning();
  // The retained answer of a stopped run the parent's lineage owns, with its
  // outcome (or status when it has none).
  // The answer is shared with the store's cache of recent reads (a parent
  // pages through one answer a call at a time).
  struct FinalAnswer {
    std::shared_ptr<const std::string> answer;
    std::string status;
  };
  Result<FinalAnswer> ReadFinalAnswer(std::string_view ref, std::string_view parent_session,
                                      std::string_view workspace_root);

  // The per-reference lock of this process.
  Result<std::function<void()>> lock(std::string_view ref);
  // Ancestors of the session, nearest parent first.
  Result<std::vector<std::string>> sessionAncestors(std::string_view session_id) const;
  // True when the candidate is the session itself or one of its ancestors.
  Result<bool> isAncestorSession(std::string_view candidate, std::string_view session_id) const;
  Result<std::string> parentID(std::string_view session_id) const;

  // Writes the record atomically (0600) as "<ref>.meta.json".
  Error saveMeta(const SubagentMeta& meta) const;

 private:
  bool destroyedParent(std::string_view parent) const;
  // A run's record and answer as last read, with the stamps of the record
  // file and of the transcript they were read under.
  struct answerEntry {
    std::string ref;
    std::string record_stamp;
    std::shared_ptr<const SubagentMeta> meta;
    std::string transcript_stamp;
    std::shared_ptr<const std::string> answer;
  };
  // The entry of ref read under this record stamp; null when there is none.
  std::shared_ptr<const answerEntry> cachedRecord(std::string_view ref, const std::string& record_stamp) const;
  // Keeps the entry in place of any older one of its ref, dropping the
  // oldest past the bound.
  void cacheAnswer(std::shared_ptr<const answerEntry> entry);

  std::string dir_;
  std::shared_ptr<SubagentPersistence> persistence_;
  ParentIdentity parent_identity_;
  DestroyedChecker destroyed_;
  IdleGuard parent_idle_guard_;
  std::mutex mu_;
  std::set<std::string, std::less<>> locked_;
  mutable std::mutex answers_mu_;
  std::vector<std::shared_ptr<const answerEntry>> answers_;  // guarded by answers_mu_; newest last
};

// The store over a persistence; null when the persistence is null or its
// root is blank.
std::shared_ptr<SubagentStore> NewSubagentStore(std::shared_ptr<SubagentPersistence> persistence);

// A spec whose trimmed parent session is empty is refused.
Error requireParentSession(const SubagentSpec& spec);

// The record as written: two-space indentation, HTML-sensitive characters
// escaped, one line feed at the end.
Result<std::string> EncodeSubagentMeta(const SubagentMeta& meta);
// Decodes a record read for ref: a decoding failure or a record of another
// reference gives a subagentMetaDecodeError.
Result<SubagentMeta> DecodeSubagentMeta(std::string_view ref, std::string_view text);

}  // namespace tw::agent
