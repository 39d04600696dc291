/*
 * Builds the displayed rows of a conversation from a stream of events. Apply() sends each event to
 * a handler that adds or changes rows, and then stamps the new rows with source, turn and record
 * identity. Streamed assistant text collects in accumulators beside the row and is joined only
 * when Messages() copies the rows out. A row is held either as a whole Message or in a packed
 * form; compact() packs it, and message() unpacks it again before handing out a reference. Rows
 * are shared between the ordered list and an index by message identifier, so both must change
 * together.
 */
#include "transcript/buffer.h"

#include <algorithm>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"

namespace tw::transcript {

// The formatting hooks are optional; without this one a call has an empty subject.
std::string Formatter::subject(std::string_view name, std::string_view args) const {
  return tool_subject ? tool_subject(name, args) : "";
}

std::string Formatter::summary(std::string_view name, std::string_view args, std::string_view result) const {
  return tool_summary ? tool_summary(name, args, result) : "";
}

// Returns the text to show and the error text. Without a hook the body serves as both for a failed
// call, and the error text is empty otherwise.
std::pair<std::string, std::string> Formatter::result(std::string_view body, bool is_error) const {
  if (tool_result) return tool_result(body, is_error);
  return {std::string(body), is_error ? std::string(body) : std::string()};
}

// An empty piece is ignored, so parts_ stays unset until there is text. The size is the sum over
// the pieces and lets string() reserve once.
void DisplayTextAccumulator::append(SharedText piece) {
  if (piece.empty()) return;
  if (!parts_) parts_ = Parts{};
  parts_->size += piece.size();
  parts_->pieces.push_back(std::move(piece));
}

// Drops the collected pieces and keeps the given text as the only one, so the size starts again
// from that text.
void DisplayTextAccumulator::replace(SharedText text) {
  if (!parts_) parts_ = Parts{};
  parts_->pieces.clear();
  parts_->size = text.size();
  parts_->pieces.push_back(std::move(text));
}

// Looking at the pieces one by one avoids joining them: the whole has visible text exactly when
// some piece has.
bool DisplayTextAccumulator::hasNonWhitespace() const {
  if (!parts_) return false;
  return std::any_of(parts_->pieces.begin(), parts_->pieces.end(),
                     [](const SharedText& p) { return !TrimSpace(p.view()).empty(); });
}

SharedText DisplayTextAccumulator::string() const {
  if (!parts_ || parts_->pieces.empty()) return SharedText();
  // A single piece, as after replace(), is returned without building a joined string.
  if (parts_->pieces.size() == 1) return parts_->pieces.front();
  std::string out;
  out.reserve(parts_->size);
  for (const SharedText& p : parts_->pieces) out += p.view();
  return SharedText(std::move(out));
}

namespace {

// The JSON names of the members a CompactRow holds.
constexpr std::string_view kCompactMembers[] = {
    "recordId",  "attemptId",      "submissionId", "source",    "messageId",       "turnId",         "role",
    "content",   "checkpointTurn", "historyTurn",  "createdAt", "memoryCitations", "workDurationMs", "turnDurationMs",
    "turnUsage", "toolCalls",      "toolCallId",   "toolName",  "toolResultError", "execution",      "presentedFiles",
    "pending",
};

// A member missing from the list is not lost: compact() finds it filled and keeps the row whole. A
// name added to the list also needs copying in both assignCompactMembers functions, or its value
// would vanish when a row is packed.
bool compactMember(std::string_view name) {
  return std::find(std::begin(kCompactMembers), std::end(kCompactMembers), name) != std::end(kCompactMembers);
}

// The text members of a row in the order a CompactRow holds them; the
// record identity is left out unless the row stores it.
std::array<std::string_view, CompactRow::kTextCount> compactTexts(const Message& m, bool stored_record_id) {
  // The views point into the strings of m, so they must be used before m is changed or destroyed.
  std::array<std::string_view, CompactRow::kTextCount> texts;
  texts[CompactRow::kRecordID] = stored_record_id ? std::string_view(m.record_id) : std::string_view();
  texts[CompactRow::kAttemptID] = m.attempt_id;
  texts[CompactRow::kSubmissionID] = m.submission_id;
  texts[CompactRow::kSource] = m.source;
  texts[CompactRow::kMessageID] = m.message_id;
  texts[CompactRow::kRole] = m.role;
  texts[CompactRow::kToolCallID] = m.tool_call_id;
  texts[CompactRow::kToolName] = m.tool_name;
  texts[CompactRow::kToolResultError] = m.tool_result_error;
  return texts;
}

// The text members of a call in the order a CompactToolCall holds them.
std::array<std::string_view, CompactToolCall::kTextCount> compactTexts(const ToolCall& c) {
  std::array<std::string_view, CompactToolCall::kTextCount> texts;
  texts[CompactToolCall::kParentID] = c.parent_id;
  texts[CompactToolCall::kID] = c.id;
  texts[CompactToolCall::kName] = c.name;
  texts[CompactToolCall::kResolvedName] = c.resolved_name;
  texts[CompactToolCall::kCapabilityID] = c.capability_id;
  texts[CompactToolCall::kSubject] = c.subject;
  texts[CompactToolCall::kSummary] = c.summary;
  texts[CompactToolCall::kDiff] = c.diff;
  return texts;
}

// The members a call keeps as they are in both forms, but its arguments.
template <class From, class To>
void copyCallScalars(const From& from, To& to) {
  // One function serves both directions, so a scalar added here survives both packing and
  // unpacking.
  to.arg_chars = from.arg_chars;
  to.started_at = from.started_at;
  to.added = from.added;
  to.removed = from.removed;
  to.resolved_read_only = from.resolved_read_only;
  to.partial = from.partial;
  to.pending = from.pending;
  to.arguments_archived = from.arguments_archived;
}

CompactToolCall toCompact(ToolCall&& c) {
  CompactToolCall out;
  // The texts are packed while c is still intact. The arguments are held apart from them and can
  // be moved afterwards.
  out.texts.assign(compactTexts(c));
  out.arguments = std::move(c.arguments);
  copyCallScalars(c, out);
  return out;
}

// The whole call of a compact one (moved from when an rvalue).
template <class Call>
ToolCall fromCompact(Call&& c) {
  ToolCall out;
  out.parent_id = c.texts[CompactToolCall::kParentID];
  out.id = c.texts[CompactToolCall::kID];
  out.name = c.texts[CompactToolCall::kName];
  out.resolved_name = c.texts[CompactToolCall::kResolvedName];
  out.capability_id = c.texts[CompactToolCall::kCapabilityID];
  out.subject = c.texts[CompactToolCall::kSubject];
  out.summary = c.texts[CompactToolCall::kSummary];
  out.diff = c.texts[CompactToolCall::kDiff];
  // Only the arguments can be moved; the other texts are copied out of the packed block. The
  // scalars read next are not affected by the move.
  out.arguments = std::forward<Call>(c).arguments;
  copyCallScalars(c, out);
  return out;
}

// Assigns every member of a CompactRow but the record and turn identities
// from `from` (moved from when an rvalue) to the same member of `to`.
template <class Row>
void assignCompactMembers(Row&& from, Message& to) {
  to.attempt_id = from.text(CompactRow::kAttemptID);
  to.submission_id = from.text(CompactRow::kSubmissionID);
  to.source = from.text(CompactRow::kSource);
  to.message_id = from.text(CompactRow::kMessageID);
  to.role = from.text(CompactRow::kRole);
  to.tool_call_id = from.text(CompactRow::kToolCallID);
  to.tool_name = from.text(CompactRow::kToolName);
  to.tool_result_error = from.text(CompactRow::kToolResultError);
  to.content = std::forward<Row>(from).content;
  to.created_at = from.created_at;
  to.work_duration_ms = from.work_duration_ms;
  // Without a rare part these members are not touched, so `to` must be a fresh Message; old values
  // in it would remain.
  if (from.rare) {
    auto&& rare = *std::forward<Row>(from).rare;
    using Rare = decltype(rare);
    to.checkpoint_turn = rare.checkpoint_turn;
    to.history_turn = rare.history_turn;
    to.turn_duration_ms = rare.turn_duration_ms;
    to.turn_usage = std::forward<Rare>(rare).turn_usage;
    to.execution = std::forward<Rare>(rare).execution;
    to.memory_citations = std::forward<Rare>(rare).memory_citations;
    to.presented_files = std::forward<Rare>(rare).presented_files;
  }
  to.tool_calls.clear();
  to.tool_calls.reserve(from.tool_calls.size());
  for (auto& c : from.tool_calls) {
    // Inside the function `from` is an lvalue even when an rvalue was passed, so the calls must be
    // moved explicitly. A const row takes the other branch and keeps its arguments.
    if constexpr (std::is_rvalue_reference_v<Row&&>) {
      to.tool_calls.push_back(fromCompact(std::move(c)));
    } else {
      to.tool_calls.push_back(fromCompact(c));
    }
  }
  to.pending = from.pending;
}

// The members of a Message (moved from) but the record and turn identities
// to a CompactRow, its texts being `texts` (views into `from`).
void assignCompactMembers(const std::array<std::string_view, CompactRow::kTextCount>& texts, Message&& from,
                          CompactRow& to) {
  // The texts are views into `from`, so they are packed before its members are moved away.
  to.texts.assign(texts);
  to.content = std::move(from.content);
  to.created_at = from.created_at;
  to.work_duration_ms = from.work_duration_ms;
  // The extra block is made only when one of its seven members is filled. A checkpoint turn of 0
  // counts as filled, because the test is for presence and not for value.
  if (from.checkpoint_turn.has_value() || from.history_turn != 0 || from.turn_duration_ms != 0 ||
      from.turn_usage.has_value() || from.execution.has_value() || !from.memory_citations.empty() ||
      !from.presented_files.empty()) {
    // The values are given by position and must follow the order of the members in Rare.
    to.rare =
        CompactRow::Rare{from.checkpoint_turn,           from.history_turn,         from.turn_duration_ms,
                         std::move(from.turn_usage),     std::move(from.execution), std::move(from.memory_citations),
                         std::move(from.presented_files)};
  }
  to.tool_calls.reserve(from.tool_calls.size());
  for (ToolCall& c : from.tool_calls) to.tool_calls.push_back(toCompact(std::move(c)));
  to.pending = from.pending;
}

}  // namespace

// A new row starts in the whole form. The methods rely on full_ or compact_ being set: when full_
// is empty they use compact_ without a check.
BufferedMessage::BufferedMessage() : full_(std::make_unique<Message>()) {}

// Copies the form the row is in, without unpacking it, so the two rows share neither Message nor
// CompactRow.
BufferedMessage::BufferedMessage(const BufferedMessage& other)
    : content(other.content), reasoning(other.reasoning), stays_whole_(other.stays_whole_) {
  if (other.full_) {
    full_ = std::make_unique<Message>(*other.full_);
  } else {
    compact_ = std::make_unique<CompactRow>(*other.compact_);
  }
}

BufferedMessage& BufferedMessage::operator=(const BufferedMessage& other) {
  // The temporary copy is then move-assigned. Without a move assignment this line would call the
  // same operator again without end.
  if (this != &other) *this = BufferedMessage(other);
  return *this;
}

BufferedMessage::~BufferedMessage() = default;

namespace {

std::string compactRecordID(const CompactRow& row) {
  // An identity that follows from another identifier is rebuilt instead of stored: message "7"
  // gives "m:7" and tool call "c1" gives "tool:c1".
  switch (row.record_id_form) {
    case CompactRow::RecordID::kMessage:
      return "m:" + std::string(row.text(CompactRow::kMessageID));
    case CompactRow::RecordID::kToolCall:
      return "tool:" + std::string(row.text(CompactRow::kToolCallID));
    case CompactRow::RecordID::kStored:
      break;
  }
  return std::string(row.text(CompactRow::kRecordID));
}

// The whole row of a compact one (moved from when an rvalue).
template <class Row>
void fromCompact(Row&& row, Message& m) {
  // The identities are read before the row is handed on to be moved from.
  m.record_id = compactRecordID(row);
  m.turn_id = row.turn_id.view();
  assignCompactMembers(std::forward<Row>(row), m);
}

}  // namespace

std::string BufferedMessage::recordID() const {
  return full_ ? full_->record_id : compactRecordID(*compact_);
}

// Compares without unpacking the row or building the derived identity.
bool BufferedMessage::hasRecordID(std::string_view id) const {
  if (full_) return full_->record_id == id;
  const CompactRow& row = *compact_;
  auto formed = [&](std::string_view prefix, std::string_view rest) {
    // The length test comes first, so prefix and rest cannot overlap: "m:7" has 3 characters, 2
    // for the prefix and 1 for the identifier.
    return id.size() == prefix.size() + rest.size() && id.starts_with(prefix) && id.ends_with(rest);
  };
  switch (row.record_id_form) {
    case CompactRow::RecordID::kMessage:
      return formed("m:", row.text(CompactRow::kMessageID));
    case CompactRow::RecordID::kToolCall:
      return formed("tool:", row.text(CompactRow::kToolCallID));
    case CompactRow::RecordID::kStored:
      break;
  }
  return row.text(CompactRow::kRecordID) == id;
}

// Changes the form of the row although it is const, so even a const call of message() ends
// references into the packed form.
void BufferedMessage::open() const {
  if (full_) return;
  auto whole = std::make_unique<Message>();
  fromCompact(std::move(*compact_), *whole);
  full_ = std::move(whole);
  compact_.reset();
}

Message& BufferedMessage::message() {
  // The caller may change the row through the reference, so an earlier finding that it cannot be
  // packed no longer holds. The reference is valid only until compact() succeeds.
  stays_whole_ = false;
  open();
  return *full_;
}

const Message& BufferedMessage::message() const {
  open();
  return *full_;
}

// Tries to pack the row and returns whether it is packed afterwards. A refusal leaves the Message
// unchanged and is remembered in stays_whole_, so later calls return at once until message() hands
// out a mutable reference. turn_of is a row whose stored turn identity may be shared, or null.
bool BufferedMessage::compact(const BufferedMessage* turn_of) {
  if (!full_) return true;
  if (stays_whole_) return false;
  bool fits = true;
  // A filled member that the packed form has no place for keeps the row whole. Notices are an
  // example: applyNotice() always sets a level, which is not among the compact members.
  json::VisitFields(std::as_const(*full_), [&](std::string_view name, json::FieldOptions, const auto& member) {
    if (fits && !json::internal::IsEmpty(member) && !compactMember(name)) fits = false;
  });
  if (!fits) {
    stays_whole_ = true;
    return false;
  }
  Message& m = *full_;
  auto row = std::make_unique<CompactRow>();
  // The added 2 and 5 are the lengths of "m:" and "tool:". With message id "a1" the record id
  // "m:a1" has 4 = 2 + 2 characters and can be derived. An id with anything behind it, such as
  // "m:a1:notice:0", has another length and is stored as text.
  if (!m.message_id.empty() && m.record_id.size() == 2 + m.message_id.size() && m.record_id.starts_with("m:") &&
      m.record_id.ends_with(m.message_id)) {
    row->record_id_form = CompactRow::RecordID::kMessage;
  } else if (!m.tool_call_id.empty() && m.record_id.size() == 5 + m.tool_call_id.size() &&
             m.record_id.starts_with("tool:") && m.record_id.ends_with(m.tool_call_id)) {
    row->record_id_form = CompactRow::RecordID::kToolCall;
  }
  const auto texts = compactTexts(m, row->record_id_form == CompactRow::RecordID::kStored);
  bool packs = decltype(row->texts)::Fits(texts);
  // The calls are checked as well before anything is moved, so a text that does not fit leaves the
  // row as it was.
  for (const ToolCall& c : m.tool_calls) packs = packs && decltype(CompactToolCall::texts)::Fits(compactTexts(c));
  if (!packs) {
    stays_whole_ = true;
    return false;
  }
  // Rows of one turn can hold the same turn identity, so the one from the given row is taken when
  // it is equal. Otherwise it is moved out of the Message, which is allowed because the turn
  // identity is not among the texts viewed above.
  if (turn_of != nullptr && turn_of->compact_ != nullptr && turn_of->compact_->turn_id == m.turn_id) {
    row->turn_id = turn_of->compact_->turn_id;
  } else if (!m.turn_id.empty()) {
    row->turn_id = std::move(m.turn_id);
  }
  assignCompactMembers(texts, std::move(m), *row);
  compact_ = std::move(row);
  // The Message goes last, since m and the views in texts refer to it until this point.
  full_.reset();
  return true;
}

// Marks the matching calls as finished in whichever form the row has, without unpacking it. Other
// rows and other calls are left alone.
void BufferedMessage::settleToolCall(std::string_view id) {
  if (full_) {
    for (ToolCall& c : full_->tool_calls) {
      if (c.id == id) c.pending = false;
    }
    return;
  }
  for (CompactToolCall& c : compact_->tool_calls) {
    if (c.texts[CompactToolCall::kID] == id) c.pending = false;
  }
}

void BufferedMessage::settleToolCalls() {
  if (full_) {
    for (ToolCall& c : full_->tool_calls) c.pending = false;
    return;
  }
  for (CompactToolCall& c : compact_->tool_calls) c.pending = false;
}

// Returns whether the row has the call, not whether a summary was made. A summary that is already
// there is kept, and the function is then not called.
bool BufferedMessage::summarizeToolCall(
    std::string_view id, const std::function<std::string(std::string_view name, std::string_view args)>& summary) {
  if (full_) {
    for (ToolCall& c : full_->tool_calls) {
      if (c.id != id) continue;
      if (c.summary.empty()) c.summary = summary(c.name, c.arguments);
      return true;
    }
    return false;
  }
  for (CompactToolCall& c : compact_->tool_calls) {
    if (c.texts[CompactToolCall::kID] != id) continue;
    if (!c.texts[CompactToolCall::kSummary].empty()) return true;
    // The string must stay alive while texts holds a view of it.
    const std::string made = summary(c.texts[CompactToolCall::kName], c.arguments);
    auto texts = c.texts.views();
    texts[CompactToolCall::kSummary] = made;
    if (decltype(c.texts)::Fits(texts)) {
      c.texts.assign(texts);
    } else {
      // Too long to pack: the row is held whole again.
      const size_t at = static_cast<size_t>(&c - compact_->tool_calls.data());
      // The position was taken beforehand because message() frees the packed row that c refers to.
      // Unpacking keeps the order of the calls, so the index still names the same one.
      message().tool_calls[at].summary = made;
    }
    return true;
  }
  return false;
}

// Builds a complete copy and leaves the row in its present form.
Message BufferedMessage::materialize() const {
  Message m;
  if (full_) {
    m = *full_;
  } else {
    fromCompact(*compact_, m);
  }
  // For an assistant row the accumulators hold the text, so they replace the content and reasoning
  // of the Message. Other roles keep their text in the Message itself.
  if (m.role == kRoleAssistant) {
    m.content = content.string();
    m.reasoning = reasoning.string();
  }
  return m;
}

std::string unappliedSteerRecordID(std::string_view message_id) {
  // For message "5" this gives "m:5:notice:0", which differs from "m:5", the identity of an
  // ordinary row with that message identifier.
  return "m:" + std::string(message_id) + ":notice:0";
}

namespace {

const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

}  // namespace

// The returned pointer is valid as long as the row is in the list. The row has no source or turn
// yet, as Apply() stamps those at the end.
BufferedMessage* Buffer::appendRow(Message m) {
  auto row = std::make_shared<BufferedMessage>();
  row->message() = std::move(m);
  messages_.push_back(row);
  return row.get();
}

// Rule A: the assistant row for a message identifier.
BufferedMessage* Buffer::ensureIdentifiedDisplayAssistant(const std::string& message_id, bool for_tool) {
  if (!message_id.empty()) {
    auto it = by_message_id_.find(message_id);
    if (it != by_message_id_.end()) return it->second.get();
    Message m;
    m.role = std::string(kRoleAssistant);
    m.message_id = message_id;
    BufferedMessage* row = appendRow(std::move(m));
    // The index shares ownership of the row, so a later piece with this identifier finds it even
    // when other rows have been added below.
    by_message_id_[message_id] = messages_.back();
    return row;
  }
  // Without an identifier only the last row can be continued. If it shows "Hi" and a tool call
  // follows, the call gets a new row; text arriving next is added to that new row, as it is now
  // the last.
  if (!messages_.empty() && messages_.back()->role() == kRoleAssistant) {
    BufferedMessage* last = messages_.back().get();
    // Tool calls of an answer that already shows text go to a new row below it.
    if (!for_tool || !last->content.hasNonWhitespace()) return last;
  }
  Message m;
  m.role = std::string(kRoleAssistant);
  return appendRow(std::move(m));
}

void Buffer::Apply(event::Event e) {
  // Rows from this index on are the new ones. If the event removed rows, the list may be shorter
  // than this and the stamping loop does nothing.
  const size_t before = messages_.size();
  // Stamps the rows this event created, also when applying it ends early.
  struct Stamp {
    Buffer& buffer;
    const event::Event& e;
    size_t before;
    ~Stamp() {
      for (size_t i = before; i < buffer.messages_.size(); ++i) {
        Message& m = buffer.messages_[i]->message();
        m.source = e.source;
        m.turn_id = e.turn_id;
        // An identity set by a handler is kept, as for the notice about an unapplied steer.
        if (!m.record_id.empty()) continue;
        if (m.role == kRoleTool && !m.tool_call_id.empty()) {
          m.record_id = "tool:" + m.tool_call_id;
        } else if (!m.message_id.empty()) {
          m.record_id = "m:" + m.message_id;
        } else if (e.sequence != 0) {
          // The last number is the position among the rows this event added. The first row of
          // event 42 in turn t1 gets "e:t1:42:0". With sequence 0 the row stays without an
          // identity.
          m.record_id = Sprintf("e:%s:%d:%d", e.turn_id, e.sequence, static_cast<uint64_t>(i - before));
        }
      }
    }
  } stamp{*this, e, before};

  switch (e.kind) {
    case event::Kind::kReasoning:
      // The check comes before the lookup, which would otherwise create an empty row.
      if (!e.text.empty()) ensureIdentifiedDisplayAssistant(e.message_id, false)->reasoning.append(e.text);
      break;
    case event::Kind::kText:
      if (!e.text.empty()) ensureIdentifiedDisplayAssistant(e.message_id, false)->content.append(e.text);
      break;
    case event::Kind::kMessage:
      applyAssistantMessage(e);
      break;
    case event::Kind::kToolDispatch:
      recordHistoryToolDispatch(e);
      break;
    case event::Kind::kToolResult:
      applyToolResult(e);
      break;
    case event::Kind::kNotice:
      applyNotice(e);
      break;
    case event::Kind::kPhase:
      if (!TrimSpace(e.text).empty()) {
        Message m;
        m.role = std::string(kRolePhase);
        m.content = e.text;
        appendRow(std::move(m));
      }
      break;
    case event::Kind::kTurnDone:
      applyTurnDone(e);
      break;
    case event::Kind::kStreamAttempt:
      applyStreamAttempt(e);
      break;
    case event::Kind::kCompletionSummary:
      // Kept aside until the turn ends, when applyTurnDone() puts it into the result row.
      completion_ = eventwire::ToWire(e).completion;
      break;
    case event::Kind::kUserMessage:
      applyUserMessage(e);
      break;
    default:
      break;
  }
}

void Buffer::applyAssistantMessage(event::Event& e) {
  // A message with nothing to show must not create a row.
  if (e.text.empty() && e.reasoning.empty() && e.memory_citations.empty()) return;
  BufferedMessage* row = ensureIdentifiedDisplayAssistant(e.message_id, false);
  // The committed text wins over the streamed pieces; an empty value leaves
  // what was streamed. The event is this buffer's own: its text moves into
  // the row rather than being held twice.
  if (!e.text.empty()) row->content.replace(std::move(e.text));
  if (!e.reasoning.empty()) row->reasoning.replace(std::move(e.reasoning));
  if (!e.memory_citations.empty()) row->message().memory_citations = e.memory_citations;
}

void Buffer::recordHistoryToolDispatch(const event::Event& e) {
  const event::Tool& t = e.tool;
  // A call with neither a name nor an identifier could not be shown or matched, so it is ignored.
  if (TrimSpace(t.name).empty() && t.id.empty()) return;
  BufferedMessage* row = ensureIdentifiedDisplayAssistant(e.message_id, true);
  ToolCall call;
  call.partial = t.partial;
  call.arg_chars = t.arg_chars;
  call.parent_id = t.parent_id;
  call.started_at = t.started_at;
  call.id = t.id;
  call.name = t.name;
  call.resolved_name = t.resolved_name;
  call.capability_id = t.capability_id;
  call.arguments = InternText(t.args);
  // The call stays pending until its result arrives or a turn ends.
  call.pending = true;
  call.resolved_read_only = t.read_only;
  call.subject = format.subject(t.name, t.args);
  call.summary = format.summary(t.name, t.args, "");
  call.diff = t.file_diff.diff;
  call.added = t.file_diff.added;
  call.removed = t.file_diff.removed;
  std::vector<ToolCall>& calls = row->message().tool_calls;
  // Without an identifier a repeated dispatch cannot be recognized, so each one adds a call.
  if (t.id.empty()) {
    calls.push_back(std::move(call));
    return;
  }
  // A call is often sent several times while its arguments stream in. A known identifier updates
  // the call in its place, so the order of the calls is kept.
  auto found = std::find_if(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == t.id; });
  if (found != calls.end()) {
    // A late piece of a streaming call never overwrites the complete call.
    if (call.partial && !found->partial) return;
    if (call.partial && found->partial) {
      // A partial piece may lack the name or the arguments; the earlier values then stay. A
      // complete call replaces the partial one without this merging.
      if (call.name.empty()) call.name = found->name;
      if (call.arguments.empty()) call.arguments = found->arguments;
    }
    // The name is recorded before the call is moved, for results that arrive without a name.
    tools_[t.id] = call.name;
    *found = std::move(call);
    return;
  }
  tools_[t.id] = call.name;
  calls.push_back(std::move(call));
}

void Buffer::applyToolResult(const event::Event& e) {
  const event::Tool& t = e.tool;
  const std::string id(TrimSpace(t.id));
  // The output is preferred as the body and the error text is used only when there is none.
  // Whether the call failed depends on the error text alone.
  const std::string& body = firstNonEmpty(t.output, t.err);
  auto [content, error_text] = format.result(body, !t.err.empty());
  if (!id.empty()) {
    // Only one row receives the summary, while the loop after it settles matching calls in every
    // row.
    updateBufferedToolCallSummary(id, body);
    for (auto& row : messages_) row->settleToolCall(id);
  }
  std::string name = t.name;
  if (name.empty()) {
    auto it = tools_.find(id);
    if (it != tools_.end()) name = it->second;
  }
  if (!id.empty()) {
    // A second result for the same call updates the existing tool row instead of adding another. A
    // missing name or file list leaves the earlier one in place.
    for (auto& row : messages_) {
      if (row->role() != kRoleTool || row->toolCallID() != id) continue;
      Message& m = row->message();
      m.content = InternText(content);
      m.tool_result_error = std::move(error_text);
      m.pending = false;
      if (!name.empty()) m.tool_name = name;
      if (!t.presented_files.empty()) m.presented_files = t.presented_files;
      return;
    }
  }
  Message m;
  m.role = std::string(kRoleTool);
  m.tool_call_id = id;
  m.tool_name = std::move(name);
  // The same text as the tool message's content: one buffer for both.
  m.content = InternText(content);
  m.tool_result_error = std::move(error_text);
  m.presented_files = t.presented_files;
  appendRow(std::move(m));
}

// Goes from the newest row back and stops at the first that has the call, even when that call
// already had a summary.
void Buffer::updateBufferedToolCallSummary(std::string_view id, std::string_view body) {
  auto summary = [&](std::string_view name, std::string_view args) { return format.summary(name, args, body); };
  for (auto row = messages_.rbegin(); row != messages_.rend(); ++row) {
    if ((*row)->summarizeToolCall(id, summary)) return;
  }
}

void Buffer::applyNotice(const event::Event& e) {
  if (TrimSpace(e.text).empty()) return;
  std::string record_id;
  if (e.code == "unapplied_steer" && !e.message_id.empty()) {
    record_id = unappliedSteerRecordID(e.message_id);
    // The same notice can arrive twice; the fixed record identity reveals the repeat, which is
    // then dropped.
    for (const auto& row : messages_) {
      if (row->hasRecordID(record_id) && row->role() == kRoleNotice) return;
    }
  }
  Message m;
  m.role = std::string(kRoleNotice);
  m.record_id = std::move(record_id);
  m.message_id = e.message_id;
  m.level = e.level == event::kLevelWarning ? "warn" : "info";
  m.content = e.text;
  m.detail = e.detail;
  m.code = e.code;
  if (e.decision_receipt != nullptr) m.decision_receipt = *e.decision_receipt;
  appendRow(std::move(m));
}

void Buffer::applyStreamAttempt(const event::Event& e) {
  if (e.message_id.empty()) return;
  const std::string& action = e.stream_attempt.action;
  if (action == event::kStreamAttemptDiscard) {
    // The rows leave the list and the index together. An entry left in the index would send text
    // of a new attempt into a row that is no longer shown.
    std::erase_if(messages_, [&](const auto& row) { return row->messageID() == e.message_id; });
    by_message_id_.erase(e.message_id);
  } else if (action == event::kStreamAttemptBegin) {
    // Creates the row if needed and marks it pending before any text has arrived. Discard or
    // commit later refers to it by the same message identifier.
    BufferedMessage* row = ensureIdentifiedDisplayAssistant(e.message_id, false);
    row->message().attempt_id = e.attempt_id;
    row->setPending(true);
  } else if (action == event::kStreamAttemptCommit) {
    auto it = by_message_id_.find(e.message_id);
    // Commit only ends the waiting; the text of the row is set by the message event.
    if (it != by_message_id_.end()) it->second->setPending(false);
  }
}

void Buffer::applyTurnDone(const event::Event& e) {
  // Goes over the rows of earlier turns too, so no tool call is left pending. The checkpoint,
  // however, is set only on user rows of this turn.
  for (auto& row : messages_) {
    // An offered recovery stays pending.
    if (!row->hasProtocolRecovery()) row->setPending(false);
    if (row->role() == kRoleUser && row->turnID() == e.turn_id) row->message().checkpoint_turn = e.checkpoint_turn;
    row->settleToolCalls();
  }
  std::optional<eventwire::CompletionReceipt> receipt = eventwire::ToWire(e).receipt;
  // A turn without a receipt or a summary gets no result row.
  if (!receipt.has_value() && !completion_.has_value()) return;
  Message m;
  m.role = std::string(kRoleNotice);
  m.code = "turn_result";
  m.level = "info";
  m.turn_id = e.turn_id;
  m.completion_receipt = std::move(receipt);
  m.completion_summary = completion_;
  m.checkpoint_turn = e.checkpoint_turn;
  appendRow(std::move(m));
}

void Buffer::applyUserMessage(const event::Event& e) {
  if (!e.source.empty() && e.source != "executor") return;
  // The identifier is needed to recognize a repeat, so a message without one is not shown, and a
  // known one is not added again.
  if (e.message_id.empty() || by_message_id_.count(e.message_id) > 0) return;
  Message m;
  m.role = std::string(kRoleUser);
  m.message_id = e.message_id;
  m.content = e.text;
  // User turns are counted from 1, and only messages that get a row are counted.
  m.history_turn = user_turns_ + 1;
  ++user_turns_;
  appendRow(std::move(m));
  by_message_id_[e.message_id] = messages_.back();
}

// Searches backwards for the newest assistant row of the turn that shows text or reasoning, so a
// row with tool calls alone is passed over. A given final message identifier narrows the search to
// that message. If no row matches, the figures are dropped.
void Buffer::attachTurnStats(std::string_view turn_id, const std::optional<TurnUsage>& usage, int64_t duration_ms,
                             int64_t created_at, std::string_view final_message_id) {
  for (auto row = messages_.rbegin(); row != messages_.rend(); ++row) {
    BufferedMessage& b = **row;
    if (b.role() != kRoleAssistant || b.turnID() != turn_id) continue;
    if (!final_message_id.empty() && b.messageID() != final_message_id) continue;
    if (!b.content.hasNonWhitespace() && !b.reasoning.hasNonWhitespace()) continue;
    Message& m = b.message();
    // Missing usage leaves the earlier value, the duration is always overwritten, and the creation
    // time is set only when it is still 0.
    if (usage.has_value()) m.turn_usage = *usage;
    m.turn_duration_ms = duration_ms;
    if (m.created_at == 0) m.created_at = created_at;
    return;
  }
}

// The result consists of copies, so a caller may keep or change them without touching the buffer.
std::vector<Message> Buffer::Messages() const {
  std::vector<Message> out;
  out.reserve(messages_.size());
  for (const auto& row : messages_) out.push_back(row->materialize());
  return out;
}

void Buffer::Reset() {
  // List and index are cleared together because they share the rows. The formatting hooks stay as
  // they are.
  messages_.clear();
  by_message_id_.clear();
  tools_.clear();
  completion_.reset();
  user_turns_ = 0;
}

void Buffer::ResetToolsIfEmpty() {
  // While rows exist the names are kept, since a result without a name may still need them.
  if (messages_.empty()) tools_.clear();
}

}  // namespace tw::transcript
