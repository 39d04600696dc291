/*
 * Folds a session's committed events into one in-memory Projection. applyProjectionEvents walks a
 * commit in order, and dispatch picks a handler by event kind; the handler decodes and checks the
 * payload, then changes the projection in place. Message handlers leave what they decoded in a
 * decodedEvent, which the transcript step reuses for inputs, previews and turn replies. Decoding
 * may be answered from thread-local scopes and offers, so that equal messages share one object.
 * Availability of the turns a commit closes is settled after its last event, and tool-call
 * evidence outlives messages that leave the model context.
 */
#include "session/projection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/tool_recovery.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_skip.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "base/text_memo.h"
#include "permissionpreset/permissionpreset.h"
#include "provider/repair.h"
#include "session/catalog_metadata.h"
#include "session/errors.h"
#include "session/message_identities.h"
#include "session/payload_content.h"

namespace tw::session {

const Error ErrDuplicateStableMessage = Error::Sentinel("session: duplicate stable message id");

namespace {

// ---------------------------------------------------------------------------
// Payload records of the kinds this file handles.

struct turnEndPayload {
  std::string status;
};
TW_JSON_FIELDS(turnEndPayload, TW_JSON_FIELD(status, "status"));

// The fold reads only id and action; the other members are decoded with the record and then
// dropped.
struct assistantAttemptPayload {
  std::string id;
  std::string message_id;
  std::string action;
  int attempt = 0;
  int max = 0;
  std::string reason;
};
TW_JSON_FIELDS(assistantAttemptPayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(message_id, "messageId"),
               TW_JSON_FIELD(action, "action"), TW_JSON_FIELD(attempt, "attempt"), TW_JSON_FIELD(max, "max"),
               TW_JSON_FIELD(reason, "reason"));

struct stepPayload {
  std::string id;
  std::string status;
};
TW_JSON_FIELDS(stepPayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(status, "status"));

struct presentedFilePayload {
  std::string path;
  std::string description;
};
TW_JSON_FIELDS(presentedFilePayload, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(description, "description"));

// The fold takes only id and name from this record. decodeToolRecord relies on that when it
// empties args, output, error and diff before decoding, so a handler that starts to read one of
// those four must stop using that shortcut.
struct toolRecordPayload {
  std::string id;
  std::string name;
  std::string args;
  std::string error;   // results only
  std::string output;  // results only
  std::string run_state;
  json::RawMessage diagnostic;
  std::string resolved_name;
  std::string capability_id;
  bool read_only = false;
  bool truncated = false;
  int64_t duration_ms = 0;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  bool partial = false;
  int arg_chars = 0;
  bool refreshed = false;
  std::string parent_id;
  std::string attempt_id;
  std::string subagent_ref;
  std::string subagent_status;
  std::string subagent_error_code;
  bool subagent_retryable = false;
  std::string diff;
  int added = 0;
  int removed = 0;
  json::RawMessage profile;
  json::RawMessage execution;
  std::vector<presentedFilePayload> presented_files;
  std::vector<TodoItem> todos;  // results only
  bool todo_written = false;    // results only
  bool workspace_mutation = false;
  std::vector<std::string> workspace_paths;
  bool workspace_all_paths = false;
};
#define TW_TOOL_COMMON_FIELDS                                                                                      \
  TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(args, "args"),                               \
      TW_JSON_FIELD(run_state, "runState"), TW_JSON_FIELD(diagnostic, "diagnostic"),                               \
      TW_JSON_FIELD(resolved_name, "resolvedName"), TW_JSON_FIELD(capability_id, "capabilityId"),                  \
      TW_JSON_FIELD(read_only, "readOnly"), TW_JSON_FIELD(truncated, "truncated"),                                 \
      TW_JSON_FIELD(duration_ms, "durationMs"), TW_JSON_FIELD(started_at, "startedAt"),                            \
      TW_JSON_FIELD(ended_at, "endedAt"), TW_JSON_FIELD(partial, "partial"), TW_JSON_FIELD(arg_chars, "argChars"), \
      TW_JSON_FIELD(refreshed, "refreshed"), TW_JSON_FIELD(parent_id, "parentId"),                                 \
      TW_JSON_FIELD(attempt_id, "attemptId"), TW_JSON_FIELD(subagent_ref, "subagentRef"),                          \
      TW_JSON_FIELD(subagent_status, "subagentStatus"), TW_JSON_FIELD(subagent_error_code, "subagentErrorCode"),   \
      TW_JSON_FIELD(subagent_retryable, "subagentRetryable"), TW_JSON_FIELD(diff, "diff"),                         \
      TW_JSON_FIELD(added, "added"), TW_JSON_FIELD(removed, "removed"), TW_JSON_FIELD(profile, "profile"),         \
      TW_JSON_FIELD(execution, "execution"), TW_JSON_FIELD(presented_files, "presentedFiles"),                     \
      TW_JSON_FIELD(workspace_mutation, "workspaceMutation"), TW_JSON_FIELD(workspace_paths, "workspacePaths"),    \
      TW_JSON_FIELD(workspace_all_paths, "workspaceAllPaths")
TW_JSON_FIELDS(toolRecordPayload, TW_TOOL_COMMON_FIELDS);
// The result record declares the call's keys and its own.
struct toolResultPayload : toolRecordPayload {};
TW_JSON_FIELDS(toolResultPayload, TW_TOOL_COMMON_FIELDS, TW_JSON_FIELD(error, "error"), TW_JSON_FIELD(output, "output"),
               TW_JSON_FIELD(todos, "todos"), TW_JSON_FIELD(todo_written, "todoWritten"));
#undef TW_TOOL_COMMON_FIELDS

struct toolStartPayload {
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(toolStartPayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(name, "name"));

struct todoWritePayload {
  std::optional<std::vector<TodoItem>> todos;
};
TW_JSON_FIELDS(todoWritePayload, TW_JSON_FIELD(todos, "todos"));

struct interactionCreatedPayload {
  std::string id;
  std::string tool_call_id;
  std::string kind;
  std::string state;
  std::string session_id;
  std::string head_id;
  std::string turn_id;
  std::string runtime_epoch;
};
TW_JSON_FIELDS(interactionCreatedPayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(tool_call_id, "toolCallId"),
               TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(head_id, "headId"), TW_JSON_FIELD(turn_id, "turnId"),
               TW_JSON_FIELD(runtime_epoch, "runtimeEpoch"));

struct interactionResolvedPayload {
  std::string id;
  std::string state;
};
TW_JSON_FIELDS(interactionResolvedPayload, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(state, "state"));

struct titlePayload {
  std::string title;
};
TW_JSON_FIELDS(titlePayload, TW_JSON_FIELD(title, "title"));

struct configPayload {
  std::string model_ref;
  std::string model_identity;
};
TW_JSON_FIELDS(configPayload, TW_JSON_FIELD(model_ref, "modelRef"), TW_JSON_FIELD(model_identity, "modelIdentity"));

struct presetPayload {
  std::string preset;
};
TW_JSON_FIELDS(presetPayload, TW_JSON_FIELD(preset, "preset"));

struct messagePayload {
  std::optional<provider::Message> message;
};
TW_JSON_FIELDS(messagePayload, TW_JSON_FIELD(message, "message"));

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

int64_t unixMillis(const Time& t) {
  // Half of the minimum leaves room for arithmetic: subtracting an ordinary timestamp from it does
  // not overflow. The turn handlers test created_at first and use 0 for an unset time, so they do
  // not get this value.
  if (!t.value) return std::numeric_limits<int64_t>::min() / 2;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.value->time_since_epoch()).count();
}

template <class T>
Error decodeStrict(const Event& e, T& out) {
  // The error is wrapped with the event's kind and sequence and marked as store damage, so
  // handlers can pass it on unchanged.
  if (Error err = strictPayload(e.payload.str(), out); err) return damagedPayload(err, e);
  return Error();
}

// decodeStrict for a tool record whose long text members (a call's
// arguments, a result's output, error or diff: megabytes for a large write)
// are checked but not decoded, as the fold reads none of them: the record is
// the one the payload gives with those members empty. A payload this does not
// take (not one valid object, a record it refuses) is decoded whole, which
// gives the result and the errors of a whole decode.
template <class T>
Error decodeToolRecord(const Event& e, T& out) {
  const std::string_view text = e.payload.str();
  // A payload shorter than the limit cannot hold a member that long, so the scan would be wasted
  // on it.
  if (text.size() >= kExternalizedStringBytes) {
    static constexpr std::array<std::string_view, 4> kLongMembers = {"args", "output", "error", "diff"};
    const auto members = json::ObjectMembers(text, [](std::string_view name) {
      return std::find(kLongMembers.begin(), kLongMembers.end(), name) != kLongMembers.end();
    });
    if (members) {
      std::string rest;
      size_t at = 0;
      for (const auto& [name, value] : *members) {
        // Only long string values are cut out. A long args that is an object or a number stays in
        // the text, so the strict decode still sees its wrong type.
        if (value.size() < kExternalizedStringBytes || value.front() != '"') continue;
        const size_t begin = static_cast<size_t>(value.data() - text.data());
        // Copies the text since the last cut and puts an empty string in place of the value. With
        // a long args, {"id":"a","args":"...","name":"n"} becomes {"id":"a","args":"","name":"n"}.
        // The offsets work only because the member values are views into text and are visited in
        // text order.
        rest.append(text.substr(at, begin - at)).append("\"\"");
        at = begin + value.size();
      }
      // Zero means that nothing was cut, since a member's value cannot end at offset 0; the
      // ordinary decode below then does the work.
      if (at > 0) {
        rest.append(text.substr(at));
        T reduced;
        // A refusal here is not returned: the fall-through decodes the real payload, so the
        // reported error speaks of the stored text and not of the shortened one.
        if (!strictPayload(rest, reduced)) {
          out = std::move(reduced);
          return Error();
        }
      }
    }
  }
  return decodeStrict(e, out);
}

// The decoded parts of an event that the transcript step reuses.
struct decodedEvent {
  MessagePtr message;
  // Tells decoded ids from ids not yet decoded, which an empty vector alone could not. Without the
  // flag the transcript step decodes the event again; have_replacement works the same way.
  bool have_ids = false;
  std::vector<std::string> ids;
  bool have_replacement = false;
  MessagePtrs replacement;
};

// Declared ahead of its definition because projectMessageComplete runs the transcript step itself.
void transcriptMetadataDecoded(Projection& p, const Commit& c, const Event& e, decodedEvent& d);

// ---------------------------------------------------------------------------
// Conversation helpers.

// The evidence of m's tool calls. With `share`, a record is the one m holds,
// kept alive by m itself (m is immutable), instead of a copy: a committed
// message is the writer's own record, which its conversation keeps while the
// message is in the model context (a local-only one never is). pruneToolCallEvidence gives the evidence
// of a message that left the model context records of its own.
void setEvidenceOf(Projection& p, const MessagePtr& m, bool share) {
  std::vector<toolCallEvidence> ev;
  for (const provider::ToolCall& call : m->tool_calls) {
    // A call with neither a recovery record nor write intents leaves no evidence.
    if (!call.recovery && call.write_intents.empty()) continue;
    toolCallEvidence& item = ev.emplace_back();
    item.id = call.id;
    item.name = call.name;
    item.write_intents = call.write_intents;
    if (!call.recovery) continue;
    if (share) {
      // The aliasing constructor makes a pointer that owns the whole message but points at the
      // record inside it. The record therefore stays valid without a copy, at the price of keeping
      // the message in memory; in_message marks such items so that pruning can later copy them
      // out.
      item.recovery = std::shared_ptr<const provider::ToolCallRecord>(m, call.recovery.operator->());
      item.in_message = true;
    } else {
      item.recovery = std::make_shared<const provider::ToolCallRecord>(*call.recovery);
    }
  }
  // A message stored again without records must also drop the evidence its earlier form left,
  // hence the erase.
  if (ev.empty()) {
    p.tool_call_evidence.erase(m->id);
  } else {
    p.tool_call_evidence.set(m->id, std::make_shared<const std::vector<toolCallEvidence>>(std::move(ev)));
  }
}

void setProtocolRecoveryOf(Projection& p, const provider::Message& m) {
  // There is a single slot, and the latest local-only message with recovery data takes it. A
  // message that holds the slot and comes again without such data empties it; other messages leave
  // it alone.
  if (m.local_only && !m.protocol_recovery.empty()) {
    p.protocol_recovery = protocolRecoveryEvidence{m.id, m.protocol_recovery};
  } else if (p.protocol_recovery && p.protocol_recovery->message_id == m.id) {
    p.protocol_recovery.reset();
  }
}

}  // namespace

// The large messages decoded on this thread while a MessageDecodeScope is
// alive, and the messages decoded ahead (Keep), found again by their exact
// text. A kept payload is not copied: its text outlives the scope, so the
// same bytes are found by address first.
struct decodedMessageEntries {
  // Add is used only for payloads of at least this size. Smaller ones enter the list only through
  // Keep.
  static constexpr size_t kMinBytes = 65536;
  // Limits the text that the entries own. Kept payloads are not counted, as their bytes belong to
  // the caller.
  static constexpr size_t kBudgetBytes = 64u << 20;
  struct entry {
    size_t hash = 0;
    std::string owned;
    // Views owned for an added entry and the caller's payload for a kept one, where owned stays
    // empty.
    std::string_view text;
    MessagePtr message;
    std::optional<std::string> preview;  // a kept user message's catalogue preview
  };
  std::vector<entry> entries;
  size_t total = 0;
  size_t kept = 0;  // entries whose text is not owned

  MessagePtr Find(std::string_view text, size_t hash) const {
    // The hash only rules entries out quickly. Length and bytes decide, so two texts with the same
    // hash cannot be mixed up.
    for (const entry& e : entries) {
      if (e.hash == hash && e.text.size() == text.size() && std::memcmp(e.text.data(), text.data(), text.size()) == 0) {
        return e.message;
      }
    }
    return nullptr;
  }
  MessagePtr FindSame(std::string_view text) const {
    // Compares address and length and never looks at the bytes. This holds only while a kept
    // payload's memory is neither changed nor reused during the scope.
    for (const entry& e : entries) {
      if (e.text.data() == text.data() && e.text.size() == text.size()) return e.message;
    }
    return nullptr;
  }

  void Add(std::string_view text, size_t hash, MessagePtr m) {
    // Nothing is evicted. With 60 MiB held, a text of 5 MiB is refused while one of 3 MiB still
    // fits; a refused message is simply decoded again next time.
    if (total + text.size() > kBudgetBytes) return;
    total += text.size();
    entry& e = entries.emplace_back();
    e.hash = hash;
    e.owned = std::string(text);
    e.text = e.owned;
    e.message = std::move(m);  // the owned text is large: its bytes stay put when entries grow
  }
  void AddKept(std::string_view text, size_t hash, MessagePtr m) {
    std::optional<std::string> preview;
    // The preview is computed here for user messages, since the fold asks for it when it notes a
    // new input. For other roles it stays unset and transcriptPreview computes one if it is
    // needed.
    if (m->role == provider::kRoleUser) preview = catalogMessagePreview(*m);
    entries.push_back(entry{hash, std::string(), text, std::move(m), std::move(preview)});
    ++kept;
  }
  const std::string* PreviewOf(const provider::Message& m) const {
    for (const entry& e : entries) {
      // Matches by object address, so a preview is found only when the fold works on the kept
      // message object itself, not on an equal one.
      if (e.message.get() == &m) return e.preview ? &*e.preview : nullptr;
    }
    return nullptr;
  }
};

namespace {

// Null while no scope is alive on this thread; decodeMessagePayload then caches no whole message.
thread_local decodedMessageEntries* t_decoded_messages = nullptr;

// The long strings of message payloads decoded recently in this process, by
// their exact JSON text: a message stored again (an upsert of its call's
// recovery record or write intent) decodes only what changed around them.
// The decoded value of a JSON string text; null when it is not one valid
// JSON string.
std::optional<SharedText> decodedLongString(std::string_view quoted) {
  // Created on first use and not deleted, so it stays usable until the process ends.
  static TextMemo* memo = new TextMemo(8, 32u << 20);
  // A text found in the spill file is returned as it is: the memo would
  // hold a heap copy of it.
  std::optional<SharedText> spilled;
  std::shared_ptr<const std::string> value =
      memo->Get(quoted, [&spilled](std::string_view text) -> std::shared_ptr<const std::string> {
        // Decoded in one pass, then found among the held texts: the text
        // written from a held buffer shares it instead of staying a copy.
        Result<std::string> decoded = json::ParseStringLiteral(text);
        if (!decoded.ok()) return nullptr;
        SharedText value = InternText(*decoded);
        if (value.spilled()) {
          spilled = std::move(value);
          return nullptr;
        }
        // An empty text still gets a string object, because null is reserved for a text that gave
        // no value.
        return value.empty() ? std::make_shared<const std::string>() : value.shared();
      });
  // This test has to come first: a spilled text also leaves value null, which the next line takes
  // for an invalid literal.
  if (spilled) return spilled;
  if (!value) return std::nullopt;
  // The decoded text is interned: this finds the one buffer every holder of
  // the same text shares.
  return InternText(*value);
}

// The message of a large payload decoded with its long strings (in the
// message's plain text members: content, reasoning, the original text and
// tool-call arguments) taken from decodedLongString: the rest of the payload,
// each long string written as a marker, is decoded strictly and every marker
// then replaced by its string. Nothing when the payload has no long string
// or one lies elsewhere; the caller then decodes the payload whole, which
// gives the same message (a marker stands where a string of the same
// emptiness stood, and those members are not read while decoding).
std::optional<provider::Message> decodeAroundLongStrings(std::string_view payload) {
  const std::optional<std::vector<LongPayloadString>> spans = longPayloadStrings(payload);
  if (!spans || spans->empty()) return std::nullopt;
  // Chosen once per process, with a random part. A payload that already contains it outside its
  // long strings goes to the whole decode, as its own text could be taken for a placeholder.
  static const std::string marker = "tw-long-string-" + RandomHex(8) + "-";
  std::vector<SharedText> values;
  std::string rest;
  size_t at = 0;
  for (const LongPayloadString& span : *spans) {
    const std::string_view around = payload.substr(at, span.begin - at);
    if (around.find(marker) != std::string_view::npos) return std::nullopt;
    std::optional<SharedText> value = decodedLongString(payload.substr(span.begin, span.end - span.begin));
    if (!value) return std::nullopt;
    // Each placeholder ends in the index of its string. A payload with long content and long
    // reasoning is decoded with marker and 0 in the one and marker and 1 in the other, and values
    // holds the real texts at 0 and 1.
    rest.append(around).append("\"").append(marker).append(std::to_string(values.size())).append("\"");
    values.push_back(std::move(*value));
    at = span.end;
  }
  if (payload.substr(at).find(marker) != std::string_view::npos) return std::nullopt;
  rest.append(payload.substr(at));
  messagePayload decoded;
  // The strict error is dropped on purpose, since it would describe the shortened text. The caller
  // decodes the whole payload and reports from that.
  if (strictPayload(rest, decoded) || !decoded.message) return std::nullopt;
  provider::Message& m = *decoded.message;
  std::vector<bool> placed(values.size(), false);
  size_t count = 0;
  auto place = [&](auto& member) {
    const std::string_view text(member);
    if (text.size() <= marker.size() || !text.starts_with(marker)) return;
    const std::string_view index = text.substr(marker.size());
    size_t i = 0;
    for (char c : index) {
      // Stops as soon as the number has passed the count, so a long run of digits cannot overflow
      // i.
      if (c < '0' || c > '9' || i > values.size()) return;
      i = i * 10 + static_cast<size_t>(c - '0');
    }
    // Refuses an index out of range, one used twice and one not in plain form: "01" parses to 1
    // but differs from "1".
    if (i >= values.size() || placed[i] || index != std::to_string(i)) return;
    member = values[i];
    placed[i] = true;
    ++count;
  };
  place(m.content);
  place(m.raw_content);
  place(m.reasoning_content);
  place(m.original);
  for (provider::ToolCall& call : m.tool_calls) place(call.arguments);
  // A long string in a member not visited above, such as a tool call's name, leaves the count
  // short. The result is then thrown away, so no marker can reach a returned message.
  if (count != values.size()) return std::nullopt;
  return std::move(m);
}

Result<MessagePtr> decodeMessageEvent(const Event& e) {
  auto m = decodeMessagePayload(e.payload.str());
  if (!m.ok()) return damagedPayload(m.error(), e);
  // A payload without a message, or a message without an id, counts as damage. Handlers can
  // therefore use m->id as a key without testing it.
  if (!*m || (*m)->id.empty()) return damagedPayload(Error(), e);
  return m;
}

// The position of the message with `id` in `list`, found through `index`.
std::optional<size_t> indexedMessagePosition(const MessageList& list, PositionIndex& index, std::string_view id) {
  // Brings the index up to date with the list. Besides the id it is given each message object's
  // address, so a replaced object can be told from the one indexed before.
  index.Sync(
      list.size(), [&](size_t i) -> std::string_view { return list[i]->id; },
      [&](size_t i) { return reinterpret_cast<uintptr_t>(list[i].get()); });
  if (index.Unique()) {
    // While ids are unique, a miss is final and the list is not scanned. A hit is checked against
    // the list itself; a stale one resets the index and falls through to the scan, which returns
    // the first match, also when ids repeat.
    const std::optional<size_t> pos = index.Find(id);
    if (!pos) return std::nullopt;
    if (*pos < list.size() && list[*pos]->id == id) return pos;
    index.Reset();
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const MessagePtr& x) { return x->id == id; });
  if (it == list.end()) return std::nullopt;
  return static_cast<size_t>(it - list.begin());
}

// The first complete message with an id wins. A repeat returns before anything changes, and it
// must skip the transcript step too, which is why that step runs here and not in
// applyProjectionEvents.
Error projectMessageComplete(Projection& p, const Commit& c, const Event& e, decodedEvent& d) {
  TW_ASSIGN_OR_RETURN(MessagePtr m, decodeMessageEvent(e));
  if (indexedMessagePosition(p.messages, p.message_index, m->id)) return Error();
  p.messages.push_back(m);
  // Records are shared only for messages that are not local-only. A local-only message is not in
  // the model context, so sharing would keep it alive just for its evidence.
  setEvidenceOf(p, m, !m->local_only);
  setProtocolRecoveryOf(p, *m);
  if (MessagePtr visible = modelVisibleMessage(m)) p.model_messages.push_back(std::move(visible));
  p.recordTurnReply(*m);
  d.message = m;
  transcriptMetadataDecoded(p, c, e, d);
  return Error();
}

// Stores a message under its id, replacing it where it stands or appending it. The transcript and
// the model context are handled separately, because a message may be in one and not in the other
// and its visibility may change with the new form.
Error projectMessageUpsert(Projection& p, const Event& e, decodedEvent& d) {
  TW_ASSIGN_OR_RETURN(MessagePtr m, decodeMessageEvent(e));
  d.message = m;
  if (std::optional<size_t> at = indexedMessagePosition(p.messages, p.message_index, m->id)) {
    p.messages.set(*at, m);
    // The position is unchanged, so the index is told the new object's address and need not be
    // rebuilt.
    p.message_index.Replaced(*at, reinterpret_cast<uintptr_t>(m.get()));
  } else {
    p.messages.push_back(m);
  }
  setEvidenceOf(p, m, !m->local_only);
  MessagePtr visible = modelVisibleMessage(m);
  setProtocolRecoveryOf(p, *m);
  // Three outcomes: a message still visible is replaced in place, one that became local-only or
  // projects to nothing is removed, and one not listed before goes to the end of the model
  // context.
  if (std::optional<size_t> at = indexedMessagePosition(p.model_messages, p.model_message_index, m->id)) {
    if (visible) {
      p.model_messages.set(*at, visible);
      p.model_message_index.Replaced(*at, reinterpret_cast<uintptr_t>(visible.get()));
    } else {
      p.model_messages.erase(p.model_messages.begin() + static_cast<std::ptrdiff_t>(*at));
      p.model_message_index.Reset();
    }
  } else if (visible) {
    p.model_messages.push_back(visible);
  }
  // The new form may no longer be a reply, for instance when it became local-only. The id is
  // cleared before recordTurnReply, which sets it again only for an assistant message with text.
  if (p.current_turn_message_id == m->id && (m->local_only || m->role != provider::kRoleAssistant)) {
    p.current_turn_message_id.clear();
  }
  p.recordTurnReply(*m);
  return Error();
}

Error projectMessageRetract(Projection& p, const Event& e, decodedEvent& d) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> ids, retractedMessageIDs(e));
  // The set holds views into ids, so the strings must stay alive until the last lookup; ids moves
  // to d after that.
  const std::set<std::string_view> gone(ids.begin(), ids.end());
  auto drop = [&](MessageList& list) { list.erase_if([&](const MessagePtr& m) { return gone.count(m->id) > 0; }); };
  drop(p.messages);
  drop(p.model_messages);
  // Erasing shifts the positions behind it, so both indexes are dropped and built again at the
  // next lookup.
  p.message_index.Reset();
  p.model_message_index.Reset();
  if (p.protocol_recovery && gone.count(p.protocol_recovery->message_id) > 0) p.protocol_recovery.reset();
  // Runs after the model list has shrunk, since pruning treats a message missing from that list as
  // gone. Unresolved records of a retracted message stay as evidence.
  pruneToolCallEvidence(p);
  if (gone.count(p.current_turn_message_id) > 0) p.current_turn_message_id.clear();
  d.have_ids = true;
  d.ids = std::move(ids);
  return Error();
}

// Replaces the transcript and derives the model context from it again. Evidence of earlier
// messages is pruned and not cleared, so tool records still unresolved survive the replacement.
Error projectHistoryReplace(Projection& p, const Event& e, decodedEvent& d) {
  TW_ASSIGN_OR_RETURN(MessagePtrs list, replacementEventMessages(e));
  p.messages = list;
  p.context_maintenance.reset();
  p.model_messages.clear();
  p.message_index.Reset();
  p.model_message_index.Reset();
  for (const MessagePtr& m : list) {
    if (MessagePtr visible = modelVisibleMessage(m)) p.model_messages.push_back(std::move(visible));
  }
  // Reset before the loop, so the slot ends up with the last message in the new list that carries
  // recovery data, or empty.
  p.protocol_recovery.reset();
  for (const MessagePtr& m : list) {
    if (!m->id.empty()) setEvidenceOf(p, m, false);
    setProtocolRecoveryOf(p, *m);
  }
  pruneToolCallEvidence(p);
  d.have_replacement = true;
  d.replacement = std::move(list);
  return Error();
}

Error projectModelContextReplace(Projection& p, const Event& e) {
  // Changes only what the model sees; the transcript in p.messages stays as it was. The evidence
  // is pruned because messages may have left the context.
  TW_ASSIGN_OR_RETURN(MessagePtrs list, decodeReplacementMessages(e));
  p.model_messages = std::move(list);
  p.model_message_index.Reset();
  pruneToolCallEvidence(p);
  return Error();
}

struct compactionPayload {
  std::optional<std::vector<provider::Message>> messages;
  std::string trigger;
  std::vector<uint64_t> sources;
};
TW_JSON_FIELDS(compactionPayload, TW_JSON_FIELD(messages, "messages"), TW_JSON_FIELD(trigger, "trigger"),
               TW_JSON_FIELD(sources, "sourceSequences"));

Error projectCompaction(Projection& p, const Event& e) {
  compactionPayload payload;
  TW_TRY(decodeStrict(e, payload));
  // A missing list is damage, while an empty list is accepted and leaves an empty model context.
  // The messages are taken as they stand, without passing through modelVisibleMessage.
  if (!payload.messages) return damagedPayload(Error(), e);
  MessagePtrs list;
  list.reserve(payload.messages->size());
  for (provider::Message& m : *payload.messages)
    list.push_back(std::make_shared<const provider::Message>(std::move(m)));
  p.model_messages = std::move(list);
  p.model_message_index.Reset();
  pruneToolCallEvidence(p);
  return Error();
}

// ---------------------------------------------------------------------------
// Handlers of turns, tools, interactions, todos and settings.

void projectTurnStart(Projection& p, const Commit& c, const Event& e) {
  p.turn_id = c.turn_id;
  p.turn_status = std::string(kTurnInProgress);
  p.current_turn_start = e.sequence;
  p.current_turn_started_at = c.created_at.value ? unixMillis(c.created_at) : 0;
  p.current_turn_message_id.clear();
  p.current_attempts.clear();
  p.current_calls.clear();
  p.todos.clear();
  p.todo_written = false;
  p.recovery.reset();
}

Error projectTurnEnd(Projection& p, const Commit& c, const Event& e) {
  turnEndPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (!oneOf(payload.status,
             {kTurnCompleted, kTurnFailed, kTurnInterrupted, kTurnProtocolFailed, kTurnRecoveryRequired})) {
    return damagedPayload(Error(), e);
  }
  // An end with no turn open adds no boundary, but its status is still recorded below.
  if (!p.turn_id.empty() && p.current_turn_start != 0) {
    TurnBoundary b;
    // The maps are keyed by id, so an attempt or call reported twice counts once.
    b.sampling_count = static_cast<int>(p.current_attempts.size());
    b.tool_count = static_cast<int>(p.current_calls.size());
    const int64_t ended = c.created_at.value ? unixMillis(c.created_at) : 0;
    const int64_t duration = ended - p.current_turn_started_at;
    // A negative span becomes 0. A start at 1000 and an end at 4500 give 3500, while an end
    // without a time gives 0 - 1000 and is stored as 0.
    b.duration_ms = duration > 0 ? duration : 0;
    b.turn_id = p.turn_id;
    b.start_sequence = p.current_turn_start;
    b.end_sequence = e.sequence;
    b.status = payload.status;
    // The sequence of the commit's last event: a first sequence of 10 with 3 events gives 12.
    // applyProjectionEvents compares it with the last event it really folded.
    b.boundary_sequence =
        c.event_count > 0 ? c.first_sequence + static_cast<uint64_t>(c.event_count) - 1 : c.first_sequence;
    b.message_id = p.current_turn_message_id;
    p.turns.push_back(std::move(b));
  }
  // Cleared only after the boundary has copied these values. The attempt and call maps keep their
  // content until the next turn starts.
  p.turn_id.clear();
  p.current_turn_message_id.clear();
  p.current_turn_start = 0;
  p.current_turn_started_at = 0;
  p.turn_status = payload.status;
  return Error();
}

Error projectAssistantAttempt(Projection& p, const Event& e) {
  assistantAttemptPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (payload.id.empty() || !oneOf(payload.action, {"begin", "discard", "commit"})) return damagedPayload(Error(), e);
  // Only a begin inside an open turn is counted. Discard and commit are checked for form and
  // change nothing, so a discarded attempt still counts as a sampling.
  if (!p.turn_id.empty() && payload.action == "begin") p.current_attempts[payload.id] = true;
  return Error();
}

Error projectStepStart(Projection& p, const Event& e) {
  stepPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (payload.id.empty()) return damagedPayload(Error(), e);
  // Serves both step kinds: whatever is not a start is an end. Ending a step that is not active
  // has no effect.
  if (e.kind == "step/start") {
    p.active_steps[payload.id] = true;
  } else {
    p.active_steps.erase(payload.id);
  }
  return Error();
}

Error projectToolCall(Projection& p, const Event& e) {
  toolRecordPayload payload;
  TW_TRY(decodeToolRecord(e, payload));
  if (payload.id.empty() || payload.name.empty()) return damagedPayload(Error(), e);
  // The tool stays active until its result arrives, and a turn that ends meanwhile is not marked
  // as available for a fork. current_calls is separate and feeds the turn's tool count.
  p.active_tools[payload.id] = payload.name;
  if (!p.turn_id.empty()) p.current_calls[payload.id] = true;
  return Error();
}

Error projectToolStart(Projection& p, const Event& e) {
  toolStartPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (payload.id.empty() || payload.name.empty()) return damagedPayload(Error(), e);
  // Sets the active entry as well, so a start without an earlier call event is still seen as a
  // running tool.
  p.active_tools[payload.id] = payload.name;
  p.started_tools[payload.id] = true;
  return Error();
}

Error projectToolResult(Projection& p, const Event& e) {
  toolResultPayload payload;
  TW_TRY(decodeToolRecord(e, payload));
  if (payload.id.empty() || payload.name.empty()) return damagedPayload(Error(), e);
  // Removes the call from both live maps. current_calls keeps it, so the finished call still
  // counts for its turn.
  p.active_tools.erase(payload.id);
  p.started_tools.erase(payload.id);
  return Error();
}

Error projectTodoWrite(Projection& p, const Event& e) {
  todoWritePayload payload;
  TW_TRY(decodeStrict(e, payload));
  // Also guarantees that the optional holds a list, which the next line needs before it
  // dereferences it.
  if (validateTodos(payload.todos)) return damagedPayload(Error(), e);
  p.todos = std::move(*payload.todos);
  // Tells a turn that wrote an empty list from one that wrote none.
  p.todo_written = true;
  return Error();
}

Error projectInteractionCreated(Projection& p, const Event& e) {
  interactionCreatedPayload payload;
  TW_TRY(decodeStrict(e, payload));
  // The state may be left out, which means pending; another value is damage.
  if (payload.id.empty() || !(payload.state.empty() || payload.state == "pending")) return damagedPayload(Error(), e);
  p.interactions[payload.id] = "pending";
  return Error();
}

Error projectInteractionResolved(Projection& p, const Event& e) {
  interactionResolvedPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (payload.id.empty() || !oneOf(payload.state, {"answered", "rejected", "cancelled", "unavailable"})) {
    return damagedPayload(Error(), e);
  }
  // Resolved interactions are removed whatever their outcome, so the map holds only open ones. Its
  // being non-empty is what the availability check tests.
  p.interactions.erase(payload.id);
  return Error();
}

// A non-empty payload that is one JSON object, kept verbatim.
Error projectDocument(json::RawMessage& target, const Event& e) {
  Result<json::Value> v = json::ParseSingle(e.payload.str());
  if (!v.ok() || !v->IsObject()) return damagedPayload(Error(), e);
  target = e.payload;
  return Error();
}

Error projectSessionTitle(Projection& p, const Event& e) {
  titlePayload payload;
  TW_TRY(decodeStrict(e, payload));
  p.title = payload.title;
  // One past the event's sequence: a title at event 41 stores 42. The permission preset stores its
  // event's sequence as it is, so the two numbers are not on the same scale.
  p.title_sequence = e.sequence + 1;
  return Error();
}

Error projectSessionConfig(Projection& p, const Event& e) {
  configPayload payload;
  TW_TRY(decodeStrict(e, payload));
  // A blank model reference is refused, while a blank identity is accepted and overwrites the
  // earlier one.
  if (TrimSpace(payload.model_ref).empty()) return damagedPayload(Error(), e);
  p.model_ref = std::string(TrimSpace(payload.model_ref));
  p.model_identity = std::string(TrimSpace(payload.model_identity));
  return Error();
}

Error projectSessionPermissionPreset(Projection& p, const Event& e) {
  presetPayload payload;
  TW_TRY(decodeStrict(e, payload));
  if (!permissionpreset::Valid(payload.preset)) {
    return damagedPayload(Error::New("invalid permission preset " + json::Quote(payload.preset)), e);
  }
  p.permission_preset = payload.preset;
  p.permission_preset_sequence = e.sequence;
  return Error();
}

Error projectSessionSettings(Projection& p, const Event& e) {
  if (e.kind == "session/config") return projectSessionConfig(p, e);
  return projectSessionPermissionPreset(p, e);
}

Error projectAgentPreset(Projection& p, bool had_turns, const Event& e) {
  presetPayload payload;
  TW_TRY(decodeStrict(e, payload));
  std::string name(TrimSpace(payload.preset));
  // had_turns is the state before the commit, so a preset in the same commit as the first turn
  // start is still accepted. After that, repeating the current name passes and another name fails.
  if (had_turns && name != p.agent_preset) return Error::New("session agent preset is locked after a turn");
  p.agent_preset = std::move(name);
  return Error();
}

Error projectRuntimeRecovery(Projection& p, const Event& e) {
  event::RecoveryStatus payload;
  TW_TRY(decodeStrict(e, payload));
  // Holds until a later recovery event replaces it or the next turn start clears it.
  p.recovery = std::move(payload);
  return Error();
}

Error projectDiagnostic(const Event& e) {
  // Diagnostics leave the projection unchanged. The payload is only checked to be JSON, and an
  // empty one is allowed.
  if (e.payload.empty()) return Error();
  if (!json::ParseSingle(e.payload.str()).ok()) return damagedPayload(Error(), e);
  return Error();
}

Error projectContextMaintenance(Projection& p, const Event& e) {
  agent::SessionContextMaintenance payload;
  TW_TRY(decodeStrict(e, payload));
  // All identity parts are required together: lineage key, a generation above zero, and a receipt
  // with an operation id. The lines below dereference the receipt and depend on this test.
  if (payload.lineage_key.empty() || payload.generation == 0 || !payload.receipt ||
      payload.receipt->operation_id.empty()) {
    return damagedPayload(Error::New("context maintenance requires lineage and receipt identity"), e);
  }
  // The version is stored in the record and again in its receipt, and the two must agree.
  if (payload.receipt->projection_version != payload.projection_version) {
    return damagedPayload(Error::New("context maintenance projection version mismatch"), e);
  }
  if (!oneOf(payload.receipt->status,
             {agent::kMaintenanceApplied, agent::kMaintenanceBlocked, agent::kMaintenanceFailed})) {
    return damagedPayload(Error::New("invalid context maintenance outcome"), e);
  }
  p.context_maintenance = std::move(payload);
  return Error();
}

// ---------------------------------------------------------------------------
// Submissions and stream checkpoints.

Error projectSubmission(Projection& p, const Commit& c, const Event& e) {
  SubmissionReceipt r;
  if (Error err = json::UnmarshalInto(e.payload.str(), r); err) return err;
  // The receipt must name the turn of the commit that carries it, so it cannot be recorded against
  // another turn.
  if (r.session_id.empty() || r.submission_id.empty() || r.fingerprint.empty() || r.message_id.empty() ||
      r.turn_id.empty() || r.turn_id != c.turn_id) {
    return Error::New("invalid submission receipt");
  }
  // The same receipt may come again without harm. One that is found for the same submission but
  // differs in content is an error, and the stored one stays.
  if (const SubmissionReceipt* have = p.submissions.Find(r)) {
    if (!(*have == r)) return Error::New("conflicting submission receipt");
  }
  p.submissions = p.submissions.With(r);
  return Error();
}

void projectStreamCheckpoint(Projection& p, const Event& e) {
  // Checkpoints are best effort: one outside a turn, one that does not decode, or one whose
  // message is not local-only is ignored and the earlier checkpoint stays. No error is raised, so
  // a bad checkpoint cannot stop the fold.
  if (p.turn_id.empty()) return;
  messagePayload payload;
  if (json::UnmarshalInto(e.payload.str(), payload)) return;
  if (!payload.message || payload.message->id.empty() || !payload.message->local_only) return;
  p.stream_checkpoint = std::make_shared<const provider::Message>(std::move(*payload.message));
}

// Each handler gets only what it needs: had_turns matters to the agent preset alone, and d is
// filled by the message and history handlers for the transcript step.
Error dispatch(Projection& p, bool had_turns, const Commit& c, const Event& e, decodedEvent& d) {
  const std::string_view k = e.kind;
  // Ordered roughly by frequency.
  if (k == "message/complete") return projectMessageComplete(p, c, e, d);
  if (k == "message/upsert") return projectMessageUpsert(p, e, d);
  if (k == "tool/call") return projectToolCall(p, e);
  if (k == "tool/result") return projectToolResult(p, e);
  if (k == "tool/start") return projectToolStart(p, e);
  if (k == "assistant/attempt") return projectAssistantAttempt(p, e);
  if (k == "step/start" || k == "step/end") return projectStepStart(p, e);
  if (k == "turn/start") {
    projectTurnStart(p, c, e);
    return Error();
  }
  if (k == "turn/end") return projectTurnEnd(p, c, e);
  if (k == "message/retract") return projectMessageRetract(p, e, d);
  if (k == "history/replace") return projectHistoryReplace(p, e, d);
  if (k == "model/context-replace") return projectModelContextReplace(p, e);
  if (k == "compaction") return projectCompaction(p, e);
  if (k == "todo/write") return projectTodoWrite(p, e);
  if (k == "interaction/created") return projectInteractionCreated(p, e);
  if (k == "interaction/resolved") return projectInteractionResolved(p, e);
  if (k == "plan/state") return projectDocument(p.plan_state, e);
  if (k == "goal/state") return projectDocument(p.goal_state, e);
  if (k == "session/title") return projectSessionTitle(p, e);
  if (k == "session/config" || k == "session/permission-preset") return projectSessionSettings(p, e);
  if (k == "session/agent-preset") return projectAgentPreset(p, had_turns, e);
  if (k == "runtime/recovery") return projectRuntimeRecovery(p, e);
  if (k == "diagnostic") return projectDiagnostic(e);
  if (k == "context/maintenance") return projectContextMaintenance(p, e);
  if (k == "stream/checkpoint") {
    projectStreamCheckpoint(p, e);
    return Error();
  }
  if (k == "submission/accepted") return projectSubmission(p, c, e);
  // An unknown kind is accepted and changes nothing here, so it does not make the session
  // unreadable.
  return Error();
}

bool clearsStreamCheckpoint(std::string_view k) {
  // Each of these kinds ends the life of a checkpoint. It is dropped before the handler runs, so
  // this also happens when the handler then ignores the event, as with a repeated complete
  // message.
  return k == "turn/start" || k == "turn/end" || k == "message/upsert" || k == "message/complete" ||
         k == "message/retract" || k == "history/replace";
}

}  // namespace

// ---------------------------------------------------------------------------

void Projection::recordTurnReply(const provider::Message& m) {
  // The last qualifying assistant message of the open turn wins. One with blank text, such as a
  // message of tool calls only, does not displace an earlier reply.
  if (turn_id.empty() || m.role != provider::kRoleAssistant || m.local_only) return;
  if (TrimSpace(m.raw_content).empty() && TrimSpace(m.content).empty()) return;
  current_turn_message_id = m.id;
}

Error damagedPayload(const Error& cause, const Event& e) {
  // Reads like "... : invalid turn/end payload at 17". ErrDamagedStore is among the causes in both
  // branches, so callers can test for it; handlers pass an empty Error when the record decoded but
  // broke a rule.
  std::string text = ErrDamagedStore.Message() + ": invalid " + e.kind + " payload at " + std::to_string(e.sequence);
  if (!cause) return Error::WithCauses(std::move(text), {ErrDamagedStore});
  return Error::WithCauses(text + ": " + cause.Message(), {ErrDamagedStore, cause});
}

Error validateTodos(const std::optional<std::vector<TodoItem>>& todos) {
  if (!todos) return Error::New("todos missing");
  std::set<std::string_view> seen;
  for (const TodoItem& t : *todos) {
    // The content must equal its trimmed form and is refused rather than trimmed, so the
    // uniqueness test below can compare the strings directly.
    if (t.content.empty() || TrimSpace(t.content).size() != t.content.size()) return Error::New("invalid todo content");
    if (!seen.insert(t.content).second) return Error::New("duplicate todo content");
    if (!oneOf(t.status, {"pending", "in_progress", "completed"})) return Error::New("invalid todo status");
  }
  return Error();
}

MessagePtr modelVisibleMessage(const MessagePtr& m) {
  // Null means that the model does not see the message. When projection changes nothing the same
  // pointer comes back, so the transcript and the model context share one object.
  if (!m || m->local_only) return nullptr;
  if (!provider::messageNeedsProjection(*m, false, false)) return m;
  // One copy of the message, projected in place (megabytes of arguments
  // are not copied twice).
  std::vector<provider::Message> one;
  one.push_back(*m);
  std::vector<provider::Message> out = provider::projectMessages(std::move(one), false, false);
  if (out.empty()) return nullptr;
  // Some fields only ask for a look (image inputs beside their images):
  // when projecting changed nothing, the message is its own visible form.
  if (out.front() == *m) return m;
  return std::make_shared<const provider::Message>(std::move(out.front()));
}

// Returns the model context with interrupted local-only records put back, but only between
// neighbours that also follow each other there. With model [A, B] and transcript [A, X, B], X
// waits until B, finds ranks 0 and 1 in sequence, and the result is [A, X, B]. With [A, X, C, B],
// where C is not in the model, X is dropped.
MessagePtrs WithInterruptedRecords(const MessagePtrs& model, const MessagePtrs& transcript) {
  // The model context's messages that the transcript holds too, in order.
  std::unordered_map<std::string_view, size_t> rank;
  std::unordered_set<std::string_view> present;
  std::vector<size_t> shared;
  for (size_t i = 0; i < model.size(); ++i) {
    const MessagePtr& m = model[i];
    if (!m || m->id.empty()) continue;
    // Local-only messages already in the model count as present, so they are not inserted twice,
    // but they get no rank and do not separate neighbours.
    present.insert(m->id);
    if (m->local_only) continue;
    rank.emplace(m->id, shared.size());
    shared.push_back(i);
  }
  std::map<size_t, MessagePtrs> after;  // model position -> records that follow it
  std::optional<size_t> prev;           // rank of the transcript's last model message
  MessagePtrs waiting;
  for (const MessagePtr& m : transcript) {
    if (!m) continue;
    if (m->local_only) {
      if (m->interrupted_turn && !m->id.empty() && !present.contains(m->id)) waiting.push_back(m);
      continue;
    }
    std::optional<size_t> here;
    if (auto it = rank.find(m->id); !m->id.empty() && it != rank.end()) here = it->second;
    // A record is placed only when the messages on both sides of it have consecutive ranks; a gap
    // means that its surroundings changed in the model context.
    if (prev && here && *here == *prev + 1 && !waiting.empty()) {
      MessagePtrs& slot = after[shared[*prev]];
      slot.insert(slot.end(), waiting.begin(), waiting.end());
    }
    // Records that found no place are dropped here and are not carried to a later gap.
    waiting.clear();
    prev = here;
  }
  // Records at the end of the transcript have no right neighbour. They are kept only if the last
  // non-local message before them is also the last ranked one in the model.
  if (prev && *prev + 1 == shared.size() && !waiting.empty()) {
    MessagePtrs& slot = after[shared[*prev]];
    slot.insert(slot.end(), waiting.begin(), waiting.end());
  }
  MessagePtrs out;
  out.reserve(model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    out.push_back(model[i]);
    if (auto it = after.find(i); it != after.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

Projection emptyProjection() {
  return Projection{};
}

Result<Projection> Project(const std::vector<Commit>& commits) {
  Projection p = emptyProjection();
  for (const Commit& c : commits) {
    // Stops at the first bad commit and returns its error; the part folded so far is not handed
    // out.
    if (Error err = applyProjectionCommit(p, c); err) return err;
  }
  return p;
}

Error applyProjectionCommit(Projection& p, const Commit& c) {
  return applyProjectionEvents(p, c);
}

Error applyProjectionEvents(Projection& p, const Commit& c) {
  // Both values are taken before the loop: the first marks which turns this commit adds, the
  // second lets the preset lock judge by the state before the commit.
  const size_t turns_before = p.turns.size();
  const bool had_turns = p.HasTurns();
  for (const Event& e : c.events) {
    p.committed_sequence = e.sequence;
    if (clearsStreamCheckpoint(e.kind)) p.stream_checkpoint.reset();
    decodedEvent d;
    // An error returns at once, with the earlier events of this commit already folded into p. A
    // caller that must keep the old state folds into a clone.
    TW_TRY(dispatch(p, had_turns, c, e, d));
    if (e.kind != "message/complete") transcriptMetadataDecoded(p, c, e, d);
  }
  // Availability depends on the state after the whole commit, so it is set here and not in
  // projectTurnEnd. A boundary at 12 needs 12 to be the last folded event; after that, an open
  // turn, a pending interaction or an active tool still rules the fork out.
  for (size_t i = turns_before; i < p.turns.size(); ++i) {
    TurnBoundary& b = p.turns.mutable_at(i);
    if (b.boundary_sequence == 0 || b.boundary_sequence != p.committed_sequence) {
      b.availability = std::string(kForkHistoryUnverifiable);
    } else if (!p.turn_id.empty() || !p.interactions.empty() || !p.active_tools.empty()) {
      b.availability = std::string(kForkActiveAuthority);
    } else {
      b.availability = std::string(kForkAvailable);
    }
  }
  return Error();
}

Error applyProjectionEvent(Projection& p, bool had_turns, const Commit& c, const Event& e) {
  // Runs the handler alone. Sequence, checkpoint clearing and availability stay with the caller,
  // as does the transcript step for kinds other than message/complete, whose handler includes it.
  decodedEvent d;
  return dispatch(p, had_turns, c, e, d);
}

void Projection::resetIndexes() {
  // The indexes hold nothing of their own: the next lookup rebuilds them from the lists. Positions
  // kept after a list was changed elsewhere would be wrong.
  message_index.Reset();
  model_message_index.Reset();
  input_index.Reset();
  turn_reply_index.Reset();
}

Projection cloneProjection(const Projection& p) {
  // Every member is a value or a shared immutable part, so a member-wise
  // copy is the clone; the receipt of the maintenance record is the one
  // pointer that handlers would not replace.
  Projection out = p;
  out.context_maintenance = agent::CloneSessionContextMaintenance(p.context_maintenance);
  return out;
}

bool projectionsEqual(const Projection& a, const Projection& b) {
  // Compares the JSON forms, so members that are not written to JSON do not count. If either side
  // cannot be written, the answer is false.
  Result<std::string> x = json::Marshal(a);
  Result<std::string> y = json::Marshal(b);
  return x.ok() && y.ok() && *x == *y;
}

// ---------------------------------------------------------------------------
// Tool-call evidence.

std::vector<provider::Message> evidenceMessages(std::string_view message_id, const std::vector<toolCallEvidence>& ev) {
  // Rebuilds a temporary message from the evidence so that the agent's own rule decides which
  // records are unresolved. Each message it keeps gets a new id: call c1 of message m1 becomes
  // "tool-evidence:m1:c1".
  provider::Message m;
  m.id = std::string(message_id);
  for (const toolCallEvidence& item : ev) {
    provider::ToolCall call;
    call.id = item.id;
    call.name = item.name;
    if (item.recovery) call.recovery = *item.recovery;
    call.write_intents = item.write_intents;
    m.tool_calls.push_back(std::move(call));
  }
  std::vector<provider::Message> out = agent::retainUnresolvedToolRecords({m}, {});
  for (provider::Message& r : out) {
    r.id = "tool-evidence:" + std::string(message_id) + ":" + (r.tool_calls.empty() ? "" : r.tool_calls[0].id);
  }
  return out;
}

void pruneToolCallEvidence(Projection& p) {
  if (p.tool_call_evidence.empty()) return;
  std::set<std::string_view> model_ids;
  for (const MessagePtr& m : p.model_messages) model_ids.insert(m->id);
  // Changes are collected first and applied after the walk, since set and erase would alter the
  // map that forEach is iterating.
  std::vector<std::pair<std::string, EvidenceList>> changed;  // null: erased
  p.tool_call_evidence.forEach([&](const std::string& id, const EvidenceList& list) {
    // Evidence of a message still in the model context is left whole, resolved records included.
    if (model_ids.count(id) > 0 || !list) return;
    std::vector<provider::Message> kept = evidenceMessages(id, *list);
    if (kept.empty()) {
      changed.emplace_back(id, nullptr);
      return;
    }
    std::set<std::string_view> call_ids;
    for (const provider::Message& m : kept) {
      if (!m.tool_calls.empty()) call_ids.insert(m.tool_calls[0].id);
    }
    // The message left the model context: its kept records are copied out
    // of it, so that the evidence does not keep the whole message.
    std::vector<toolCallEvidence> items;
    bool change = false;
    for (const toolCallEvidence& item : *list) {
      if (call_ids.count(item.id) == 0) {
        change = true;
        continue;
      }
      toolCallEvidence& kept_item = items.emplace_back(item);
      if (kept_item.in_message) {
        kept_item.recovery = std::make_shared<const provider::ToolCallRecord>(*kept_item.recovery);
        kept_item.in_message = false;
        change = true;
      }
    }
    // A list that needs no change is not written again, so a repeated prune adds nothing to the
    // map's changes.
    if (change) changed.emplace_back(id, std::make_shared<const std::vector<toolCallEvidence>>(std::move(items)));
  });
  for (auto& [id, list] : changed) {
    if (list) {
      p.tool_call_evidence.set(id, std::move(list));
    } else {
      p.tool_call_evidence.erase(id);
    }
  }
}

// ---------------------------------------------------------------------------
// EvidenceMap.

EvidenceMap::EvidenceMap(Map entries) : size_(entries.size()) {
  // An empty map leaves base_ null, as fold does, so find tests one pointer for the empty case.
  if (!entries.empty()) base_ = std::make_shared<const Map>(std::move(entries));
}

const EvidenceList* EvidenceMap::find(std::string_view id) const {
  // changes_ overrides base_, and an empty optional there marks an entry erased from the base.
  // Looking on into base_ after such a mark would bring the entry back.
  if (auto it = changes_.find(id); it != changes_.end()) return it->second ? &*it->second : nullptr;
  if (!base_) return nullptr;
  auto it = base_->find(std::string(id));
  return it != base_->end() ? &it->second : nullptr;
}

EvidenceList EvidenceMap::operator[](std::string_view id) const {
  const EvidenceList* list = find(id);
  return list ? *list : nullptr;
}

void EvidenceMap::set(const std::string& id, EvidenceList list) {
  // Tested before the insert, as afterwards the id would be found in any case. Replacing a visible
  // entry keeps the size; setting an erased one again raises it.
  if (!find(id)) ++size_;
  changes_.insert_or_assign(id, std::optional<EvidenceList>(std::move(list)));
  if (changes_.size() > kMaxChanges) fold();
}

void EvidenceMap::erase(std::string_view id) {
  if (!find(id)) return;
  --size_;
  const bool in_base = base_ && base_->count(std::string(id)) > 0;
  if (auto it = changes_.find(id); it != changes_.end()) {
    // An entry that also stands in the base must stay as an erase mark, while one known only to
    // changes_ can go entirely.
    if (in_base) {
      it->second.reset();
    } else {
      changes_.erase(it);
    }
  } else {
    // The id was found and is not in changes_, so it is in the base; the mark hides it there
    // without touching the shared map.
    changes_.emplace(std::string(id), std::nullopt);
  }
  if (changes_.size() > kMaxChanges) fold();
}

// Merges two maps sorted by the same order and lets changes_ win on equal keys. A base of {a, c}
// with changes {b set, c erased} gives a, then b. The callback must not modify the map.
void EvidenceMap::forEach(const std::function<void(const std::string&, const EvidenceList&)>& f) const {
  static const Map kNone;
  const Map& base = base_ ? *base_ : kNone;
  auto b = base.begin();
  auto c = changes_.begin();
  while (b != base.end() || c != changes_.end()) {
    if (c == changes_.end() || (b != base.end() && b->first < c->first)) {
      f(b->first, b->second);
      ++b;
      continue;
    }
    if (b != base.end() && b->first == c->first) ++b;
    if (c->second) f(c->first, *c->second);
    ++c;
  }
}

EvidenceMap::Map EvidenceMap::items() const {
  if (changes_.empty()) return base_ ? *base_ : Map();
  Map out;
  // forEach runs in ascending key order, so each insert belongs at the end and the hint avoids a
  // search.
  forEach([&](const std::string& id, const EvidenceList& list) { out.emplace_hint(out.end(), id, list); });
  return out;
}

// Builds a new base and leaves the old one as it is, because copies of this map may still share
// it.
void EvidenceMap::fold() {
  Map merged = items();
  changes_.clear();
  base_ = merged.empty() ? nullptr : std::make_shared<const Map>(std::move(merged));
}

void WriteJson(json::Writer& w, const EvidenceMap& m) {
  // Writes the merged entries, so maps with equal content give equal JSON however it is split
  // between base and changes. projectionsEqual depends on this.
  w.Write(m.items());
}

Error ReadJson(const json::Value& v, EvidenceMap& m) {
  EvidenceMap::Map decoded;
  TW_TRY(json::UnmarshalValue(v, decoded));
  // Assigned only after a full decode, so a failure leaves m as it was.
  m = EvidenceMap(std::move(decoded));
  return Error();
}

// ---------------------------------------------------------------------------
// Transcript metadata.

namespace {

// The position of the transcript input with `id`.
std::optional<size_t> transcriptInputPosition(Projection& p, std::string_view id) {
  const TranscriptInputs& list = p.transcript_inputs;
  PositionIndex& index = p.input_index;
  // The inputs are values that move when the list is edited, so the hash of the id serves as
  // identity where the message index uses an address.
  index.Sync(
      list.size(), [&](size_t i) -> std::string_view { return list[i].id; },
      [&](size_t i) { return std::hash<std::string_view>()(list[i].id); });
  if (index.Unique()) {
    const std::optional<size_t> at = index.Find(id);
    if (!at) return std::nullopt;
    if (*at < list.size() && list[*at].id == id) return at;
    index.Reset();
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

// Clears the reply message id `id` from every turn that names it.
void clearTurnReplies(Projection& p, std::string_view id) {
  // An empty id would match the turns that have no reply.
  if (id.empty()) return;
  PositionIndex& index = p.turn_reply_index;
  index.Sync(
      p.turns.size(), [&](size_t i) -> std::string_view { return p.turns[i].message_id; },
      [&](size_t i) { return std::hash<std::string_view>()(p.turns[i].turn_id); });
  if (index.Unique()) {
    const std::optional<size_t> at = index.Find(id);
    if (!at) return;
    // Checked against the turn itself, because clearing a reply does not update the index and an
    // entry for the cleared id may remain.
    if (*at < p.turns.size() && p.turns[*at].message_id == id) {
      p.turns.mutable_at(*at).message_id.clear();
      return;
    }
    index.Reset();
  }
  for (size_t i = 0; i < p.turns.size(); ++i) {
    if (p.turns[i].message_id == id) p.turns.mutable_at(i).message_id.clear();
  }
}

void rejectedResultRule(Projection& p, const provider::Message& m) {
  if (m.id.empty()) return;
  // Erased first and added again only if the rule still holds, so a result stored again in another
  // state does not keep its old entry.
  p.rejected_tool_results.erase(m.id);
  if (m.local_only || m.role != provider::kRoleTool || m.tool_call_id.empty() || m.name.empty()) return;
  if (m.tool_run_state != provider::kToolNotStarted && m.tool_run_state != provider::kToolCancelled) return;
  p.rejected_tool_results[m.id] = rejectedToolResult{m.tool_call_id, m.name, m.tool_run_state};
}

void transcriptMetadataDecoded(Projection& p, const Commit& c, const Event& e, decodedEvent& d) {
  const std::string_view k = e.kind;
  if (k == "history/replace") {
    p.transcript_inputs.clear();
    p.input_index.Reset();
    p.hidden_turns.clear();
    p.retracted_inputs.clear();
    p.rejected_tool_results.clear();
    // The replacement is missing when the call comes from applyTranscriptMetadata, which has no
    // decoded parts; the event is then decoded here. A failure just ends the step, as this
    // function reports no errors.
    if (!d.have_replacement) {
      Result<MessagePtrs> list = replacementEventMessages(e);
      if (!list.ok()) return;
      d.replacement = std::move(*list);
    }
    for (const MessagePtr& m : d.replacement) {
      // The replacement does not say which turn its inputs belong to, so they get an empty turn
      // id.
      noteTranscriptInput(p, "", *m);
      rejectedResultRule(p, *m);
    }
  } else if (k == "message/retract") {
    if (!d.have_ids) {
      Result<std::vector<std::string>> ids = retractedMessageIDs(e);
      if (!ids.ok()) return;
      d.ids = std::move(*ids);
    }
    for (const std::string& id : d.ids) {
      p.rejected_tool_results.erase(id);
      if (std::optional<size_t> at = transcriptInputPosition(p, id)) {
        // A copy, because the entry it comes from is erased a few lines below.
        const std::string turn = p.transcript_inputs[*at].turn_id;
        if (!turn.empty()) {
          // Remembers the turn so that noteTranscriptInput can put the input back under it if the
          // same message returns; until then the turn is hidden.
          p.retracted_inputs[id] = turn;
          p.hidden_turns[turn] = true;
        }
        p.transcript_inputs.edit(
            [&](std::vector<transcriptInput>& v) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(*at)); });
        p.input_index.Reset();
      }
      clearTurnReplies(p, id);
    }
  } else if (k == "message/complete" || k == "message/upsert") {
    if (!d.message) {
      auto m = decodeMessagePayload(e.payload.str());
      if (!m.ok() || !*m) return;
      d.message = std::move(*m);
    }
    const provider::Message& m = *d.message;
    // A message in this form cannot be a turn's reply, so finished turns that name it lose the
    // reference. The open turn is handled in projectMessageUpsert.
    if (m.local_only || m.role != provider::kRoleAssistant) clearTurnReplies(p, m.id);
    noteTranscriptInput(p, c.turn_id, m);
    rejectedResultRule(p, m);
  }
}

}  // namespace

// Only the outermost scope on a thread holds entries. A nested one leaves entries_ null and
// decoding goes on using the outer one, so its end clears nothing.
MessageDecodeScope::MessageDecodeScope() : outer_(t_decoded_messages) {
  if (!outer_) {
    entries_ = std::make_unique<decodedMessageEntries>();
    t_decoded_messages = entries_.get();
  }
}

MessageDecodeScope::~MessageDecodeScope() {
  if (entries_) t_decoded_messages = nullptr;
}

// Decodes a message event ahead of the fold. The payload is remembered by address, so the event
// must stay in memory unchanged until the scope ends. On a nested scope the call does nothing.
void MessageDecodeScope::Keep(const Event& e) {
  if (!entries_ || (e.kind != "message/complete" && e.kind != "message/upsert")) return;
  const std::string_view text = e.payload.str();
  if (text.empty() || entries_->FindSame(text)) return;
  decodedMessageEntries* const scope = t_decoded_messages;
  t_decoded_messages = nullptr;  // decoded afresh, not found in the scope
  Result<MessagePtr> m = decodeMessagePayload(text);
  t_decoded_messages = scope;
  // An invalid payload is decoded again where it is folded, which reports it.
  if (!m.ok() || !*m) return;
  entries_->AddKept(text, TextFingerprint(text), std::move(*m));
}

Result<MessagePtr> decodeMessagePayload(std::string_view payload) {
  decodedMessageEntries* const scope = t_decoded_messages;
  if (scope && scope->kept > 0) {
    // The cheapest test comes first: a payload decoded ahead is recognised by address, without
    // hashing its text.
    if (MessagePtr m = scope->FindSame(payload)) return m;
  }
  decodedMessageEntries* kept = payload.size() >= decodedMessageEntries::kMinBytes ? scope : nullptr;
  // A small payload is hashed only if something was decoded ahead, since a kept entry may have the
  // same text at another address. It is looked up but not added.
  if (!kept && scope && scope->kept > 0) kept = scope;
  size_t hash = 0;
  if (kept) {
    hash = TextFingerprint(payload);
    if (MessagePtr m = kept->Find(payload, hash)) return m;
    if (payload.size() < decodedMessageEntries::kMinBytes) kept = nullptr;
  }
  messagePayload decoded;
  if (payload.size() >= decodedMessageEntries::kMinBytes) decoded.message = decodeAroundLongStrings(payload);
  if (!decoded.message) {
    TW_TRY(strictPayload(payload, decoded));
  }
  // A null pointer means a valid payload with no message. This is not an error here;
  // decodeMessageEvent turns it into one.
  if (!decoded.message) return MessagePtr();
  // If a caller on this thread has offered an equal message, that object is used and the decoded
  // copy dropped, so the projection shares the caller's memory.
  MessagePtr m = MessageOffer::EqualTo(*decoded.message);
  if (!m) m = std::make_shared<const provider::Message>(std::move(*decoded.message));
  if (kept) kept->Add(payload, hash, m);
  return m;
}

namespace {
thread_local const MessageOffer* t_message_offer = nullptr;
}  // namespace

MessageOffer::MessageOffer(MessagePtr message) : MessageOffer(MessagePtrs{std::move(message)}) {}

MessageOffer::MessageOffer(MessagePtrs messages) : messages_(std::move(messages)), outer_(t_message_offer) {
  std::erase(messages_, nullptr);
  // Offers form a stack on the thread and each restores the one before it when it ends, so they
  // must be destroyed in reverse order on the same thread.
  t_message_offer = this;
}

MessageOffer::~MessageOffer() {
  t_message_offer = outer_;
}

MessagePtr MessageOffer::EqualTo(const provider::Message& m) {
  // Searches from the innermost offer outwards. The id is compared first, so the full comparison
  // runs only on likely matches.
  for (const MessageOffer* o = t_message_offer; o; o = o->outer_) {
    for (const MessagePtr& offered : o->messages_) {
      if (offered->id == m.id && *offered == m) return offered;
    }
  }
  return nullptr;
}

namespace {
// The catalogue preview of m, computed when its message was kept.
std::string transcriptPreview(const provider::Message& m) {
  if (const decodedMessageEntries* scope = t_decoded_messages; scope && scope->kept > 0) {
    if (const std::string* kept = scope->PreviewOf(m)) return *kept;
  }
  return catalogMessagePreview(m);
}
}  // namespace

void applyTranscriptMetadata(Projection& p, const Commit& c, const Event& e) {
  // Starts without decoded parts, so the transcript step decodes the event itself; the rest of the
  // projection is not folded.
  decodedEvent d;
  transcriptMetadataDecoded(p, c, e, d);
}

}  // namespace tw::session

namespace tw::session {

void noteTranscriptInput(Projection& p, std::string_view turn_id, const provider::Message& m) {
  std::string turn(turn_id);
  // A retracted user input that returns goes back to its former turn. If m1 of turn t1 was
  // retracted and comes again in a commit of t2, it is noted under t1, and t1 stops being hidden.
  // The memory is used once and then erased.
  if (auto r = p.retracted_inputs.find(m.id); r != p.retracted_inputs.end() && m.role == provider::kRoleUser) {
    turn = r->second;
    p.retracted_inputs.erase(r);
  }
  // Looked up before the role test, so a known input gets its new preview whatever role the
  // message now has. Its turn and position stay.
  if (std::optional<size_t> at = transcriptInputPosition(p, m.id)) {
    std::string preview = transcriptPreview(m);
    // An equal preview skips the edit, so the list is not touched for nothing.
    if (p.transcript_inputs[*at].preview != preview) {
      p.transcript_inputs.edit([&](std::vector<transcriptInput>& v) { v[*at].preview = std::move(preview); });
    }
    return;
  }
  if (m.role != provider::kRoleUser) return;
  p.transcript_inputs.push_back(transcriptInput{m.id, turn, transcriptPreview(m)});
  p.hidden_turns.erase(turn);
}

TW_JSON_DEFINE(TurnBoundary);
TW_JSON_DEFINE(TodoItem);
TW_JSON_DEFINE(toolCallEvidence);
TW_JSON_DEFINE(protocolRecoveryEvidence);
TW_JSON_DEFINE(transcriptInput);
TW_JSON_DEFINE(rejectedToolResult);
TW_JSON_DEFINE(SubmissionReceipt);
TW_JSON_DEFINE(Projection);

}  // namespace tw::session
