#pragma once

// The workspace tool set: a runtime's built-in tools bound to one
// workspace (work directory, writable and forbidden roots, sandbox, guards,
// editor overlay, terminal, proxy, search engine) in one call. Runtime
// assembly adds the result to its registry; the desktop back-end builds a
// subagent's registry the same way.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "netclient/proxy.h"
#include "sandbox/confinement.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/file_tools.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// A plain record passed by value; Tools never changes it.
struct Workspace {
  std::string work_dir;
  // Configured writable roots; empty means the one root work_dir (when set).
  std::vector<std::string> write_roots;
  std::vector<std::string> forbid_read_roots;
  sandbox::Confinement sandbox;  // its shell is the preferred one
  Duration bash_timeout{};
  std::string ripgrep;  // the ripgrep program; empty selects the native search
  netclient::ProxySpec proxy;
  std::shared_ptr<const PathResolver> paths;  // may be null
  SessionDataGuard guard;
  std::shared_ptr<sandbox::WritableRootSet> root_set;  // may be null
  ManagedConfigPaths managed;
  std::shared_ptr<const FileOverlay> overlay;      // may be null
  std::shared_ptr<const TerminalRunner> terminal;  // may be null
  sessiontemp::Manager session_temp;               // may be missing
  WriteReceiptFunc write_receipt;                  // may be empty
  // Whether a read rule denies a file (see SearchOptions::read_denied); may be empty.
  std::function<bool(std::string_view path)> read_denied;

  // Every registered built-in tool in name order, each one that needs the
  // workspace replaced by an instance bound to it (writers and the shell
  // with the root set bound); with names, only the listed ones. Under
  // PowerShell "bash" is dropped and the bound "pwsh" comes last (with
  // names, only when "pwsh" is listed). Unknown names are ignored.
  std::vector<ToolPtr> Tools(const std::optional<std::vector<std::string>>& names = std::nullopt) const;
};

}  // namespace tw::tool::builtin
