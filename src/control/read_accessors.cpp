// Small reads of the session's conversation and the executor's figures for
// the front ends; each answers with an empty value without an agent.

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "balance/balance.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/turn_events.h"
#include "session/runtime.h"
#include "session/session.h"

namespace tw::control {

namespace {

// Without a session the answer is an empty list, not an error. The messages come from a snapshot,
// so the caller gets a vector of its own.
std::vector<provider::Message> agentMessages(const std::shared_ptr<agent::Agent>& a) {
  agent::SessionPtr s = a->Session();
  return s ? s->Snapshot().ToVector() : std::vector<provider::Message>{};
}

// The lists hold pointers to messages, so each element is dereferenced and the message itself
// copied.
template <typename List>
std::vector<provider::Message> copyMessages(const List& list) {
  std::vector<provider::Message> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(*m);
  return out;
}

}  // namespace

// Chooses among three sources. The agent's own messages answer while no runtime is bound or its
// event sequence is still 0; an exclusive binding answers with the projection's model messages;
// otherwise the durable messages and the agent's are compared.
std::vector<provider::Message> Controller::History() const {
  if (!executor_) return {};
  const binding b = v3Binding();
  if (!b.runtime) return agentMessages(executor_);
  std::shared_ptr<session::Session> s = b.runtime->Session();
  session::Snapshot exec = s->ExecutionSnapshot();
  if (exec.event_sequence == 0) return agentMessages(executor_);
  if (b.exclusive) return copyMessages(exec.projection.model_messages);
  const session::Snapshot full = s->snapshot(true, false);
  std::vector<provider::Message> agent = agentMessages(executor_);
  const auto& durable = full.projection.messages;
  // The agent's list wins only if it is strictly longer and begins with every durable message.
  // With 3 durable and 5 agent messages whose first 3 match, all 5 are returned; one mismatch
  // gives the 3 durable ones.
  if (agent.size() > durable.size()) {
    bool prefix = true;
    for (size_t i = 0; i < durable.size() && prefix; ++i) prefix = agent[i] == *durable[i];
    if (prefix) return agent;
  }
  return copyMessages(durable);
}

// Counts the agent's session only, so it can differ from the size of History() when that answers
// from the runtime.
int64_t Controller::HistoryLen() const {
  if (!executor_) return 0;
  agent::SessionPtr s = executor_->Session();
  return s ? static_cast<int64_t>(s->Len()) : 0;
}

// The first number is the tokens used, the second the size of the window.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  if (!executor_) return {0, 0};
  return {executor_->ContextUsedTokens(), executor_->ContextLimits().window};
}

double Controller::CompactRatio() const {
  return executor_ ? executor_->CompactRatio() : 0;
}

std::optional<provider::Usage> Controller::LastUsage() const {
  if (!executor_) return std::nullopt;
  return executor_->LastUsage();
}

std::pair<int64_t, int64_t> Controller::SessionCache() const {
  if (!executor_) return {0, 0};
  return executor_->SessionCache();
}

std::vector<event::Todo> Controller::Todos() const {
  if (turnevent::Ledger ledger = turnEventLedger()) {
    std::optional<std::vector<event::Todo>> todos = ledger.GetTodoState().todos;
    return todos ? *todos : std::vector<event::Todo>{};
  }
  return volatileTodoState().first;
}

// A blank address is a success without a value, which callers must tell apart from an error. The
// fetch gets at most 12 seconds.
Result<std::optional<balance::Balance>> Controller::Balance(const Context& ctx) const {
  if (TrimSpace(balance_url_).empty()) return std::optional<balance::Balance>();
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(12));
  Result<std::optional<balance::Balance>> out =
      balance::FetchWithClient(bounded, balance_client_.get(), balance_url_, balance_key_);
  cancel();
  return out;
}

}  // namespace tw::control
