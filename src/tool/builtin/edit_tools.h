#pragma once

// The structural file tools: move_file, delete_range, delete_symbol and
// notebook_edit. Like the other writers they are immutable values made with
// a runtime's WriterOptions (the receipt hook is not used); the registered
// built-ins carry default options.

#include "tool/builtin/file_tools.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// move_file works on the disk only; options.overlay is ignored.
ToolPtr NewMoveFile(WriterOptions options);
ToolPtr NewDeleteRange(WriterOptions options);
ToolPtr NewDeleteSymbol(WriterOptions options);
ToolPtr NewNotebookEdit(WriterOptions options);

}  // namespace tw::tool::builtin
