#pragma once

// The Session: one loaded session. It holds the projection folded from every
// accepted event, the records of the operations accepted in memory, the next
// sequence, the stable message ids and the recent messages, bound to the
// session's storage. A batch is prepared (validated, hashed, masked, checked
// against earlier batches by operation id, large payloads moved to the
// content store, room reserved in the write-behind queue) and then committed:
// numbered, folded into a copy of the projection and queued in the binding,
// visible to every reader when the commit returns, durable after the
// binding's next pass (Flush waits for it).
//
// Threads: every method may be called from any thread. Lock order: the
// file-checkpoint lock before mu_; mu_ before the binding's lock and the
// store's lock. Readers copy what they need under mu_ and do slow work
// after releasing it; the projection is replaced, never changed in place.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "checkpoint/store.h"
#include "session/catalog_metadata.h"
#include "session/commit.h"
#include "session/layout.h"
#include "session/message_identities.h"
#include "session/persistence_binding.h"
#include "session/projection.h"
#include "session/recent_snapshot.h"
#include "session/recovery_cache.h"

namespace tw::transcript {
class Projection;
struct Message;
struct FollowRequest;
struct FollowResponse;
}  // namespace tw::transcript
namespace tw::turnevent {
struct Envelope;
}

namespace tw::session {

// What a caller hands in.
struct Batch {
  std::string operation_id;
  std::string turn_id;
  std::vector<Event> events;
};

class Session;
struct pendingOperationDigest;
struct StoredEventFrame;

// A batch ready to commit. Keep it until CommitPrepared, or call Release.
class PreparedBatch {
 public:
  PreparedBatch();
  PreparedBatch(PreparedBatch&&) noexcept;
  PreparedBatch& operator=(PreparedBatch&&) noexcept;
  ~PreparedBatch();

  const std::string& OperationID() const { return operation_id_; }
  bool Empty() const { return events_.empty(); }
  // Returns the reserved room unless the batch was committed or released.
  void Release();

 private:
  friend class Session;
  std::string session_id_;
  uint64_t writer_generation_ = 0;
  std::string operation_id_;
  std::string turn_id_;
  std::string codec_;                 // the manifest's when the batch was prepared
  std::vector<Event> events_;         // in memory: masked, inline, with ids
  std::vector<Event> stored_events_;  // stored form: large payloads by reference
  std::string hash_;
  std::shared_ptr<queueReservation> reservation_;
  std::optional<operationRecord> prior_;
  // --- digest beside the commit (session.cpp)
  // The digest of a new batch still being computed from its events, and the
  // ids they take once it is done; settled before the events are used
  // otherwise. Declared last: destroyed (its computation ended) before the
  // events it reads.
  std::unique_ptr<pendingOperationDigest> pending_digest_;
};

// A deep copy of the session state at its last accepted sequence.
struct Snapshot {
  uint64_t event_sequence = 0;
  uint64_t durable_sequence = 0;
  std::string persistence_status = "ready";  // "ready", "pending", "uncertain", "failed"
  std::string persistence_error;
  Projection projection;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The constructor of both forms: operations from `commits`, next sequence
  // after the last of them, message ids from the projection's messages.
  static std::shared_ptr<Session> newSession(std::string id, const std::vector<Commit>& commits,
                                             session::Manifest manifest, Projection projection,
                                             std::shared_ptr<PersistenceBinding> binding);
  ~Session();

  std::string ID() const;
  session::Manifest Manifest() const;
  uint64_t EventSequence() const;
  std::string StorageGeneration() const;
  // What the writable open recovered when the log had lost or damaged
  // commits; nullopt for a log opened whole.
  std::optional<LogRecovery> LogRecovered() const;
  std::string ExplicitPermissionPreset() const;
  // The content store of the binding's log store, or null.
  const sessioncontent::Store* ContentStore() const;

  Result<PreparedBatch> PrepareBatch(const std::string& operation_id, const Batch& batch);
  Result<PreparedBatch> PrepareBatchContext(const Context& ctx, const std::string& operation_id, const Batch& batch);
  // The same with the batch taken over: its events are not copied.
  Result<PreparedBatch> PrepareBatchContext(const Context& ctx, const std::string& operation_id, Batch&& batch);
  // The in-memory record, else the recovery cache's.
  Result<std::optional<operationRecord>> lookupOperation(const std::string& operation_id);
  // The operation as the recovery cache records it (none without a cache).
  Result<std::optional<operationRecord>> lookupStoredOperation(const std::shared_ptr<recoveryStore>& recovery,
                                                               const std::string& operation_id);
  Result<Commit> CommitPrepared(PreparedBatch& batch);
  Result<Commit> commitPrepared(std::optional<uint64_t> expected_title_sequence, PreparedBatch& batch);
  Result<Commit> Append(const Context& ctx, const Batch& batch);
  Result<Commit> AppendBatch(const Context& ctx, const std::string& operation_id, const std::vector<Event>& events);
  DurableResult Flush(const Context& ctx);
  DurableResult FlushThrough(const Context& ctx, uint64_t watermark);
  // Waits until the publications that follow the flushes so far (catalogue
  // record, offset index, recovery checkpoint) are in place.
  void settlePublications();
  // PersistenceBinding::leaveRecoveryToNextOpen for this session's binding.
  void leaveRecoveryToNextOpen();
  Result<DurableReceipt> Sync(const Context& ctx);
  Result<EventPage> Read(const Context& ctx, uint64_t after, int limit);
  std::shared_ptr<SessionHandle> Handle() const;
  std::shared_ptr<WritableSessionHandle> WritableHandle() const;
  Error Close(const Context& ctx) { return close(ctx); }
  void seal(Error err);
  Error close(const Context& ctx);

  // The session's file-checkpoint store, opened on the first call.
  std::shared_ptr<checkpoint::Store> FileCheckpoints(const std::string& workspace_root,
                                                     const checkpoint::Options& options);
  Error freezeFileCheckpoints(const std::function<Error()>& fn);

  // Snapshots and pages.
  session::Snapshot Snapshot();
  // Without the conversation (messages, model messages, turns) and the
  // current turn's sampling attempts and tool calls.
  session::Snapshot StateSnapshot();
  session::Snapshot snapshot(bool include_messages, bool include_model);
  // The snapshot an execution resumes from: model messages with rejected
  // tool results' run states, the tool-call evidence restored and the
  // protocol-recovery record as a local-only message (runtime.cpp).
  session::Snapshot ExecutionSnapshot();
  Result<EventPage> AcceptedPage(const Context& ctx, uint64_t after, int limit);
  // The same, resuming where the previous page of a traversal stopped when
  // `resume` is that page's (see PageResume).
  Result<EventPage> AcceptedPage(const Context& ctx, uint64_t after, int limit, const PageResume* resume);
  MessagePtrs DeriveMessages() const;
  // The conversation a runtime resumes with: the given model messages (of
  // ExecutionSnapshot or DeriveMessages) with the interrupted display
  // records of the transcript put back where they stood (see
  // WithInterruptedRecords).
  MessagePtrs ResumedConversation(const MessagePtrs& model) const;
  // ResumedConversation as a transcript shows it: each user message the
  // transcript still holds is its transcript record, which keeps what the
  // model's view drops (the host origin of a block the host wrote, the text
  // the user typed before it was expanded).
  MessagePtrs DisplayedConversation(const MessagePtrs& model) const;
  catalogMetadata CatalogMetadata() const;
  int64_t cacheWeight() const;
  session::RecentSnapshot RecentSnapshot();
  void externalizeDurableHistory();

  // Closes a turn left open by a process that died.
  struct Recovered {
    bool closed = false;
    Commit commit;
  };
  Result<Recovered> RecoverInterrupted(const Context& ctx);

  // Sources of the write-behind binding.
  std::optional<catalogMetadata> metadataForDurable(uint64_t d) const;
  std::optional<recoveryPublishState> recoveryForDurable(uint64_t d) const;
  // The recent-messages snapshot's content for durable sequence d.
  std::optional<recentPublication> recentForDurable(uint64_t d) const;
  void recoveryPublished(uint64_t d, bool cached);
  // Lets go of the accepted commits the log holds durably through d:
  // readers find them there.
  void commitsDurable(uint64_t d);
  // How many accepted commits are held in memory.
  size_t heldCommits() const;

  // Set by the writable open's bind step and the read-only open.
  struct boundState {
    std::map<std::string, operationRecord> operations;
    uint64_t next = 1;
    std::string catalog_preview;
    messageIdentities message_ids;
    MessagePtrs recent_messages;
    bool external_history = false;
    std::string storage_generation;
    std::shared_ptr<recoveryStore> recovery;
    std::shared_ptr<SessionHandle> cold_handle;
    bool read_only = false;
    std::string dir;
    std::optional<LogRecovery> recovered;
  };
  void bind(boundState s);
  std::shared_ptr<PersistenceBinding> binding() const;

  // Live transcript (session_transcript.cpp). installTranscript builds the
  // runtime's transcript from the last 96 recent messages under the session
  // lock, restores its runtime record and installs it, so that every later
  // commit reaches it; a failure is a TranscriptInitializationError.
  Result<std::shared_ptr<transcript::Projection>> installTranscript(const std::string& runtime_epoch);
  std::pair<transcript::FollowResponse, Error> followTranscript(const Context& ctx,
                                                                const transcript::FollowRequest& request);
  Error publishTranscriptFrame(const turnevent::Envelope& envelope);
  // With mu_ held: merges one accepted commit into the transcript.
  void acceptTranscriptCommit(const Commit& c);
  // With mu_ held: the rows of stored messages, user rows with their
  // submission ids.
  std::vector<transcript::Message> transcriptRows(const std::vector<const provider::Message*>& messages) const;
  // Runs fn under the session lock (for the execution-snapshot helpers).
  void withLock(const std::function<void()>& fn) const;

  // Forks (fork.cpp): writes a child session at child_dir whose log is a
  // copy of this session's commits through `cut`, which must end a batch.
  Result<session::Manifest> Fork(const Context& ctx, const std::string& child_dir, const std::string& child_id,
                                 uint64_t cut);
  Result<session::Manifest> forkInto(const Context& ctx, const std::string& child_dir, const std::string& child_id,
                                     uint64_t cut, const std::string& cwd);
  // The durable commits through `cut` (every one for UINT64_MAX), read page
  // by page; a bound session is flushed first. With `folded`, the commits
  // are also folded into it as they are read.
  // With `frames`, a stored session's commits come with the frames their
  // events were read from (one list per commit; see StoredEventFrame).
  Result<std::vector<Commit>> forkCommits(const Context& ctx, uint64_t cut, Projection* folded = nullptr,
                                          std::vector<std::vector<StoredEventFrame>>* frames = nullptr);
  // forkInto from `commits`, every durable commit as forkCommits read them,
  // and `folded`, their fold: the log is not read again, and a cut at its end
  // takes the fold as the child's boundary state. `frames`, when given, are
  // the commits' stored event frames, written again as they are (and let go
  // of with the commits).
  Result<session::Manifest> forkFromCommits(const Context& ctx, const std::string& child_dir,
                                            const std::string& child_id, uint64_t cut, const std::string& cwd,
                                            std::vector<Commit> commits, const Projection& folded,
                                            std::vector<std::vector<StoredEventFrame>>* frames = nullptr);
  // Writes an export bundle of the session (export_import.cpp) while file
  // checkpoints and physical log writes are held.
  Error Export(const Context& ctx, const std::string& destination);
  // Whether the session holds only a read-only storage handle.
  bool cold() const;
  // The session directory as the storage handle reports it.
  std::string dir() const;

 private:
  Session() = default;
  Result<Commit> replayOf(const operationRecord& rec, const std::vector<Event>& events) const;

  struct fileCheckpointOwner {
    std::mutex mu;
    std::shared_ptr<checkpoint::Store> store;
  } file_checkpoints_;

  mutable std::mutex mu_;
  std::string id_;              // guarded by mu_
  session::Manifest manifest_;  // guarded by mu_
  uint64_t next_ = 1;           // guarded by mu_
  // Accepted commits not yet durable in the log; readers share them.
  std::vector<std::shared_ptr<const Commit>> commits_;  // guarded by mu_
  // Each operation's record by its id; a key is a view of the id in the
  // record it maps to (records are never changed once made). With a
  // recovery cache, only the operations it does not hold yet: those the
  // next checkpoint publishes.
  std::map<std::string_view, sharedOperation> operations_;  // guarded by mu_
  Projection projection_;                                   // guarded by mu_
  std::shared_ptr<PersistenceBinding> binding_;             // guarded by mu_
  bool sealed_ = false;                                     // guarded by mu_
  Error sealed_error_;                                      // guarded by mu_
  bool read_only_ = false;                                  // guarded by mu_
  bool external_history_ = false;                           // guarded by mu_
  std::string catalog_preview_;                             // guarded by mu_
  MessagePtrs recent_messages_;                             // guarded by mu_
  MessagePtrs durable_recent_;                              // guarded by mu_
  messageIdentities message_ids_;                           // guarded by mu_
  std::string storage_generation_;                          // guarded by mu_
  std::shared_ptr<recoveryStore> recovery_;                 // guarded by mu_
  std::shared_ptr<SessionHandle> cold_handle_;              // guarded by mu_
  std::string dir_;                                         // guarded by mu_
  std::optional<LogRecovery> recovered_;                    // guarded by mu_
  std::shared_ptr<transcript::Projection> transcript_;      // guarded by mu_
};

// Rebuilds the conversation through sequence `through` from the log's pages
// and the commits still in memory.
Result<MessagePtrs> materializeSnapshotMessages(SessionHandle* reader, const std::vector<Commit>& commits,
                                                uint64_t through);
Result<MessagePtrs> materializeSnapshotMessages(SessionHandle* reader,
                                                const std::vector<std::shared_ptr<const Commit>>& commits,
                                                uint64_t through);
// Gives the model messages back the tool-call records that the projection
// keeps as evidence, and adds one local-only message per record of a message
// that left the model context, each attempt once.
void restoreExecutionToolEvidence(Projection& p);
// A copy of the list (messages are immutable records, shared safely).
MessagePtrs detachMessages(const MessagePtrs& messages);

// The events that close what the projection shows open: a "tool/result"
// per active tool, an "interaction/resolved" per pending interaction and a
// "step/end" per active step, each group in ascending id order.
std::vector<Event> ClosureEvents(std::string_view interaction_state, std::string_view tool_error, const Projection& p);

// The content references of the session's inbox items, read while the inbox
// is frozen.
Result<std::vector<sessioncontent::Ref>> collectInboxContentRefsChecked(const Context& ctx,
                                                                        std::string_view session_dir);

}  // namespace tw::session
