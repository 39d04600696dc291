/*
 * Relabels a child run's tool events for its parent's sink, fills file previews into copies of
 * tool calls, and answers small questions about tool names and text. The preview helper resolves
 * each call through the registry and leaves a call as it was when any step finds no clear answer.
 */
#include "agent/dispatch.h"

#include "base/strings.h"
#include "event/event.h"
#include "tool/registry.h"

namespace tw::agent {

// The base takes its copy of the parent before the last initialiser moves it away.
nestedSink::nestedSink(std::string parent_id, event::SinkPtr parent)
    : event::AuditForwarder(parent), parent_id_(std::move(parent_id)), parent_(std::move(parent)) {
  // Emit dereferences the parent without a check, so a nil sink is replaced here.
  if (event::IsNilSink(parent_)) parent_ = event::DiscardSink;
}

void nestedSink::Emit(event::Event e) {
  switch (e.kind) {
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kToolProgress:
    case event::Kind::kToolResultPreview:
      e.tool.parent_id = parent_id_;
      // Child call "c7" under parent "p1" becomes "p1/c7", which keeps equal ids from different
      // child runs apart.
      e.tool.id = parent_id_ + "/" + e.tool.id;
      parent_->Emit(std::move(e));
      return;
    case event::Kind::kUsage:
      if (e.usage_source.empty()) e.usage_source = "subagent";
      parent_->Emit(std::move(e));
      return;
    default:
      return;
  }
}

std::vector<provider::ToolCall> withPreviewFileDiffs(const Context& ctx, const tool::Registry* tools,
                                                     const std::vector<provider::ToolCall>& calls, bool planning) {
  if (calls.empty() || !tools) return calls;
  std::vector<provider::ToolCall> out = calls;
  for (provider::ToolCall& c : out) {
    if (!c.diff.empty() || c.added != 0 || c.removed != 0) continue;
    tool::ResolvedName r = tools->ResolveCall(c.name);
    // An unknown or ambiguous name has no single tool to ask for a preview.
    if (!r.tool || !r.candidates.empty()) continue;
    if (planning && planBoundaryRefuses(r.tool, c.name, c.arguments.view())) continue;
    if (std::optional<diff::Change> change = tool::PreviewChange(ctx, r.tool, c.arguments)) {
      c.diff = change->diff;
      c.added = change->added;
      c.removed = change->removed;
    }
  }
  return out;
}

std::pair<std::string, bool> completedMCPConnect(const tool::Registry* tools, std::string_view name) {
  tool::MCPNameParts parts = tool::SplitMCPName(name);
  if (!tools || !parts.ok || parts.tool != "connect") return {"", false};
  std::string prefix = "mcp__" + parts.server + "__";
  for (const std::string& n : tools->Names()) {
    // The connect tool does not count itself, so another tool with the server's prefix must exist.
    if (n != name && HasPrefix(n, prefix)) return {parts.server, true};
  }
  return {"", false};
}

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

}  // namespace tw::agent
