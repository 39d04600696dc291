#pragma once

// History clean-up before a history is sent to a model again: the local
// projection of stored messages, the repair of rejected tool arguments, and
// the archiving of tool exchanges that cannot be replayed in their native
// form. None of these changes its input or fails.

#include <vector>

#include "provider/message.h"

namespace tw::provider {

class MessageListBuilder;

// The projection of messages for use inside the process or for a request.
// Always drops LocalOnly messages and clears the local bookkeeping (raw
// content, protocol recovery, read results and pauses, interrupted-turn and
// read-completion records, tool diagnostics, decision receipts, MCP apps,
// vision summaries). Without keep_origin it clears Origin; without
// keep_tool_state it also clears search source statuses, tool execution
// facts, run states, presented files and the calls' write intents and
// recovery records, and turns url and files image inputs into image
// references when no input is an attachment.
std::vector<Message> projectMessages(const std::vector<Message>& messages, bool keep_tool_state, bool keep_origin);
// The same, worked in place on a list the caller gives up: no message is copied.
std::vector<Message> projectMessages(std::vector<Message>&& messages, bool keep_tool_state, bool keep_origin);
// --- one message (repair.cpp)
// What projectMessages makes of one message it keeps (a local-only message
// is dropped there, not here).
void projectMessageInPlace(Message& message, bool keep_tool_state, bool keep_origin);
// Whether projectMessages would change (or drop) this one message.
bool messageNeedsProjection(const Message& message, bool keep_tool_state, bool keep_origin);
// Whether projectMessages with these options would change anything.
bool messagesNeedProjection(const std::vector<Message>& messages, bool keep_tool_state, bool keep_origin);

// A copy in which each assistant tool call whose arguments are not a JSON
// object gets "{}" when a tool message of the run that directly follows
// answers it (same id and name) with the run state "not_started" or
// "cancelled": such a call never ran, so its batch can be replayed. Pass an
// rvalue to repair in place without a copy.
std::vector<Message> RepairRejectedArguments(std::vector<Message> messages);

// The history to send to a model: projected for local use, rejected
// arguments repaired, and every tool batch that a vendor would refuse (not an
// assistant message, a call without name or id, a repeated id, arguments that
// are not a JSON object) and every tool result that follows no call turned
// into a user message of origin "host" whose text archives the exchange
// without asking for anything. Replayable batches stay as they are. Pass an
// rvalue to work in place: a history that needs no projection is not copied.
std::vector<Message> RepairHistoryForReplay(std::vector<Message> messages);

// The same clean-ups on a list being built: only the messages they change
// become the list's own copies, every other one stays shared.
void projectMessagesIn(MessageListBuilder& list, bool keep_tool_state, bool keep_origin);
void RepairHistoryForReplayIn(MessageListBuilder& list);

}  // namespace tw::provider
