/*
 * Turns a stored message history into one that can be sent to a model again. A history is first
 * projected, which drops local-only messages and host fields, then rejected arguments are
 * repaired, and last the tool exchanges that still cannot be replayed become user messages holding
 * their record as text. The repair has to precede the archiving, because a call whose arguments
 * became an empty object no longer forces its batch into the archive. The last two steps are
 * templates that run on a plain vector through VectorEdit or directly on a MessageListBuilder.
 */
#include "provider/repair.h"

#include <set>

#include "base/strings.h"
#include "provider/argument_check.h"
#include "provider/provider.h"

namespace tw::provider {
namespace {

// Ends in a newline so that the JSON record starts on its own line. The tests hold their own copy
// of this text, so a new wording has to be made in both places.
constexpr std::string_view kArchivedCallsPrefix =
    "[Historical tool record: the original call format cannot be replayed. These are archived proposals, not new "
    "tool calls. Execution is unconfirmed unless the recorded results establish it. Do not repeat actions solely "
    "because this record was recovered; verify their effects first.]\n";
constexpr std::string_view kArchivedResultPrefix =
    "[Historical tool observation; pairing may be incomplete. This record does not request a new execution.]\n";

struct ArchivedCall {
  std::string id;
  std::string name;
  // Kept as a string and not as nested JSON, because archived arguments may not parse: oops is
  // recorded as "original_arguments":"oops".
  std::string arguments;
};
TW_JSON_FIELDS(ArchivedCall, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(arguments, "original_arguments"));

struct ArchivedResult {
  std::string call_id;
  std::string name;
  // Left out of the record when empty, so a result without a run state claims none.
  std::string state;
};
TW_JSON_FIELDS(ArchivedResult, TW_JSON_FIELD(call_id, "call_id"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(state, "recorded_execution_state", json::OmitEmpty));

// Wraps the message text as a JSON string, whose escaping keeps a text of several lines on one
// line of the archive.
struct OriginalContent {
  std::string content;
};
TW_JSON_FIELDS(OriginalContent, TW_JSON_FIELD(content, "original_message_content"));

template <class T>
std::string Compact(const T& value) {
  // Only strings go in, which always marshal.
  return json::Marshal(value).value_or("null");
}

// Has to test each field that ProjectInPlace clears: a field missing here would survive whenever
// nothing else in the list asks for a projection. A local-only message counts as well, since the
// callers drop it.
bool NeedsProjection(const Message& m, bool keep_tool_state, bool keep_origin) {
  if (m.local_only || m.interrupted_turn || m.read_pause || m.read_completion || m.decision_receipt ||
      m.vision_summary || m.mcp_app || !m.raw_content.empty() || !m.protocol_recovery.empty() ||
      !m.read_result.empty() || !m.tool_diagnostic.empty() || !m.decision_receipts.empty()) {
    return true;
  }
  // A call's recovery record is kept with the tool state, so it alone
  // changes nothing then.
  for (const ToolCall& c : m.tool_calls) {
    if (!keep_tool_state && (c.recovery || !c.write_intents.empty())) return true;
  }
  for (const ServerSearchCall& s : m.server_search) {
    if (!s.sources_status.empty()) return true;
  }
  if (!keep_origin && !m.origin.empty()) return true;
  // Image inputs matter only when tool state goes, because only then may they be turned into plain
  // image references.
  return !keep_tool_state &&
         (!m.image_inputs.empty() || m.presented_files || m.tool_execution || !m.tool_run_state.empty());
}

// The user message of origin "host" that replaces an archived message.
Message Archive(const Message& m, std::string text) {
  // Adds a second record line only when there was text: the content exit 1 gives
  // {"original_message_content":"exit 1"} after the tool record.
  if (!m.content.empty()) text += "\n" + Compact(OriginalContent{m.content});
  // Starts from an empty message, so tool calls, call ID, name and run state live on only in the
  // text. The ID and the images are carried over.
  Message out;
  out.role = kRoleUser;
  out.origin = kOriginHost;
  out.id = m.id;
  out.content = std::move(text);
  out.images = m.images;
  out.image_inputs = m.image_inputs;
  return out;
}

Message ArchivedCalls(const Message& m) {
  std::vector<ArchivedCall> calls;
  calls.reserve(m.tool_calls.size());
  for (const ToolCall& c : m.tool_calls) calls.push_back(ArchivedCall{c.id, c.name, c.arguments});
  return Archive(m, std::string(kArchivedCallsPrefix) + Compact(calls));
}

Message ArchivedResultOf(const Message& m) {
  return Archive(
      m, std::string(kArchivedResultPrefix) + Compact(ArchivedResult{m.tool_call_id, m.name, m.tool_run_state}));
}

// Judges a batch by its calls alone, without looking at the results that follow. One bad call
// makes the whole batch unreplayable, since the calls sit in a single message.
bool Replayable(const Message& m) {
  if (m.role != kRoleAssistant) return false;
  std::set<std::string> seen;
  for (const ToolCall& c : m.tool_calls) {
    if (TrimSpace(c.name).empty() || TrimSpace(c.id).empty()) return false;
    // The insertion reports false for an ID already seen, so the calls c1, c1 fail at the second
    // one.
    if (!seen.insert(c.id).second) return false;
    if (!JSONObjectArguments(c.arguments)) return false;
  }
  return true;
}

// Drops the host's own fields of one message that is not local-only.
void ProjectInPlace(Message& m, bool keep_tool_state, bool keep_origin) {
  m.raw_content.clear();
  m.protocol_recovery = json::RawMessage();
  m.read_result = json::RawMessage();
  m.read_pause.reset();
  m.interrupted_turn.reset();
  m.read_completion.reset();
  m.tool_diagnostic = json::RawMessage();
  m.decision_receipt.reset();
  m.decision_receipts.clear();
  m.mcp_app.reset();
  m.vision_summary.reset();
  if (!keep_origin) m.origin.clear();
  if (!keep_tool_state) {
    for (ServerSearchCall& s : m.server_search) s.sources_status.clear();
    // An attachment has no plain reference to put into images, so a single one keeps the whole set
    // of inputs as it is.
    bool has_attachment = false;
    for (const attachment::ImageInput& in : m.image_inputs) has_attachment |= in.kind == attachment::kKindAttachment;
    // Converts only into an empty images list, so existing references are not mixed with new ones.
    // A url input u followed by a files input f gives images {u, f}, in the order of the inputs.
    if (m.images.empty() && !m.image_inputs.empty() && !has_attachment) {
      for (const attachment::ImageInput& in : m.image_inputs) {
        if (in.kind == attachment::kKindURL) m.images.push_back(in.url);
        if (in.kind == attachment::kKindFiles) m.images.push_back(in.files_id);
      }
      m.image_inputs.clear();
    }
    m.tool_execution.reset();
    m.tool_run_state.clear();
    m.presented_files.reset();
    for (ToolCall& c : m.tool_calls) {
      c.write_intents.clear();
      c.recovery.reset();
    }
  }
}

}  // namespace

void projectMessageInPlace(Message& message, bool keep_tool_state, bool keep_origin) {
  ProjectInPlace(message, keep_tool_state, keep_origin);
}

bool messageNeedsProjection(const Message& message, bool keep_tool_state, bool keep_origin) {
  return NeedsProjection(message, keep_tool_state, keep_origin);
}

bool messagesNeedProjection(const std::vector<Message>& messages, bool keep_tool_state, bool keep_origin) {
  for (const Message& m : messages) {
    if (NeedsProjection(m, keep_tool_state, keep_origin)) return true;
  }
  return false;
}

std::vector<Message> projectMessages(const std::vector<Message>& messages, bool keep_tool_state, bool keep_origin) {
  if (!messagesNeedProjection(messages, keep_tool_state, keep_origin)) return messages;

  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& source : messages) {
    // Skipped before the copy below, so a dropped message costs nothing.
    if (source.local_only) continue;
    Message m = source;
    ProjectInPlace(m, keep_tool_state, keep_origin);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Message> projectMessages(std::vector<Message>&& messages, bool keep_tool_state, bool keep_origin) {
  // Nothing to change: the caller's list is handed on by a move, without touching a message.
  if (!messagesNeedProjection(messages, keep_tool_state, keep_origin)) return std::move(messages);
  // Dropping comes first, so no work is spent on messages that do not stay.
  std::erase_if(messages, [](const Message& m) { return m.local_only; });
  for (Message& m : messages) ProjectInPlace(m, keep_tool_state, keep_origin);
  return std::move(messages);
}

namespace {

// A plain list seen through the builder's editing calls.
struct VectorEdit {
  std::vector<Message>& list;
  size_t size() const { return list.size(); }
  const Message& operator[](size_t i) const { return list[i]; }
  Message& Mutable(size_t i) { return list[i]; }
  void Replace(size_t i, Message m) { list[i] = std::move(m); }
};

// Each changed message is reached through Mutable or Replace, so that a
// builder copies only those; a reference is read again after every change.
template <class List>
void RepairRejectedArgumentsIn(List& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].role != kRoleAssistant) continue;
    for (size_t k = 0; k < list[i].tool_calls.size(); ++k) {
      const ToolCall& call = list[i].tool_calls[k];
      if (JSONObjectArguments(call.arguments)) continue;
      // Looks only at the unbroken run of tool messages after the call; a message of another role
      // ends the search, even if a matching result comes later.
      for (size_t j = i + 1; j < list.size() && list[j].role == kRoleTool; ++j) {
        const Message& result = list[j];
        if (result.tool_call_id == call.id && result.name == call.name &&
            (result.tool_run_state == kToolNotStarted || result.tool_run_state == kToolCancelled)) {
          // Mutable may give the builder a new copy of the message, so call and result must not be
          // read after this. The break leaves the loop at once, and the next round fetches the
          // call anew.
          list.Mutable(i).tool_calls[k].arguments = "{}";
          break;
        }
      }
    }
  }
}

template <class List>
void ArchiveUnreplayableIn(List& list) {
  size_t i = 0;
  while (i < list.size()) {
    if (!list[i].tool_calls.empty()) {
      // After the loop below, the messages from i + 1 up to but not including j are the tool
      // results that follow this batch.
      size_t j = i + 1;
      while (j < list.size() && list[j].role == kRoleTool) ++j;
      if (!Replayable(list[i])) {
        list.Replace(i, ArchivedCalls(list[i]));
        // The results are archived with their batch, because they would otherwise answer calls
        // that are gone. Messages are replaced one for one, so j stays valid.
        for (size_t k = i + 1; k < j; ++k) list.Replace(k, ArchivedResultOf(list[k]));
      }
      // Jumps over the results of a replayable batch too; visiting them singly would archive them
      // as results without a call.
      i = j;
    } else if (list[i].role == kRoleTool) {
      list.Replace(i, ArchivedResultOf(list[i]));
      ++i;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::vector<Message> RepairRejectedArguments(std::vector<Message> messages) {
  std::vector<Message> out = std::move(messages);
  VectorEdit edit{out};
  RepairRejectedArgumentsIn(edit);
  return out;
}

std::vector<Message> RepairHistoryForReplay(std::vector<Message> messages) {
  // Tool state is kept because the run states are still needed: the repair reads them to tell
  // whether a call ran, and the archive writes them into its records.
  std::vector<Message> list = RepairRejectedArguments(projectMessages(std::move(messages), true, true));
  VectorEdit edit{list};
  ArchiveUnreplayableIn(edit);
  return list;
}

void projectMessagesIn(MessageListBuilder& list, bool keep_tool_state, bool keep_origin) {
  // Erasing first settles the positions that the loop below works with.
  list.EraseIf([](const Message& m) { return m.local_only; });
  for (size_t i = 0; i < list.size(); ++i) {
    // Asked before Mutable, so that an unchanged message stays shared and is not copied.
    if (NeedsProjection(list[i], keep_tool_state, keep_origin)) {
      ProjectInPlace(list.Mutable(i), keep_tool_state, keep_origin);
    }
  }
}

void RepairHistoryForReplayIn(MessageListBuilder& list) {
  projectMessagesIn(list, true, true);
  RepairRejectedArgumentsIn(list);
  ArchiveUnreplayableIn(list);
}

}  // namespace tw::provider
