#pragma once

// The one normalisation that every adapter and the transcript gate apply to
// a stored conversation just before a request is built, so that the history
// sent is always well paired: every assistant tool call with a distinct,
// non-empty id is followed by exactly one result, in call order; results
// that answer nothing and local-only messages are dropped; argument JSON cut
// off mid-way is closed. Also the automatic output-token budget.

#include <cstdint>
#include <string>
#include <string_view>

#include "provider/provider.h"
#include "provider/tool_run_state.h"

namespace tw::provider {

// The normalised history. Returns the very list it was given when the
// history is already well formed, otherwise a new list; never changes the
// caller's list or messages. Called by the request builders, the transcript
// gate and the agent's hashing of the provider-visible prefix.
MessageList NormalizeMessages(const MessageList& messages);
// The same normalisation under its other name.
inline MessageList SanitizeToolPairing(const MessageList& messages) {
  return NormalizeMessages(messages);
}

// JSON text that was cut off, closed: a dangling escape dropped, an open
// string closed, a trailing comma dropped or a trailing colon given null,
// then the open arrays and objects closed, innermost first. Gives "{}" when
// the result is still not valid JSON.
std::string CloseTruncatedJSON(std::string_view text);

// The output-token budget used when no maximum is configured: 16384 without
// reasoning; with it 65536 for the efforts "high" and "max" (trimmed, any
// case) and 32768 for any other.
int64_t AutoOutputBudget(bool reasoning, std::string_view effort);

}  // namespace tw::provider
