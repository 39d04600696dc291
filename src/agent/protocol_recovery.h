#pragma once

// Protocol recovery and reasoning-replay repair, the agent's private parts:
// the recovery request a turn carries, the digests that tie a record to the
// conversation it was made for, the per-sampling repair budget and the
// message fingerprint and prefix resolution of the strong projection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"
#include "provider/provider.h"

namespace tw::agent {

// The recovery a turn asked for; read and changed only by that turn's task.
struct protocolRecoveryRequest {
  std::string id;
  provider::ProtocolRecoveryRecord record;
  bool ready = false;
  bool consumed = false;
};
std::shared_ptr<protocolRecoveryRequest> protocolRecoveryFromContext(const Context& ctx);

// The protocol history of messages: no host-origin user messages, the
// provider-visible projection, work durations and creation times zeroed.
std::vector<provider::Message> protocolHistory(const std::vector<provider::Message>& messages);
// SHA-256 (64 hex digits) of the JSON list of the messages' stored forms.
std::string protocolMessagesDigest(const std::vector<provider::Message>& messages);
// SHA-256 of the JSON encoding of a list of strings.
std::string protocolStringsDigest(const std::vector<std::string>& values);
// The digest of the run states of the conversation's tool results.
std::string protocolEvidenceDigest(const std::vector<provider::Message>& messages);

// One sampling's reasoning repair.
struct reasoningReplayRecoveryBudget {
  bool persisted = false;  // stored as a consumed protocol-recovery record
  int retries = 0;         // repairs made in this sampling: 0 or 1
  bool local = false;      // the repair was the missing-reasoning retry
  int64_t cutoff = 0;      // request messages the repair covers
  std::string anchor;      // fingerprint of the last covered message
};

// The recovery state of one sampling, as far as reasoning repairs go.
struct samplingRecoveryState {
  reasoningReplayRecoveryBudget replay_budget;
  bool replay_retried = false;
  bool missing_reasoning_retried = false;
};

// 32 hex digits identifying the provider-visible form of one message; empty
// when it has no stored form.
std::string reasoningReplayMessageFingerprint(const provider::Message& message);
// The least prefix length k >= n whose last message has the anchor's
// fingerprint (n itself for an empty anchor); 0 when none.
int64_t resolveReasoningReplayPrefix(const provider::MessageList& messages, int64_t n, const std::string& anchor);
// Whether the replayable reasoning items fit the byte limit (any size for a
// limit below 1).
bool withinReasoningItemsLimit(const std::vector<json::RawMessage>& items, int64_t limit);

}  // namespace tw::agent
