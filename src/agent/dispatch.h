#pragma once

// Pieces of tool dispatch that other parts of the agent and its subagent
// runner share: the relabelling sink of a child run, file-diff previews of
// calls, and small name predicates.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "event/sink.h"
#include "provider/message.h"

namespace tw::tool {
class Registry;
class Tool;
using ToolPtr = std::shared_ptr<const Tool>;
}  // namespace tw::tool

namespace tw::agent {

// The sink of a child run: tool events reach the parent with the payload id
// "<parent id>/<child call id>" and ParentID set; usage reaches it with the
// source "subagent" when it had none; every other kind is dropped. Audit
// records pass to the parent unchanged.
class nestedSink final : public event::Sink, public event::AuditForwarder {
 public:
  nestedSink(std::string parent_id, event::SinkPtr parent);
  void Emit(event::Event e) override;
  const std::string& parentID() const { return parent_id_; }

 private:
  std::string parent_id_;
  event::SinkPtr parent_;
};

// A copy of calls in which every call without a preview that resolves
// unambiguously to a writing tool with a preview gets the file change.
// While `planning`, a call the plan boundary refuses gets none: it changes
// nothing.
std::vector<provider::ToolCall> withPreviewFileDiffs(const Context& ctx, const tool::Registry* tools,
                                                     const std::vector<provider::ToolCall>& calls,
                                                     bool planning = false);

// Whether plan mode's boundary refuses the call of t with these arguments:
// its effect, classified as the guards classify it, changes state.
bool planBoundaryRefuses(const tool::ToolPtr& t, std::string_view name, std::string_view arguments);

// For "mcp__<server>__connect" when another tool of that server is
// registered: the server and true.
std::pair<std::string, bool> completedMCPConnect(const tool::Registry* tools, std::string_view name);

// The text before the first line feed.
std::string firstLine(std::string_view text);

}  // namespace tw::agent
