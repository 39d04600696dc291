#pragma once

// The JSON body of a chat completions call: messages with roles, text,
// images, tool calls and tool results, tool declarations, streaming options,
// output limit and temperature, the vendor's reasoning fields and the user's
// extra body fields; and the prefix-completion body that continues a
// response cut by the output limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/openai/client.h"
#include "provider/provider.h"

namespace tw::provider::openai {

struct chatImageURL {
  std::string url;
  std::string detail;  // omitted when empty
};
TW_JSON_RECORD(chatImageURL, TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(detail, "detail", json::OmitEmpty));

struct chatContentPart {
  std::string type;                       // "text", "image_url", "file"
  std::string text;                       // omitted when empty
  std::optional<chatImageURL> image_url;  // omitted when absent
  std::string file_id;                    // omitted when empty
};
TW_JSON_RECORD(chatContentPart, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(text, "text", json::OmitEmpty),
               TW_JSON_FIELD(image_url, "image_url", json::OmitEmpty),
               TW_JSON_FIELD(file_id, "file_id", json::OmitEmpty));

// A message's "content": a string, a list of parts, or null.
struct chatContent {
  enum class Kind { kString, kParts, kNull };
  Kind kind = Kind::kString;
  std::string text;
  std::vector<chatContentPart> parts;
  // A string held elsewhere, written instead of `text`: a message's content
  // goes into the encoded request without a copy of its own (and a long one
  // into the sent body only as it goes out, see MarshalPieces). Whoever
  // builds the request keeps the text alive (see chatRequest::borrowed_from).
  std::optional<std::string_view> borrowed;

  static chatContent String(std::string s) { return chatContent{Kind::kString, std::move(s), {}, std::nullopt}; }
  static chatContent Borrowed(std::string_view s) { return chatContent{Kind::kString, "", {}, s}; }
  static chatContent Parts(std::vector<chatContentPart> p) {
    return chatContent{Kind::kParts, "", std::move(p), std::nullopt};
  }
  static chatContent Null() { return chatContent{Kind::kNull, "", {}, std::nullopt}; }

  // The text of a string content.
  std::string_view Text() const { return borrowed ? *borrowed : std::string_view(text); }
};
void WriteJson(json::Writer& w, const chatContent& c);
Error ReadJson(const json::Value& v, chatContent& c);

struct chatGoogleExtra {
  std::string thought_signature;  // omitted when empty
};
TW_JSON_RECORD(chatGoogleExtra, TW_JSON_FIELD(thought_signature, "thought_signature", json::OmitEmpty));

struct chatToolCallExtraContent {
  chatGoogleExtra google;
};
TW_JSON_RECORD(chatToolCallExtraContent, TW_JSON_FIELD(google, "google"));

struct chatFunctionCall {
  std::string name;       // always present
  std::string arguments;  // always present
  // Arguments held elsewhere, written instead of `arguments`, as
  // chatContent::borrowed.
  std::optional<std::string_view> borrowed_arguments;

  std::string_view Arguments() const { return borrowed_arguments ? *borrowed_arguments : std::string_view(arguments); }
};
TW_JSON_RECORD(chatFunctionCall, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(arguments, "arguments"));
// Writes the record's members, with borrowed arguments in place of its own.
void WriteJson(json::Writer& w, const chatFunctionCall& f);

// A tool call of a message; also the shape of the streamed tool-call deltas.
struct chatToolCall {
  int64_t index = 0;                                      // omitted when 0
  std::string id;                                         // omitted when empty
  std::string type;                                       // omitted when empty
  std::optional<chatToolCallExtraContent> extra_content;  // omitted when absent
  chatFunctionCall function;

  // The Google thought signature carried by the call, or empty.
  std::string thoughtSignature() const { return extra_content ? extra_content->google.thought_signature : ""; }
};
TW_JSON_RECORD(chatToolCall, TW_JSON_FIELD(index, "index", json::OmitEmpty), TW_JSON_FIELD(id, "id", json::OmitEmpty),
               TW_JSON_FIELD(type, "type", json::OmitEmpty),
               TW_JSON_FIELD(extra_content, "extra_content", json::OmitEmpty), TW_JSON_FIELD(function, "function"));

// A text left out when absent and sent even when empty; borrowed like
// chatContent::borrowed, or held.
struct chatOptionalText {
  std::optional<std::string> text;
  std::optional<std::string_view> borrowed;

  static chatOptionalText Borrowed(std::string_view s) { return chatOptionalText{std::nullopt, s}; }
  bool has_value() const { return text.has_value() || borrowed.has_value(); }
};
void WriteJson(json::Writer& w, const chatOptionalText& t);
Error ReadJson(const json::Value& v, chatOptionalText& t);
bool IsEmptyJson(const chatOptionalText& t);

struct chatMessage {
  std::string role;
  chatContent content;
  bool prefix = false;                   // omitted when false
  chatOptionalText reasoning_content;    // omitted when absent, sent even when empty
  std::vector<chatToolCall> tool_calls;  // omitted when empty
  std::string tool_call_id;              // omitted when empty
  std::optional<std::string> name;       // omitted when absent, sent even when empty
};
TW_JSON_RECORD(chatMessage, TW_JSON_FIELD(role, "role"), TW_JSON_FIELD(content, "content"),
               TW_JSON_FIELD(prefix, "prefix", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_content, "reasoning_content", json::OmitEmpty),
               TW_JSON_FIELD(tool_calls, "tool_calls", json::OmitEmpty),
               TW_JSON_FIELD(tool_call_id, "tool_call_id", json::OmitEmpty),
               TW_JSON_FIELD(name, "name", json::OmitEmpty));

struct chatFunction {
  std::string name;
  std::string description;      // omitted when empty
  json::RawMessage parameters;  // omitted when empty
  bool strict = false;          // omitted when false
};
TW_JSON_RECORD(chatFunction, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(parameters, "parameters", json::OmitEmpty),
               TW_JSON_FIELD(strict, "strict", json::OmitEmpty));

struct chatTool {
  std::string type;
  chatFunction function;
  bool defer_loading = false;  // omitted when false
};
TW_JSON_RECORD(chatTool, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(function, "function"),
               TW_JSON_FIELD(defer_loading, "defer_loading", json::OmitEmpty));

struct streamOptions {
  bool include_usage = true;
};
TW_JSON_RECORD(streamOptions, TW_JSON_FIELD(include_usage, "include_usage"));

struct thinkingMode {
  std::string type;
};
TW_JSON_RECORD(thinkingMode, TW_JSON_FIELD(type, "type"));

struct chatRequest {
  std::string model;
  std::vector<chatMessage> messages;  // always present
  std::vector<chatTool> tools;        // omitted when empty
  bool stream = true;
  streamOptions stream_options;
  std::optional<double> temperature;  // omitted when absent
  int64_t max_tokens = 0;             // omitted when 0
  int64_t max_completion_tokens = 0;  // omitted when 0
  std::string reasoning_effort;       // omitted when empty
  std::optional<thinkingMode> thinking;
  std::optional<ExtraBody> extra_body;  // merged into the top level when serialised
  // The messages whose contents the request's messages borrow; not written.
  MessageList borrowed_from;
};
TW_JSON_RECORD(chatRequest, TW_JSON_FIELD(model, "model"), TW_JSON_FIELD(messages, "messages", json::AlwaysList),
               TW_JSON_FIELD(tools, "tools", json::OmitEmpty), TW_JSON_FIELD(stream, "stream"),
               TW_JSON_FIELD(stream_options, "stream_options"),
               TW_JSON_FIELD(temperature, "temperature", json::OmitEmpty),
               TW_JSON_FIELD(max_tokens, "max_tokens", json::OmitEmpty),
               TW_JSON_FIELD(max_completion_tokens, "max_completion_tokens", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_effort, "reasoning_effort", json::OmitEmpty),
               TW_JSON_FIELD(thinking, "thinking", json::OmitEmpty));

// The body of a request. Never fails. Message contents are borrowed from the
// (normalised) messages of the request, which the body keeps.
chatRequest buildRequest(const clientState& c, const Request& request);
// The body that continues a response cut by the output limit: the normal
// body plus an assistant prefix message with the text (and, on DeepSeek with
// thinking, the reasoning) streamed so far.
chatRequest buildPrefixRequest(const clientState& c, std::string_view text, std::string_view reasoning,
                               const Request& request);

// The JSON text of a body (without the trailing newline that goes on the
// wire). With extra body fields the top-level members come out sorted.
// Fails only for an extra body value that is not JSON.
Result<std::string> MarshalJSON(const chatRequest& body);
// The body as it goes on the wire, MarshalJSON's text and the newline, with
// every long borrowed text (contents, arguments) left in the messages of
// body.borrowed_from, which must outlive it.
Result<json::PiecedText> MarshalPieces(const chatRequest& body);

// The content parts of a text and image references: a text part when the
// text is not empty, then an "image_url" part per data URL or web image URL
// (with detail) and a "file" part per uploaded file id; other references are
// dropped.
std::vector<chatContentPart> imageContentParts(std::string_view text, const std::vector<std::string>& images,
                                               std::string_view detail);

// The tool declarations of a request; schemas without parameters get the
// canonical empty object schema, and a MiMo client rewrites legacy tuple items.
std::vector<chatTool> encodeChatTools(bool mimo, const Request& request);

// Keys trimmed; empty and reserved keys (the fields the adapter sets itself,
// any case) dropped; nullopt when nothing remains.
std::optional<ExtraBody> cleanExtraBody(const ExtraBody* extra);
// extra without the given names (trimmed, any case); nullopt when empty.
std::optional<ExtraBody> omitExtraBodyFields(const std::optional<ExtraBody>& extra,
                                             const std::vector<std::string>& names);

// Thinking replay is on: thinking is not "disabled" and the family is
// DeepSeek, or it is neither Zhipu nor Kimi K3 and thinking is "enabled".
bool thinkingReplayOn(const clientState& c);
// The thinking type when set, else the effort.
std::string thinkingModeOf(const clientState& c);

}  // namespace tw::provider::openai
