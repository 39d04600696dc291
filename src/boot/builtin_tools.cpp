#include "boot/builtin_tools.h"

#include <ostream>

#include "base/error.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/web_fetch.h"
#include "tool/registry.h"

namespace tw::boot {

namespace {

// The process-wide built-in tools that the enabled list names.
void addListedBuiltins(tool::Registry& registry, const std::vector<std::string>& enabled, std::ostream& err) {
  if (enabled.empty()) {
    for (const tool::ToolPtr& t : tool::Builtins()) registry.Add(t);
    return;
  }
  for (const std::string& name : enabled) {
    const std::string looked_up = tool::IsShellToolName(name) ? std::string("bash") : name;
    if (tool::ToolPtr t = tool::LookupBuiltin(looked_up)) {
      registry.Add(std::move(t));
    } else {
      err << Sprintf("warning: unknown built-in tool %q\n", {looked_up});
    }
  }
}

void addWithoutRoot(tool::Registry& registry, const tool::builtin::Workspace& ws,
                    const std::vector<std::string>& enabled, std::ostream& err) {
  using namespace tool::builtin;
  addListedBuiltins(registry, enabled, err);
  const std::vector<std::string> forbid = realRoots(ws.forbid_read_roots);
  tool::ToolPtr shell = BindSessionTemp(ConfineBash(ws.guard, ws.sandbox, ws.bash_timeout), ws.session_temp);
  SearchOptions search;
  search.forbid_roots = forbid;
  search.rg = ws.ripgrep;
  search.sandbox = ws.sandbox;
  search.session_temp = ws.session_temp;
  std::vector<tool::ToolPtr> confined = ConfineWriters(ws.write_roots, ws.managed, ws.guard);
  confined.push_back(NewGrep(search));
  WebFetchOptions fetch;
  fetch.proxy = ws.proxy;
  confined.push_back(NewWebFetch(fetch));
  for (tool::ToolPtr& t : ConfineReaders(forbid)) confined.push_back(std::move(t));
  for (const tool::ToolPtr& t : confined) {
    if (registry.Get(t->Name())) registry.Add(BindWriteRootSet(t, ws.root_set));
  }
  // The shell replaces "bash" only when it is enabled; under PowerShell it
  // is "pwsh" and "bash" goes.
  if (!registry.Get("bash")) return;
  shell = BindWriteRootSet(shell, ws.root_set);
  registry.Add(shell);
  if (shell->Name() == "pwsh") registry.Remove("bash");
}

}  // namespace

void AddBuiltinTools(tool::Registry& registry, const tool::builtin::Workspace& ws,
                     const std::vector<std::string>& enabled, std::ostream& err) {
  if (ws.work_dir.empty()) {
    addWithoutRoot(registry, ws, enabled, err);
    return;
  }
  std::optional<std::vector<std::string>> names;
  if (!enabled.empty()) names = enabled;
  for (tool::ToolPtr& t : ws.Tools(names)) registry.Add(std::move(t));
}

}  // namespace tw::boot
