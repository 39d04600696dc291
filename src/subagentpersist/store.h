#pragma once

// The persistence of subagent runs over the nested child-session service of
// a session store (".subagents"): each run's transcript is a child session
// whose id is the run's reference. The store creates the child session with
// its initial messages and binds it as the execution of its runtime (noted
// "running" with the activity "subagent") until the transcript closes; it
// reads a child's messages back and deletes child sessions.
//
// Threads: the store may be used from any task; a transcript serialises its
// operations with its own mutex.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::subagentpersist {

class Store final : public agent::SubagentPersistence {
 public:
  // `service` is the nested child-session service (session::Service::Subagents).
  explicit Store(std::shared_ptr<session::Service> service);

  std::string Root() const override;
  Result<std::shared_ptr<agent::SubagentTranscript>> Create(const Context& ctx, const agent::SubagentMeta& meta,
                                                            const std::vector<provider::Message>& initial) override;
  Error Delete(const Context& ctx, std::string_view ref) override;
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
                   public agent::SessionEventRecorder {
 public:
  ~Transcript() override;
  // Flushes the child session's pending events; after Close "session
  // execution generation no longer owns commit authority".
  Error Flush(const Context& ctx) override;
  // Flushes, notes the execution idle, unbinds it and lets the session go;
  // runs once, later calls return the first result.
  Error Close(const Context& ctx) override;
  // Stores the cancel step (none clears it) unless closed.
  void SetCancellation(std::function<void()> cancel) override;
  // Runs the stored cancel step; true when there was one and the transcript
  // is open.
  bool Cancel();

  // The child's conversation: CheckpointSession commits its messages not
  // yet recorded (by id) as one batch.
  void BindConversation(std::shared_ptr<agent::Session> conversation) override;
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;

  struct state;  // shared with the runtime's handle of the execution
  // Commits the messages as one batch of "message/complete" events.
  Error RecordSessionMessages(const Context& ctx, std::string_view reason,
                              const std::vector<provider::Message>& messages) override;

 private:
  friend class Store;
  explicit Transcript(std::shared_ptr<state> st);
  std::shared_ptr<state> st_;
};

}  // namespace tw::subagentpersist
