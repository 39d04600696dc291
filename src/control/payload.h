#pragma once

// Builders of the controller's durable payloads (private to package
// control): JSON objects whose keys appear in ascending byte order.

#include <map>
#include <string>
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

}  // namespace tw::control
