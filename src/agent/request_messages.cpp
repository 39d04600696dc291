// The messages and tools of a model request as the turn loop builds them,
// shared by the ordinary requests, the summary requests and every estimate
// of what a request would cost.

#include <re2/re2.h>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/pinned_revision.h"
#include "agent/turn_context.h"
#include "provider/projection.h"
#include "provider/repair.h"
#include "provider/temperature.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// A trailing execution-policy block of a user message, with the newlines
// before it and the white space after it.
const RE2& executionPolicyBlock() {
  static const RE2* re = new RE2(R"((?s)\n*<execution-policy(?:\s+[^>]*)?>.*?</execution-policy>\s*$)");
  return *re;
}

}  // namespace

std::vector<provider::Message> Agent::normalizeModelRequestMessages(std::vector<provider::Message> messages) const {
  // Calls that never ran replay with arguments a provider accepts (a call
  // cut off at the output limit holds half a JSON object), archived batches
  // replay as text; only then are the host's own fields dropped.
  // Each step works in place on the one copy this call owns.
  messages = provider::projectMessages(provider::RepairHistoryForReplay(std::move(messages)), false, false);
  for (provider::Message& m : messages) {
    m.created_at = 0;
    if (m.role == "user") RE2::Replace(&m.content, executionPolicyBlock(), "");
  }
  return messages;
}

int64_t Agent::estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const {
  provider::Request req;
  req.messages = provider::MessageList(normalizeModelRequestMessages(messages));
  req.tools = providerToolSchemas();
  req.temperature = provider::OptionalTemperature(impl_->cfg.temperature);
  req.max_tokens = impl_->cfg.max_output_tokens;
  return estimatedRequestTokens(req);
}

bool isPinnedContextRevisionMessage(const provider::Message& m) {
  return IsPinnedContextRevision(m);
}

bool isSessionContextMessageForFold(const provider::Message& m) {
  return isSessionContextMessage(m);
}

std::vector<provider::Message> requestMessagesWithSystemPrompt(const std::string& prompt,
                                                               const provider::MessageList& visible) {
  provider::MessageList projected = provider::ProjectionMessages(visible);
  std::vector<provider::Message> out;
  out.reserve(projected.size() + 1);
  if (!prompt.empty()) {
    provider::Message sys;
    sys.role = "system";
    sys.content = prompt;
    out.push_back(std::move(sys));
  }
  for (const provider::Message& m : projected) {
    if (!prompt.empty() && m.role == "system") continue;
    out.push_back(m);
  }
  return out;
}

std::vector<provider::Message> Agent::requestVisibleMessages() const {
  return requestMessagesWithSystemPrompt(impl_->cfg.system_prompt, provider::MessageList(modelVisibleMessages()));
}

}  // namespace tw::agent
