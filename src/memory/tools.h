#pragma once

// The model's tools over long-term memory: remember (save or update a
// fact), forget (archive one) and the read-only memory (search, read, list),
// each over a copy of one Store; the low-risk policy the approval step
// consults before a remember call; and the scope-qualified reference every
// tool output shows ("project/<slug>.md", "global/<slug>.md").
//
// The tools keep no state: every call reads the store afresh, every write
// goes through the store's own serialisation. A tool that saved or forgot a
// fact hands a note to the session's Queue when the call context carries one.

#include <memory>
#include <string>
#include <string_view>

#include "memory/memory.h"

namespace tw::tool {
class Tool;
}  // namespace tw::tool

namespace tw::memory {

// The verdict of AssessRememberWrite: whether a remember call may run
// without asking the user.
struct RememberAssessment {
  bool allowed = false;
  std::string reason;
  std::string name;   // the slug the request resolves to
  std::string type;   // normalised type
  std::string scope;  // "project" or "global"
};

std::shared_ptr<const tool::Tool> NewRememberTool(const Store& store);
std::shared_ptr<const tool::Tool> NewForgetTool(const Store& store);
std::shared_ptr<const tool::Tool> NewRecallTool(const Store& store);

// Whether the remember call with these raw arguments is a new, explicitly
// classified project fact of moderate size that looks neither sensitive nor
// already covered. Never fails: every problem is a verdict that is not
// allowed. An allowed call that the approval step passes on is made
// create-only by the tool (through the queue's ClaimAutoMemoryWrite).
RememberAssessment AssessRememberWrite(const Store& store, std::string_view raw_arguments);

// NormalizeFactScope(scope) + "/" + Slug(name) + ".md".
std::string ProviderMemoryReference(const Memory& m);

}  // namespace tw::memory
