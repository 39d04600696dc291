#pragma once

// The built-in file tools read_file, write_file, edit_file and multi_edit.
// Each is an immutable value; the working instances are made with the
// options of a runtime (work directory, roots, guard, overlay), the
// registered built-ins with default options.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/edit_source.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/session_guard.h"
#include "tool/tool.h"

namespace tw::sandbox {
class WritableRootSet;
}  // namespace tw::sandbox

namespace tw::tool::builtin {

struct ReaderOptions {
  std::string work_dir;
  std::shared_ptr<const PathResolver> paths;   // may be null
  std::vector<std::string> forbid_roots;       // real paths
  std::shared_ptr<const FileOverlay> overlay;  // may be null
};

// Called by write_file after every successful write, under the path's
// mutation lock: the path, whether a text existed before, the previous text.
using WriteReceiptFunc = std::function<void(std::string_view path, bool existed, std::string_view previous)>;

struct WriterOptions {
  std::vector<std::string> roots;  // real paths; used when no set is bound
  std::shared_ptr<sandbox::WritableRootSet> root_set;
  SessionDataGuard guard;
  ManagedConfigPaths managed;
  std::string work_dir;
  std::shared_ptr<const FileOverlay> overlay;  // may be null
  WriteReceiptFunc receipt;                    // write_file only; may be empty
};

ToolPtr NewReadFile(ReaderOptions options);
ToolPtr NewWriteFile(WriterOptions options);
ToolPtr NewEditFile(WriterOptions options);
ToolPtr NewMultiEdit(WriterOptions options);

}  // namespace tw::tool::builtin
