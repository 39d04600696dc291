#include "transcript/history.h"

#include <re2/re2.h>

#include <set>

#include "agent/user_message_text.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "provider/errors.h"
#include "provider/failure.h"
#include "provider/protocol_recovery.h"

namespace tw::transcript {

namespace {

// The last fallback for a failed request: used when there is no diagnostic, or when its status has
// no localised text and is not positive.
constexpr std::string_view kGenericProviderFailure =
    "The provider request failed. Check the connection settings and try again.";
constexpr std::string_view kReadCompletionText = "Partial read coverage was accepted for this turn.";
// Set on the live notice; the row rebuilt from history leaves its content empty and relies on the
// code.
constexpr std::string_view kProtocolRecoveryText = "The interrupted task can continue from valid context.";

// Fills in role, code and level. The record identifier stays empty until stampHistoryRows or
// applyTerminalNotices sets it.
Message notice(std::string_view code, std::string_view level) {
  Message m;
  m.role = std::string(kRoleNotice);
  m.code = std::string(code);
  m.level = std::string(level);
  return m;
}

// True for a tool result that reports a failure.
bool toolFailed(std::string_view text) {
  // Surrounding space is ignored, but case counts. The last prefix has no closing bracket, so it
  // also matches longer tags that begin with it.
  text = TrimSpace(text);
  return HasPrefix(text, "error:") || HasPrefix(text, "Error:") || HasPrefix(text, "blocked:") ||
         HasPrefix(text, "[error");
}

// The notice of an interrupted turn: the localised failure of a provider
// request when the turn failed, else the fixed cancelled-turn text.
Message interruptedNotice(const std::optional<provider::InterruptedTurnRecovery>& recovery) {
  if (recovery.has_value() && recovery->terminal_status == "failed") {
    Message m = notice("provider_request_failed", "warn");
    const std::optional<provider::FailureDiagnostic>& diag = recovery->failure_diagnostic;
    if (diag.has_value()) {
      // The text is chosen in steps: the localised message for the status, then an English line
      // with the number when it is positive, then the generic sentence. A status of 503 without a
      // localised message gives "Provider request failed (HTTP 503)."
      std::string text = i18n::Current().ProviderStatusMessage(diag->status);
      if (text.empty()) {
        text = diag->status > 0 ? Sprintf("Provider request failed (HTTP %d).", diag->status)
                                : std::string(kGenericProviderFailure);
      }
      const std::string label =
          provider::ProviderDisplayLabel(diag->provider_id, diag->provider_display_name, diag->protocol);
      m.content = label.empty() ? text : label + ": " + text;
    } else {
      m.content = std::string(kGenericProviderFailure);
    }
    // This also runs when there is no diagnostic, with the empty optional passed on.
    m.detail = provider::FailureDiagnosticDetail(diag);
    m.diagnostic = diag;
    return m;
  }
  // Reached without a recovery record as well as with one whose status is not "failed".
  Message m = notice("cancelled_turn_display", "info");
  m.content = std::string(kCancelledTurnText);
  return m;
}

// "[[1 40] [61 80]]": line ranges as a bracketed list of bracketed pairs.
std::string formatRanges(const std::vector<provider::LineRange>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += " ";
    out += Sprintf("[%d %d]", ranges[i].first, ranges[i].last);
  }
  return out + "]";
}

Message readCompletionMessage(const provider::ReadCompletion& rc) {
  Message m = notice("read_completion", "info");
  m.content = std::string(kReadCompletionText);
  std::vector<std::string> lines;
  for (const provider::CompletedRead& r : rc.reads) {
    lines.push_back(r.path + " · " + r.verdict + " · covered=" + formatRanges(r.covered));
  }
  m.detail = Join(lines, "\n");
  m.read_completion = rc;
  return m;
}

// The accepted todo list of every todo_write call whose result parses, as
// compact JSON, by call identifier.
std::map<std::string, std::string> currentTodoArguments(const std::vector<const provider::Message*>& messages) {
  std::set<std::string> ids;
  for (const provider::Message* m : messages) {
    for (const provider::ToolCall& c : m->tool_calls) {
      if (c.name == "todo_write" && !c.id.empty()) ids.insert(c.id);
    }
  }
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  for (const provider::Message* each : messages) {
    const provider::Message& m = *each;
    // A result skipped here or below has no entry in the map, and the call then keeps the
    // arguments it was stored with.
    if (m.role != provider::kRoleTool || ids.count(m.tool_call_id) == 0 || toolFailed(m.content)) continue;
    Result<json::Value> parsed = json::Value::Parse(m.content);
    if (!parsed.ok() || !parsed->IsObject()) continue;
    std::optional<json::Value> todos = parsed->Find("todos");
    if (!todos.has_value() || !todos->IsArray()) continue;
    std::vector<event::Todo> list;
    // A true value here is an error: the list does not have the expected shape.
    if (json::UnmarshalValue(*todos, list)) continue;
    json::Writer w;
    w.BeginObject().Key("todos").Write(list).EndObject();
    // If several results share a call identifier, the last usable one wins.
    out[m.tool_call_id] = w.Take();
  }
  return out;
}

void applyUserHistoryContent(Message& row, size_t position, const HistoryOptions& o, const provider::Message& m) {
  // The position is the message's index in the list given to HistoryOf, counting messages that
  // produce no rows. The keys of checkpoint_turns must use the same numbering.
  auto turn = o.checkpoint_turns.find(position);
  if (turn != o.checkpoint_turns.end()) row.checkpoint_turn = turn->second;
  std::string content = agent::UserMessageText(m);
  if (o.display_text) content = o.display_text(m);
  row.content = CollapseExpandedPaste(content);
  // A separate submit text is stored when the shown text differs from the stored content and the
  // submit text differs from the shown one. An empty field therefore means there is no distinct
  // submit text to report.
  if (o.submit_text && row.content != m.content) {
    std::string submit = o.submit_text(m);
    if (submit != row.content) row.submit_text = std::move(submit);
  }
}

void applyAssistantHistoryFields(Message& row, const HistoryOptions& o, const std::map<std::string, std::string>& todo,
                                 const provider::Message& m) {
  row.reasoning = m.reasoning_content;
  for (const provider::ToolCall& stored : m.tool_calls) {
    ToolCall call;
    // A caller's converter replaces the field-by-field copy entirely, so it has to fill in
    // everything the row needs.
    if (o.tool_call) {
      call = o.tool_call(stored);
    } else {
      call.id = stored.id;
      call.name = stored.name;
      call.arguments = stored.arguments;
      call.resolved_name = stored.resolved_name;
      call.capability_id = stored.capability_id;
      call.resolved_read_only = stored.resolved_read_only;
      call.diff = stored.diff;
      call.added = stored.added;
      call.removed = stored.removed;
    }
    // Runs after either conversion and matches on the stored name and identifier, so the accepted
    // list also overrides arguments set by the converter.
    if (stored.name == "todo_write") {
      auto args = todo.find(stored.id);
      if (args != todo.end()) call.arguments = args->second;
    }
    row.tool_calls.push_back(std::move(call));
  }
  for (const provider::ServerSearchCall& s : m.server_search) {
    provider::ServerSearchCall copy = s;
    // The raw payload is cleared on the copy, which keeps it out of the row and leaves the stored
    // message as it was.
    copy.raw = json::RawMessage();
    row.server_search.push_back(std::move(copy));
  }
}

std::vector<Message> defaultHistoryRows(const provider::Message& m, size_t position, const HistoryOptions& o,
                                        const std::map<std::string, std::string>& todo) {
  std::vector<Message> rows;
  // Steering text is tested before the host-origin check below, so such a message still gets its
  // row when its origin is the host.
  auto [guidance, steered] = agent::ReplaySteerText(m.content);
  if (steered) {
    if (guidance.empty()) return rows;
    Message row;
    row.role = std::string(kRoleNotice);
    row.message_id = m.id;
    // A local-only steer was not applied. Its code also matters later: stampHistoryRows picks a
    // different form of record identifier for it.
    if (m.local_only) {
      row.content = Sprintf(i18n::Current().UnappliedSteerFmt, guidance);
      row.code = "unapplied_steer";
      row.level = "warn";
    } else {
      row.content = "↪ " + guidance;
    }
    rows.push_back(std::move(row));
    return rows;
  }
  // Returning here also leaves out any decision receipts the message carries.
  if (m.role == provider::kRoleUser && m.origin == provider::kOriginHost) return rows;

  Message row;
  row.message_id = m.id;
  // Local-only messages appear as assistant rows whatever their stored role. The assistant step
  // below tests the row's role, so it covers them too.
  row.role = m.local_only ? std::string(kRoleAssistant) : m.role;
  row.content = m.content;
  row.created_at = m.created_at;
  row.work_duration_ms = m.work_duration_ms;
  row.memory_citations = m.memory_citations;
  row.execution = m.tool_execution;
  // Files of another version are left out instead of being read as version 1.
  if (m.presented_files.has_value() && m.presented_files->version == 1) row.presented_files = m.presented_files->files;
  if (m.role == provider::kRoleUser) applyUserHistoryContent(row, position, o, m);
  if (row.role == kRoleAssistant) applyAssistantHistoryFields(row, o, todo, m);
  if (m.role == provider::kRoleTool && !m.local_only) {
    row.tool_call_id = m.tool_call_id;
    row.tool_name = m.name;
    if (toolFailed(m.content)) row.tool_result_error = m.content;
  }
  // A local-only message with blank text and no tool calls gets no row of its own. Its receipts
  // and its interruption notice are still added below.
  if (!m.local_only || !TrimSpace(row.content + row.reasoning).empty() || !row.tool_calls.empty()) {
    rows.push_back(std::move(row));
  }
  for (const std::optional<provider::DecisionReceipt>& receipt : m.decision_receipts) {
    if (!receipt.has_value()) continue;
    Message r = notice("decision_receipt", "info");
    r.decision_receipt = receipt;
    rows.push_back(std::move(r));
  }
  if (m.local_only && m.interrupted_turn.has_value()) rows.push_back(interruptedNotice(m.interrupted_turn));
  return rows;
}

// The first special form that matches decides the result and the rest of the message is ignored,
// so the order of these checks matters. Apart from system messages and decision receipts, the
// special forms require a local-only message.
std::vector<Message> historyRows(const provider::Message& m, size_t position, const HistoryOptions& o,
                                 const std::map<std::string, std::string>& todo) {
  if (m.role == provider::kRoleSystem) return {};
  if (m.decision_receipt.has_value()) {
    Message r = notice("decision_receipt", "info");
    r.decision_receipt = m.decision_receipt;
    return {std::move(r)};
  }
  if (m.local_only && m.read_pause.has_value()) {
    Message r = notice("incomplete_read", "info");
    r.read_pause = m.read_pause;
    return {std::move(r)};
  }
  if (m.local_only && m.read_completion.has_value()) return {readCompletionMessage(*m.read_completion)};
  if (m.local_only && !m.protocol_recovery.empty()) {
    provider::DecodedProtocolRecovery decoded = provider::DecodeProtocolRecovery(m.protocol_recovery.str());
    // A recovery that cannot be decoded or is no longer pending gives no row at all, and does not
    // fall through to the default conversion.
    if (!decoded.ok || decoded.record.state != "pending") return {};
    Message r = notice("protocol_recovery", "info");
    r.pending = true;
    r.protocol_recovery = provider::ProtocolRecoveryAction{decoded.record.id};
    return {std::move(r)};
  }
  return defaultHistoryRows(m, position, o, todo);
}

// Gives the rows of one message their identities. Only the generated notice
// form avoids identities already used; the others repeat by design.
void stampHistoryRows(std::vector<Message>& rows, std::set<std::string>& used, const provider::Message& m) {
  for (size_t i = 0; i < rows.size(); ++i) {
    Message& row = rows[i];
    if (row.role == kRoleTool && !row.tool_call_id.empty()) {
      row.record_id = "tool:" + row.tool_call_id;
    } else if (row.code == "unapplied_steer") {
      row.record_id = unappliedSteerRecordID(m.id);
    } else if (!row.message_id.empty()) {
      row.record_id = "m:" + row.message_id;
    } else {
      // The index is the row's place within its message. Two messages without identifiers show the
      // numbering: the first row becomes "m::notice:0" and the second, finding that taken,
      // "m::notice:0:1".
      const std::string base = Sprintf("m:%s:notice:%d", m.id, static_cast<uint64_t>(i));
      std::string id = base;
      for (uint64_t n = 1; used.count(id) > 0; ++n) id = Sprintf("%s:%d", base, n);
      row.record_id = std::move(id);
    }
    // Identifiers of every form are recorded, so a generated one also avoids those taken from
    // messages and tool calls.
    used.insert(row.record_id);
    // Generated notices carry no time of their own and take that of their message.
    if (row.created_at == 0) row.created_at = m.created_at;
  }
}

const RE2& pastePlaceholder() {
  // Compiled once, on first use. The pattern accepts the placeholder in three languages, for
  // example "[Pasted text #1 · 12 lines]".
  static const RE2 re("^\\[(?:已粘贴文本|已貼上文字|Pasted text) #[0-9]+ · [0-9]+ (?:行|lines)\\]$");
  return re;
}

// The live failure row of a turn: the error's own text.
Message providerFailureNotice(const event::Event& e) {
  Message m = notice("provider_request_failed", "warn");
  m.content = e.err.Message();
  m.detail = e.detail;
  if (e.diagnostic != nullptr) m.diagnostic = *e.diagnostic;
  return m;
}

}  // namespace

std::vector<Message> History(const std::vector<provider::Message>& messages, const HistoryOptions& options) {
  std::vector<const provider::Message*> each;
  each.reserve(messages.size());
  // The pointers refer to the caller's messages, so nothing is copied and they need to stay valid
  // just for this call.
  for (const provider::Message& m : messages) each.push_back(&m);
  return HistoryOf(each, options);
}

std::vector<Message> HistoryOf(const std::vector<const provider::Message*>& messages, const HistoryOptions& options) {
  // Gathered before the loop because a result comes after its call, while the call's row is built
  // first.
  const std::map<std::string, std::string> todo = currentTodoArguments(messages);
  std::set<std::string> used;
  std::vector<Message> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<Message> rows = historyRows(*messages[i], i, options, todo);
    stampHistoryRows(rows, used, *messages[i]);
    for (Message& r : rows) out.push_back(std::move(r));
  }
  return out;
}

// Removes the expanded body of a paste when its placeholder stands directly before it. "[Pasted
// text #1 · 2 lines]", a newline and the block from its Begin line to its End line become the
// placeholder alone.
std::string CollapseExpandedPaste(std::string_view input) {
  std::string text(input);
  size_t scan = 0;
  while (true) {
    const size_t begin = text.find("--- Begin ", scan);
    if (begin == std::string::npos) break;
    const size_t label_start = begin + std::string_view("--- Begin ").size();
    const size_t label_end = text.find(" ---", label_start);
    if (label_end == std::string::npos) break;
    const std::string label = text.substr(label_start, label_end - label_start);
    // Moving past the header first means that each continue below makes progress, so a block that
    // is kept is not examined again.
    scan = label_end + std::string_view(" ---").size();
    if (!RE2::FullMatch(label, pastePlaceholder())) continue;
    const std::string end_marker = "--- End " + label + " ---";
    const size_t end = text.find(end_marker, begin);
    if (end == std::string::npos) continue;
    // The search covers just the text before the block and takes the nearest placeholder. Without
    // one, removing the block would leave no trace of the paste.
    const size_t earlier = std::string_view(text).substr(0, begin).rfind(label);
    if (earlier == std::string::npos) continue;
    const size_t cut_from = earlier + label.size();
    // Anything but white space in between would be lost with the cut, so the block stays.
    if (!TrimSpace(std::string_view(text).substr(cut_from, begin - cut_from)).empty()) continue;
    text.erase(cut_from, end + end_marker.size() - cut_from);
    // The erase shifts everything after the cut, so the old offsets no longer hold and the scan
    // resumes where the block was.
    scan = cut_from;
  }
  return std::string(TrimSpace(text));
}

void applyTerminalNotices(Buffer& buffer, const event::Event& e) {
  std::vector<Message> rows;
  // An incomplete read takes precedence over status and error, so neither a failure nor a
  // cancelled-turn notice joins it.
  if (e.outcome == "incomplete_read") {
    Message main = notice("incomplete_read", "info");
    if (e.read_pause != nullptr) main.read_pause = *e.read_pause;
    rows.push_back(std::move(main));
  } else if (e.status == event::kStatusInterrupted || e.status == event::kStatusRecoveryRequired) {
    // An interrupted turn with a real failure shows the error and then the cancelled-turn notice.
    // If the diagnostic says it was cancelled, or there is none, just the latter appears.
    if (e.err && e.diagnostic != nullptr && e.diagnostic->kind != provider::kFailureCancelled) {
      rows.push_back(providerFailureNotice(e));
    }
    rows.push_back(interruptedNotice(std::nullopt));
  } else if (e.err) {
    rows.push_back(providerFailureNotice(e));
  }
  if (e.read_completion != nullptr) rows.push_back(readCompletionMessage(*e.read_completion));
  // An interrupted turn is not offered the recovery, but one whose status is recovery required is.
  if (e.protocol_recovery != nullptr && e.status != event::kStatusInterrupted) {
    Message r = notice("protocol_recovery", "info");
    r.pending = true;
    r.content = std::string(kProtocolRecoveryText);
    r.protocol_recovery = *e.protocol_recovery;
    rows.push_back(std::move(r));
  }
  for (Message& row : rows) {
    bool shown = false;
    // A code appears at most once for each turn, so applying the same closing event again adds
    // nothing. Rows added earlier in this loop are checked as well.
    for (const auto& existing : buffer.rows()) {
      if (existing->turnID() == e.turn_id && !row.code.empty() && existing->code() == row.code) {
        shown = true;
        break;
      }
    }
    if (shown) continue;
    // Turn and code together make the identifier, for example "terminal:t1:read_completion". The
    // check above keeps it from repeating within the buffer.
    row.record_id = Sprintf("terminal:%s:%s", e.turn_id, row.code);
    row.turn_id = e.turn_id;
    row.source = e.source;
    auto b = std::make_shared<BufferedMessage>();
    b->message() = std::move(row);
    buffer.rows().push_back(std::move(b));
  }
}

}  // namespace tw::transcript
