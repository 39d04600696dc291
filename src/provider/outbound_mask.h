#pragma once

// Outbound secret masking: no registered secret (the process-wide registry
// of secrets/mask.h) leaves the process inside a model request, a
// logged event or a stored history. Every sent part of a conversation
// (texts, reasoning, tool-call arguments, raw provider items, image
// locators, search records, tool descriptions and schemas) has each secret
// replaced by its placeholder "[secret:<labels>]"; JSON stays JSON, and only
// the changed scalars are rewritten.
//
// Signed content (reasoning or thinking with a signature, tool calls with a
// thought signature, stored "reasoning" items) breaks when changed: callers
// that replay it ask for it to be kept byte for byte. Where signed content is
// masked and does change, the masked message is marked
// secret_replay_invalidated, and CheckSecretSignedReplay refuses every
// request that carries such a message.
//
// Adapters call, in this order: CheckSecretSignedReplay on the request as
// received, MaskOutbound, CheckSecretSignedReplay on the masked request;
// only then is the request built and sent.

#include <string>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"
#include "secrets/mask.h"

namespace tw::provider {

// Which signed content stays as it is.
struct MaskOptions {
  bool keep_signed_reasoning = false;        // signed reasoning and thinking blocks
  bool keep_signed_tool_calls = false;       // tool calls with a thought signature
  std::vector<std::string> kept_item_types;  // raw provider items kept byte for byte, by "type"
};

// The error of a request that carries a message whose signed content was
// changed by masking.
extern const tw::Error kErrSecretReplayInvalidated;

// The masked copy of a request: messages as MaskMessages; each tool's
// description masked as text and its parameters as JSON; every other field
// unchanged. With no secret registered, or nothing to mask, the request's own
// message list is kept (not copied).
Request MaskOutbound(const MaskOptions& options, const Request& request);

// The masked form of a message list, with the current mask. Returns the very
// list it was given when nothing changes; never changes the caller's
// messages. Event and session masking use the default options.
MessageList MaskMessages(const MessageList& messages, const MaskOptions& options = {});
// The same with a given mask (no registry read).
MessageList MaskMessagesWith(const secrets::Mask& mask, const MessageList& messages, const MaskOptions& options);

// Refuses a request that may not leave the process: the secret boundary's
// error while a masking source is unavailable; "secret masking changed signed
// replay content; start a new conversation instead of replaying its invalid
// proof" when a message is marked invalidated.
Error CheckSecretSignedReplay(const Request& request);

}  // namespace tw::provider
