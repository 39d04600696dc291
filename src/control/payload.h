#pragma once

// Builders of the controller's durable payloads (private to package
// control): JSON objects whose keys appear in ascending byte order.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::event {
struct Event;
struct Tool;
}  // namespace tw::event
namespace tw::provider {
struct Message;
}  // namespace tw::provider
namespace tw::session {
struct Event;
}  // namespace tw::session

namespace tw::control {

// One JSON object from member names and their encoded values.
std::string sortedObject(const std::map<std::string, std::string>& members);
// {"message": the message in its stored form} under this kind.
Result<session::Event> messageEvent(std::string kind, const provider::Message& m);
// The "session/config" event of a model selection.
session::Event modelConfigEvent(const std::string& model_ref, const std::string& identity);
// A JSON list of the messages in their stored form.
Result<std::string> storedMessageList(const std::vector<provider::Message>& messages);
// The tool payload of tool/call (result false) and tool/result.
std::map<std::string, std::string> v3ToolPayload(bool result, const event::Tool& t);
// The optional display record of a maintenance operation's progress.
Result<std::vector<session::Event>> sessionMaintenanceEvents(const event::Event& e);
// The optional display records of an MCP tool-list notice.
Result<std::vector<session::Event>> mcpDisplayNoticeEvents(const event::Event& e);

// --- stored message texts (durable_events.cpp)
// The stored JSON of m (of adjust(copy) when adjust is set) handed to out in
// pieces, large tool-call arguments quoted once for every store of the same
// text (provider::MarshalJSONPieces).
Error storedMessagePieces(const provider::Message& m, const std::function<void(provider::Message&)>& adjust,
                          const std::function<void(const std::vector<std::string_view>&)>& out);
// The message id of a committed message/complete payload
// ({"message":{"role":…,"id":…}}); empty when it has none.
std::string committedMessageID(std::string_view payload);
// sortedObject(v3ToolPayload(result, t)), its arguments, output and diff
// (JSON strings quoted here) spliced without being parsed once more.
std::string toolPayloadObject(bool result, const event::Tool& t);

}  // namespace tw::control
