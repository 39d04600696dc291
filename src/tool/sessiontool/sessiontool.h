#pragma once

// The session tools of the agent: `list_sessions` lists the saved sessions
// of the runtime's store, newest first; `read_session` reads one of them as
// Markdown; `set_session_title` sets or clears the current conversation's
// own title (never another session's: the host binds the session). The
// reading tools see only the sessions of their Scope (scope.h). Every
// failure is an error of Execute prefixed with the tool's name.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tool/sessiontool/scope.h"
#include "tool/tool.h"

namespace tw::session {
class Query;
struct SessionPage;
}  // namespace tw::session

namespace tw::sessiontool {

// Told the session directory, the session ID and the new title after a
// title was written; its error is the title tool's.
using TitleChangedFunc =
    std::function<Error(const std::string& session_dir, const std::string& session_id, const std::string& title)>;

// The current session's ID ("" while there is none).
using CurrentSessionIDFunc = std::function<std::string()>;
// Writes (an empty title: clears) the current session's explicit title.
using TitleWriterFunc = std::function<Error(const Context& ctx, const std::string& title)>;

// The reading tools over the store's query handle (none: they fail with
// "<tool>: current session catalog is unavailable") and the host's scope
// (none: every session of the store).
tool::ToolPtr NewListSessionsTool(std::shared_ptr<session::Query> query, Scope scope);
tool::ToolPtr NewReadSessionTool(std::shared_ptr<session::Query> query, Scope scope);
// The title tool; without either function it fails with
// "set_session_title: current session is unavailable".
tool::ToolPtr NewSetSessionTitleEventTool(CurrentSessionIDFunc current_session_id, TitleWriterFunc write_event_title);

namespace internal {
// One listing page after cursor.
using ListPageFunc = std::function<Result<session::SessionPage>(const Context& ctx, const std::string& cursor)>;
// The list_sessions text of every record that the pages give (100 a page,
// until the next cursor is empty) and that belongs to the scope. A next
// cursor that does not sort after the previous one fails with
// "list_sessions: catalog cursor did not advance".
Result<std::string> listSessions(const Context& ctx, const ListPageFunc& page, const Scope& scope);
// text trimmed and cut to at most `maximum` grapheme clusters, "..."
// appended when anything was cut.
std::string truncateRunes(std::string_view text, int maximum);
}  // namespace internal

}  // namespace tw::sessiontool
