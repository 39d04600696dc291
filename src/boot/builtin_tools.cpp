/*
 * Fills a tool registry and then swaps entries in it for bound copies. The built-in tools go in
 * first, either from the workspace's tool set or, without a work directory, from the process-wide
 * list with confined forms laid over it. The shell bindings look up what is already registered and
 * add a changed copy under the same name, so they have an effect only after that step. Web search
 * resolves a connection and registers a tool whose callbacks keep the event sink alive. These
 * steps share no state but the registry, where adding a name again replaces the earlier tool.
 */
#include "boot/builtin_tools.h"

#include <algorithm>
#include <ostream>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "boot/model_provider.h"
#include "config/config.h"
#include "config/network.h"
#include "config/web_search.h"
#include "event/event.h"
#include "provider/provider.h"
#include "provider/server_search.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/web_fetch.h"
#include "tool/registry.h"
#include "websearch/websearch.h"

namespace tw::boot {

namespace {

// The process-wide built-in tools that the enabled list names.
void addListedBuiltins(tool::Registry& registry, const std::vector<std::string>& enabled, std::ostream& err) {
  if (enabled.empty()) {
    for (const tool::ToolPtr& t : tool::Builtins()) registry.Add(t);
    return;
  }
  for (const std::string& name : enabled) {
    // A shell name such as "pwsh" finds the tool listed as "bash"; which shell it becomes is
    // settled later, from the workspace's sandbox.
    const std::string looked_up = tool::IsShellToolName(name) ? std::string("bash") : name;
    if (tool::ToolPtr t = tool::LookupBuiltin(looked_up)) {
      registry.Add(std::move(t));
    } else {
      err << Sprintf("warning: unknown built-in tool %q\n", {looked_up});
    }
  }
}

// Puts the plain tools in first, then builds the confined forms and lays them over the names that
// are present. The enabled list thus decides which tools exist, and confinement only which form
// they take.
void addWithoutRoot(tool::Registry& registry, const tool::builtin::Workspace& ws,
                    const std::vector<std::string>& enabled, std::ostream& err) {
  using namespace tool::builtin;
  addListedBuiltins(registry, enabled, err);
  // Worked out once, so that the readers and grep refuse the same roots.
  const std::vector<std::string> forbid = realRoots(ws.forbid_read_roots);
  tool::ToolPtr shell = BindSessionTemp(ConfineBash(ws.guard, ws.sandbox, ws.bash_timeout), ws.session_temp);
  SearchOptions search;
  search.forbid_roots = forbid;
  search.rg = ws.ripgrep;
  search.sandbox = ws.sandbox;
  search.session_temp = ws.session_temp;
  search.read_denied = ws.read_denied;
  std::vector<tool::ToolPtr> confined = ConfineWriters(ws.write_roots, ws.managed, ws.guard);
  for (tool::ToolPtr& t : ConfineReaders(forbid)) confined.push_back(std::move(t));
  // After the readers, whose plain grep would otherwise replace this one
  // and lose its search engine, sandbox and read rules.
  confined.push_back(NewGrep(search));
  WebFetchOptions fetch;
  fetch.proxy = ws.proxy;
  fetch.network = ws.sandbox.network;
  confined.push_back(NewWebFetch(fetch));
  for (const tool::ToolPtr& t : confined) {
    // With only "grep" enabled, the confined writers, other readers and web_fetch fail this check
    // and are dropped.
    if (registry.Get(t->Name())) registry.Add(BindWriteRootSet(t, ws.root_set));
  }
  // The shell replaces "bash" only when it is enabled; under PowerShell it
  // is "pwsh" and "bash" goes.
  if (!registry.Get("bash")) return;
  shell = BindWriteRootSet(shell, ws.root_set);
  registry.Add(shell);
  // Adding "pwsh" does not displace "bash", so without this removal the unconfined shell would
  // stay registered beside the confined one.
  if (shell->Name() == "pwsh") registry.Remove("bash");
}

}  // namespace

void AddBuiltinTools(tool::Registry& registry, const tool::builtin::Workspace& ws,
                     const std::vector<std::string>& enabled, std::ostream& err) {
  if (ws.work_dir.empty()) {
    addWithoutRoot(registry, ws, enabled, err);
    return;
  }
  // An empty enabled list is passed as no list, which stands for all the tools, and not as a list
  // that names none.
  std::optional<std::vector<std::string>> names;
  if (!enabled.empty()) names = enabled;
  for (tool::ToolPtr& t : ws.Tools(names)) registry.Add(std::move(t));
}

void bindTeamSecretEnvironment(tool::Registry& registry, const tool::builtin::TeamSecretEnvironment& seat_env) {
  if (!seat_env) return;
  // The shell is registered under one of these names, depending on the kind in use, so both are
  // tried.
  for (const char* name : {"bash", "pwsh"}) {
    tool::ToolPtr t = registry.Get(name);
    if (t && tool::builtin::BashOptionsOf(t)) registry.Add(tool::builtin::BindTeamSecretEnvironment(t, seat_env));
  }
}

void bindPersistentShell(tool::Registry& registry, std::shared_ptr<persistentshell::Manager> manager) {
  if (!manager) return;
  // A shell registered as "pwsh" is not looked up here and stays as it is.
  tool::ToolPtr t = registry.Get("bash");
  if (t && tool::builtin::BashOptionsOf(t)) {
    registry.Add(tool::builtin::BindPersistentShell(t, std::move(manager)));
  }
}

void AddWebSearch(tool::Registry& registry, const config::Config& cfg, const config::ProviderEntry* selected,
                  const event::SinkPtr& sink) {
  if (cfg.environment.offline) return;
  const std::vector<std::string>& enabled = cfg.tools.enabled;
  if (!enabled.empty() && std::find(enabled.begin(), enabled.end(), "web_search") == enabled.end()) return;
  config::WebSearchResolution search = config::ResolveWebSearch(&cfg, selected);
  if (search.status == config::kWebSearchInvalid && sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.code = "web_search_model_unavailable";
    e.text = "Assigned web search model is unavailable; no other account will be used. " + search.reason;
    sink->Emit(std::move(e));
  }
  // The notice above does not end the step: registration depends on the entry alone, with or
  // without a sink.
  if (!search.entry) return;
  // Each search builds a fresh provider of the serving connection, with its
  // own search on, the client's search off and redirects refused.
  std::shared_ptr<const config::ProviderEntry> serving = search.entry;
  websearch::Options o;
  // The captures own what a later search needs, so the factory does not reach back into `cfg`
  // after this call has returned.
  o.factory = [serving, proxy = config::NetworkProxySpec(cfg)]() -> Result<std::shared_ptr<provider::Provider>> {
    return newProviderWithSearchMode(*serving, std::nullopt, false, proxy);
  };
  if (sink) {
    // A provider "local" with model "m" is reported as "local/m"; with a blank model it is just
    // "local".
    const std::string model_ref =
        TrimSpace(serving->model).empty() ? serving->name : serving->name + "/" + serving->model;
    o.report_usage = [sink, model_ref, price = serving->price](const provider::Usage& usage) {
      event::Event e;
      e.kind = event::Kind::kUsage;
      e.model_ref = model_ref;
      e.usage = std::make_shared<const provider::Usage>(usage);
      e.pricing = price;
      e.usage_source = "web-search";
      sink->Emit(std::move(e));
    };
    o.report_sources_status = [sink](std::string_view status) {
      // Any other status is dropped, so a search with usable sources raises no notice.
      if (status != provider::kSourcesNotProvided) return;
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.code = "search_sources_not_provided";
      e.text = "Search completed; the provider did not supply usable structured sources.";
      sink->Emit(std::move(e));
    };
  }
  registry.Add(websearch::New(std::move(o)));
}

std::string ResolvedShellLabel(sandbox::ShellKind kind, std::string_view shell_path, std::string_view configured_path,
                               std::string_view login_shell) {
  std::string label;
  switch (kind) {
    case sandbox::ShellKind::kPowerShell:
      label = "powershell";
      break;
    case sandbox::ShellKind::kZsh:
      label = "zsh";
      break;
    case sandbox::ShellKind::kSh:
      label = "sh";
      break;
    // A kind without a case of its own is also called "bash".
    default:
      label = "bash";
  }
  const std::string_view resolved = TrimSpace(shell_path);
  // Both paths must be non-blank: a configured path that resolved to nothing keeps the kind's
  // name, and a resolved path that nobody configured is not shown.
  if (!TrimSpace(configured_path).empty() && !resolved.empty()) label = std::string(resolved);
  const std::string login = Base(std::string(TrimSpace(login_shell)));
  // Base names are compared, so "/opt/bin/bash" and a login shell "/bin/bash" count as the same
  // program and get no suffix. A line break would split the label inside the system prompt.
  if (TrimSpace(login_shell).empty() || login == "." || login.find_first_of("\r\n") != std::string::npos ||
      login == Base(label)) {
    return label;
  }
  return label + " (tool subprocess; user login shell: " + login + ")";
}

}  // namespace tw::boot
