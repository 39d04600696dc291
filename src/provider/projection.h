#pragma once

// The projections of a stored history that strip local bookkeeping (raw
// content, protocol-recovery records, read results and pauses,
// interrupted-turn records, tool diagnostics, decision receipts, MCP apps,
// vision summaries, local-only messages). Both return the very list they were
// given when nothing needs to change, so that projecting an unchanged
// history copies nothing.

#include "provider/provider.h"

namespace tw::provider {

// What a model request may carry: also clears origins, search source
// statuses, tool execution facts, run states, presented files and the calls'
// write intents and recovery records, and turns url and files image inputs
// into image locators when the message has none and no input is an
// attachment.
MessageList ModelMessages(const MessageList& messages);

// The same clean-up for a history that stays in the process: keeps origins,
// source statuses, image inputs, tool state and the calls' records.
MessageList ProjectionMessages(const MessageList& messages);

}  // namespace tw::provider
