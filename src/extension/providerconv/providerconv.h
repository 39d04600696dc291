#pragma once

// Conversions between the provider core's messages and requests and the
// extension protocol's forms. Only what the protocol carries survives a round
// trip: a message keeps its role, content, images, reasoning, signature,
// thinking blocks, tool calls (identifier, name, arguments, thought
// signature), tool-call identifier and name; a request keeps its messages,
// tool schemas (name, description, parameters), temperature, output limit and
// response format. Pure functions.

#include <optional>
#include <vector>

#include "extension/protocol/messages.h"
#include "extension/protocol/provider_forms.h"
#include "provider/provider.h"

namespace tw::extension::providerconv {

std::vector<protocol::ProviderMessage> MessagesToProtocol(const std::vector<provider::Message>& messages);
std::vector<provider::Message> MessagesFromProtocol(const std::vector<protocol::ProviderMessage>& messages);

protocol::ProviderRequest RequestToProtocol(const provider::Request& request);
// The rebuilt request has no effort override and no tool search.
provider::Request RequestFromProtocol(const protocol::ProviderRequest& request);

// A model an extension serves, as a catalog row; ReasoningUnknown is false.
provider::Descriptor DescriptorFromProtocol(const protocol::ProviderDescriptor& descriptor);
// One streamed chunk of an extension's model: its kind by wire name (an
// unknown name is an error chunk), text, signature, tool call, argument
// count and usage; its error with credentials masked, a stream-interrupted
// error for "provider_interrupted". Thinking blocks, reasoning state,
// responses items and server searches never come from an extension.
provider::Chunk ChunkFromProtocol(const protocol::ProviderChunk& chunk);

// The pieces the conversions above are built of.
std::vector<protocol::ProviderThinkingBlock> ThinkingBlocksToProtocol(
    const std::vector<provider::ThinkingBlock>& blocks);
std::vector<provider::ThinkingBlock> ThinkingBlocksFromProtocol(
    const std::vector<protocol::ProviderThinkingBlock>& blocks);
std::vector<protocol::ProviderToolCall> ToolCallsToProtocol(const std::vector<provider::ToolCall>& calls);
std::vector<provider::ToolCall> ToolCallsFromProtocol(const std::vector<protocol::ProviderToolCall>& calls);
std::optional<protocol::ProviderUsage> UsageToProtocol(const std::optional<provider::Usage>& usage);
std::optional<provider::Usage> UsageFromProtocol(const std::optional<protocol::ProviderUsage>& usage);

}  // namespace tw::extension::providerconv
