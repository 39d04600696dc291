#pragma once

// The built-in tools of a runtime's registry, bound to its workspace.

#include <iosfwd>
#include <string>
#include <vector>

#include "tool/builtin/workspace.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::boot {

// Adds the built-in tools to the registry. With a work directory: the tools
// of the workspace tool set for the enabled names (empty: all of them), in
// their order. Without one: the process-wide built-in tools (those enabled,
// in the enabled list's order, a shell name looked up as "bash"; an unknown
// name gets "warning: unknown built-in tool %q" on err), then every added
// writer, reader, grep, web_fetch and shell replaced by its confined form;
// confinement never adds a tool the enabled list left out.
void AddBuiltinTools(tool::Registry& registry, const tool::builtin::Workspace& ws,
                     const std::vector<std::string>& enabled, std::ostream& err);

}  // namespace tw::boot
