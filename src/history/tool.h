#pragma once

// The agent's `history` tool: a read-only front of a history searcher
// (searcher.h). "search" ranks saved history; "around" returns the messages
// near a search hit. Failures are returned as the tool's errors.

#include "history/searcher.h"
#include "tool/tool.h"

namespace tw::history {

// The tool over the searcher (which must outlive nothing: the tool keeps it).
tool::ToolPtr NewIndexedTool(std::shared_ptr<const historySearcher> searcher);

namespace internal {
// The text of a search's hits for the model.
std::string formatHits(std::string_view query, const std::vector<Hit>& hits);
// The text of an around call.
std::string formatAround(std::string_view session_id, int message_index, const std::vector<MessageContext>& msgs);
}  // namespace internal

}  // namespace tw::history
