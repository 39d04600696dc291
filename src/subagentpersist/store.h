#pragma once

// The persistence of subagent runs over the nested child-session service of
// a session store (".subagents"): each run's transcript is a child session
// whose id is the run's reference, in the same event log format as a
// top-level session, so history reading, search and export treat it like
// any other session. The store creates the child session with its initial
// messages and binds the transcript as the execution of its runtime (noted
// "running" with the activity "subagent") until the transcript closes; only
// that execution generation may commit to the session. It reads a child's
// messages back through the query handle and deletes child sessions.
//
// Every message batch carries an operation identifier derived from its
// content ("message/complete:<label>:<sha256 of the event list>"), so
// recording the same messages again is recognised by the session as a
// repetition of the earlier batch.
//
// Threads: the store may be used from any task. A transcript serialises its
// commits, flushes and closing under its own lock (ranked
// kSubagentTranscript, held across the child session's commit and flush);
// the session layer may call Cancel and the execution's Snapshot from any
// task, and the run's cancel step is always called outside that lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.h"
#include "agent/session_checkpoint.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::session {
class Service;
struct Event;
}  // namespace tw::session

namespace tw::subagentpersist {

// The operation identifier of a batch of events: kind, ":", label, ":" and
// the lower-case hexadecimal SHA-256 of the event list's JSON encoding
// (objects with "id", "seq", "kind" and "payload").
Result<std::string> batchOperationID(std::string_view kind, std::string_view label,
                                     const std::vector<session::Event>& events);

class Store final : public agent::SubagentPersistence {
 public:
  // `service` is the nested child-session service (session::Service::Subagents).
  explicit Store(std::shared_ptr<session::Service> service);

  // The directory of the child sessions; empty without file-system persistence.
  std::string Root() const override;
  // Creates the child session whose id is meta.ref in meta.workspace_root,
  // binds the transcript as its execution and records the initial messages
  // under the label "initial-prompt". On failure whatever was acquired is
  // released and the errors are joined.
  Result<std::shared_ptr<agent::SubagentTranscript>> Create(const Context& ctx, const agent::SubagentMeta& meta,
                                                            const std::vector<provider::Message>& initial) override;
  // The open transcript of an existing child session, waiting while an
  // earlier runtime of it retires. Fails with "subagent transcript is
  // already running: session runtime already has an activity" while
  // another execution holds it, leaving no binding behind.
  Result<std::shared_ptr<agent::SubagentTranscript>> Open(const Context& ctx, std::string_view ref);
  // A reference that names no session is no failure.
  Error Delete(const Context& ctx, std::string_view ref) override;
  // The child session's transcript messages, read without opening a writer.
  Result<std::vector<provider::Message>> Read(const Context& ctx, std::string_view ref) override;
  // The stamp of the child session's log, which holds its messages: it is
  // only appended to, and a repair cuts it or a rewrite replaces it (an
  // open rewrites the manifest, for the writer's generation, not the log).
  std::string TranscriptStamp(std::string_view ref) const override;

 private:
  std::shared_ptr<session::Service> service_;
};

// The child transcript of one run.
class Transcript : public agent::SubagentTranscript,
                   public agent::SubagentCancellation,
                   public agent::SessionCheckpointer,
                   public agent::SessionEventRecorder,
                   public agent::SessionMessageMutationRecorder,
                   public agent::SessionModelContextRecorder,
                   public agent::SessionContextMaintenanceReader,
                   public agent::SessionContextMaintenanceRecorder,
                   public agent::SessionCacheIdentity {
 public:
  ~Transcript() override;

  // Commits the messages as one batch of "message/complete" events (not
  // flushed). An empty list commits nothing; a message whose id is blank
  // refuses the whole list with "subagent message requires a stable id".
  Error RecordSessionMessages(const Context& ctx, std::string_view label,
                              const std::vector<provider::Message>& messages) override;
  // The same with one "message/upsert" event.
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view label,
                                   const provider::Message& message) override;
  // Replaces the model context ("model/context-replace", then the
  // maintenance record when given) and flushes: accepted once committed,
  // durable once the flush covers the batch.
  agent::SessionModelContextCommitResult RecordSessionModelContext(const Context& ctx,
                                                                   const agent::SessionModelContextCommit& commit,
                                                                   Error* err) override;
  // The maintenance record alone, committed and flushed.
  agent::SessionModelContextCommitResult RecordSessionContextMaintenance(const Context& ctx,
                                                                         const agent::SessionContextMaintenance& m,
                                                                         Error* err) override;
  // The latest maintenance record of the child session, or none.
  std::optional<agent::SessionContextMaintenance> SessionContextMaintenance() override;
  // "subagent", NUL, host id, NUL, session id, NUL, storage generation.
  std::string ProviderCacheSessionIdentity() override;
  // The model context of the child session's execution snapshot.
  std::vector<provider::Message> Messages();

  // Makes everything committed durable; after Close "session execution
  // generation no longer owns commit authority".
  Error Flush(const Context& ctx) override;
  // Commits the bound conversation's messages that no record reached (by
  // id), then flushes like Flush; the boundary only labels that batch.
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;
  // Flushes, notes the execution idle, unbinds it, releases the binding and
  // closes the owner; runs once, later calls return the first result.
  Error Close(const Context& ctx) override;

  // Stores the cancel step (none clears it) unless closed.
  void SetCancellation(std::function<void()> cancel) override;
  // Runs the stored cancel step outside the transcript's lock; true when
  // there was one and the transcript is open, else false doing nothing.
  bool Cancel();

  // The child's conversation, whose messages CheckpointSession catches up.
  void BindConversation(std::shared_ptr<agent::Session> conversation) override;

  struct state;  // shared with the runtime's handle of the execution

 private:
  friend class Store;
  explicit Transcript(std::shared_ptr<state> st);
  Error recordMessages(const Context& ctx, std::string_view kind, std::string_view label,
                       const std::vector<provider::Message>& messages);
  std::shared_ptr<state> st_;
};

}  // namespace tw::subagentpersist
