/*
 * Turns a provider request plus client state into a chat completions body, then into JSON text or
 * pieces. buildRequest walks the normalised messages, attaches tools, limits and effort, and
 * finally lets applyReasoning reshape those fields for the vendor family. Message texts travel as
 * views into the normalised list, which the body holds until it is serialised. MarshalJSON and
 * MarshalPieces turn the finished body into output, and both take a slower route through a generic
 * document when extra body fields survive cleaning. buildPrefixRequest reuses the normal body and
 * appends one assistant message.
 */
#include "provider/openai/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_nlohmann.h"
#include "base/json_pieces.h"
#include "base/strings.h"
#include "provider/image.h"
#include "provider/normalize.h"
#include "provider/openai/vendor.h"
#include "provider/opencode_go_contract.h"
#include "provider/schema.h"
#include "provider/send.h"

namespace tw::provider::openai {

namespace {

constexpr std::string_view kToolImagesCaption = "Images returned by the preceding tool call(s):";

// The text of a message's member as the body borrows it (a spilled text is
// read in place, not copied).
std::string_view TextOf(std::string_view text) {
  return text;
}

bool IsReservedBodyKey(std::string_view key) {
  // Entries are lower case because the key is lowered before the comparison, so " Model " matches
  // "model". Every top-level member that chatRequest writes must be listed here, otherwise an
  // extra body field could overwrite it in mergeExtraBody.
  static constexpr std::string_view kReserved[] = {"model",
                                                   "messages",
                                                   "tools",
                                                   "stream",
                                                   "stream_options",
                                                   "thinking",
                                                   "temperature",
                                                   "max_tokens",
                                                   "max_output_tokens",
                                                   "max_completion_tokens",
                                                   "reasoning_effort"};
  const std::string k = ToLower(TrimSpace(key));
  return std::find(std::begin(kReserved), std::end(kReserved), k) != std::end(kReserved);
}

bool HasReasoningOrToolCall(const Message& m) {
  return !m.reasoning_content.empty() || !m.tool_calls.empty();
}

// Decides whether an assistant message carries reasoning_content. The text may be empty and is
// then still sent as "", since presence and emptiness are separate in chatOptionalText.
bool ReplaysReasoningContent(const clientState& c, const Message& m) {
  const bool replay = thinkingReplayOn(c);
  // Kimi K3 is tested first because thinkingReplayOn excludes it, so its "enabled" setting would
  // otherwise not lead to any replay.
  if (c.kimi_k3) return HasReasoningOrToolCall(m);
  // DeepSeek with thinking on gets the field on every assistant message, even one with neither
  // reasoning nor tool calls; with thinking disabled, the later branch sends only reasoning that
  // is not empty.
  if (c.deepseek && replay) return true;
  if (replay) return HasReasoningOrToolCall(m);
  if (c.deepseek) return !m.reasoning_content.empty();
  // A tool call without reasoning still yields an empty field here, unless the mode is "disabled".
  // The mode falls back to the effort, so an unset thinking type with effort "disabled" also
  // suppresses it.
  if (c.zhipu) return !m.reasoning_content.empty() || (!m.tool_calls.empty() && thinkingModeOf(c) != "disabled");
  return false;
}

// Tool images go out as a user message of their own, with the caption telling the model where they
// came from.
chatMessage ToolImagesMessage(const clientState& c, const std::vector<std::string>& images) {
  chatMessage m;
  m.role = std::string(kRoleUser);
  m.content = chatContent::Parts(imageContentParts(kToolImagesCaption, images, c.vision_detail));
  return m;
}

// The first non-empty of the texts.
std::string FirstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Runs on a body whose limit, temperature, effort and extra fields are already filled in, and
// moves or clears them. The first matching family wins and returns, so the order of the tests
// matters when several flags hold.
void applyReasoning(const clientState& c, chatRequest& body, std::string_view override_effort) {
  if (c.kimi_k3) {
    body.temperature.reset();
    // The limit moves to the other field: 4096 in max_tokens becomes max_completion_tokens 4096,
    // and the zero left behind makes max_tokens disappear from the JSON.
    body.max_completion_tokens = body.max_tokens;
    body.max_tokens = 0;
    // The sampling fields are also removed from the extra body, as the merge during serialisation
    // would otherwise put them back.
    body.extra_body = omitExtraBodyFields(body.extra_body, {"temperature", "top_p", "n", "presence_penalty",
                                                            "frequency_penalty", "max_completion_tokens"});
    return;
  }
  if (IsOpenAI(c.base_url)) {
    body.max_completion_tokens = body.max_tokens;
    body.max_tokens = 0;
    return;
  }
  if (c.deepseek) {
    // An override of "disabled" turns thinking off. A configured "disabled" holds only without an
    // override or when locked: with override "high" and no lock, thinking becomes "enabled" and
    // the effort "high" stays.
    const bool disabled = override_effort == "disabled" ||
                          (c.thinking_type == "disabled" && (override_effort.empty() || c.thinking_locked));
    body.thinking = thinkingMode{disabled ? "disabled" : "enabled"};
    if (disabled) body.reasoning_effort.clear();
    return;
  }
  if (c.minimax) {
    // The chosen effort is sent as the thinking type, so reasoning_effort is cleared to avoid
    // sending it twice.
    body.thinking = thinkingMode{FirstOf({override_effort, c.effort, "adaptive"})};
    body.reasoning_effort.clear();
    return;
  }
  if (c.zhipu) {
    // The configured thinking type outranks the configured effort here, while LongCat below ranks
    // them the other way round. With type "disabled" and effort "enabled", this branch sends
    // "disabled" and LongCat's sends "enabled".
    body.thinking = thinkingMode{FirstOf({override_effort, c.thinking_type, c.effort, "enabled"})};
    body.reasoning_effort.clear();
    return;
  }
  if (c.longcat) {
    body.thinking = thinkingMode{FirstOf({override_effort, c.effort, c.thinking_type, "enabled"})};
    body.reasoning_effort.clear();
    return;
  }
  if (c.ollama_cloud) {
    // "none" is expressed by leaving the field out; other efforts pass unchanged.
    if (body.reasoning_effort == "none") body.reasoning_effort.clear();
    return;
  }
  if (!c.thinking_type.empty()) body.thinking = thinkingMode{c.thinking_type};
}

// A JSON document with every number as a double, as a generic decoder
// reads it; fails on numbers a double cannot hold.
Result<nlohmann::json> ToGenericDom(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return nlohmann::json(nullptr);
    case json::Value::Kind::kBool:
      return nlohmann::json(v.AsBool());
    case json::Value::Kind::kString:
      return nlohmann::json(std::string(v.AsString()));
    case json::Value::Kind::kNumber: {
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      TW_ASSIGN_OR_RETURN(double d, v.AsDouble());
      return nlohmann::json(d);
    }
    case json::Value::Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        TW_ASSIGN_OR_RETURN(nlohmann::json e, ToGenericDom(v.At(i)));
        out.push_back(std::move(e));
      }
      return out;
    }
    case json::Value::Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (size_t i = 0; i < v.size(); ++i) {
        TW_ASSIGN_OR_RETURN(nlohmann::json e, ToGenericDom(v.ValueAt(i)));
        // Assignment means that a later member with the same name replaces an earlier one.
        out[std::string(v.KeyAt(i))] = std::move(e);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

// Raw JSON as a serialiser writes it into a body: compact, with "<", ">" and
// "&" escaped, members and numbers as they stand. Text that is not JSON is
// kept, and serialising the body then reports it.
std::string CompactRawJSON(std::string text) {
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok()) return text;
  json::Writer w;
  w.Write(*v);
  std::string out = w.Take();
  // A writer error also falls back to the original text, so the caller gets either the compact
  // form or its input, not a partial result.
  return w.error() ? text : out;
}

}  // namespace

void WriteJson(json::Writer& w, const chatContent& c) {
  switch (c.kind) {
    case chatContent::Kind::kString:
      if (c.borrowed) {
        w.StringRef(*c.borrowed);
      } else {
        w.String(c.text);
      }
      return;
    case chatContent::Kind::kParts:
      w.Write(c.parts);
      return;
    case chatContent::Kind::kNull:
      w.Null();
      return;
  }
}

// The members are written by hand, so a member added to the record must be added here as well.
void WriteJson(json::Writer& w, const chatFunctionCall& f) {
  w.BeginObject().Key("name").String(f.name).Key("arguments");
  if (f.borrowed_arguments) {
    w.StringRef(*f.borrowed_arguments);
  } else {
    w.String(f.arguments);
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const chatOptionalText& t) {
  if (t.borrowed) {
    w.StringRef(*t.borrowed);
  } else if (t.text) {
    w.String(*t.text);
  } else {
    w.Null();
  }
}

Error ReadJson(const json::Value& v, chatOptionalText& t) {
  // Resetting first drops any earlier held or borrowed text, so null leaves the value absent. A
  // type mismatch leaves it absent too.
  t = chatOptionalText();
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "string");
  t.text = std::string(v.AsString());
  return Error();
}

// Only absence counts as empty. A present "" is therefore written, which the reasoning replay
// relies on.
bool IsEmptyJson(const chatOptionalText& t) {
  return !t.has_value();
}

Error ReadJson(const json::Value& v, chatContent& c) {
  if (v.IsNull()) {
    c = chatContent::Null();
    return Error();
  }
  if (v.IsString()) {
    c = chatContent::String(std::string(v.AsString()));
    return Error();
  }
  // Parts are decoded into a local list, so a failure leaves c as it was.
  std::vector<chatContentPart> parts;
  TW_TRY(json::UnmarshalValue(v, parts));
  c = chatContent::Parts(std::move(parts));
  return Error();
}

bool thinkingReplayOn(const clientState& c) {
  if (c.thinking_type == "disabled") return false;
  // Zhipu and Kimi K3 give false even when "enabled"; ReplaysReasoningContent has separate rules
  // for them.
  return c.deepseek || (!c.zhipu && !c.kimi_k3 && c.thinking_type == "enabled");
}

std::string thinkingModeOf(const clientState& c) {
  return c.thinking_type.empty() ? c.effort : c.thinking_type;
}

std::optional<ExtraBody> cleanExtraBody(const ExtraBody* extra) {
  if (extra == nullptr) return std::nullopt;
  ExtraBody out;
  for (const auto& [k, v] : *extra) {
    const std::string_view key = TrimSpace(k);
    if (key.empty() || IsReservedBodyKey(key)) continue;
    // Keys that differ only in surrounding spaces collapse into one, and the one visited last
    // wins. The case of a kept key is preserved.
    out[std::string(key)] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ExtraBody> omitExtraBodyFields(const std::optional<ExtraBody>& extra,
                                             const std::vector<std::string>& names) {
  if (!extra || extra->empty()) return std::nullopt;
  std::vector<std::string> lowered;
  for (const std::string& n : names) lowered.push_back(ToLower(TrimSpace(n)));
  ExtraBody out;
  for (const auto& [k, v] : *extra) {
    if (std::find(lowered.begin(), lowered.end(), ToLower(TrimSpace(k))) != lowered.end()) continue;
    // The key is kept untrimmed, as cleanExtraBody trims it at serialisation.
    out[k] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<chatContentPart> imageContentParts(std::string_view text, const std::vector<std::string>& images,
                                               std::string_view detail) {
  std::vector<chatContentPart> parts;
  // Parts are built by position (type, text, image_url, file_id), so reordering the struct's
  // members would put values in the wrong fields.
  if (!text.empty()) parts.push_back(chatContentPart{"text", std::string(text), std::nullopt, ""});
  for (const std::string& ref : images) {
    switch (ClassifyImage(ref)) {
      case ImageKind::kDataURL:
      case ImageKind::kHTTPURL:
        parts.push_back(chatContentPart{"image_url", "", chatImageURL{ref, std::string(detail)}, ""});
        break;
      case ImageKind::kFileID:
        parts.push_back(chatContentPart{"file", "", std::nullopt, ref});
        break;
      case ImageKind::kNone:
        break;
    }
  }
  return parts;
}

std::vector<chatTool> encodeChatTools(bool mimo, const Request& request) {
  std::vector<chatTool> tools;
  tools.reserve(request.tools.size());
  for (const ToolSchema& schema : request.tools) {
    std::string params = schema.parameters.empty() ? CanonicalizeSchema("") : schema.parameters.str();
    // The rewrite comes before CompactRawJSON, so its output is compacted like any other schema.
    if (mimo) params = NormalizeLegacyTupleItemsForDraft202012(params);
    chatTool tool;
    tool.type = "function";
    tool.function.name = schema.name;
    tool.function.description = schema.description;
    tool.function.parameters = json::RawMessage(CompactRawJSON(std::move(params)));
    tool.function.strict = schema.strict;
    tool.defer_loading = schema.deferred;
    tools.push_back(std::move(tool));
  }
  return tools;
}

chatRequest buildRequest(const clientState& c, const Request& request) {
  const std::optional<std::string> route = OpenCodeGoRequestRoute("openai", c.base_url, c.chat_url);
  const bool gateway_chat = route && *route == "chat";
  const bool signatures = usesGeminiThoughtSignatures(c.base_url, c.model);

  chatRequest body;
  std::vector<std::string> pending_images;
  const MessageList messages = NormalizeMessages(request.messages);
  for (const Message& m : messages) {
    // Images wait until the run of tool messages ends, because tool results must directly follow
    // the assistant message that called them. Two tool results with one image each give: tool,
    // tool, then one user message with the caption and both images.
    if (m.role != kRoleTool && !pending_images.empty()) {
      body.messages.push_back(ToolImagesMessage(c, pending_images));
      pending_images.clear();
    }
    chatMessage out;
    out.role = m.role;
    out.tool_call_id = m.tool_call_id;
    // name is optional and sent even when empty, so it is set only for tool messages and left
    // absent on the gateway's chat route.
    if (m.role == kRoleTool && !gateway_chat) out.name = m.name;
    if (m.role == kRoleAssistant && ReplaysReasoningContent(c, m)) {
      out.reasoning_content = chatOptionalText::Borrowed(TextOf(m.reasoning_content));
    }
    for (const ToolCall& call : m.tool_calls) {
      chatToolCall tc;
      tc.id = call.id;
      tc.type = "function";
      tc.function.name = call.name;
      tc.function.borrowed_arguments = TextOf(call.arguments);
      if (!call.thought_signature.empty() && signatures) {
        tc.extra_content = chatToolCallExtraContent{chatGoogleExtra{call.thought_signature}};
      }
      out.tool_calls.push_back(std::move(tc));
    }
    // Without vision the images are dropped and the message falls through to plain text.
    if (m.role == kRoleUser && !m.images.empty() && c.vision) {
      out.content = chatContent::Parts(imageContentParts(m.content, m.images, c.vision_detail));
    } else if (m.role == kRoleAssistant && !m.tool_calls.empty() && m.content.empty()) {
      // An assistant message that consists only of tool calls has null content rather than an
      // empty string.
      out.content = chatContent::Null();
    } else {
      out.content = chatContent::Borrowed(TextOf(m.content));
    }
    if (m.role == kRoleTool && c.vision) {
      pending_images.insert(pending_images.end(), m.images.begin(), m.images.end());
    }
    body.messages.push_back(std::move(out));
  }
  // A conversation that ends in tool results has no later message to trigger the flush in the
  // loop.
  if (!pending_images.empty()) body.messages.push_back(ToolImagesMessage(c, pending_images));
  // The views stored above point into this list, so the body must hold it to stay valid after this
  // function returns.
  body.borrowed_from = messages;

  body.model = c.model;
  body.tools = encodeChatTools(c.mimo, request);
  // Zero in the request means the client's limit: 0 with a client limit of 8192 gives 8192. A
  // negative request value does not fall back; it is clamped to 0, and the limit is omitted.
  int64_t limit = request.max_tokens != 0 ? request.max_tokens : c.max_output_tokens;
  body.max_tokens = std::max<int64_t>(limit, 0);
  body.temperature = request.temperature;
  body.reasoning_effort =
      kimiK3ReasoningEffort(c.kimi_k3, request.effort_override.empty() ? c.effort : request.effort_override);
  body.extra_body = c.extra_body;
  // Comes last because it rewrites the limit, temperature, effort and extra fields set above.
  applyReasoning(c, body, request.effort_override);
  return body;
}

chatRequest buildPrefixRequest(const clientState& c, std::string_view text, std::string_view reasoning,
                               const Request& request) {
  chatRequest body = buildRequest(c, request);
  chatMessage prefix;
  prefix.role = std::string(kRoleAssistant);
  // Text and reasoning are copied, not borrowed, as they do not live in the list kept by
  // borrowed_from.
  prefix.content = chatContent::String(std::string(text));
  prefix.prefix = true;
  if (c.deepseek && c.thinking_type != "disabled") prefix.reasoning_content.text = std::string(reasoning);
  // The prefix has to be the final message, since it is the one the model continues.
  body.messages.push_back(std::move(prefix));
  return body;
}

namespace {

// The text of a body with the extra body fields merged into its top level.
Result<std::string> mergeExtraBody(const std::string& text, const ExtraBody& extra) {
  TW_ASSIGN_OR_RETURN(json::Value parsed, json::Value::Parse(text));
  // The whole body passes through the generic document, so numbers inside tool schemas become
  // doubles too.
  TW_ASSIGN_OR_RETURN(nlohmann::json doc, ToGenericDom(parsed));
  for (const auto& [key, raw] : extra) {
    // An empty raw value is merged as null instead of failing to parse.
    Result<json::Value> value = json::Value::Parse(raw.empty() ? std::string_view("null") : raw.str());
    if (!value.ok()) return Errorf("extra_body %q: %w", key, value.error());
    TW_ASSIGN_OR_RETURN(nlohmann::json v, ToGenericDom(*value));
    // A value is set whole, with no deep merge. The keys come from cleanExtraBody, so they add
    // members and do not replace the adapter's own.
    doc[key] = std::move(v);
  }
  json::Writer w;
  json::WriteNlohmann(w, doc);
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

}  // namespace

Result<std::string> MarshalJSON(const chatRequest& body) {
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(body));
  std::optional<ExtraBody> extra = cleanExtraBody(body.extra_body ? &*body.extra_body : nullptr);
  // Without extra fields the text keeps the record's member order and skips the double conversion.
  if (!extra) return text;
  return mergeExtraBody(text, *extra);
}

Result<json::PiecedText> MarshalPieces(const chatRequest& body) {
  std::optional<ExtraBody> extra = cleanExtraBody(body.extra_body ? &*body.extra_body : nullptr);
  if (extra) {
    // Extra fields are merged through a document, which holds the text whole.
    TW_ASSIGN_OR_RETURN(std::string text, MarshalJSON(body));
    text.push_back('\n');
    return json::PiecedText(std::move(text), {}, true);
  }
  // Strings are referred to in place from kReferTextsFrom on, so the body's messages must stay
  // alive while the pieces are in use.
  json::Writer w(json::WriteOptions{.trailing_newline = true, .refer_strings_from = kReferTextsFrom});
  w.Write(body);
  json::PiecedText out = w.TakePieces();
  if (w.error()) return w.error();
  return out;
}

// Each TW_JSON_RECORD type of the header has its definition here, so a new record needs a line in
// both places. chatContent and chatOptionalText use the handwritten functions above instead.
TW_JSON_DEFINE(chatImageURL);
TW_JSON_DEFINE(chatContentPart);
TW_JSON_DEFINE(chatGoogleExtra);
TW_JSON_DEFINE(chatToolCallExtraContent);
TW_JSON_DEFINE(chatFunctionCall);
TW_JSON_DEFINE(chatToolCall);
TW_JSON_DEFINE(chatMessage);
TW_JSON_DEFINE(chatFunction);
TW_JSON_DEFINE(chatTool);
TW_JSON_DEFINE(streamOptions);
TW_JSON_DEFINE(thinkingMode);
TW_JSON_DEFINE(chatRequest);

}  // namespace tw::provider::openai
