#pragma once

// The session tools of a runtime: list_sessions and read_session over the
// workspace store's query handle, and set_session_title, which renames the
// session of the runtime's controller (read from a cell filled once the
// controller exists, so the tool can be registered before it).

#include <memory>
#include <string>
#include <vector>

#include "tool/sessiontool/scope.h"
#include "tool/sessiontool/sessiontool.h"

namespace tw::control {
class Controller;
}  // namespace tw::control
namespace tw::session {
class Query;
}  // namespace tw::session
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

// Adds list_sessions and read_session (none of the store: they say the
// catalog is unavailable) when the enabled list is empty or names them.
void AddSessionReadTools(tool::Registry& tools, std::shared_ptr<session::Query> query, sessiontool::Scope scope,
                         const std::vector<std::string>& enabled);

// The controller a runtime's tools act on, filled once it is built.
using ControllerCell = std::shared_ptr<std::weak_ptr<control::Controller>>;

// Adds set_session_title (when the enabled list is empty or names it): the
// current session is the cell's controller's bound session; a title is
// written through the controller ("current session is unavailable" without
// one) and then, when given, reported to on_changed with the controller's
// session directory and session ID.
void AddSessionTitleTool(tool::Registry& tools, ControllerCell cell, sessiontool::TitleChangedFunc on_changed,
                         const std::vector<std::string>& enabled);

}  // namespace tw::boot
