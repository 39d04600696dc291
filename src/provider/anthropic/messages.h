#pragma once

// Turning a provider-neutral conversation into the "system" and "messages"
// of a messages-interface body, and marking its prompt-cache breakpoints.

#include <optional>
#include <string_view>
#include <vector>

#include "provider/anthropic/wire.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tw::provider::anthropic {

class Client;

struct BuiltMessages {
  std::vector<TextBlock> system;
  std::vector<AnthMessage> messages;
};

// Projects the conversation for replay (strict replay-safe projection with
// the client as provider), pairs tool results with their calls, and
// assembles the blocks: consecutive user and tool messages form one "user"
// message, system messages become system blocks, assistant messages carry
// their replayed reasoning, server searches, text and tool uses.
BuiltMessages buildMessages(const Client& client, const MessageList& messages);

// Assembles an already prepared conversation (no projection, no pairing).
BuiltMessages assembleMessages(const Client& client, const MessageList& prepared);

// Marks, each with a fresh ephemeral cache control: the last system block
// (else the last tool), the latest text block that is a session-context
// block, and the last block of the last message.
void markPromptCacheBreakpoints(std::vector<TextBlock>& system, std::vector<AnthTool>& tools,
                                std::vector<AnthMessage>& messages);

// One "text" block per part of the content: plain text and session-context
// blocks each travel as a block of their own.
std::vector<ContentBlock> sessionContextTextBlocks(std::string_view content);

// The source of one image reference: a base64 data URL, a file identifier
// or an http(s) image URL; nothing for anything else.
std::optional<ImageSource> imageSourceFromRef(std::string_view ref);

// The leading thinking blocks of incoming first, then existing, then the
// rest of incoming (when existing is not empty).
std::vector<ContentBlock> mergeThinkingFirst(std::vector<ContentBlock> existing, std::vector<ContentBlock> incoming);

}  // namespace tw::provider::anthropic
