#pragma once

// Reasoning replay: whether the reasoning that an assistant message of a
// history carries can go back to a provider as it is ("direct"), after the
// provider converts it ("compatible"), only after the agent recovers the
// history ("recover"), or not at all ("reject"); and the projections that
// keep only replayable assistant messages in a history. Adapters call the
// projections before building a request; the agent drives the decisions.
//
// A null provider has no policy. Nothing here modifies the caller's list or
// messages: a projection returns the very list it was given when nothing
// changes (MessageList::SameAs tells), otherwise a new list.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tw::provider {

// Replay formats.
inline constexpr std::string_view kReplayFormatAnthropicThinking = "anthropic-thinking";
inline constexpr std::string_view kReplayFormatResponsesItems = "responses-items";
inline constexpr std::string_view kReplayFormatChatCompletions = "chat-completions";

// Replay decisions.
inline constexpr std::string_view kReplayDirect = "direct";
inline constexpr std::string_view kReplayCompatible = "compatible";
inline constexpr std::string_view kReplayRecover = "recover";
inline constexpr std::string_view kReplayReject = "reject";

// What a provider reports about replaying reasoning.
struct ReasoningReplayCapabilities {
  std::string format;              // one of the kReplayFormat values, or empty
  bool require_signature = false;  // replayed reasoning must carry a signature
  // The adapter's way of replaying a message without reasoning: "empty-field",
  // "omit-item" or empty. The decisions here do not read it.
  std::string empty_fallback;

  bool operator==(const ReasoningReplayCapabilities&) const = default;
};

// Optional: the provider's replay report.
class ReasoningCapabilitiesProvider {
 public:
  virtual ~ReasoningCapabilitiesProvider() = default;
  virtual provider::ReasoningReplayCapabilities ReasoningReplayCapabilities() const = 0;
};

// Optional: converts reasoning that cannot be replayed as it is into a form
// the provider accepts. Returns the (possibly changed) message and whether it
// converted it.
class ReasoningReplayConverter {
 public:
  virtual ~ReasoningReplayConverter() = default;
  virtual std::pair<Message, bool> ConvertReasoningReplay(const Message& message) const = 0;
};

// ---------------------------------------------------------------------------
// Policy probes.

// The provider's report, or all fields empty.
ReasoningReplayCapabilities ReplayCapabilities(const Provider* p);
// The provider's AssistantReasoningReplayPolicy answer; without one, true
// when it requires reasoning round trips, or when the message has tool calls
// and it requires tool-call reasoning; else false.
bool RequiresAssistantReasoningReplay(const Provider* p, const Message& message);
// The provider's EmptyReasoningFallbackPolicy answer; false without one.
bool AllowsEmptyReasoningFallback(const Provider* p);

// ---------------------------------------------------------------------------
// Decisions.

bool HasReplayableReasoning(const Provider* p, const Message& message);
// `finished` tells whether the response that produced the message finished;
// judge messages of a stored history with it set.
std::string_view DecideReasoningReplay(const Provider* p, bool finished, const Message& message);
// DecideReasoningReplay with `finished` set is "direct" or "compatible".
bool CanReplayAssistantMessage(const Provider* p, const Message& message);

// ---------------------------------------------------------------------------
// Projections.

// The strict replay-safe projection of the whole history: an assistant
// message that must replay reasoning, has none that is replayable and that
// the provider can neither convert nor cover with the empty fallback loses
// its reasoning, tool calls, raw items and searches (or disappears when its
// text is blank, together with the tool results that answered its calls).
MessageList ProjectReplaySafeMessages(const Provider* p, const MessageList& history);
// Removes all reasoning from the assistant messages (marking it
// "incomplete"), then applies the non-strict replay-safe projection. The
// flag tells whether anything changed.
std::pair<MessageList, bool> ProjectReasoningStrippedMessages(const Provider* p, const MessageList& history);
// The same for the first n messages only; the input and false when n is
// negative or beyond the list.
std::pair<MessageList, bool> ProjectReasoningStrippedMessagesPrefix(const Provider* p, const MessageList& history,
                                                                    int64_t n);

// ---------------------------------------------------------------------------
// Raw responses reasoning items.

// A decodable item of "type" "reasoning" whose "status" is neither
// "in_progress" nor "incomplete" and that carries encrypted content, or a
// "content" or "summary" that is present and not null.
bool IsReplayableResponsesReasoning(std::string_view raw_item);
// Overwrites, in place, the item with the same non-empty "id" with a copy of
// item; otherwise appends a copy. Returns items.
std::vector<json::RawMessage>& UpsertResponsesItem(std::vector<json::RawMessage>& items, const json::RawMessage& item);
// The items whose "type" is not "reasoning", in order; items that do not
// decode are kept.
std::vector<json::RawMessage> WithoutResponsesReasoning(const std::vector<json::RawMessage>& items);

}  // namespace tw::provider
