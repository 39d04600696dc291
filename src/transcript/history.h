#pragma once

// Transcript rows from a stored conversation: system and host-injected user
// messages are hidden, bookkeeping messages (decision receipts, read pauses
// and completions, recovery offers, replayed steering, interrupted turns)
// become notices, user messages show what the user typed with pasted blocks
// collapsed back to their placeholders, todo_write calls show the todo list
// the tool accepted, and every row gets a stable record identity.
//
// Pure functions; any thread. They read the current message catalogue.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "transcript/buffer.h"
#include "transcript/message.h"

namespace tw::event {
struct Event;
}

namespace tw::transcript {

// The fixed English text of a cancelled or interrupted turn's notice.
inline constexpr std::string_view kCancelledTurnText =
    "This turn was interrupted. Partial output is kept for reference; only completed tool pairs and a bounded "
    "recovery summary enter the next model turn. Inspect the workspace before continuing or reverting changes.";

struct HistoryOptions {
  // The text shown for a user message; UserMessageText when absent.
  std::function<std::string(const provider::Message&)> display_text;
  // The text to resubmit when the shown text differs from the stored content.
  std::function<std::string(const provider::Message&)> submit_text;
  // Replaces the default conversion of a stored tool call.
  std::function<ToolCall(const provider::ToolCall&)> tool_call;
  // Position of a message in the list (from 0) to its checkpoint turn.
  std::map<size_t, int64_t> checkpoint_turns;
};

// The rows of a stored conversation. Changes nothing it is given.
std::vector<Message> History(const std::vector<provider::Message>& messages, const HistoryOptions& options = {});
// History of messages held elsewhere (none of them is copied).
std::vector<Message> HistoryOf(const std::vector<const provider::Message*>& messages,
                               const HistoryOptions& options = {});

// Collapses every expanded paste block ("--- Begin <label> ---" ... "--- End
// <label> ---" directly after its placeholder label) back to the label, and
// trims the text. Blocks whose label is no paste placeholder, whose end
// marker is missing or whose placeholder is not directly before them stay.
std::string CollapseExpandedPaste(std::string_view text);

// Adds the end-of-turn notices of a "turn_done" event to a live buffer, right
// after the same event was applied to it: a failed provider request, an
// interrupted turn, an incomplete read, accepted partial reads and an offered
// protocol recovery. A notice whose code the turn already shows is skipped,
// so applying the same event twice adds nothing.
void applyTerminalNotices(Buffer& buffer, const event::Event& e);

}  // namespace tw::transcript
