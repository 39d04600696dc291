/*
 * Fills the built-in list with one instance of each tool, in the order written. The static
 * once_flag also makes concurrent callers wait until the first has finished filling it.
 */
#include "tool/builtin/builtin.h"

#include <mutex>

#include "tool/builtin/bash.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/job_tools.h"
#include "tool/builtin/search_tools.h"
#include "tool/registry.h"

namespace tw::tool::builtin {

void RegisterBuiltins() {
  static std::once_flag once;
  // call_once marks the flag done only when the lambda returns normally, so an exception from a
  // registration leaves the flag unset.
  std::call_once(once, [] {
    RegisterBuiltin(NewBash({}));
    RegisterBuiltin(NewJobKill());
    RegisterBuiltin(NewJobOutput());
    RegisterBuiltin(NewReadFile({}));
    RegisterBuiltin(NewWriteFile({}));
    RegisterBuiltin(NewEditFile({}));
    RegisterBuiltin(NewMultiEdit({}));
    RegisterBuiltin(NewMoveFile({}));
    RegisterBuiltin(NewDeleteRange({}));
    RegisterBuiltin(NewDeleteSymbol({}));
    RegisterBuiltin(NewNotebookEdit({}));
    RegisterBuiltin(NewLs({}));
    RegisterBuiltin(NewGlob({}));
    RegisterBuiltin(NewGrep({}));
    RegisterBuiltin(NewCodeIndex({}));
  });
}

}  // namespace tw::tool::builtin
