#pragma once

// The transcript gate: a local check of a conversation just before a model
// request, so that a history whose tool calls and results do not pair up, or
// whose tool arguments are not JSON objects, is refused here rather than by
// the provider after a long upload. Failures name the offending message's
// position (counted from 0).

#include "base/error.h"
#include "provider/provider.h"

namespace tw::provider {

// Projects messages as for a model request, checks that every tool call's
// arguments are a JSON object ("transcript gate: tool arguments must be a
// JSON object at message %d", positions in the projected list), then
// normalises them and returns ValidateTranscript of the result.
Error ValidateModelTranscript(const MessageList& messages);

// Checks the pairing: every tool call of an assistant message has a
// non-blank id and name, a JSON object as arguments, an id not already open,
// and exactly one later "tool" result (matching name when the result names
// one) before the next message of another role. Errors:
//   "transcript gate: unanswered tool calls before message %d"
//   "transcript gate: invalid tool identity at message %d"
//   "transcript gate: duplicate call ID at message %d"
//   "transcript gate: tool arguments must be a JSON object at message %d"
//   "transcript gate: orphan or mismatched result at message %d"
//   "transcript gate: unanswered tool calls"
Error ValidateTranscript(const MessageList& messages);

}  // namespace tw::provider
