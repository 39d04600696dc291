/*
 * Builds a tool list in three stages: the roots and the sandbox policy are settled first, option
 * records are filled from them, and the registered built-ins are then walked in name order with
 * bound instances swapped in. The registry decides which tools exist, while the map built here
 * only decides which of them are replaced. Work happens on local copies, so the workspace record
 * stays as it was.
 */
#include "tool/builtin/workspace.h"

#include <algorithm>
#include <map>

#include "sandbox/shell.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/edit_tools.h"
#include "tool/builtin/image_tools.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/web_fetch.h"
#include "tool/registry.h"

namespace tw::tool::builtin {

std::vector<ToolPtr> Workspace::Tools(const std::optional<std::vector<std::string>>& names) const {
  std::vector<std::string> roots = write_roots;
  if (roots.empty() && !work_dir.empty()) roots.push_back(work_dir);
  roots = realRoots(roots);
  const std::vector<std::string> forbid = realRoots(forbid_read_roots);

  // Commands (the shell's and ripgrep's) may not read what the file tools
  // may not read, besides what the sandbox already forbids.
  sandbox::Confinement sb = sandbox;
  // Pattern entries are left out of the sandbox's list but stay in forbid, which the file tools
  // receive whole. An exact match is not added twice: a sandbox list of /a merged with /a and /b
  // becomes /a, /b.
  for (const std::string& f : forbid) {
    if (forbidRootPattern(f)) continue;
    if (std::find(sb.forbid_read_roots.begin(), sb.forbid_read_roots.end(), f) == sb.forbid_read_roots.end()) {
      sb.forbid_read_roots.push_back(f);
    }
  }
  const sandbox::Shell shell = sandbox.shell.path.empty() ? sandbox::ResolveShell("", "", nullptr) : sandbox.shell;
  const std::string shell_name = shell.kind == sandbox::ShellKind::kPowerShell ? "pwsh" : "bash";

  ReaderOptions reader{work_dir, paths, forbid, nullptr};
  ReaderOptions reader_with_overlay{work_dir, paths, forbid, overlay};
  WriterOptions writer;
  writer.roots = roots;
  writer.root_set = root_set;
  writer.guard = guard;
  writer.managed = managed;
  writer.work_dir = work_dir;
  writer.overlay = overlay;
  WriterOptions mover = writer;
  // Moves get the other writer settings without the overlay; clearing it on a copy keeps it for
  // the remaining writers.
  mover.overlay = nullptr;
  WriterOptions file_writer = writer;
  file_writer.receipt = write_receipt;
  SearchOptions search{work_dir, paths, forbid, "", {}, {}, nullptr};
  SearchOptions grep{work_dir, paths, forbid, ripgrep, sb, session_temp, overlay};
  grep.read_denied = read_denied;
  SearchOptions index{work_dir, nullptr, forbid, "", {}, {}, nullptr};
  BashOptions bash;
  bash.name = shell_name;
  bash.sb = sb;
  bash.shell = shell;
  bash.guard = guard;
  bash.work_dir = work_dir;
  bash.timeout = bash_timeout;
  bash.terminal = terminal;
  bash.session_temp = session_temp;
  WebFetchOptions fetch;
  fetch.proxy = proxy;
  fetch.network = sandbox.network;

  // One workspace-bound instance per tool that needs the workspace.
  std::map<std::string, ToolPtr, std::less<>> bound = {
      {"view_image", NewViewImage(reader)},
      {"present", NewPresent(reader)},
      {"read_file", NewReadFile(reader_with_overlay)},
      {"write_file", NewWriteFile(file_writer)},
      {"edit_file", NewEditFile(writer)},
      {"multi_edit", NewMultiEdit(writer)},
      {"move_file", NewMoveFile(mover)},
      {"notebook_edit", NewNotebookEdit(writer)},
      {"delete_range", NewDeleteRange(writer)},
      {"delete_symbol", NewDeleteSymbol(writer)},
      {"code_index", NewCodeIndex(index)},
      {shell_name, NewBash(bash)},
      {"ls", NewLs(search)},
      {"glob", NewGlob(search)},
      {"grep", NewGrep(grep)},
      {"web_fetch", NewWebFetch(fetch)},
  };
  // A tool with no entry in the map is passed through as the registry's own shared instance.
  auto bind = [&](const ToolPtr& t) {
    auto it = bound.find(t->Name());
    if (it == bound.end()) return t;
    return BindWriteRootSet(it->second, root_set);
  };
  // No list selects everything, whereas a present but empty list selects nothing.
  auto listed = [&](std::string_view name) {
    return !names || std::find(names->begin(), names->end(), name) != names->end();
  };

  std::vector<ToolPtr> builtins = Builtins();
  std::sort(builtins.begin(), builtins.end(), [](const ToolPtr& a, const ToolPtr& b) { return a->Name() < b->Name(); });
  std::vector<ToolPtr> out;
  const bool pwsh = shell_name == "pwsh";
  for (const ToolPtr& t : builtins) {
    const std::string name = t->Name();
    // Under PowerShell the map holds the shell as "pwsh" and has no "bash" key, so without this
    // skip the registry's unbound "bash" would reach the result.
    if (pwsh && name == "bash") continue;
    if (!listed(name)) continue;
    out.push_back(bind(t));
  }
  if (pwsh && listed("pwsh")) out.push_back(BindWriteRootSet(bound["pwsh"], root_set));
  return out;
}

}  // namespace tw::tool::builtin
