#pragma once

// The fifteen tools through which an agent on the user's team coordinates
// with the others. They hold no team logic: each decodes its arguments,
// calls one operation of the directory bound in the link (tool/team.h) and
// renders the answer. Until a directory is bound every one refuses with
// "team.disabled".

#include <memory>
#include <string>
#include <vector>

#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// The tools bound to link (may be null), in their fixed order.
std::vector<ToolPtr> TeamTools(std::shared_ptr<TeamLink> link);
// Their names, in the same order.
std::vector<std::string> TeamToolNames();

}  // namespace tw::tool::builtin
