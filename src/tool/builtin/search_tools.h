#pragma once

// The read-only workspace tools ls, glob, grep and code_index. Each is an
// immutable value made with a runtime's SearchOptions; the registered
// built-ins carry default options, the confined reader set only the
// forbidden read roots.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/confinement.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/builtin/edit_source.h"
#include "tool/builtin/paths.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

struct SearchOptions {
  std::string work_dir;
  std::shared_ptr<const PathResolver> paths;  // may be null
  std::vector<std::string> forbid_roots;      // real paths
  // grep only: the ripgrep program (empty: the native engine), the command
  // sandbox of a ripgrep run, the fallback temporary-directory manager and
  // the editor overlay.
  std::string rg;
  sandbox::Confinement sandbox;
  sessiontemp::Manager session_temp;           // may be missing
  std::shared_ptr<const FileOverlay> overlay;  // may be null
  // grep only: whether a read rule denies the file at an absolute path (the
  // rule judges the path, its resolved form and its workspace-relative
  // form). A search over a directory leaves such files out and says how
  // many it left; with one set, ripgrep is not used. May be empty.
  std::function<bool(std::string_view path)> read_denied;
};

ToolPtr NewLs(SearchOptions options);
ToolPtr NewGlob(SearchOptions options);
ToolPtr NewGrep(SearchOptions options);
// code_index uses work_dir and forbid_roots only.
ToolPtr NewCodeIndex(SearchOptions options);

// The ripgrep program for grep: engine "rg" (with a warning line on `warn`
// when it is missing), "native" (empty), anything else ripgrep when found.
// A configured rg_path must name an existing non-directory; otherwise rg is
// looked up on PATH. `warn` may be null.
std::string ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn);

}  // namespace tw::tool::builtin
