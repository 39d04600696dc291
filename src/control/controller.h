#pragma once

// The session controller, as far as the agent needs it: bound to a writable
// session, it makes the agent's conversation durable. It is installed as the
// agent's session checkpointer: every committed batch of messages becomes
// "message/complete" events of one session batch, an edited message a
// "message/upsert" event, and the checkpoints before a model request or a
// top-level tool flush the session to disk.
//
// Threads: the recorder operations may be called from any thread; commits
// are serialised by the controller's commit lock.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/agent.h"

namespace tw::session {
class Session;
}  // namespace tw::session

namespace tw::control {

class Controller : public agent::SessionCheckpointer,
                   public agent::SessionEventRecorder,
                   public agent::SessionMessageMutationRecorder,
                   public agent::SessionCacheIdentity {
 public:
  // A controller on a writable session (null: nothing is recorded).
  explicit Controller(std::shared_ptr<session::Session> session);

  // Commits one "message/complete" event per message as one batch with the
  // operation id "messages:<scope>:<next sequence>". A message without an id
  // fails the whole call with "record session message: missing stable
  // message id". Nothing to do without a session or messages.
  Error RecordSessionMessages(const Context& ctx, std::string_view scope,
                              const std::vector<provider::Message>& messages) override;
  // Commits one "message/upsert" event keyed by the message's id.
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view scope,
                                   const provider::Message& message) override;
  // "before_top_level_tool" and "before_model" flush the session and return
  // its error; any other boundary returns at once.
  Error CheckpointSession(const Context& ctx, std::string_view boundary) override;
  // The session id.
  std::string ProviderCacheSessionIdentity() override;

  // Waits until every accepted event is durable; the durable sequence.
  Result<uint64_t> flushSessionEvents(const Context& ctx);

  // The conversation the session log holds, oldest first.
  std::vector<provider::Message> SessionMessages() const;

 private:
  std::shared_ptr<session::Session> session_;
  std::mutex commit_mu_;
};

}  // namespace tw::control
