#pragma once

// The provider forms of the extension protocol: messages, tool calls, tool
// schemas, requests and usage as extensions see them in interception
// payloads. Every key but a request's "messages" is left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::extension::protocol {

struct ProviderThinkingBlock {
  std::string type;       // "type"
  std::string thinking;   // "thinking"
  std::string signature;  // "signature"
  std::string data;       // "data"

  bool operator==(const ProviderThinkingBlock&) const = default;
};
TW_JSON_RECORD(ProviderThinkingBlock, TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(thinking, "thinking", json::OmitEmpty),
               TW_JSON_FIELD(signature, "signature", json::OmitEmpty), TW_JSON_FIELD(data, "data", json::OmitEmpty));

struct ProviderToolCall {
  std::string id;                 // "id"
  std::string name;               // "name"
  std::string arguments;          // "arguments": the JSON text of the arguments
  std::string thought_signature;  // "thought_signature"

  bool operator==(const ProviderToolCall&) const = default;
};
TW_JSON_RECORD(ProviderToolCall, TW_JSON_FIELD(id, "id", json::OmitEmpty), TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(arguments, "arguments", json::OmitEmpty),
               TW_JSON_FIELD(thought_signature, "thought_signature", json::OmitEmpty));

struct ProviderMessage {
  std::string role;                                    // "role"
  std::string content;                                 // "content"
  std::vector<std::string> images;                     // "images"
  std::string reasoning_content;                       // "reasoning_content"
  std::string reasoning_signature;                     // "reasoning_signature"
  std::vector<ProviderThinkingBlock> thinking_blocks;  // "thinking_blocks"
  std::vector<ProviderToolCall> tool_calls;            // "tool_calls"
  std::string tool_call_id;                            // "tool_call_id"
  std::string name;                                    // "name"

  bool operator==(const ProviderMessage&) const = default;
};
TW_JSON_RECORD(ProviderMessage, TW_JSON_FIELD(role, "role", json::OmitEmpty),
               TW_JSON_FIELD(content, "content", json::OmitEmpty), TW_JSON_FIELD(images, "images", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_content, "reasoning_content", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_signature, "reasoning_signature", json::OmitEmpty),
               TW_JSON_FIELD(thinking_blocks, "thinking_blocks", json::OmitEmpty),
               TW_JSON_FIELD(tool_calls, "tool_calls", json::OmitEmpty),
               TW_JSON_FIELD(tool_call_id, "tool_call_id", json::OmitEmpty),
               TW_JSON_FIELD(name, "name", json::OmitEmpty));

struct ProviderToolSchema {
  std::string name;             // "name"
  std::string description;      // "description"
  json::RawMessage parameters;  // "parameters"

  bool operator==(const ProviderToolSchema&) const = default;
};
TW_JSON_RECORD(ProviderToolSchema, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(description, "description", json::OmitEmpty),
               TW_JSON_FIELD(parameters, "parameters", json::OmitEmpty));

struct ProviderRequest {
  std::vector<ProviderMessage> messages;  // "messages", always written
  std::vector<ProviderToolSchema> tools;  // "tools"
  std::optional<double> temperature;      // "temperature"
  int64_t max_tokens = 0;                 // "maxTokens"
  std::string response_format;            // "responseFormat": the format's type

  bool operator==(const ProviderRequest&) const = default;
};
TW_JSON_RECORD(ProviderRequest, TW_JSON_FIELD(messages, "messages", json::AlwaysList),
               TW_JSON_FIELD(tools, "tools", json::OmitEmpty),
               TW_JSON_FIELD(temperature, "temperature", json::OmitEmpty),
               TW_JSON_FIELD(max_tokens, "maxTokens", json::OmitEmpty),
               TW_JSON_FIELD(response_format, "responseFormat", json::OmitEmpty));

struct ProviderUsage {
  int64_t prompt_tokens = 0;      // "promptTokens"
  int64_t completion_tokens = 0;  // "completionTokens"
  int64_t total_tokens = 0;       // "totalTokens"
  int64_t cache_hit_tokens = 0;   // "cacheHitTokens"
  int64_t cache_miss_tokens = 0;  // "cacheMissTokens"
  int64_t reasoning_tokens = 0;   // "reasoningTokens"
  std::string finish_reason;      // "finishReason"

  bool operator==(const ProviderUsage&) const = default;
};
TW_JSON_RECORD(ProviderUsage, TW_JSON_FIELD(prompt_tokens, "promptTokens", json::OmitEmpty),
               TW_JSON_FIELD(completion_tokens, "completionTokens", json::OmitEmpty),
               TW_JSON_FIELD(total_tokens, "totalTokens", json::OmitEmpty),
               TW_JSON_FIELD(cache_hit_tokens, "cacheHitTokens", json::OmitEmpty),
               TW_JSON_FIELD(cache_miss_tokens, "cacheMissTokens", json::OmitEmpty),
               TW_JSON_FIELD(reasoning_tokens, "reasoningTokens", json::OmitEmpty),
               TW_JSON_FIELD(finish_reason, "finishReason", json::OmitEmpty));

}  // namespace tw::extension::protocol
