#pragma once

// The context projection: a replacement list of messages for the first N
// messages of the transcript (the covered prefix), bound to the exact
// content of that prefix by digests. The model sees the projection's
// messages followed by every transcript message from N on; a projection
// that no longer matches the transcript is ignored (the model then sees the
// whole transcript), never patched. Pure functions here; the agent's own
// state and operations are in agent.h.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_maintenance.h"
#include "agent/conversation_session.h"
#include "base/clock.h"

namespace tw::provider {
class MessageList;
}  // namespace tw::provider

namespace tw::agent {

// One installed projection.
struct ContextProjection {
  Transcript messages;              // "messages": never empty when installed
  uint64_t transcript_version = 0;  // "transcript_version"
  uint64_t projection_version = 0;  // "projection_version"
  int64_t covered_count = 0;        // "covered_count"
  std::string covered_prefix_hash;  // "covered_prefix_hash"
  std::string pinned_context_hash;  // "pinned_context_hash"
  std::string summary_hash;         // "summary_hash"
  int64_t source_tokens = 0;        // "source_tokens"
  int64_t projection_tokens = 0;    // "projection_tokens"
  std::string view_input_hash;      // "view_input_hash"
  std::string view_output_hash;     // "view_output_hash"
  ReceiptTime created_at;           // "created_at"
};

// The agent's whole projection state; no messages means none is installed.
struct CompactionState {
  uint64_t transcript_version = 0;                                // "transcript_version"
  ContextProjection projection;                                   // "projection"
  std::string prompt_cache_key;                                   // "prompt_cache_key"
  uint64_t generation = 0;                                        // "generation"
  std::shared_ptr<const ContextMaintenanceReceipt> last_receipt;  // "last_receipt"
  ReceiptTime updated_at;                                         // "updated_at"
};

// First 16 bytes of the SHA-256 of the compact JSON wire form of the
// messages (what a provider sees of them: role, content, images, reasoning,
// tool calls and results, raw response items), as 32 hex digits. The wire
// form of each message is streamed into the hash; nothing else of a message
// (identifiers, origins, times, local marks, receipts, bookkeeping) counts.
// Empty when a message cannot be viewed for storage.
std::string providerVisibleFingerprint(const Transcript& messages);
std::string providerVisibleFingerprint(const std::vector<provider::Message>& messages);
// providerVisibleFingerprint of provider::ModelMessages(messages), with each
// message projected alone (the projection drops local-only messages and
// rewrites every other one by itself): at most one message is copied.
std::string modelProjectionFingerprint(const std::vector<provider::Message>& messages);
std::string modelProjectionFingerprint(const provider::MessageList& messages);
// First 16 bytes of the SHA-256 of the text as 32 hex digits; empty for "".
std::string summaryContentHash(std::string_view text);
// The fingerprint of the first n messages after the provider projection and
// normalisation; empty for n <= 0 or a list shorter than n.
std::string coveredPrefixHash(const Transcript& messages, int64_t n);

// Whether the state applies to the transcript under the cache key (an
// empty key skips the key test).
bool projectionValid(const Transcript& transcript, std::string_view cache_key, const CompactionState& state);
bool projectionContentValid(const Transcript& transcript, const CompactionState& state);
// A covered prefix whose only change is a refreshed leading system prompt.
bool projectionMatchesAfterSystemRefresh(const Transcript& transcript, int64_t n, const CompactionState& state);

// The model-visible list of the transcript under the state (the
// projection's messages with the transcript's current leading system
// messages, then the transcript from the covered count on), and whether the
// projection applied.
std::pair<Transcript, bool> applyProjection(const Transcript& transcript, std::string_view cache_key,
                                            const CompactionState& state);

// The three parts trimmed and joined with "|".
std::string promptCacheKey(std::string_view workspace, std::string_view session_identity, std::string_view model);

// Adjacent user messages merged, a compaction summary leading its run.
std::vector<provider::Message> coalesceProjectionUserRuns(const std::vector<provider::Message>& messages);

// Role "user" and content that, after leading newlines and spaces, begins
// with "<compaction-summary>".
bool isCompactionSummaryMessage(const provider::Message& message);

}  // namespace tw::agent
