#pragma once

// A registry of the read-only tools of another, for reviewers that may look
// around but never act.

#include <memory>
#include <string>
#include <vector>

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

// A new registry holding the read-only tools of `source` in its order,
// leaving out the names of `exclude` and the MCP tools of unauthorised
// servers or with a destructive hint; an empty registry for none.
std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const std::shared_ptr<tool::Registry>& source,
                                                       const std::vector<std::string>& exclude);

}  // namespace tw::agent
