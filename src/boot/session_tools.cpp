/*
 * Registers the session tools, each only if the enabled list allows it. The read tools share one
 * query handle. The title tool reaches its controller through a weak cell that is locked on every
 * call, so it can be registered before the controller exists and reports an error while there is
 * none.
 */
#include "boot/session_tools.h"

#include <algorithm>

#include "control/controller.h"
#include "session/query.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

void addEnabled(tool::Registry& tools, const tool::ToolPtr& t, const std::vector<std::string>& enabled) {
  if (enabled.empty() || std::find(enabled.begin(), enabled.end(), t->Name()) != enabled.end()) tools.Add(t);
}

}  // namespace

void AddSessionReadTools(tool::Registry& tools, std::shared_ptr<session::Query> query, sessiontool::Scope scope,
                         const std::vector<std::string>& enabled) {
  // The first tool gets copies and the second takes the originals, so the moving call has to stay
  // last.
  addEnabled(tools, sessiontool::NewListSessionsTool(query, scope), enabled);
  addEnabled(tools, sessiontool::NewReadSessionTool(std::move(query), std::move(scope)), enabled);
}

void AddSessionTitleTool(tool::Registry& tools, ControllerCell cell, sessiontool::TitleChangedFunc on_changed,
                         const std::vector<std::string>& enabled) {
  // The cell is weak: the controller owns the registry that holds the tool.
  auto current = [cell]() -> std::string {
    std::shared_ptr<control::Controller> c = cell->lock();
    if (!c) return "";
    auto [ref, bound] = c->SessionRef();
    return bound ? ref.session_id : std::string();
  };
  auto write = [cell, on_changed = std::move(on_changed)](const Context& ctx, const std::string& title) -> Error {
    std::shared_ptr<control::Controller> c = cell->lock();
    if (!c) return Error::New("current session is unavailable");
    // A failed write returns here, so on_changed hears only of titles that were stored.
    TW_TRY(c->SetSessionTitle(ctx, title));
    if (!on_changed) return Error();
    auto [ref, bound] = c->SessionRef();
    return on_changed(c->SessionDir(), bound ? ref.session_id : std::string(), title);
  };
  addEnabled(tools, sessiontool::NewSetSessionTitleEventTool(std::move(current), std::move(write)), enabled);
}

}  // namespace tw::boot
