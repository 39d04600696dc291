#pragma once

// Input items of the responses interface and their byte form. Every object
// this package writes has its members in sorted order (the interface's body
// and the conversation digest depend on it); values marked verbatim, such as
// tool parameters, are spliced as given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tw::provider::responses {

// A JSON object written with its members sorted by name (bytewise). Values
// are already-encoded JSON texts.
class SortedObject {
 public:
  SortedObject& String(std::string_view key, std::string_view value);
  SortedObject& Bool(std::string_view key, bool value);
  SortedObject& Int(std::string_view key, int64_t value);
  SortedObject& Double(std::string_view key, double value);
  // Already-encoded JSON, copied as given.
  SortedObject& Raw(std::string_view key, std::string json_text);
  SortedObject& Array(std::string_view key, const std::vector<std::string>& elements);
  bool Has(std::string_view key) const { return members_.count(std::string(key)) > 0; }
  // The compact text; fails when a value is not valid JSON.
  Result<std::string> Encode() const;
  // The compact text without validating raw values (for values built here).
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// "[e1,e2,...]".
std::string JoinArray(const std::vector<std::string>& elements);

// The text part that heads the images returned by tool calls.
inline constexpr std::string_view kToolImagesText = "Images returned by the preceding tool call(s):";

// An image content part for a reference: by URL (a data URL or an http(s)
// image URL) or by file identifier; nothing for anything else.
std::optional<std::string> inputImagePart(std::string_view ref);

// A stored "web_search_call" item fit for replay (at most 512 KiB, a JSON
// object with a non-blank string "id" and "status" "completed"), in its
// sorted form.
std::optional<std::string> decodeReplayableWebSearchItem(std::string_view raw);

// The input items of a message list, each in its sorted form: tool results
// as function call outputs (their images gathered into one user message
// before the next message that is not a tool result), assistant messages as
// their replayable reasoning items (or one built from the reasoning text),
// replayed web searches, text and function calls, and user and system
// messages as message items.
std::vector<std::string> messagesToInput(const MessageList& messages, bool vision, bool web_search_replay,
                                         bool summary_required);

// The text of the leading system message (empty when the first message is
// not one) and the remaining messages.
// The remaining messages stay shared with the given list.
std::pair<std::string, MessageList> splitInstructions(const MessageList& messages);

// The SHA-256 (64 lower-case hex digits) of {"instructions","input"} of a
// message list, the items as messagesToInput makes them with the same flags.
std::string conversationDigest(const MessageList& messages, bool vision, bool web_search_replay, bool summary_required);

}  // namespace tw::provider::responses
