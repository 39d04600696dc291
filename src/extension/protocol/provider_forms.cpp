/*
 * Defines the provider records and the checks that span several members or look inside one. Each
 * Validate returns its first failure, so the order of the tests decides the message.
 */
#include "extension/protocol/provider_forms.h"

#include "base/strings.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

TW_PROTO_DEFINE(ProviderThinkingBlock);
TW_PROTO_DEFINE(ProviderToolCall);
TW_PROTO_DEFINE(ProviderMessage);
TW_PROTO_DEFINE(ProviderToolSchema);
TW_PROTO_DEFINE(ProviderResponseFormat);
TW_PROTO_DEFINE(ProviderRequest);
TW_PROTO_DEFINE(ProviderUsage);
TW_PROTO_DEFINE(ProviderError);
TW_PROTO_DEFINE(ProviderChunk);

Error ProviderRequest::Validate() const {
  if (!messages || !tools) return Errorf("messages and tools must be arrays");
  if (max_tokens < 0) return Errorf("maxTokens must be non-negative");
  if (response_format && TrimSpace(response_format->type).empty()) {
    return Errorf("responseFormat.type must be non-empty");
  }
  for (const ProviderToolSchema& tool : *tools) {
    const std::string_view parameters = TrimSpace(tool.parameters.str());
    // The brace test refuses valid JSON of another kind, such as [], and the parse refuses broken
    // text that merely starts with a brace.
    if (!HasPrefix(parameters, "{") || !json::Valid(parameters)) return Errorf("tool parameters must be a JSON object");
  }
  return Error();
}

Error ProviderChunk::Validate() const {
  if (arg_chars < 0) return Errorf("argChars must be non-negative");
  if (type == "error" && !error) return Errorf("error chunks require error");
  if (type != "error" && error) return Errorf("non-error chunks forbid error");
  // Unlike error, usage is tied one way: chunks of other types may carry it too.
  if (type == "usage" && !usage) return Errorf("usage chunks require usage");
  return Error();
}

}  // namespace tw::extension::protocol
