/*
 * Decides whether the reasoning stored in assistant messages can go back to a given provider, and
 * rewrites a history where it cannot. What a provider needs is found by casting it to optional
 * interfaces, with defaults where it has none. The projections first let the provider convert
 * messages, then reduce those that still lack needed reasoning to their text or drop them. They
 * build a new list only when something changes, never edit their input, and report the change
 * beside the result.
 */
#include "provider/replay.h"

#include <optional>

#include "base/strings.h"

namespace tw::provider {
namespace {

bool Blank(std::string_view s) {
  return TrimSpace(s).empty();
}

// The reasoning finished as far as both the provider and this system know.
bool CompleteReplayEvidence(const Message& m) {
  if (m.reasoning_status == "incomplete" || m.reasoning_status == "in_progress") return false;
  // A missing state counts as finished, while a state other than the two named here does not.
  return m.reasoning_state.empty() || m.reasoning_state == "complete" || m.reasoning_state == "empty";
}

// The members of a raw responses item read here.
struct RawItemFields {
  std::string id;
  std::string type;
  std::string status;
  // Content and summary stay raw because only their presence matters here, not their shape.
  json::RawMessage content;
  json::RawMessage summary;
  std::string encrypted_content;
};
TW_JSON_FIELDS(RawItemFields, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(content, "content"), TW_JSON_FIELD(summary, "summary"),
               TW_JSON_FIELD(encrypted_content, "encrypted_content"));

// Gives nothing for an item that does not decode. The callers then treat it as an item without an
// ID that is not reasoning.
std::optional<RawItemFields> DecodeRawItem(std::string_view raw) {
  Result<RawItemFields> fields = json::Unmarshal<RawItemFields>(raw);
  if (!fields.ok()) return std::nullopt;
  return std::move(*fields);
}

// An explicit JSON null counts as absent, but an empty array counts as present.
bool PresentNotNull(const json::RawMessage& v) {
  return !v.empty() && v.str() != "null";
}

std::optional<Message> CompatibleReplayMessage(const Provider* p, const Message& m) {
  // Unfinished reasoning is turned away before the converter is asked, so a conversion cannot make
  // it look complete.
  if (p == nullptr || m.role != kRoleAssistant || !CompleteReplayEvidence(m)) return std::nullopt;
  const auto* converter = dynamic_cast<const ReasoningReplayConverter*>(p);
  if (converter == nullptr) return std::nullopt;
  auto [converted, ok] = converter->ConvertReasoningReplay(m);
  if (!ok) return std::nullopt;
  return std::move(converted);
}

// Replaces each of the first n messages that p converts by its conversion.
std::pair<MessageList, bool> ProjectCompatibleReplay(const Provider* p, const MessageList& history, size_t n) {
  std::optional<MessageListBuilder> out;
  for (size_t i = 0; i < n && i < history.size(); ++i) {
    std::optional<Message> converted = CompatibleReplayMessage(p, history[i]);
    if (!converted) continue;
    // The builder is made at the first conversion and takes over the whole history, also the part
    // after n, so index i means the same message in both lists. Without a conversion the history
    // itself is returned.
    if (!out) {
      out.emplace();
      out->KeepRange(history, 0, history.size());
    }
    out->Mutable(i) = std::move(*converted);
  }
  if (!out) return {history, false};
  return {out->Build(), true};
}

// Removes the tool calls and searches along with the reasoning, leaving the text of the turn. A
// caller then has to remove the results of those calls as well.
Message WithoutReasoning(const Message& m) {
  Message c = m;
  c.reasoning_content.clear();
  c.reasoning_signature.clear();
  c.reasoning_id.clear();
  c.reasoning_status.clear();
  c.reasoning_state.clear();
  c.thinking_blocks.clear();
  c.tool_calls.clear();
  c.responses_items.clear();
  c.server_search.clear();
  return c;
}

std::pair<MessageList, bool> ProjectReplaySafe(const Provider* p, const MessageList& history, size_t n, bool strict) {
  auto [list, changed] = ProjectCompatibleReplay(p, history, n);
  // Tells whether a message needs reasoning that it lacks. With strict set, a message that
  // CanReplayAssistantMessage accepts is still kept, for example through the empty-reasoning
  // fallback; without it, such a message is given up too.
  auto unreplayable = [&](const Message& m) {
    if (m.role != kRoleAssistant) return false;
    if (!RequiresAssistantReasoningReplay(p, m) || HasReplayableReasoning(p, m)) return false;
    return !strict || !CanReplayAssistantMessage(p, m);
  };
  // Conversion replaces messages one for one, so these marks and n still fit the positions of the
  // original history.
  std::vector<bool> drop_marks(list.size(), false);
  bool any = false;
  for (size_t i = 0; i < n && i < list.size(); ++i) {
    if (unreplayable(list[i])) {
      drop_marks[i] = true;
      any = true;
    }
  }
  if (!any) return {list, changed};

  MessageListBuilder out;
  out.Reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Message& m = list[i];
    if (!drop_marks[i]) {
      out.Keep(list.ref(i));
      continue;
    }
    // A marked message with only blank text leaves nothing behind.
    if (!Blank(m.content)) out.Add(WithoutReasoning(m));
    // The skip may pass n. For user, assistant with a call, tool, user and n = 2, a marked
    // assistant message takes the tool message at index 2 with it, although that lies outside the
    // prefix.
    if (!m.tool_calls.empty()) {
      // Its tool results answered calls that no longer exist.
      while (i + 1 < list.size() && list[i + 1].role == kRoleTool && !list[i + 1].local_only) ++i;
    }
  }
  return {out.Build(), true};
}

// Names the same fields that ProjectReasoningStripped clears or resets; a field added to one has
// to be added to the other.
bool CarriesAnyReasoning(const Message& m) {
  return !m.reasoning_content.empty() || !m.reasoning_signature.empty() || !m.reasoning_id.empty() ||
         !m.reasoning_status.empty() || !m.reasoning_state.empty() || !m.thinking_blocks.empty() ||
         !m.responses_items.empty();
}

std::pair<MessageList, bool> ProjectReasoningStripped(const Provider* p, const MessageList& history, size_t n) {
  std::optional<MessageListBuilder> stripped;
  for (size_t i = 0; i < n && i < history.size(); ++i) {
    const Message& m = history[i];
    if (m.role != kRoleAssistant || !CarriesAnyReasoning(m)) continue;
    if (!stripped) {
      stripped.emplace();
      stripped->KeepRange(history, 0, history.size());
    }
    Message& c = stripped->Mutable(i);
    c.reasoning_content.clear();
    c.reasoning_signature.clear();
    c.reasoning_id.clear();
    c.reasoning_status.clear();
    // Set and not cleared, because CompleteReplayEvidence takes an empty state for finished
    // reasoning.
    c.reasoning_state = std::string(kReasoningIncomplete);
    c.thinking_blocks.clear();
    c.responses_items.clear();
  }
  MessageList base = stripped ? stripped->Build() : history;
  // Not strict, so a message that needs reasoning and has just lost it is reduced to its text even
  // if the provider has a fallback for empty reasoning.
  auto [projected, changed] = ProjectReplaySafe(p, base, n, false);
  // The changed flag covers only the second pass; the comparison with the history adds the
  // stripping.
  return {projected, changed || !base.SameAs(history)};
}

}  // namespace

ReasoningReplayCapabilities ReplayCapabilities(const Provider* p) {
  // The cast gives null for a null provider too, so that case also ends in the default
  // capabilities.
  if (const auto* c = dynamic_cast<const ReasoningCapabilitiesProvider*>(p)) return c->ReasoningReplayCapabilities();
  return {};
}

bool RequiresAssistantReasoningReplay(const Provider* p, const Message& message) {
  if (p == nullptr) return false;
  // A provider with its own policy has the last word. Otherwise a round-trip rule covers each
  // message, and the weaker tool-call rule only messages that carry calls.
  if (const auto* policy = dynamic_cast<const AssistantReasoningReplayPolicy*>(p)) {
    return policy->RequiresAssistantReasoningReplay(message);
  }
  if (RequiresReasoningRoundTrip(p)) return true;
  return !message.tool_calls.empty() && RequiresToolCallReasoning(p);
}

bool AllowsEmptyReasoningFallback(const Provider* p) {
  if (const auto* policy = dynamic_cast<const EmptyReasoningFallbackPolicy*>(p)) {
    return policy->AllowsEmptyReasoningFallback();
  }
  return false;
}

bool HasReplayableReasoning(const Provider* p, const Message& m) {
  if (!CompleteReplayEvidence(m)) return false;
  const ReasoningReplayCapabilities caps = ReplayCapabilities(p);
  // Signed or block-shaped reasoning is checked block by block, and one bad block fails the
  // message. A redacted block needs its data; a thinking block needs a signature, or just text
  // where the provider does not insist on signatures; other types fail.
  if (caps.require_signature || caps.format == kReplayFormatAnthropicThinking) {
    if (!m.thinking_blocks.empty()) {
      for (const ThinkingBlock& b : m.thinking_blocks) {
        bool ok = false;
        if (b.type == "redacted_thinking") {
          ok = !b.data.empty();
        } else if (b.type == "thinking") {
          ok = !Blank(b.signature) || (!caps.require_signature && !Blank(b.thinking));
        }
        if (!ok) return false;
      }
      return true;
    }
    // Without blocks, a signature that is required or present decides alone. If it is neither, the
    // plain reasoning text is judged at the end.
    if (caps.require_signature || !m.reasoning_signature.empty()) return !Blank(m.reasoning_signature);
  }
  // One replayable item is enough here; with none, the plain text can still qualify.
  if (caps.format == kReplayFormatResponsesItems) {
    for (const json::RawMessage& item : m.responses_items) {
      if (IsReplayableResponsesReasoning(item.str())) return true;
    }
  }
  return !Blank(m.reasoning_content);
}

std::string_view DecideReasoningReplay(const Provider* p, bool finished, const Message& m) {
  if (!RequiresAssistantReasoningReplay(p, m)) return kReplayDirect;
  if (!finished) return kReplayReject;
  // Has to come before the fallback below, which does not look at the evidence itself and would
  // accept reasoning that was cut off.
  if (!CompleteReplayEvidence(m)) return kReplayReject;
  if (HasReplayableReasoning(p, m)) return kReplayDirect;
  if (CompatibleReplayMessage(p, m)) return kReplayCompatible;
  if (AllowsEmptyReasoningFallback(p)) return kReplayCompatible;
  // The reasoning is needed and finished, but there is nothing to send, to convert or to leave
  // empty.
  return kReplayRecover;
}

bool CanReplayAssistantMessage(const Provider* p, const Message& m) {
  // Treats the turn as finished, as fits a stored message; the message's own status and state can
  // still lead to a reject.
  std::string_view d = DecideReasoningReplay(p, true, m);
  return d == kReplayDirect || d == kReplayCompatible;
}

MessageList ProjectReplaySafeMessages(const Provider* p, const MessageList& history) {
  return ProjectReplaySafe(p, history, history.size(), true).first;
}

std::pair<MessageList, bool> ProjectReasoningStrippedMessages(const Provider* p, const MessageList& history) {
  return ProjectReasoningStripped(p, history, history.size());
}

std::pair<MessageList, bool> ProjectReasoningStrippedMessagesPrefix(const Provider* p, const MessageList& history,
                                                                    int64_t n) {
  // For a history of three messages, n = 3 covers all of them, while -1 or 4 returns the history
  // untouched.
  if (n < 0 || static_cast<uint64_t>(n) > history.size()) return {history, false};
  return ProjectReasoningStripped(p, history, static_cast<size_t>(n));
}

bool IsReplayableResponsesReasoning(std::string_view raw_item) {
  std::optional<RawItemFields> f = DecodeRawItem(raw_item);
  if (!f || f->type != "reasoning") return false;
  if (f->status == "in_progress" || f->status == "incomplete") return false;
  // One of the three is enough; a reasoning item with just an ID and a type has nothing to replay.
  return !f->encrypted_content.empty() || PresentNotNull(f->content) || PresentNotNull(f->summary);
}

// An item with a known ID replaces the earlier one at its old position, so the order stays. With a
// and b stored, a new a gives a, b and a new c gives a, b, c. Items without an ID, or that do not
// decode, are appended each time. The returned reference is the caller's own vector.
std::vector<json::RawMessage>& UpsertResponsesItem(std::vector<json::RawMessage>& items, const json::RawMessage& item) {
  std::optional<RawItemFields> f = DecodeRawItem(item.str());
  if (f && !f->id.empty()) {
    for (json::RawMessage& existing : items) {
      std::optional<RawItemFields> e = DecodeRawItem(existing.str());
      if (e && e->id == f->id) {
        existing = item;
        return items;
      }
    }
  }
  items.push_back(item);
  return items;
}

std::vector<json::RawMessage> WithoutResponsesReasoning(const std::vector<json::RawMessage>& items) {
  std::vector<json::RawMessage> out;
  out.reserve(items.size());
  for (const json::RawMessage& item : items) {
    std::optional<RawItemFields> f = DecodeRawItem(item.str());
    // An item that does not decode is kept, since it cannot be told to be reasoning.
    if (f && f->type == "reasoning") continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace tw::provider
