#pragma once

// The pure pieces of write access and write coordination of a tool call:
// refusals, the subject the rules match, the paths a path-bound write holds
// and the workspace mutation record of a finished call. Private to the agent
// package.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_call.h"
#include "base/result.h"
#include "event/sink.h"

namespace tw::agent {

// A refusal of write access: the trimmed text with "blocked: " in front
// unless it already begins with "blocked:"; its first line is the error.
toolOutcome writeAccessBlocked(std::string_view text);

// What the permission rules match for a call: a shell call's trimmed
// "command", any other call's trimmed argument text.
std::string permissionSubject(const toolCallPlan& plan);

// The tools whose written paths can be read from their arguments.
bool isPathBoundWriteTool(std::string_view name);
// The paths a path-bound call writes, each resolved against root: for
// "move_file" "source_path" and "destination_path", for the others "path".
Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view tool_name, std::string_view root,
                                                           std::string_view args);
// The trimmed path; joined with root and cleaned unless it is empty,
// absolute or root is blank.
std::string resolveMaybeRelative(std::string_view root, std::string_view path);

// The workspace change a call made, or none for tools that change nothing
// in the workspace.
std::shared_ptr<const event::WorkspaceMutation> workspaceMutationForCall(std::string_view call_id,
                                                                         std::string_view tool_name,
                                                                         std::string_view args, bool read_only);
// Fills executed and workspace_mutation of the outcome from the
// plan.
void finalizeWorkspaceMutationOutcome(toolOutcome& outcome, const toolCallPlan& plan);
// Hands a copy of the record to the sink, one record at a time for the
// whole process; nothing for none.
void recordWorkspaceMutation(const event::SinkPtr& sink,
                             const std::shared_ptr<const event::WorkspaceMutation>& mutation);

}  // namespace tw::agent
