#pragma once

// The request body of the Anthropic messages interface, as records that write
// themselves with the project JSON writer. Members are written in the order
// the interface documents; "omitted" members are left out when empty. Values
// marked verbatim (tool inputs, tool schemas, stored search results) are
// spliced as given and must be valid JSON, or the body fails to encode.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::provider::anthropic {

// A prompt-cache breakpoint; its type is always "ephemeral".
struct CacheControl {
  std::string type = "ephemeral";
  bool operator==(const CacheControl&) const = default;
};

// A fresh breakpoint mark.
inline CacheControl Ephemeral() {
  return CacheControl{};
}

// Where an image comes from: "base64" (media_type, data), "url" or "file".
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;
  std::string url;
  std::string file_id;
  bool operator==(const ImageSource&) const = default;
};

// One content block of a message. Which members are set depends on `type`;
// see WriteJson for the presence rules.
struct ContentBlock {
  std::string data;  // "redacted_thinking": the redacted payload
  std::string type;  // always written
  std::string text;
  std::string thinking;
  std::string signature;
  std::string id;
  std::string name;
  json::RawMessage input;  // verbatim
  std::string tool_use_id;
  // "content": at most one of the three is used. A tool result carries a
  // string or blocks; a web search result its stored JSON verbatim.
  std::optional<std::string> content_text;
  std::vector<ContentBlock> content_blocks;
  json::RawMessage content_raw;
  std::optional<ImageSource> source;
  std::optional<CacheControl> cache_control;

  bool operator==(const ContentBlock&) const = default;
};

// A system block: {type "text", text, cache_control}.
struct TextBlock {
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;
  bool operator==(const TextBlock&) const = default;
};

// A conversation message: role "user" or "assistant".
struct AnthMessage {
  std::string role;
  std::vector<ContentBlock> content;
  bool operator==(const AnthMessage&) const = default;
};

// One entry of the tool list: a server tool (type and name) or a function
// tool (name, description, input_schema verbatim, strict, defer_loading).
struct AnthTool {
  std::string type;
  std::string name;
  std::string description;
  json::RawMessage input_schema;
  bool strict = false;
  bool defer_loading = false;
  std::optional<CacheControl> cache_control;
  bool operator==(const AnthTool&) const = default;
};

struct ThinkingConfig {
  std::string type;     // always written
  std::string display;  // omitted
  bool operator==(const ThinkingConfig&) const = default;
};

struct OutputConfig {
  std::string effort;  // omitted
  bool operator==(const OutputConfig&) const = default;
};

// The whole body.
struct AnthRequest {
  std::string model;
  int64_t max_tokens = 0;
  std::vector<TextBlock> system;      // omitted when empty
  std::vector<AnthMessage> messages;  // always written; null when empty
  std::vector<AnthTool> tools;        // omitted when empty
  std::optional<double> temperature;  // omitted when absent
  std::optional<ThinkingConfig> thinking;
  std::optional<OutputConfig> output_config;
  bool stream = true;
};

void WriteJson(json::Writer& w, const CacheControl& v);
void WriteJson(json::Writer& w, const ImageSource& v);
// A "thinking" block always carries the "thinking" key: when its text is
// empty the key is written, holding "", after every other key.
void WriteJson(json::Writer& w, const ContentBlock& v);
void WriteJson(json::Writer& w, const TextBlock& v);
void WriteJson(json::Writer& w, const AnthMessage& v);
void WriteJson(json::Writer& w, const AnthTool& v);
void WriteJson(json::Writer& w, const ThinkingConfig& v);
void WriteJson(json::Writer& w, const OutputConfig& v);
void WriteJson(json::Writer& w, const AnthRequest& v);

// The body as sent: JSON with "<", ">" and "&" escaped inside strings,
// followed by a newline. Fails when a verbatim value is not valid JSON or a
// number cannot be written.
Result<std::string> EncodeRequest(const AnthRequest& request);
// The same text with its long strings (texts, thinking, tool results) left
// in request, which must outlive it (see base/json_pieces.h).
Result<json::PiecedText> EncodeRequestPieces(const AnthRequest& request);

}  // namespace tw::provider::anthropic
