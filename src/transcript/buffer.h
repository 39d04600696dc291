#pragma once

// The message buffer: builds transcript rows from the in-process events of a
// running session. Streamed text and reasoning are kept as pieces with a
// running size and joined once when a row is materialised.
//
// Not thread-safe: the owner serialises every call (the live projection
// calls it under its own lock; the controller uses a private buffer for one
// call).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eventwire/wire.h"
#include "transcript/message.h"

namespace tw::event {
struct Event;
}

namespace tw::transcript {

// Optional functions through which a front end shapes tool rows. Without
// them subjects and summaries stay empty and a result shows its body.
struct Formatter {
  // The subject line of a dispatched call.
  std::function<std::string(std::string_view name, std::string_view args)> tool_subject;
  // The summary line of a call: called with an empty result at dispatch and
  // with the result body when the first result arrives.
  std::function<std::string(std::string_view name, std::string_view args, std::string_view result)> tool_summary;
  // The display form of a result: (content, error text).
  std::function<std::pair<std::string, std::string>(std::string_view body, bool is_error)> tool_result;

  std::string subject(std::string_view name, std::string_view args) const;
  std::string summary(std::string_view name, std::string_view args, std::string_view result) const;
  // Without tool_result: the body as content, and as error text for an error.
  std::pair<std::string, std::string> result(std::string_view body, bool is_error) const;
};

// Text that arrives in pieces, joined on demand.
class DisplayTextAccumulator {
 public:
  // Adds one non-empty piece.
  void append(std::string piece);
  // The text becomes exactly `text`.
  void replace(std::string text);
  bool hasNonWhitespace() const;
  // The joined text: one allocation of exactly size() bytes.
  std::string string() const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::vector<std::string> parts_;
  size_t size_ = 0;
};

// A row under construction. For an assistant row the text and reasoning live
// in the accumulators and message.content / message.reasoning are unused.
struct BufferedMessage {
  Message message;
  DisplayTextAccumulator content;
  DisplayTextAccumulator reasoning;

  // A copy of the row with an assistant row's text and reasoning joined.
  Message materialize() const;
};

class Projection;

class Buffer {
 public:
  Formatter format;

  // Applies one event to the rows. Never fails; events that cannot be shown
  // are ignored.
  void Apply(event::Event e);
  // The materialised rows in display order; empty when there are none.
  std::vector<Message> Messages() const;
  // Forgets every row, both indexes, the completion summary and the user-row
  // count; `format` stays.
  void Reset();
  // Forgets the tool-name map when there are no rows.
  void ResetToolsIfEmpty();

  // Gives the turn's final assistant row its usage (a deep copy, when
  // given), duration and, when it had none, creation time.
  void attachTurnStats(std::string_view turn_id, const std::optional<TurnUsage>& usage, int64_t duration_ms,
                       int64_t created_at, std::string_view final_message_id);

  // For the owner that installs, trims and reads rows directly (the live
  // projection and the end-of-turn notices).
  std::vector<std::shared_ptr<BufferedMessage>>& rows() { return messages_; }
  const std::vector<std::shared_ptr<BufferedMessage>>& rows() const { return messages_; }
  std::unordered_map<std::string, std::shared_ptr<BufferedMessage>>& messageIndex() { return by_message_id_; }
  std::optional<eventwire::CompletionSummary>& completion() { return completion_; }
  int64_t& userTurns() { return user_turns_; }

 private:
  BufferedMessage* ensureIdentifiedDisplayAssistant(const std::string& message_id, bool for_tool);
  BufferedMessage* appendRow(Message m);
  void applyAssistantMessage(const event::Event& e);
  void recordHistoryToolDispatch(const event::Event& e);
  void applyToolResult(const event::Event& e);
  void updateBufferedToolCallSummary(std::string_view id, std::string_view body);
  void applyNotice(const event::Event& e);
  void applyStreamAttempt(const event::Event& e);
  void applyTurnDone(const event::Event& e);
  void applyUserMessage(const event::Event& e);

  std::vector<std::shared_ptr<BufferedMessage>> messages_;
  // Assistant rows created for an identifier, and user rows.
  std::unordered_map<std::string, std::shared_ptr<BufferedMessage>> by_message_id_;
  // Tool call identifier to tool name, learned from dispatches.
  std::unordered_map<std::string, std::string> tools_;
  std::optional<eventwire::CompletionSummary> completion_;
  int64_t user_turns_ = 0;
};

// The record identity of the notice that reports unapplied steering for a
// message: "m:<id>:notice:0".
std::string unappliedSteerRecordID(std::string_view message_id);

}  // namespace tw::transcript
