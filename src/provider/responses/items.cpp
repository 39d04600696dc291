/*
 * Turns a message list into the JSON input items of a request, and hashes that same form into a
 * digest. One builder walks the messages in order, appends finished item texts and holds tool
 * images back until the run of tool results ends. New objects are assembled in a sorted map and
 * stored items are re-encoded canonically, so the order in which members were set or stored does
 * not show in the bytes. The digest splits off a leading system message and then uses the same
 * conversion, so changing an item's bytes also changes the text that is hashed.
 */
#include "provider/responses/items.h"

#include "base/crypto.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "provider/image.h"
#include "provider/replay.h"

namespace tw::provider::responses {
namespace {

// Measured on the raw text; an item of exactly this size still passes.
constexpr size_t kMaxWebSearchItemBytes = 524288;

std::string Quoted(std::string_view s) {
  return json::Quote(s);
}

std::string TextPart(std::string_view type, std::string_view text) {
  return SortedObject().String("type", type).String("text", text).Text();
}

// The content must already be JSON, a quoted string or an array: it is spliced in raw, and Text()
// does not check it.
std::string MessageItem(std::string_view role, std::string content_json) {
  return SortedObject().String("role", role).Raw("content", std::move(content_json)).Text();
}

// The sorted form of a stored item that is a JSON object.
std::optional<std::string> CanonicalObject(std::string_view raw) {
  // The parse only settles that the top level is an object; the result is encoded from the raw
  // text again.
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  Result<std::string> canonical = json::Canonical(raw);
  if (!canonical.ok()) return std::nullopt;
  return std::move(*canonical);
}

// Serves one list only: Run moves the collected items out at the end, so a builder is made anew
// for each conversion.
class InputBuilder {
 public:
  InputBuilder(bool vision, bool web_search_replay, bool summary_required)
      : vision_(vision), web_search_replay_(web_search_replay), summary_required_(summary_required) {}

  std::vector<std::string> Run(const MessageList& messages) {
    for (const Message& m : messages) {
      // Any other role ends the run of tool results, even an unknown one that adds no item itself.
      // Flushing before the message is added gives, for tool, tool, user: output, output, images,
      // user.
      if (m.role != kRoleTool) FlushToolImages();
      if (m.role == kRoleTool) {
        AddTool(m);
      } else if (m.role == kRoleAssistant) {
        AddAssistant(m);
      } else if (m.role == kRoleUser) {
        AddUser(m);
      } else if (m.role == kRoleSystem) {
        items_.push_back(MessageItem(m.role, Quoted(m.content)));
      }
    }
    // A list may end in tool results; without this their images would be lost.
    FlushToolImages();
    return std::move(items_);
  }

 private:
  void FlushToolImages() {
    // Without this a run that gathered no images would still add a message holding only the
    // heading text.
    if (pending_images_.empty()) return;
    std::vector<std::string> parts;
    parts.push_back(TextPart("input_text", kToolImagesText));
    for (std::string& p : pending_images_) parts.push_back(std::move(p));
    // The strings were moved from, so the list is emptied here to let the next run of results
    // start afresh.
    pending_images_.clear();
    items_.push_back(MessageItem("user", JoinArray(parts)));
  }

  void AddTool(const Message& m) {
    items_.push_back(SortedObject()
                         .String("type", "function_call_output")
                         .String("call_id", m.tool_call_id)
                         .String("output", m.content)
                         .Text());
    // The item above already holds its own encoded copy of the content, and the rest of this
    // method reads only the images.
    DropSpilledPagesOf(m.content);
    if (!vision_) return;
    for (const std::string& ref : m.images) {
      if (std::optional<std::string> part = inputImagePart(ref)) pending_images_.push_back(std::move(*part));
    }
  }

  void AddAssistant(const Message& m) {
    // Set only once an item has really been written, so a replayable item that fails to encode
    // still leaves the reasoning text as fallback.
    bool reasoning_added = false;
    for (const json::RawMessage& item : m.responses_items) {
      if (!IsReplayableResponsesReasoning(item.str())) continue;
      if (std::optional<std::string> canonical = CanonicalObject(item.str())) {
        items_.push_back(std::move(*canonical));
        reasoning_added = true;
      }
    }
    if (!reasoning_added && !m.reasoning_content.empty()) {
      SortedObject reasoning;
      reasoning.String("type", "reasoning");
      reasoning.Array("content", {TextPart("reasoning_text", m.reasoning_content)});
      if (!m.reasoning_id.empty()) reasoning.String("id", m.reasoning_id);
      if (!m.reasoning_status.empty()) reasoning.String("status", m.reasoning_status);
      // Repeats the whole reasoning text as its summary.
      if (summary_required_) reasoning.Array("summary", {TextPart("summary_text", m.reasoning_content)});
      items_.push_back(reasoning.Text());
    }
    // A second pass over the same list, so searches come after the reasoning items however the two
    // were interleaved when stored.
    if (web_search_replay_) {
      for (const json::RawMessage& item : m.responses_items) {
        if (std::optional<std::string> search = decodeReplayableWebSearchItem(item.str())) {
          items_.push_back(std::move(*search));
        }
      }
    }
    // An empty message with tool calls is represented by its calls alone; an empty one without
    // calls still gets an item with content "", so the turn does not vanish.
    if (!m.content.empty() || m.tool_calls.empty()) items_.push_back(MessageItem("assistant", Quoted(m.content)));
    for (const ToolCall& call : m.tool_calls) {
      // The arguments go in as a quoted string, not as a nested object: {"p":1} is written
      // "{\"p\":1}".
      items_.push_back(SortedObject()
                           .String("type", "function_call")
                           .String("call_id", call.id)
                           .String("name", call.name)
                           .String("arguments", call.arguments)
                           .Text());
    }
  }

  void AddUser(const Message& m) {
    if (!vision_ || m.images.empty()) {
      items_.push_back(MessageItem(m.role, Quoted(m.content)));
      return;
    }
    std::vector<std::string> parts;
    if (!m.content.empty()) parts.push_back(TextPart("input_text", m.content));
    for (const std::string& ref : m.images) {
      if (std::optional<std::string> part = inputImagePart(ref)) parts.push_back(std::move(*part));
    }
    // Falls back to a plain string when no image was accepted. Content "look" with one rejected
    // image leaves one part and non-empty content, so it is text only; empty content with one
    // accepted image also leaves one part, but stays an array. Empty content with only rejected
    // images gives "".
    const bool text_only = parts.empty() || (parts.size() == 1 && !m.content.empty());
    items_.push_back(MessageItem(m.role, text_only ? Quoted(m.content) : JoinArray(parts)));
  }

  const bool vision_;
  const bool web_search_replay_;
  const bool summary_required_;
  std::vector<std::string> items_;
  std::vector<std::string> pending_images_;
};

}  // namespace

// Setting a key again replaces its value, here and in the other setters, so a name cannot occur
// twice in the output.
SortedObject& SortedObject::String(std::string_view key, std::string_view value) {
  members_[std::string(key)] = json::Quote(value);
  return *this;
}

SortedObject& SortedObject::Bool(std::string_view key, bool value) {
  members_[std::string(key)] = value ? "true" : "false";
  return *this;
}

SortedObject& SortedObject::Int(std::string_view key, int64_t value) {
  members_[std::string(key)] = std::to_string(value);
  return *this;
}

SortedObject& SortedObject::Double(std::string_view key, double value) {
  json::Writer w;
  w.Double(value);
  members_[std::string(key)] = w.Take();
  return *this;
}

SortedObject& SortedObject::Raw(std::string_view key, std::string json_text) {
  members_[std::string(key)] = std::move(json_text);
  return *this;
}

SortedObject& SortedObject::Array(std::string_view key, const std::vector<std::string>& elements) {
  members_[std::string(key)] = JoinArray(elements);
  return *this;
}

// The order comes from walking the map, so setting "type" before "call_id" still writes "call_id"
// first. An object with no members gives "{}".
std::string SortedObject::Text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// Checks the finished text as a whole, so one bad raw value fails the entire object and the error
// does not tell which member it was.
Result<std::string> SortedObject::Encode() const {
  std::string out = Text();
  if (!json::Valid(out)) return Error::New("json: invalid value in request body");
  return out;
}

// Elements must be encoded JSON already; they are joined unchecked, and an empty list gives "[]".
std::string JoinArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

std::optional<std::string> inputImagePart(std::string_view ref) {
  switch (ClassifyImage(ref)) {
    case ImageKind::kDataURL:
    case ImageKind::kHTTPURL:
      return SortedObject().String("type", "input_image").String("image_url", ref).Text();
    case ImageKind::kFileID:
      return SortedObject().String("type", "input_image").String("file_id", ref).Text();
    default:
      return std::nullopt;
  }
}

std::optional<std::string> decodeReplayableWebSearchItem(std::string_view raw) {
  // Tested before parsing, so an oversized item costs no parse.
  if (raw.empty() || raw.size() > kMaxWebSearchItemBytes) return std::nullopt;
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  // Treats a missing member and one that is not a string alike: an "id" of 7 is rejected just as
  // an absent one.
  auto text_of = [&](std::string_view key) -> std::optional<std::string_view> {
    std::optional<json::Value> m = v->Find(key);
    if (!m || !m->IsString()) return std::nullopt;
    return m->AsString();
  };
  std::optional<std::string_view> type = text_of("type");
  std::optional<std::string_view> id = text_of("id");
  std::optional<std::string_view> status = text_of("status");
  if (!type || *type != "web_search_call" || !id || TrimSpace(*id).empty() || !status || *status != "completed") {
    return std::nullopt;
  }
  Result<std::string> canonical = json::Canonical(raw);
  if (!canonical.ok()) return std::nullopt;
  return std::move(*canonical);
}

std::vector<std::string> messagesToInput(const MessageList& messages, bool vision, bool web_search_replay,
                                         bool summary_required) {
  return InputBuilder(vision, web_search_replay, summary_required).Run(messages);
}

// Only the first message is considered; a later system message stays in the list and becomes an
// ordinary item.
std::pair<std::string, MessageList> splitInstructions(const MessageList& messages) {
  if (!messages.empty() && messages.front().role == kRoleSystem) {
    MessageListBuilder rest;
    // The check for an empty list above keeps this unsigned subtraction from wrapping around.
    rest.Reserve(messages.size() - 1);
    rest.KeepRange(messages, 1, messages.size());
    return {messages.front().content, rest.Build()};
  }
  return {std::string(), messages};
}

std::string conversationDigest(const MessageList& messages, bool vision, bool web_search_replay,
                               bool summary_required) {
  auto [instructions, rest] = splitInstructions(messages);
  std::string record = "{";
  // Empty instructions are left out entirely, so a list led by an empty system message hashes the
  // same as one without it.
  if (!instructions.empty()) {
    record += "\"instructions\":";
    record += json::Quote(instructions);
    record += ',';
  }
  // The order of the two members is fixed by hand here; swapping them would change the digest of
  // conversations that have instructions.
  record += "\"input\":";
  record += JoinArray(messagesToInput(rest, vision, web_search_replay, summary_required));
  record += '}';
  return Sha256Hex(record);
}

}  // namespace tw::provider::responses
