#pragma once

// The four tools that give the model the language servers of its workspace:
// lsp_definition, lsp_references and lsp_hover take a file, a 1-based line
// and the text of a symbol on that line; lsp_diagnostics takes a file. All
// are read-only and hold no state of their own.

#include <memory>
#include <vector>

#include "tool/tool.h"

namespace tw::lsp {

class Manager;

// The four tools bound to the manager, in the order definition, references,
// hover, diagnostics.
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> manager);

}  // namespace tw::lsp
