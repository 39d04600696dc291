#pragma once

// The message buffer: builds transcript rows from the in-process events of a
// running session. Streamed text and reasoning are kept as pieces with a
// running size and joined once when a row is materialised.
//
// Not thread-safe: the owner serialises every call (the live projection
// calls it under its own lock; the controller uses a private buffer for one
// call).

#include <array>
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

// Text that arrives in pieces, joined on demand. Holds nothing on the heap
// until the first piece: most rows never take one. The pieces share the
// buffers of the texts they were given (an event's delta, a committed
// message's text).
class DisplayTextAccumulator {
 public:
  // Adds one non-empty piece.
  void append(SharedText piece);
  // The text becomes exactly `text`.
  void replace(SharedText text);
  bool hasNonWhitespace() const;
  // The joined text: the one piece itself, else one allocation of exactly
  // size() bytes.
  SharedText string() const;
  size_t size() const { return parts_ ? parts_->size : 0; }
  bool empty() const { return size() == 0; }

 private:
  struct Parts {
    std::vector<SharedText> pieces;
    size_t size = 0;
  };
  Boxed<Parts> parts_;
};

// N texts held one after another in one string, so that they need one
// allocation together (none when together they are short); text i is read
// back as a view.
template <size_t N>
class PackedTexts {
 public:
  // Whether texts of these sizes can be held (their ends are kept in 32
  // bits).
  static bool Fits(const std::array<std::string_view, N>& texts) {
    size_t total = 0;
    for (std::string_view t : texts) total += t.size();
    return total <= UINT32_MAX;
  }
  // Holds exactly `texts`, which must fit (and may view this one's).
  void assign(const std::array<std::string_view, N>& texts) {
    size_t total = 0;
    for (std::string_view t : texts) total += t.size();
    std::string joined;
    joined.reserve(total);
    for (size_t i = 0; i < N; ++i) {
      joined += texts[i];
      ends_[i] = static_cast<uint32_t>(joined.size());
    }
    joined_ = std::move(joined);
  }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(joined_).substr(from, ends_[i] - from);
  }
  // Every text, as views into this one.
  std::array<std::string_view, N> views() const {
    std::array<std::string_view, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = (*this)[i];
    return out;
  }

 private:
  std::string joined_;
  std::array<uint32_t, N> ends_{};
};

// A tool call of a compact row: the members of a ToolCall with its texts
// packed, under half a ToolCall's size.
struct CompactToolCall {
  // The text members, in the order `texts` holds them.
  enum Text : uint8_t { kParentID, kID, kName, kResolvedName, kCapabilityID, kSubject, kSummary, kDiff, kTextCount };

  PackedTexts<kTextCount> texts;
  SharedText arguments;
  int64_t arg_chars = 0;
  int64_t started_at = 0;
  int64_t added = 0;
  int64_t removed = 0;
  std::optional<bool> resolved_read_only;
  bool partial = false;
  bool pending = false;
  bool arguments_archived = false;
};

// The members of a row that user, assistant, tool and phase rows use: a
// settled row that sets no other member is held in this form, well under
// half the size of a whole Message (whose many seldom-used members would
// cost their full size in every row). Its texts and those of each tool call
// are packed, and the members few rows set are boxed.
struct CompactRow {
  // How the record identity is held: the common identities are not stored
  // twice but made again from the message or tool call identifier.
  enum class RecordID : uint8_t { kStored, kMessage, kToolCall };
  // The text members, in the order `texts` holds them.
  enum Text : uint8_t {
    kRecordID,  // kStored only
    kAttemptID,
    kSubmissionID,
    kSource,
    kMessageID,
    kRole,
    kToolCallID,
    kToolName,
    kToolResultError,
    kTextCount,
  };
  // The members that only some rows set: user rows (their turns), a turn's
  // final answer (its duration and usage), tool rows of some tools and rows
  // with lists.
  struct Rare {
    std::optional<int64_t> checkpoint_turn;
    int64_t history_turn = 0;
    int64_t turn_duration_ms = 0;
    Boxed<TurnUsage> turn_usage;
    Boxed<provider::ToolExecution> execution;
    std::vector<provider::MemoryCitation> memory_citations;
    std::vector<provider::PresentedFile> presented_files;
  };

  std::string_view text(Text t) const { return texts[t]; }

  PackedTexts<kTextCount> texts;
  // Shared by the compact rows of one turn.
  SharedText turn_id;
  SharedText content;
  int64_t created_at = 0;
  int64_t work_duration_ms = 0;
  Boxed<Rare> rare;  // absent when none of its members is set
  std::vector<CompactToolCall> tool_calls;
  RecordID record_id_form = RecordID::kStored;
  bool pending = false;
};

// A row under construction. For an assistant row the text and reasoning live
// in the accumulators and message().content / message().reasoning are unused.
//
// The row is held whole or, once compact() found it uses only the members of
// a CompactRow, in that form. message() gives the whole row (turning a
// compact one back into a Message, kept until the next compact()); the
// other readers answer from either form without changing it.
class BufferedMessage {
 public:
  BufferedMessage();
  BufferedMessage(const BufferedMessage& other);
  BufferedMessage& operator=(const BufferedMessage& other);
  ~BufferedMessage();

  DisplayTextAccumulator content;
  DisplayTextAccumulator reasoning;

  // The whole row, to read or change.
  Message& message();
  const Message& message() const;

  std::string recordID() const;
  bool hasRecordID(std::string_view id) const;
  std::string_view messageID() const { return textOf(&Message::message_id, CompactRow::kMessageID); }
  std::string_view role() const { return textOf(&Message::role, CompactRow::kRole); }
  std::string_view turnID() const { return full_ ? std::string_view(full_->turn_id) : compact_->turn_id.view(); }
  std::string_view toolCallID() const { return textOf(&Message::tool_call_id, CompactRow::kToolCallID); }
  std::string_view submissionID() const { return textOf(&Message::submission_id, CompactRow::kSubmissionID); }
  int64_t createdAt() const { return full_ ? full_->created_at : compact_->created_at; }
  // Empty for a compact row (a row with a code stays whole).
  std::string_view code() const { return full_ ? std::string_view(full_->code) : std::string_view(); }
  bool pending() const { return full_ ? full_->pending : compact_->pending; }
  void setPending(bool pending) { (full_ ? full_->pending : compact_->pending) = pending; }
  // False for a compact row.
  bool hasProtocolRecovery() const { return full_ && full_->protocol_recovery.has_value(); }
  // Marks the row's tool calls with identifier `id` answered; in either
  // form, which it keeps.
  void settleToolCall(std::string_view id);
  // Marks every tool call of the row answered; in either form.
  void settleToolCalls();
  // Whether the row has a tool call with identifier `id`. The first such
  // call without a summary gets summary(name, arguments) when that is not
  // empty.
  bool summarizeToolCall(std::string_view id,
                         const std::function<std::string(std::string_view name, std::string_view args)>& summary);

  // Holds the row compactly when it sets no member beyond a CompactRow's;
  // a row already compact stays so. Returns whether the row is compact.
  // `turn_of` (may be null) is another compact row whose turn identity this
  // one shares when it is the same.
  bool compact(const BufferedMessage* turn_of = nullptr);
  bool isCompact() const { return full_ == nullptr; }

  // A copy of the row with an assistant row's text and reasoning joined.
  Message materialize() const;

 private:
  // Turns a compact row back into a Message.
  void open() const;
  std::string_view textOf(std::string Message::* whole, CompactRow::Text compact) const {
    return full_ ? std::string_view((*full_).*whole) : compact_->text(compact);
  }

  // Exactly one of the two is set.
  mutable std::unique_ptr<Message> full_;
  mutable std::unique_ptr<CompactRow> compact_;
  // compact() found a member beyond a CompactRow's, and message() has not
  // been asked for since (only it can change those members).
  bool stays_whole_ = false;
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
  void applyAssistantMessage(event::Event& e);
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
