#pragma once

// The provider forms of the extension protocol: messages, tool calls, tool
// schemas, requests, usage and stream chunks as extensions see them, in
// interception payloads and in the streams of models that extensions serve.
// Required members are always written (see schema.h); optional ones are
// left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "extension/protocol/schema.h"

namespace tw::extension::protocol {

struct ProviderThinkingBlock {
  std::string type;       // "type"
  std::string thinking;   // "thinking"
  std::string signature;  // "signature"
  std::string data;       // "data"

  bool operator==(const ProviderThinkingBlock&) const = default;
};
TW_PROTO_RECORD(ProviderThinkingBlock, TW_PROTO_FIELD(type, "type"),
                TW_PROTO_FIELD(thinking, "thinking", schema::kOptional),
                TW_PROTO_FIELD(signature, "signature", schema::kOptional),
                TW_PROTO_FIELD(data, "data", schema::kOptional));

struct ProviderToolCall {
  std::string id;                 // "id"
  std::string name;               // "name"
  std::string arguments;          // "arguments": the JSON text of the arguments
  std::string thought_signature;  // "thought_signature"

  bool operator==(const ProviderToolCall&) const = default;
};
TW_PROTO_RECORD(ProviderToolCall, TW_PROTO_FIELD(id, "id", schema::Rules("nonempty")),
                TW_PROTO_FIELD(name, "name", schema::Rules("nonempty")), TW_PROTO_FIELD(arguments, "arguments"),
                TW_PROTO_FIELD(thought_signature, "thought_signature", schema::kOptional));

struct ProviderMessage {
  std::string role;                                    // "role": system, user, assistant or tool
  std::string content;                                 // "content": may travel as a content reference
  std::vector<std::string> images;                     // "images"
  std::string reasoning_content;                       // "reasoning_content"
  std::string reasoning_signature;                     // "reasoning_signature"
  std::vector<ProviderThinkingBlock> thinking_blocks;  // "thinking_blocks"
  std::vector<ProviderToolCall> tool_calls;            // "tool_calls"
  std::string tool_call_id;                            // "tool_call_id"
  std::string name;                                    // "name"

  bool operator==(const ProviderMessage&) const = default;
};
TW_PROTO_RECORD(ProviderMessage, TW_PROTO_FIELD(role, "role", schema::kOptional, schema::Enum(EnumType::kProviderRole)),
                TW_PROTO_FIELD(content, "content", schema::kOptional, schema::kExternalizable),
                TW_PROTO_FIELD(images, "images", schema::kOptional),
                TW_PROTO_FIELD(reasoning_content, "reasoning_content", schema::kOptional),
                TW_PROTO_FIELD(reasoning_signature, "reasoning_signature", schema::kOptional),
                TW_PROTO_FIELD(thinking_blocks, "thinking_blocks", schema::kOptional),
                TW_PROTO_FIELD(tool_calls, "tool_calls", schema::kOptional),
                TW_PROTO_FIELD(tool_call_id, "tool_call_id", schema::kOptional),
                TW_PROTO_FIELD(name, "name", schema::kOptional));

struct ProviderToolSchema {
  std::string name;             // "name"
  std::string description;      // "description"
  json::RawMessage parameters;  // "parameters": the JSON Schema object of the arguments

  bool operator==(const ProviderToolSchema&) const = default;
};
TW_PROTO_RECORD(ProviderToolSchema, TW_PROTO_FIELD(name, "name", schema::Rules("nonempty")),
                TW_PROTO_FIELD(description, "description", schema::kOptional),
                TW_PROTO_FIELD(parameters, "parameters"));

struct ProviderResponseFormat {
  std::string type;  // "type"

  bool operator==(const ProviderResponseFormat&) const = default;
};
TW_PROTO_RECORD(ProviderResponseFormat, TW_PROTO_FIELD(type, "type", schema::Rules("nonempty")));

struct ProviderRequest {
  // "messages" and "tools": absent lists (written as null, refused by
  // Validate) differ from empty ones (written as []).
  std::optional<std::vector<ProviderMessage>> messages;
  std::optional<std::vector<ProviderToolSchema>> tools;
  std::optional<double> temperature;                      // "temperature"
  int64_t max_tokens = 0;                                 // "maxTokens"
  std::optional<ProviderResponseFormat> response_format;  // "responseFormat"

  // In order: "messages and tools must be arrays", "maxTokens must be
  // non-negative", "responseFormat.type must be non-empty", "tool parameters
  // must be a JSON object".
  Error Validate() const;
  bool operator==(const ProviderRequest&) const = default;
};
TW_PROTO_RECORD(ProviderRequest, TW_PROTO_FIELD(messages, "messages"), TW_PROTO_FIELD(tools, "tools"),
                TW_PROTO_FIELD(temperature, "temperature", schema::kOptional),
                TW_PROTO_FIELD(max_tokens, "maxTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(response_format, "responseFormat", schema::kOptional));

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
TW_PROTO_RECORD(ProviderUsage, TW_PROTO_FIELD(prompt_tokens, "promptTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(completion_tokens, "completionTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(total_tokens, "totalTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(cache_hit_tokens, "cacheHitTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(cache_miss_tokens, "cacheMissTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(reasoning_tokens, "reasoningTokens", schema::Rules("min=0")),
                TW_PROTO_FIELD(finish_reason, "finishReason", schema::kOptional));

struct ProviderError {
  std::string code;     // "code": provider_failed or provider_interrupted
  std::string message;  // "message"

  bool operator==(const ProviderError&) const = default;
};
TW_PROTO_RECORD(ProviderError, TW_PROTO_FIELD(code, "code", schema::Enum(EnumType::kProviderErrorCode)),
                TW_PROTO_FIELD(message, "message", schema::Rules("nonempty")));

struct ProviderChunk {
  std::string type;                           // "type": text, reasoning, tool_call_start, ... (ProviderChunkType)
  std::string text;                           // "text"
  std::string signature;                      // "signature"
  std::optional<ProviderToolCall> tool_call;  // "toolCall"
  int64_t arg_chars = 0;                      // "argChars"
  std::optional<ProviderUsage> usage;         // "usage"
  std::optional<ProviderError> error;         // "error"
  uint64_t generation = 0;                    // "generation"
  std::string epoch;                          // "epoch"

  // In order: "argChars must be non-negative", "error chunks require
  // error", "non-error chunks forbid error", "usage chunks require usage".
  Error Validate() const;
  bool operator==(const ProviderChunk&) const = default;
};
TW_PROTO_RECORD(ProviderChunk, TW_PROTO_FIELD(type, "type", schema::Enum(EnumType::kProviderChunkType)),
                TW_PROTO_FIELD(text, "text", schema::kOptional),
                TW_PROTO_FIELD(signature, "signature", schema::kOptional),
                TW_PROTO_FIELD(tool_call, "toolCall", schema::kOptional),
                TW_PROTO_FIELD(arg_chars, "argChars", schema::kOptional, schema::Rules("min=0")),
                TW_PROTO_FIELD(usage, "usage", schema::kOptional), TW_PROTO_FIELD(error, "error", schema::kOptional),
                TW_PROTO_FIELD(generation, "generation", schema::kOptional),
                TW_PROTO_FIELD(epoch, "epoch", schema::kOptional));

}  // namespace tw::extension::protocol
