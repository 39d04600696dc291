#include "boot/boot.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "agent/agent.h"
#include "agent/ask_tool.h"
#include "agent/coordinator.h"
#include "agent/read_only_registry.h"
#include "agent/read_subagent_result.h"
#include "agent/spawn_agents.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_scheduler.h"
#include "agent/subagent_store.h"
#include "agent/tool_call.h"
#include "agentpreset/preset.h"
#include "base/log.h"
#include "base/path.h"
#include "base/shared_text.h"
#include "base/strings.h"
#include "boot/additional_dirs.h"
#include "boot/agent_preset.h"
#include "boot/authentication.h"
#include "boot/auxiliary_provider.h"
#include "boot/build_release.h"
#include "boot/builtin_tools.h"
#include "boot/capability_router.h"
#include "boot/extension_boot.h"
#include "boot/guardian.h"
#include "boot/hook_runner.h"
#include "boot/image_routes.h"
#include "boot/mcp_servers.h"
#include "boot/model_provider.h"
#include "boot/model_settings.h"
#include "boot/permission_memory.h"
#include "boot/planner.h"
#include "boot/quote_context.h"
#include "boot/reasoning_preflight.h"
#include "boot/rebuild_config.h"
#include "boot/rebuild_subgraph.h"
#include "boot/runtime_owner.h"
#include "boot/runtime_services.h"
#include "boot/session_tools.h"
#include "boot/sidecar_approval.h"
#include "boot/skill_tools.h"
#include "boot/subagent_identity.h"
#include "boot/subagent_runner.h"
#include "boot/subagent_store.h"
#include "boot/system_prompt.h"
#include "boot/team_seat.h"
#include "boot/tool_hooks.h"
#include "boot/vision_input.h"
#include "botcredentials/botcredentials.h"
#include "browser/cdp/executor.h"
#include "browser/tools.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "capability/mcp_runtime.h"
#include "capability/semantic.h"
#include "capability/use_capability.h"
#include "command/command.h"
#include "config/accessors.h"
#include "config/capability.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/model_runtime.h"
#include "config/network.h"
#include "config/paths.h"
#include "config/plugin_packages.h"
#include "config/provider_settings.h"
#include "config/security_stores.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/headless_gate.h"
#include "event/coalesce.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "event/secret_sink.h"
#include "extension/builder.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/protocol/model_ref.h"
#include "extension/receipts.h"
#include "extension/uihub/hub.h"
#include "guardian/guardian.h"
#include "history/searcher.h"
#include "history/tool.h"
#include "hook/approval.h"
#include "hook/runner.h"
#include "installsource/installsource.h"
#include "jobs/jobs.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "memory/set.h"
#include "memory/tools.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "persistentshell/manager.h"
#include "plugin/host.h"
#include "productdocs/search.h"
#include "provider/anthropic/client.h"
#include "provider/openai/client.h"
#include "provider/provider.h"
#include "provider/responses/client.h"
#include "sandbox/confinement.h"
#include "sandbox/shell.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"
#include "secrets/host_paths.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "session/runtime.h"
#include "session/service.h"
#include "session/session.h"
#include "session/writer_lock.h"
#include "sessiontemp/sessiontemp.h"
#include "sidecar/manager.h"
#include "skill/builtin.h"
#include "skill/skillwatch/service.h"
#include "skill/store.h"
#include "skill/tools.h"
#include "stats/recorder.h"
#include "team/seat.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/login_path.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search_tools.h"
#include "tool/builtin/session_guard.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::boot {

namespace {

void notice(const event::SinkPtr& sink, std::string text, std::string code, event::Level level) {
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = std::move(text);
  e.code = std::move(code);
  e.level = level;
  sink->Emit(std::move(e));
}

// The process-wide secret settings of a runtime, before any tool runs: the
// strict child environment and the sensitive-file switch as configured, the
// credential variable names that no child inherits, and every configured
// key (each provider's, every value of the credential store, the proxy
// password) in the mask that hides secrets from the model, events and
// stored sessions.
void armSecrets(const config::Config& cfg) {
  secrets::SetFilterSubprocessEnv(cfg.secrets.filter_subprocess_env);
  secrets::SetProtectSensitiveFiles(cfg.secrets.protect_sensitive_files);
  const std::vector<std::string> names = config::CredentialEnvNames(cfg);
  secrets::RegisterCredentialEnvKeys(names);
  std::vector<secrets::Labeled> values;
  for (const config::ProviderEntry& p : cfg.providers) {
    values.push_back({p.api_key_env.empty() ? p.name : p.api_key_env, p.APIKey()});
  }
  for (const std::string& name : names) {
    config::StoredCredential stored = config::storedCredentialValue(name);
    if (stored.found) values.push_back({name, std::move(stored.value)});
  }
  values.push_back({"network.proxy.password", config::NetworkProxySpec(cfg).password});
  // RememberValues skips empty and too short values.
  secrets::RememberValues(values);
  // The credential stores (the keys, every MCP sign-in, the team secrets):
  // every file reader refuses them and confined commands do not see them.
  for (const config::SecurityStorePath& p : config::CredentialStorePaths()) secrets::RegisterHostSecretPath(p.path);
}

// Installs the masking of the data home's bot connections and builds the
// mask at once, so that the stored bot secrets are masked from the first
// event on. Returns the installation's release.
std::function<void()> installBotCredentials() {
  const std::string home = config::TarnwickHomeDir();
  if (TrimSpace(home).empty()) return [] {};
  std::function<void()> release = botcredentials::Install(JoinPath(home, "bot-channels"));
  (void)secrets::Masker();
  return release;
}

// What the reading tools, confined commands and MCP servers of a runtime
// may not read.
struct ForbiddenReads {
  std::vector<std::string> tools;     // read_file, ls, glob, grep (real paths)
  std::vector<std::string> commands;  // confined shell commands
  std::vector<std::string> servers;   // confined MCP servers
};

// The stored sign-ins beneath the MCP servers' private state: a server
// keeps its own state there, so the servers are kept from the sign-ins
// found at start rather than from the whole tree.
std::vector<std::string> storedMCPSignIns() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const std::string home = config::TarnwickHomeDir();
  if (TrimSpace(home).empty()) return out;
  // The iterators' error-code forms: a tree that changes meanwhile ends the
  // listing, it never throws.
  std::error_code ec;
  for (fs::directory_iterator scope(JoinPath(home, "mcp-state"), ec), end; !ec && scope != end; scope.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator server(scope->path(), inner); !inner && server != end; server.increment(inner)) {
      for (const char* name : {"oauth.json", "oauth.generation"}) {
        const std::string p = JoinPath(server->path().string(), name);
        if (std::error_code e; fs::exists(p, e)) out.push_back(p);
      }
    }
  }
  return out;
}

// The forbidden read roots. Always: the configured [sandbox] forbid_read
// entries, the registered host secret paths (among them the credential
// stores of the data home) and the credential store. The
// data home's configuration file and session stores are hidden from
// confined commands always, and refused to the file tools when sensitive
// files are protected. A data-home path that holds the workspace or a
// writable root is left out: hiding it would hide what commands work in.
ForbiddenReads forbiddenReads(const config::Config& cfg, const std::string& root,
                              const std::vector<std::string>& write_roots) {
  std::vector<std::string> common = cfg.ForbidReadRootsForRoot(root);
  for (const std::string& p : secrets::HostSecretPaths()) common.push_back(p);
  const std::vector<std::string> work = tool::builtin::realRoots(write_roots);
  auto holdsWork = [&](const std::string& real) {
    return std::any_of(work.begin(), work.end(), [&](const std::string& w) { return tool::builtin::within(real, w); });
  };
  std::vector<std::string> data_home;
  auto privatePath = [&](const std::string& p, std::vector<std::string>& into) {
    if (TrimSpace(p).empty()) return;
    Result<std::string> real = tool::builtin::realPath(p);
    if (real.ok() && !holdsWork(*real)) into.push_back(*real);
  };
  privatePath(config::UserCredentialsPath(), common);
  privatePath(config::UserConfigPath(), data_home);
  if (const std::string state = config::userSupportDir(); !state.empty()) {
    // The session stores: per workspace under "projects", the global ones,
    // archived sessions and the desktop's.
    privatePath(JoinPath(state, "projects"), data_home);
    privatePath(config::SessionDir(), data_home);
    privatePath(config::ArchiveDir(), data_home);
    privatePath(Dir(config::DesktopSessionStoreDir()), data_home);
  }

  ForbiddenReads out;
  out.tools = tool::builtin::realRoots(common);
  out.commands = out.tools;
  // A server's own state lies beneath the MCP state tree, which a hidden
  // root would hide with it.
  std::vector<std::string> mcp_state;
  if (const std::string home = config::TarnwickHomeDir(); !TrimSpace(home).empty()) {
    mcp_state = tool::builtin::realRoots({JoinPath(home, "mcp-state")});
  }
  for (const std::string& p : out.commands) {
    const bool holds = std::any_of(mcp_state.begin(), mcp_state.end(),
                                   [&](const std::string& m) { return tool::builtin::within(p, m); });
    if (!holds) out.servers.push_back(p);
  }
  for (const std::string& p : tool::builtin::realRoots(storedMCPSignIns())) out.servers.push_back(p);
  for (const std::string& p : data_home) {
    if (std::find(out.commands.begin(), out.commands.end(), p) == out.commands.end()) out.commands.push_back(p);
    if (std::find(out.servers.begin(), out.servers.end(), p) == out.servers.end()) out.servers.push_back(p);
    if (cfg.secrets.protect_sensitive_files) out.tools.push_back(p);
  }
  // The session stores (of every workspace, and the global ones) are never
  // the file tools' to read; commands find them hidden above.
  for (const std::string& store : tool::builtin::realRoots(config::SessionStoreReadRoots())) {
    const bool holds = std::any_of(work.begin(), work.end(),
                                   [&](const std::string& w) { return tool::builtin::forbidRootHolds(store, w); });
    if (!holds) out.tools.push_back(store);
  }
  return out;
}

// The other names under which file rules judge a path of the workspace at
// root (PathAliases), so that a link is held to the rules of what it reaches.
std::function<std::vector<std::string>(std::string_view)> rulePathAliases(const std::string& root) {
  return [root](std::string_view path) { return tool::builtin::PathAliases(root, path); };
}

// Whether the configured read deny rules deny the file at a path, judged on
// all its names; empty when no read rule is configured.
std::function<bool(std::string_view)> readDenied(const config::Config& cfg, const std::string& root) {
  permission::Policy rules = permission::New("allow", {}, {}, cfg.permissions.deny);
  std::erase_if(rules.deny, [](const permission::Rule& r) {
    return permission::isCanonicalBash(r.tool) || !permission::ruleToolMatches(r.tool, "read_file");
  });
  if (rules.deny.empty()) return {};
  rules.path_aliases = rulePathAliases(root);
  return [rules = std::move(rules)](std::string_view path) {
    return rules.DecideSubject("read_file", true, path) == permission::Decision::kDeny;
  };
}

// Whether the file tools may not read a file: a forbidden read root holds
// its resolved path, or a read deny rule names it by any of its names.
std::function<bool(std::string_view)> fileReadRefused(const config::Config& cfg, const std::string& root) {
  std::vector<std::string> forbid =
      tool::builtin::realRoots(forbiddenReads(cfg, root, cfg.WriteRootsForRoot(root)).tools);
  return [forbid = std::move(forbid), denied = readDenied(cfg, root)](std::string_view path) {
    return tool::builtin::confineRead(forbid, path) || (denied && denied(path));
  };
}

// The settings of the browser a runtime launches or attaches to on first
// use: the configured table, a 45 s start, the session's writable roots as
// the roots uploads may come from, and the file tools' read check on every
// uploaded file.
browser::cdp::Options browserOptions(const config::Config& cfg, const Options& o) {
  const config::BrowserConfig& b = cfg.browser;
  browser::cdp::Options opts;
  opts.endpoint = b.endpoint;
  opts.allow_remote_endpoint = b.allow_remote_endpoint;
  opts.chrome_path = b.chrome_path;
  opts.chrome_args = b.chrome_args;
  opts.user_data_dir = b.user_data_dir;
  opts.headless = b.headless;
  opts.launch_timeout = std::chrono::seconds(45);
  opts.upload_roots = AppendUniquePaths(cfg.WriteRootsForRoot(o.workspace_root), o.additional_dirs);
  std::function<bool(std::string_view)> refused = fileReadRefused(cfg, o.workspace_root);
  opts.read_check = [refused](std::string_view named, std::string_view real) -> Error {
    // As read_file answers: a file the model may not read is one it cannot
    // see.
    if (refused(named) || refused(real)) {
      return Errorf("file %s is not readable: open %s: file does not exist", named, named);
    }
    return Error();
  };
  return opts;
}

// The session services of a runtime's shell and search tools, and whether
// this runtime made them (a given one belongs to its caller).
struct sessionServices {
  sessiontemp::Manager temp;
  std::shared_ptr<persistentshell::Manager> shell;
  bool own_temp = false;
  bool own_shell = false;
};

// The managers of the options, or new ones: a session temporary-directory
// manager and an empty persistent-shell manager.
sessionServices sessionManagers(const Options& o) {
  sessionServices s;
  s.temp = o.session_temp;
  if (!s.temp) {
    s.temp = sessiontemp::New();
    s.own_temp = true;
  }
  s.shell = o.persistent_shell;
  if (!s.shell) {
    s.shell = persistentshell::New();
    s.own_shell = true;
  }
  return s;
}

// The registry of a runtime: the built-in tools bound to the workspace (its
// write roots, then the extra directories; the forbidden read roots; the
// command sandbox; the guards of the application's own data; the session's
// temporary directories), the shell bound to the persistent shell, then the
// runtime's own tools. `confined` is set to whether the shell's commands run
// confined: the sandbox is enforced and available. The preset's admission is
// in place before the first tool, so what it refuses is never registered.
// The files of a bound team that say who the agents are, which of them may
// use which secret and what runs when: no write tool changes them, and
// confined commands only read them. Empty without a team.
std::vector<std::string> teamGuardedFiles(const std::shared_ptr<team::Seat>& seat) {
  if (!seat) return {};
  const auto [service, ref] = seat->Team();
  if (!service || TrimSpace(service->store().Dir).empty()) return {};
  const std::string& dir = service->store().Dir;
  return {JoinPath(dir, "roster.json"), JoinPath(dir, "secrets.json"), JoinPath(dir, "schedules.json")};
}

std::shared_ptr<tool::Registry> builtinTools(const std::string& root, const std::vector<std::string>& extra_dirs,
                                             const config::Config& cfg, const sessionServices& services,
                                             std::ostream& err,
                                             const std::shared_ptr<tool::builtin::PathResolver>& paths,
                                             const agentpreset::Preset& preset, const std::shared_ptr<team::Seat>& seat,
                                             TeamTools& team, bool& confined, const FileWriteRecorder& record_write,
                                             const Options& o) {
  tool::builtin::Workspace ws;
  // Every successful write is recorded with the prior content, so what a
  // drained generation wrote can be undone.
  if (record_write) {
    ws.write_receipt = [record_write](std::string_view path, bool existed, std::string_view prior) {
      (void)record_write(path, existed, prior);
    };
  }
  ws.work_dir = root;
  ws.overlay = o.file_overlay;
  ws.terminal = o.terminal_runner;
  ws.session_temp = services.temp;
  ws.write_roots = AppendUniquePaths(cfg.WriteRootsForRoot(root), extra_dirs);
  // The team's secret book (which agent may use which slot) is hidden like
  // the slots themselves, before any forbidden read is computed.
  const std::vector<std::string> team_files = teamGuardedFiles(seat);
  if (!team_files.empty()) secrets::RegisterHostSecretPath(team_files[1]);
  const ForbiddenReads forbidden = forbiddenReads(cfg, root, ws.write_roots);
  ws.forbid_read_roots = forbidden.tools;
  ws.read_denied = readDenied(cfg, root);
  const std::string state = config::userSupportDir();
  std::vector<tool::builtin::SecurityStore> stores;
  for (const config::SecurityStorePath& p : config::SecurityStoreWritePaths()) {
    stores.push_back({p.path, p.tree, p.loaded});
  }
  for (const std::string& f : team_files) stores.push_back({f, false, true});
  ws.guard = tool::builtin::NewSessionDataGuard(state, cfg.AllowWriteRoots(), stores);
  ws.managed = tool::builtin::NewManagedConfigPaths({config::UserConfigPath()});
  ws.root_set = sandbox::NewWritableRootSet(ws.write_roots);

  ws.sandbox = CommandSandbox(cfg, ws.write_roots, forbidden.commands);
  sandbox::Confinement& sb = ws.sandbox;
  // Only files that exist: a missing protected root would be made as a
  // directory in its place. The team writes them before a seat runs.
  for (const std::string& f : team_files) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(f, ec)) sb.protected_write_roots.push_back(f);
  }
  sb.shell = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, nullptr);
  confined = sb.Enforce() && sandbox::Available();
  if (sb.Enforce() && !confined) err << "warning: " << sandbox::UnavailableMessage() << "\n";

  // 120 s when unset or negative; 0 means no limit.
  int64_t timeout = cfg.tools.bash_timeout_seconds.value_or(120);
  if (timeout < 0) timeout = 120;
  ws.bash_timeout = std::chrono::seconds(timeout);
  ws.ripgrep = tool::builtin::ResolveSearch(cfg.tools.search.engine, cfg.tools.search.rg_path, &err);
  ws.proxy = config::NetworkProxySpec(cfg);
  ws.paths = paths;

  auto reg = std::make_shared<tool::Registry>();
  applyAgentPresetTools(*reg, preset);
  team = addTeamTools(*reg, seat);
  AddBuiltinTools(*reg, ws, cfg.tools.enabled, err);
  // A team seat's commands get the team secrets they reference; a run
  // without a team gets none.
  tool::builtin::TeamSecretEnvironment seat_env;
  if (seat) {
    seat_env = [seat](const Context& ctx, std::string_view kind, std::string_view path, std::string_view command) {
      return seat->CommandSecretEnvironment(ctx, kind, path, command);
    };
  }
  bindTeamSecretEnvironment(*reg, seat_env);
  bindPersistentShell(*reg, services.shell);
  return reg;
}

// The runtime skill store over the configured skill roots: the workspace's,
// the configured and plug-in paths, the data home's and the home folder's.
// The runtime's skill-watch service (native back-end), or none when the
// runtime is assembled without watching.
std::shared_ptr<skill::skillwatch::Service> buildSkillWatchService(const Options& o) {
  if (!o.skill_watch) return nullptr;
  skill::skillwatch::ServiceOptions wo;
  std::ostream* err = o.err;
  wo.Stderr = [err](std::string_view text) {
    if (err) {
      *err << text << std::flush;
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  };
  return skill::skillwatch::Service::NewService(std::move(wo));
}

// The capability catalog of a turn: the registered tools (MCP tools named
// by their bindings), the enabled skills and the MCP servers as the
// capability runtime and the host know them.
std::function<capability::Catalog()> capabilityCatalog(
    const std::shared_ptr<tool::Registry>& registry, std::shared_ptr<skill::Store> skills,
    std::shared_ptr<std::weak_ptr<capability::MCPCapabilityRuntime>> runtime) {
  // The registry may come to hold the runtime's front ends, and the store
  // the readiness check made of this catalog: both held weakly.
  std::weak_ptr<tool::Registry> weak_tools = registry;
  std::weak_ptr<skill::Store> weak_skills = skills;
  return [weak_tools, weak_skills, runtime]() {
    std::vector<tool::ContractEntry> entries;
    capability::MCPToolNames names;
    if (std::shared_ptr<tool::Registry> tools = weak_tools.lock()) {
      entries = tools->CapabilityContractEntries();
      for (const tool::MCPBinding& b : tools->MCPBindings()) names[b.callable_name] = {b.server, b.raw_name};
    }
    std::vector<skill::Skill> list;
    bool incomplete = false;
    bool stale = false;
    if (std::shared_ptr<skill::Store> skills = weak_skills.lock()) {
      if (Result<skill::CatalogSnapshot> snap = skills->Snapshot(Background()); snap.ok()) {
        list = std::move(snap->Candidates);
        incomplete = !snap->Complete;
        stale = snap->Stale;
      } else {
        incomplete = true;
      }
    }
    capability::MCPCatalogState state;
    capability::NameSet connected;
    std::shared_ptr<plugin::Host> host;
    if (std::shared_ptr<capability::MCPCapabilityRuntime> rt = runtime->lock()) {
      state = rt->CapabilityCatalogState();
      connected = rt->sharedState()->connected();
      host = rt->host();
    }
    capability::FailureMap failures;
    if (host) {
      for (std::string& name : host->ServerNames()) connected.insert(std::move(name));
      for (const plugin::Failure& f : host->Failures()) failures[f.Name] = f.Error;
    }
    capability::CatalogInputs in;
    in.tools = &entries;
    in.skills = &list;
    in.servers = &state.entries;
    in.connected = &connected;
    in.failures = &failures;
    in.disabled = state.disabled ? &*state.disabled : nullptr;
    in.cached = state.cached ? &*state.cached : nullptr;
    in.fresh = state.cache_key_ok ? &*state.cache_key_ok : nullptr;
    in.live = state.proxy_tools ? &*state.proxy_tools : nullptr;
    in.mcp_names = &names;
    in.incomplete = incomplete;
    in.stale = stale;
    return capability::BuildCatalog(in);
  };
}

// quiet: its discovery says nothing (a rebuild that took the skills over
// gave their warnings already).
std::shared_ptr<skill::Store> runtimeSkillStore(const config::Config& cfg, const std::string& root, std::ostream* err,
                                                std::shared_ptr<skill::skillwatch::Service> watch,
                                                bool keep_disabled = false, bool quiet = false) {
  skill::Options so;
  so.AutoWatch = watch != nullptr;
  so.WatchService = std::move(watch);
  so.ProjectRoot = root;
  so.CustomPaths = cfg.SkillCustomPaths();
  if (auto owners = cfg.PluginPackageSkillOwners()) so.PluginPaths = std::move(*owners);
  if (auto owners = cfg.PluginPackageAgentOwners()) so.PluginAgentPaths = std::move(*owners);
  so.ExcludedPaths = cfg.SkillExcludedPaths();
  if (!keep_disabled) so.DisabledSkills = cfg.DisabledSkillNames();
  so.MaxDepth = cfg.skills.max_depth;
  so.ReadRefused = fileReadRefused(cfg, root);
  if (quiet) {
    so.Stderr = [](std::string_view) {};
  } else if (err) {
    so.Stderr = [err](std::string_view text) { *err << text << std::flush; };
  } else if (keep_disabled) {
    // The twin of the runtime store finds the same files, whose warnings the
    // runtime store gave already; the process's standard error may be the
    // chat's screen.
    so.Stderr = [](std::string_view) {};
  }
  std::shared_ptr<skill::Store> store = skill::Store::New(std::move(so));
  store->ConfigureInvocationPolicy("", nullptr);
  return store;
}

// tools.background_jobs.stalled_warning_seconds: 900 when unset or
// negative, at most 86400; 0 turns the warning off.
int64_t stalledWarningSeconds(const config::Config& cfg) {
  int64_t v = cfg.tools.background_jobs.stalled_warning_seconds.value_or(900);
  if (v < 0) v = 900;
  return std::min<int64_t>(v, 86400);
}

// The session background scope: the given one with one more reference, or a
// new one holding a job manager and the workspace write lease owner.
Result<std::shared_ptr<jobs::SessionBackgroundScope>> acquireBackgroundScope(
    const std::shared_ptr<jobs::SessionBackgroundScope>& given, const std::string& root, const event::SinkPtr& sink,
    int64_t stall_seconds) {
  if (given) {
    TW_TRY(given->Acquire());
    return given;
  }
  // The lease's waiting notice goes through the job manager once it exists.
  auto manager_cell = std::make_shared<std::weak_ptr<jobs::Manager>>();
  Result<std::shared_ptr<workspacelease::Owner>> lease =
      workspacelease::New(root, config::WorkspaceLeaseDir(), [manager_cell, sink] {
        event::Event e;
        e.kind = event::Kind::kNotice;
        e.code = "workspace_lease";
        e.text =
            "Another session is writing to this workspace; this session will continue automatically when it is safe.";
        e.detail = "workspace write lease is busy; read-only work remains concurrent";
        if (std::shared_ptr<jobs::Manager> m = manager_cell->lock()) {
          m->Emit(std::move(e));
        } else if (sink) {
          sink->Emit(std::move(e));
        }
      });
  if (!lease.ok()) return Errorf("initialize workspace write lease: %w", lease.error());
  std::shared_ptr<workspacelease::Owner> owner = std::move(*lease);
  jobs::ManagerOptions mo;
  if (stall_seconds > 0) mo.stalled_warning = std::chrono::seconds(stall_seconds);
  mo.session_ownership_probe = [](const std::string& dir) { return session::WriterHeldByCurrentRuntime(dir); };
  // A running background job keeps the workspace lease until it ends.
  mo.on_job_start = [owner](std::shared_ptr<Notification> done) { owner->RetainUntil(std::move(done)); };
  std::shared_ptr<jobs::Manager> manager = jobs::NewManager(sink, std::move(mo));
  *manager_cell = manager;
  return std::make_shared<jobs::SessionBackgroundScope>(std::move(manager), std::move(owner));
}

// On a failed build: the controller, when one was built, is closed (which
// releases the scope); else one reference of the scope is released without
// waiting for jobs.
void releaseBackgroundBuild(const std::shared_ptr<jobs::SessionBackgroundScope>& scope,
                            const std::shared_ptr<control::Controller>& controller) {
  if (controller) {
    controller->Close();
  } else if (scope) {
    scope->Release(true);
  }
}

}  // namespace

void RegisterProvidersAndBuiltins() {
  // Adapters register themselves when linked; name them so they are.
  provider::openai::RegisterAdapter();
  [[maybe_unused]] static auto* const anthropic_new = &provider::anthropic::New;
  [[maybe_unused]] static auto* const responses_new = &provider::responses::New;
  tool::builtin::RegisterBuiltins();
}

std::shared_ptr<tool::Registry> ReviewToolRegistry(const config::Config& cfg, const std::string& root,
                                                   const std::vector<std::string>& allowed, std::ostream& err) {
  // The credential stores (the team secret slots among them) are host
  // secret paths before the forbidden reads are computed, as in a runtime.
  for (const config::SecurityStorePath& p : config::CredentialStorePaths()) secrets::RegisterHostSecretPath(p.path);
  tool::builtin::Workspace ws;
  ws.write_roots = cfg.WriteRootsForRoot(root);
  const ForbiddenReads forbidden = forbiddenReads(cfg, root, ws.write_roots);
  ws.forbid_read_roots = forbidden.tools;
  ws.read_denied = readDenied(cfg, root);
  std::vector<tool::builtin::SecurityStore> stores;
  for (const config::SecurityStorePath& p : config::SecurityStoreWritePaths()) {
    stores.push_back({p.path, p.tree, p.loaded});
  }
  ws.guard = tool::builtin::NewSessionDataGuard(config::userSupportDir(), cfg.AllowWriteRoots(), stores);
  ws.sandbox = CommandSandbox(cfg, ws.write_roots, forbidden.commands);
  // A reviewer reads: its commands may change no file, whatever the
  // classification of a command let through.
  ws.sandbox.read_only = true;
  ws.sandbox.shell = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, nullptr);
  if (ws.sandbox.Enforce() && !sandbox::Available()) err << "warning: " << sandbox::UnavailableMessage() << "\n";
  int64_t timeout = cfg.tools.bash_timeout_seconds.value_or(120);
  if (timeout < 0) timeout = 120;
  ws.bash_timeout = std::chrono::seconds(timeout);
  ws.ripgrep = tool::builtin::ResolveSearch(cfg.tools.search.engine, cfg.tools.search.rg_path, &err);
  ws.proxy = config::NetworkProxySpec(cfg);
  std::vector<std::string> builtin;
  for (const std::string& name : allowed) {
    if (tool::LookupBuiltin(tool::IsShellToolName(name) ? std::string("bash") : name)) builtin.push_back(name);
  }
  auto reg = std::make_shared<tool::Registry>();
  // An empty list would mean every built-in tool.
  if (!builtin.empty()) AddBuiltinTools(*reg, ws, builtin, err);
  return reg;
}

const Error kErrUnknownModel = Error::New("unknown model");
const std::string_view kSessionHostID = "local";

std::string SessionStoreRoot(std::string_view workspace_root) {
  return session::RootForSessionDir(config::ProjectSessionDir(workspace_root));
}

namespace {

// A session runtime to go on with must be the one its service publishes;
// a kept system prompt is then the session's stored one.
Error bindSessionRuntimeOptions(Options& o) {
  if (!o.session_runtime) return Error();
  if (!o.session_service) return Error::New("runtime assembly requires a host-owned session service");
  const session::SessionRef ref = o.session_runtime->Ref();
  if (o.session_service->Runtime(ref.host_id, ref.session_id) != o.session_runtime) {
    return Error::New("runtime assembly requires the exact runtime published by its session service");
  }
  if (o.reload.keep_system_prompt && o.reload.preserved_system_prompt.empty()) {
    if (std::shared_ptr<session::Session> s = o.session_runtime->Session()) {
      for (const session::MessagePtr& m :
           s->ResumedConversation(s->ExecutionSnapshot().projection.model_messages.items())) {
        if (m && m->role == provider::kRoleSystem) {
          o.reload.preserved_system_prompt = m->content;
          break;
        }
      }
    }
  }
  return Error();
}

}  // namespace

Result<BuildResult> BuildRuntime(const Context& caller, Options o) {
  TW_TRY(caller.Err());
  TW_TRY(bindSessionRuntimeOptions(o));
  RegisterProvidersAndBuiltins();
  // The owner of the session's extension generations, bound before
  // anything else: every later step runs with it in its context.
  boundRuntimeOwner bound = bindRuntimeOwner(caller, o);
  const Context& ctx = bound.ctx;

  // The extra writable directories are checked before anything is read.
  TW_ASSIGN_OR_RETURN(o.additional_dirs, NormalizeAdditionalDirs(o.workspace_root, o.additional_dirs));

  // The configuration the runtime lives on, and the session's effort
  // rebound to the model it runs on.
  TW_ASSIGN_OR_RETURN(buildSelection selected, resolveBuildSelection(o.workspace_root, std::move(o)));
  o = std::move(selected.options);
  std::shared_ptr<const config::Config> cfg = std::move(selected.config);
  std::shared_ptr<liveRuntimeSettings> live_settings = newLiveRuntimeSettings(cfg->agent.compact_ratio);
  armSecrets(*cfg);
  // The controller, once built, owns what the build started; until then a
  // failing build gives it back.
  std::shared_ptr<control::Controller> controller;
  // The bot credentials of the data home: their directory is a host secret
  // path before any forbidden read is computed, and their values are in the
  // mask before the runtime does anything. The runtime's close releases the
  // installation, a failed build at once.
  buildRelease release_credentials(controller);
  const std::function<void()> release_bot_credentials = installBotCredentials();
  release_credentials.Add(release_bot_credentials);
  // Long tool outputs the conversation keeps wait in a file of the cache
  // directory rather than on the heap.
  SetTextSpillDirectory(config::CacheDir());
  // The sandbox probe answers the start-up warning of the built-in tools
  // and every confined command; it runs while the rest is put together (a
  // yes that an earlier run on this host remembered answers at once).
  if (config::BashMode(*cfg) == "enforce") sandbox::StartAvailabilityProbe(config::CacheDir());
  // The login shell's PATH is kept in the cache directory across runs; when
  // a stdio server may need it and no run has learned it for the current
  // start-up files, the shell starts now, beside the rest, so that no
  // server start waits for the user's profile.
  if (std::any_of(cfg->plugins.begin(), cfg->plugins.end(),
                  [](const config::PluginEntry& p) { return !TrimSpace(p.command).empty(); })) {
    tool::builtin::StartLearningLoginPATH(config::CacheDir());
  } else {
    tool::builtin::SetLoginPATHStore(config::CacheDir());
  }
  // The event chain, from the emitter towards the front end: the goal usage
  // tee, one emission at a time, secrets masked, usage priced, usage and
  // finished turns recorded in the stats directory (when the runtime has a
  // usage source), then the front end's own sink.
  event::SinkPtr front = o.sink;
  if (const std::string_view source = TrimSpace(o.stats_source); !source.empty()) {
    front = stats::NewRecorder(std::move(front), config::StatsDir(), source, nullptr, o.open_usage_catalog);
  }
  event::SinkPtr chain = std::make_shared<event::CostQuoteSink>(std::move(front), QuoteContextFor(cfg));
  chain = event::Sync(std::make_shared<event::SecretSink>(std::move(chain)));
  std::shared_ptr<control::GoalUsageTee> tee = control::NewGoalUsageTee(std::move(chain));
  // The runtime's generation among every runtime of the process.
  const uint64_t generation = nextRuntimeGeneration();
  o.sink = tee;
  handleConfigLoadWarnings(*cfg, o);
  // Every role's model and effort is checked before anything starts.
  TW_TRY(preflightRoleReasoning(*cfg, o));
  // The extension boot of this generation: the sidecars' view of the
  // session, the build's warnings, and the UI hub whose questions wait at
  // the gate until the controller exists.
  extensionBoot eb;
  eb.session.session_id = "boot-" + std::to_string(generation);
  eb.session.workspace_root = o.workspace_root;
  eb.session.generation = generation;
  eb.on_warning = [sink = o.sink, root = o.workspace_root](std::string_view message) {
    const std::string text = "boot: extension runtime: " + secrets::RedactCredentials(message);
    log::Warn(text, {{"root", root}});
    notice(sink, text, "extension_runtime", event::kLevelWarning);
  };
  auto ui_gate = std::make_shared<extensionUIGate>(askThroughController);
  {
    extension::uihub::Options uo;
    uo.session_id = eb.session.session_id;
    uo.generation = generation;
    uo.owner = bound.owner;
    uo.emit = [sink = o.sink](event::Event e) {
      if (sink) sink->Emit(std::move(e));
    };
    uo.request = [gate = std::weak_ptr<extensionUIGate>(ui_gate)](
                     const Context& c,
                     const extension::uihub::HubRequest& r) -> Result<extension::uihub::RequestAnswer> {
      std::shared_ptr<extensionUIGate> g = gate.lock();
      if (!g) return Error::New("extension UI request arrived but the session build failed");
      return g->Request(c, r);
    };
    uo.warn = eb.on_warning;
    eb.ui = extension::uihub::New(std::move(uo));
  }
  // A sidecar whose program or manifest a confined command could have
  // changed starts only once the user approved exactly that program.
  {
    const std::vector<std::string> roots =
        AppendUniquePaths(cfg->WriteRootsForRoot(o.workspace_root), o.additional_dirs);
    eb.gate = ExtensionRuntimeGate(o.workspace_root, CommandSandbox(*cfg, roots, {}), config::TarnwickHomeDir());
  }
  // The installed packages' sidecars, started (or adopted from the runtime
  // being replaced) before the models are resolved. A build that fails
  // from here on fails the questions waiting at the gate and leaves no
  // sidecar running.
  std::shared_ptr<sidecar::Manager> sidecars;
  {
    const std::shared_ptr<const extension::RuntimePlan> plan =
        planForPreflight(config::TarnwickHomeDir(), generation, o);
    Result<std::shared_ptr<sidecar::Manager>> started =
        preflightExtensionRuntimes(ctx, config::TarnwickHomeDir(), o.reload.extensions, plan.get(), eb);
    if (!started.ok()) return Errorf("boot: %w", started.error());
    sidecars = *started;
  }
  // Until the snapshot assembly takes the manager over.
  auto build_sidecars = std::make_shared<std::shared_ptr<sidecar::Manager>>(sidecars);
  buildRelease release_extensions(controller);
  release_extensions.Add([ui_gate, build_sidecars] {
    ui_gate->Failed();
    if (*build_sidecars) (void)(*build_sidecars)->Close();
  });
  // The runtime's models: the options' resolver, else the configured
  // providers; the plug-in pass checks the models a plug-in serves against
  // the merged one.
  const netclient::ProxySpec proxy = config::NetworkProxySpec(*cfg);
  std::shared_ptr<config::ModelCapabilityResolver> capabilities = config::NewModelCapabilityResolver();
  std::shared_ptr<provider::Resolver> resolver = o.provider_resolver;
  if (!resolver) resolver = NewLocalProviderResolverWithCapabilities(cfg, proxy, capabilities);
  // The models the sidecars serve join the base resolver, under the claims
  // of the sidecars' replacement slots.
  std::shared_ptr<provider::Resolver> sidecar_resolver;
  if (sidecarsDeclareProviders(sidecars.get())) {
    const std::vector<extension::contrib::Contribution> contributed = sidecars->Contributions();
    Result<std::map<extension::contrib::Slot, extension::contrib::ContributionSource>> claims =
        resolveReplacementClaims({&contributed});
    if (!claims.ok()) return Errorf("boot: %w", claims.error());
    Result<std::shared_ptr<provider::Resolver>> merged =
        mergeSidecarProviders(resolver, sidecars, *claims, bound.owner);
    if (!merged.ok()) return Errorf("boot: %w", merged.error());
    installSidecarStreamRouters(sidecars, *merged);
    resolver = *merged;
    sidecar_resolver = resolver;
  }
  TW_TRY(preflightRoleReasoning(*cfg, o, true, resolver.get()));
  PendingEnvironmentSection environment_section = StartEnvironmentSection(ctx, cfg, o.workspace_root);
  TW_ASSIGN_OR_RETURN(const agentpreset::Preset preset, resolveAgentPreset(ctx, o, o.sink));

  const std::string ref = executionModelRef(*cfg, o.model);
  if (TrimSpace(ref).empty()) return Error::New("no model configured: add a [[providers]] entry to config.toml");
  std::optional<config::ProviderEntry> entry;
  std::string model_ref;
  // A plug-in's model is looked up among the sidecars' models.
  const provider::Resolver* lookup = o.provider_resolver.get();
  if (!lookup && sidecar_resolver && !extension::protocol::PluginRefOwner(ref).empty()) {
    lookup = sidecar_resolver.get();
  }
  {
    Result<ResolvedModelEntry> resolved = resolveModelEntry(lookup, *cfg, ref);
    if (!resolved.ok()) return Errorf("execution_model %q: %w", std::string(TrimSpace(ref)), resolved.error());
    entry = std::move(resolved->entry);
    model_ref = entry->name + "/" + entry->model;
  }
  // A resolver of the caller's answers for its own keys.
  const bool require_key =
      o.require_credentials && !o.provider_resolver && extension::protocol::PluginRefOwner(ref).empty();
  TW_ASSIGN_OR_RETURN(const control::AuthenticationState authentication,
                      executionAuthentication(*entry, model_ref, require_key, o.sink));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<provider::Provider> prov,
                      executorProvider(lookup, *cfg, *entry, model_ref, o.effort, proxy, capabilities.get()));

  // The session's temporary directories and persistent shell. The
  // controller owns them once it is built; a build that fails before gives
  // back what it made (nothing given is touched).
  sessionServices services = sessionManagers(o);
  struct sealOnFailure {
    const sessionServices& services;
    const std::shared_ptr<control::Controller>& controller;
    ~sealOnFailure() {
      if (controller) return;
      // An owner-less manager is sealed by a release: its directory and
      // shell, had any been made, go with it.
      if (services.own_temp) services.temp.Release();
      if (services.own_shell) services.shell->Release();
    }
  } seal{services, controller};
  // What the build starts from here is released when it fails before the
  // controller takes it over.
  buildRelease release_started(controller);

  // The background scope: its job manager runs the shell's background
  // commands and its workspace write lease makes writes of this runtime wait
  // for other sessions writing the same workspace. A failed build gives its
  // reference back.
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<jobs::SessionBackgroundScope> background,
      acquireBackgroundScope(o.background_scope, o.workspace_root, o.sink, stalledWarningSeconds(*cfg)));
  struct releaseOnFailure {
    std::shared_ptr<jobs::SessionBackgroundScope> scope;
    const std::shared_ptr<control::Controller>* controller;
    bool built = false;
    ~releaseOnFailure() {
      if (!built) releaseBackgroundBuild(scope, *controller);
    }
  } release{background, &controller};

  // The session's memory: the store under the state home, the user's own
  // instruction documents in the data home; the memory tools work on the
  // set's store (writes pass the permission gate like any other writer).
  std::shared_ptr<const memory::Set> memory_set =
      memory::Load(o.workspace_root, config::userSupportDir(), std::nullopt, config::tarnwickHomeDir());
  TW_ASSIGN_OR_RETURN(std::string system_prompt,
                      ComposeSystemPrompt(*cfg, o.workspace_root, o.sink, [&](std::string base) {
                        return shapeBasePrompt(std::move(base), cfg->agent.output_style, preset);
                      }));
  system_prompt = memory::Compose(system_prompt, memory_set.get());
  // The skills: the runtime store (its disabled skills left out) and its
  // watching; the prompt names them when the model may invoke them itself.
  // A rebuild whose extension change leaves them standing takes over the
  // skills, hooks and commands of the runtime it replaces, and its composed
  // prompt while implicit invocation is as it was.
  const bool implicit_skills = !cfg->skills.disable_implicit_invocation;
  const std::shared_ptr<const ReusedAssembly> reused = reusesAssembly(o.reload) ? o.reload.reuse_assembly : nullptr;
  const bool reuse_skills = reusesSkills(o.reload, implicit_skills);
  std::shared_ptr<skill::skillwatch::Service> skill_watch = buildSkillWatchService(o);
  std::shared_ptr<skill::Store> skills =
      runtimeSkillStore(*cfg, o.workspace_root, o.err, skill_watch, false, reuse_skills);
  release_started.Add([skills, skill_watch] {
    skills->Close();
    if (skill_watch) (void)skill_watch->Close();
  });
  if (reuse_skills) {
    if (std::string_view kept = TrimSpace(reused->system_prompt); !kept.empty()) system_prompt = std::string(kept);
    system_prompt = config::ApplyOfficialDeepSeekV4ProPersona(system_prompt, &*entry);
  } else {
    system_prompt = finishSystemPrompt(std::move(system_prompt), implicit_skills, &*entry);
  }
  // The prompt this build composed, for the next one; a kept session prompt
  // starts the session instead.
  const std::string composed_prompt = system_prompt;
  const bool keeps_prompt = o.reload.keep_system_prompt && !o.reload.preserved_system_prompt.empty();
  if (keeps_prompt) system_prompt = o.reload.preserved_system_prompt;

  // The read roots of authorised outside folders: the controller registers
  // them, the file tools resolve through them.
  auto read_roots = std::make_shared<tool::builtin::PathResolver>();
  bool commands_confined = false;
  TeamTools team_tools;
  auto tools = builtinTools(o.workspace_root, o.additional_dirs, *cfg, services, o.err ? *o.err : std::cerr, read_roots,
                            preset, o.team_seat, team_tools, commands_confined, bound.record_file_write, o);
  AddWebSearch(*tools, *cfg, &*entry, o.sink);
  // Like the built-in tools, the runtime's own tools follow a configured
  // tools.enabled list.
  const std::vector<std::string>& enabled = cfg->tools.enabled;
  auto addEnabledTool = [&](tool::ToolPtr t) {
    if (enabled.empty() || std::find(enabled.begin(), enabled.end(), t->Name()) != enabled.end()) tools->Add(t);
  };
  // The browser tools and the browser capability tools over the caller's
  // executor; without one, an enabled `browser` table gives a browser
  // launched or attached on first use, closed with the runtime (or with a
  // build that fails after this point).
  std::shared_ptr<browser::Executor> browser_executor = o.browser_executor;
  std::shared_ptr<browser::cdp::Lazy> own_browser;
  if (!browser_executor && cfg->browser.enabled) {
    own_browser = std::make_shared<browser::cdp::Lazy>(browserOptions(*cfg, o));
    release_started.Add([own_browser] { own_browser->Shutdown(); });
    browser_executor = own_browser;
  }
  if (browser_executor) {
    for (tool::ToolPtr& t : browser::Tools(browser_executor)) addEnabledTool(std::move(t));
    for (tool::ToolPtr& t : browser::CapabilityTools(browser_executor)) addEnabledTool(std::move(t));
  }

  // The configured MCP servers: a lazy toolset each, nothing started yet,
  // and the capability runtime over all of them. The preset's admission
  // (kept by the runtime, so it holds its own copy of the preset) refuses
  // the servers it leaves out.
  auto runtime_cell = std::make_shared<std::weak_ptr<capability::MCPCapabilityRuntime>>();
  std::function<bool(std::string_view)> admit_server;
  if (!preset.Unrestricted())
    admit_server = [preset](std::string_view server) { return preset.AdmitsMCPServer(server); };
  std::function<capability::Catalog()> catalog = capabilityCatalog(tools, skills, runtime_cell);
  MCPServerInputs mcp_in;
  mcp_in.cfg = cfg.get();
  mcp_in.root = o.workspace_root;
  mcp_in.profile = o.mcp_host_profile;
  mcp_in.registry = tools;
  mcp_in.admits = admit_server;
  mcp_in.catalog = catalog;
  mcp_in.extra = o.extra_plugins;
  mcp_in.sink = o.sink;
  mcp_in.stderr_writer = serverStderrWriter(o.err);
  mcp_in.write_roots = AppendUniquePaths(cfg->WriteRootsForRoot(o.workspace_root), o.additional_dirs);
  mcp_in.forbid_read_roots = forbiddenReads(*cfg, o.workspace_root, mcp_in.write_roots).servers;
  mcp_in.network = cfg->sandbox.network;
  mcp_in.host_loopback = cfg->sandbox.host_loopback;
  MCPServers mcp = buildMCPServers(mcp_in);
  skills->ConfigureToolBindings(skillMCPBindingsFunc(tools, mcp));
  *runtime_cell = mcp.runtime;
  struct closeMCPOnFailure {
    const MCPServers& mcp;
    const std::shared_ptr<control::Controller>& controller;
    ~closeMCPOnFailure() {
      if (!controller && mcp.close) mcp.close();
    }
  } close_mcp{mcp, controller};

  // The language servers of the workspace, started on the first query for
  // one of their files; the file the model names passes the read rules of
  // the other reading tools. The controller's clean-up closes them.
  std::shared_ptr<lsp::Manager> lsp_manager;
  if (cfg->lsp.enabled) {
    const std::vector<std::string> lsp_roots =
        AppendUniquePaths(cfg->WriteRootsForRoot(o.workspace_root), o.additional_dirs);
    const ForbiddenReads lsp_forbidden = forbiddenReads(*cfg, o.workspace_root, lsp_roots);
    const std::vector<std::string> forbid = tool::builtin::realRoots(lsp_forbidden.tools);
    lsp::ManagerOptions lo;
    lo.request_timeout = std::chrono::seconds(cfg->LSPRequestTimeoutSeconds());
    lo.check_file = [forbid](const std::string& abs, const std::string& given) {
      if (tool::builtin::confineRead(forbid, abs)) return Error::New("open " + given + ": file does not exist");
      return Error();
    };
    // A server reads the workspace and runs what it names (build scripts,
    // toolchains it selects), so it runs in the shell's sandbox, or only
    // after the user approved it.
    lo.launch = LanguageServerLauncher(o.workspace_root, CommandSandbox(*cfg, lsp_roots, lsp_forbidden.commands),
                                       services.temp, config::TarnwickHomeDir());
    lo.max_message = cfg->MaxServerMessageBytes();
    lsp_manager = lsp::Manager::New(o.workspace_root, verifiedLSPSpecs(*cfg), std::move(lo));
    release_started.Add([lsp_manager] { lsp_manager->Close(); });
    for (tool::ToolPtr& t : lsp::Tools(lsp_manager)) addEnabledTool(t);
  }

  // One session service per runtime; the controller's clean-up closes it
  // (and with it the session) when the controller is finalised.
  std::shared_ptr<session::Service> sessions = o.session_service;
  const bool own_sessions = sessions == nullptr;
  if (own_sessions) {
    TW_ASSIGN_OR_RETURN(sessions, session::Service::NewService(std::string(kSessionHostID),
                                                               std::make_shared<session::FilesystemPersistence>(
                                                                   SessionStoreRoot(o.workspace_root))));
    release_started.Add([sessions] {
      if (Error err = sessions->Shutdown(Background()))
        log::Warn("boot: close session service", {{"err", err.Message()}});
    });
  }
  // The records of subagent runs beside the child sessions; the model reads
  // a finished run's answer back with read_subagent_result.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<agent::SubagentStore> subagents, newSubagentStore(sessions));
  if (subagents) {
    subagents->WithDestroyedChecker(
        [jobs = background->manager()](const std::string& session) { return jobs && jobs->IsDestroying(session); });
  }

  std::string mode = o.headless_approval_mode.empty() ? std::string("workspace-write") : o.headless_approval_mode;
  // The configured mode settles what no rule does: "deny" refuses it;
  // "allow" and "ask" (the default) let it run confined by the sandbox, so
  // that what a person is asked is what an ask rule names or what the shell
  // analysis cannot read. A run refuses every question.
  const std::string policy_mode = ToLower(TrimSpace(cfg->permissions.mode));
  if (!policy_mode.empty() && policy_mode != "allow" && policy_mode != "ask" && policy_mode != "deny") {
    return Errorf("permissions.mode %q is not one of \"allow\", \"ask\" and \"deny\"", cfg->permissions.mode);
  }
  permission::Policy policy = permission::New(policy_mode == "deny" ? "deny" : "allow", cfg->permissions.allow,
                                              cfg->permissions.ask, cfg->permissions.deny);
  policy = policy.WithSessionAllow(o.permission_allow);
  policy.path_aliases = rulePathAliases(o.workspace_root);
  emitUnmatchableRuleNotice(o.sink, cfg->permissions.allow, cfg->permissions.ask, cfg->permissions.deny);
  auto gate = std::shared_ptr<permission::Gate>(permission::NewGate(policy, control::NewHeadlessApprover()));
  std::vector<hook::ResolvedHook> hook_list = reused ? reused->hooks : loadBootHooks(o.workspace_root);
  std::shared_ptr<hook::Runner> hooks = bootHooks(*cfg, o.workspace_root, o.sink, hook_list);

  agent::AgentOptions ao;
  ao.workspace_lease = std::static_pointer_cast<workspacelease::Owner>(background->workspace_lease());
  ao.jobs = background->manager();
  ao.system_prompt = system_prompt;
  ao.model_ref = model_ref;
  ao.max_steps = o.max_steps;
  ao.max_steps_key = o.max_steps_key;
  ao.workspace_root = o.workspace_root;
  ao.read_only_execution = mode == "read-only";
  ao.gate = control::WrapPermissionGate(gate);
  ao.max_output_tokens = entry->max_output_tokens;
  ao.context_window = entry->context_window;
  ao.compact_ratio = cfg->agent.compact_ratio;
  ao.compact_ratio_source = [live_settings] { return live_settings->compactRatio(); };
  ao.pricing = entry->price;
  ao.tool_hooks = NewToolHooks(hooks);

  // The subagents: the default effort they inherit, the skill runs and the
  // profile pair of a skill run as a subagent.
  const std::string subagent_effort = subagentEffortDefault(*cfg, &*entry, o.sink);
  const bool subagents_off = o.ablation.Off(ablation::kSubagent);
  auto subagent_runner = std::make_shared<std::shared_ptr<agent::SubagentRunner>>();
  auto skillRun = [weak = std::weak_ptr(subagent_runner), tools](bool read_only) -> skill::SubagentRunner {
    std::weak_ptr<tool::Registry> weak_tools = tools;
    return [weak, weak_tools, read_only](const Context& c, const skill::Skill& s, std::string_view task,
                                         const skill::SubagentRunOptions& ro) -> Result<std::string> {
      if (!ro.ContinueFrom.empty()) return Error::New("continue_from is retired; start a fresh subagent");
      std::shared_ptr<std::shared_ptr<agent::SubagentRunner>> slot = weak.lock();
      if (!slot || !*slot) return Error::New("subagents are unavailable");
      std::shared_ptr<tool::Registry> registry = weak_tools.lock();
      skill::Skill run = skill::WithCodeGraphTools(skill::CodeGraphReadTools(registry.get()), s);
      if (read_only) run.ReadOnly = true;
      return (*slot)->RunSkill(c, run, task, ro);
    };
  };
  const skill::SubagentRunner run_subagent_skill = skillRun(false);
  const skill::SubagentRunner run_read_only_skill = skillRun(true);
  skill::ProfileResolver skill_profile = [cfg, subagent_effort](const skill::Skill& s) {
    return skillProfile(*cfg, subagent_effort, s);
  };
  // One scheduler admits the runtime's subagent runs and the parent's own
  // writing tools.
  std::shared_ptr<agent::SubagentScheduler> subagent_scheduler =
      agent::NewSubagentScheduler(static_cast<int>(cfg->agent.max_subagent_concurrency));
  ao.subagent_scheduler = subagent_scheduler;
  // The controller, once made; what needs it reads this cell when it runs.
  auto controller_cell = std::make_shared<std::weak_ptr<control::Controller>>();
  // The model that describes images for a model that takes none, for the
  // controller and the subagents alike.
  std::shared_ptr<const imageinput::Config> image_input = imageInputConfig(cfg, resolver, proxy, capabilities);
  ao.image_input = image_input;
  // spawn_agents runs its children through the runtime's runner; a runner
  // without run records keeps its children in memory. A run without
  // subagents has neither.
  if (!subagents_off) {
    subagentWiring w;
    w.cfg = cfg.get();
    w.entry = &*entry;
    w.prov = prov;
    w.tools = tools;
    w.gate = ao.gate;
    w.hooks = ao.tool_hooks;
    w.scheduler = subagent_scheduler;
    w.store = subagents;
    w.skills = skills;
    w.workspace_root = o.workspace_root;
    w.model_ref = model_ref;
    w.effort = !TrimSpace(o.effort).empty() ? o.effort : entry->effort;
    w.subagent_effort = subagent_effort;
    w.max_steps = o.max_steps;
    w.write_roots = AppendUniquePaths(cfg->WriteRootsForRoot(o.workspace_root), o.additional_dirs);
    w.ablation = o.ablation;
    w.lease = ao.workspace_lease;
    w.resolver = resolver;
    w.identity_resolver = o.provider_resolver;
    w.proxy = proxy;
    w.image_input = image_input;
    *subagent_runner = newSubagentRunner(w);
    (*subagent_runner)->WithImageRequestResolver(std::make_shared<controllerImageResolver>([controller_cell] {
      return controller_cell->lock();
    }));
    addEnabledTool(agent::NewSpawner(*subagent_runner));
    if (subagents) addEnabledTool(agent::NewSubagentResultTool(subagents, o.workspace_root));
  }

  // docs reads the product documentation built into the program; then the
  // session-reading tools and the history search: the project's own store,
  // then the host's sources.
  addEnabledTool(productdocs::NewTool());
  AddSessionReadTools(*tools, sessions->Query(), o.session_tool_scope, enabled);
  const bool retrieval = !o.ablation.Off(ablation::kRetrieval);
  if (retrieval) {
    std::vector<history::Source> sources;
    sources.push_back(history::Source{sessions->Query(), "project", o.session_tool_scope});
    sources.insert(sources.end(), o.history_sources.begin(), o.history_sources.end());
    // The session this runtime writes, whose index trails its turn.
    auto live = [controller_cell]() -> std::string {
      std::shared_ptr<control::Controller> c = controller_cell->lock();
      if (!c) return "";
      auto [ref, bound] = c->SessionRef();
      return bound ? ref.session_id : std::string();
    };
    addEnabledTool(history::NewIndexedTool(
        history::NewIndexedSearcher(std::move(sources), std::move(live), !o.open_history_catalog)));
  }
  // The memory tools; without retrieval the model may still remember and
  // forget, but not search its memory.
  if (retrieval) addEnabledTool(memory::NewRecallTool(memory_set->store));
  addEnabledTool(memory::NewRememberTool(memory_set->store));
  addEnabledTool(memory::NewForgetTool(memory_set->store));
  tools->Add(agent::NewAskTool());

  // The custom slash commands of the installed packages, the user and the
  // project (later roots win): typed by the user through the controller,
  // offered to the model through slash_command.
  command::LoadResult commands;
  if (reused) {
    commands.commands = reused->commands;
  } else {
    commands = command::LoadRoots(config::CommandRootsForRoot(o.workspace_root));
    if (commands.error) notice(o.sink, commands.error.Message(), "command_load", event::kLevelWarning);
  }
  // install_source plans installs of skills and MCP servers and applies
  // them: it writes, so it is never read-only and every call passes the
  // permission gate. Its downloads use the configured proxy behind its own
  // address guard; a server it adds is written to the configuration and
  // started on the runtime's MCP host.
  auto install_servers = std::make_shared<InstallSourceServers>();
  install_servers->Bind(mcp, o.workspace_root, tools, mcp_in.stderr_writer);
  {
    installsource::Options io;
    io.root = o.workspace_root;
    io.connect_mcp = [install_servers](const config::PluginEntry& e) -> Result<installsource::MCPConnectResult> {
      TW_ASSIGN_OR_RETURN(InstallSourceServers::Connected c, install_servers->Add(e));
      return installsource::MCPConnectResult{c.tool_count, std::move(c.undo)};
    };
    io.on_disconnect = [install_servers](std::string_view name) { return install_servers->Remove(name); };
    // A skill it installed is read at once; a skill root it registered is
    // searched from now on (the configured paths read again).
    io.on_skills_changed = [weak = std::weak_ptr<skill::Store>(skills), root = o.workspace_root] {
      std::shared_ptr<skill::Store> store = weak.lock();
      if (!store) return;
      if (Result<std::unique_ptr<config::Config>> now = config::LoadForRoot(root); now.ok()) {
        store->SetCustomPaths((*now)->SkillCustomPaths());
      } else {
        store->Invalidate("install_source");
      }
    };
    Result<netclient::Client> http = netclient::NewHTTPClient({}, config::NetworkProxySpec(*cfg));
    if (http.ok()) {
      io.client = &*http;
      addEnabledTool(installsource::NewTool(std::move(io)));
    } else {
      notice(o.sink, "install_source is unavailable: " + http.error().Message(), "install_source",
             event::kLevelWarning);
    }
  }
  // The skill tools read and run the skills of the runtime store and write
  // new ones into it; a subagent skill runs through the runtime's subagent
  // runner. slash_command offers the skills beside the commands.
  skillToolInputs skill_in;
  skill_in.skills = skills;
  skill_in.implicit_invocation = implicit_skills;
  skill_in.subagents_off = subagents_off;
  skill_in.run = run_subagent_skill;
  skill_in.read_only_run = run_read_only_skill;
  skill_in.profile = skill_profile;
  skill_in.commands = &commands.commands;
  skill_in.enabled = &enabled;
  addSkillTools(*tools, skill_in);

  // The executor's capability ledger and audit; the run's metrics read the
  // audit.
  ao.capability_ledger = std::make_shared<capability::Ledger>();
  ao.capability_audit = std::make_shared<capability::Audit>();
  // use_capability: the executor's front end of the capability runtime,
  // with the same ledger and audit. The model reaches every skill, tool and
  // MCP server through it while the tools the provider sees stay fixed.
  if (enabled.empty() || std::find(enabled.begin(), enabled.end(), "use_capability") != enabled.end()) {
    auto validate = [](const tool::ToolPtr& target, std::string_view args,
                       std::string_view capability_id) -> std::optional<std::string> {
      auto [invalid, message] = agent::hostValidateBeforeDispatch(target, args, capability_id);
      if (!invalid) return std::nullopt;
      return message;
    };
    tools->Add(capability::NewFrontend(mcp.runtime, ao.capability_ledger, ao.capability_audit, validate));
  }
  // A skill that requires capabilities runs only when the catalog has them
  // ready.
  skills->ConfigureInvocationPolicy(
      "", [catalog](const std::vector<std::string>& ids) { return catalog().RequiresReady(ids).second; });
  // The runtime's extension generation: its own tools, skills, commands,
  // MCP servers and models composed into the generation's snapshot. A
  // failure that is not the extensions' refusal leaves the runtime working
  // without a snapshot.
  std::shared_ptr<const extension::RuntimeSnapshot> snapshot;
  std::shared_ptr<extension::RuntimeSet> runtime_set;
  std::shared_ptr<extension::dispatch::InterceptionDispatcher> dispatcher;
  const std::vector<skill::Skill> enabled_skills = reuse_skills ? reused->skills : skills->List();
  {
    legacyInputs li;
    li.system_prompt = system_prompt;
    // A kept session prompt stands over what a sidecar's prompt strategy
    // makes of the composed one.
    if (keeps_prompt) li.preserved_prompt = &o.reload.preserved_system_prompt;
    li.registry = tools;
    li.skills = enabled_skills;
    li.commands = commands.commands;
    li.mcp_specs = mcp.capability_specs;
    li.providers = resolver->Catalog();
    Result<assembledSnapshot> assembled = assembleLegacySnapshot(ctx, generation, sidecars, li, eb);
    if (assembled.ok()) {
      snapshot = assembled->snapshot;
      runtime_set = assembled->runtime;
      dispatcher = assembled->dispatcher;
      ao.extensions = dispatcher;
      if (assembled->system_prompt != system_prompt) {
        system_prompt = assembled->system_prompt;
        ao.system_prompt = system_prompt;
      }
    } else if (hardExtensionError(assembled.error())) {
      return Errorf("boot: %w", assembled.error());
    } else {
      log::Warn("boot: extension snapshot assembly failed; continuing without a runtime snapshot",
                {{"err", secrets::RedactError(assembled.error())}});
    }
    // The assembly closed the manager on every failure and when it had no
    // clients: the runtime then goes on without sidecars.
    if (!ao.extensions) {
      sidecars = nullptr;
      dispatcher = nullptr;
    }
    if (!runtime_set) runtime_set = extension::NewRuntimeSet(generation);
  }
  // The generation's resource set holds the sidecars from here on: a build
  // that fails later disposes it, which ends them.
  *build_sidecars = nullptr;
  release_started.Add([runtime_set] { (void)runtime_set->Close(); });
  // The agent and the controller call the sidecars through a binding that
  // a rebuild keeping them can point at the next generation's.
  std::shared_ptr<controllerExtensions> live_extensions;
  if (ao.extensions) {
    live_extensions = std::make_shared<controllerExtensions>(ao.extensions, sidecars);
    ao.extensions = live_extensions;
  }

  // The controller gives the agent its sink and checkpointer.
  auto ag = agent::Agent::New(prov, tools, std::make_shared<agent::Session>(), nullptr, ao);

  AddSessionTitleTool(*tools, controller_cell, o.on_session_title_changed, enabled);

  // With a planner model the coordinator runs every turn in front of the
  // executor, unless the run leaves the planner out.
  std::shared_ptr<agent::Coordinator> planner;
  if (!o.ablation.Off(ablation::kPlanner)) {
    plannerWiring pw{cfg.get(), ag, tools, mcp.runtime, memory_set.get(), &ao};
    pw.hooks = hooks;
    pw.implicit_skills = implicit_skills;
    pw.sink = o.sink;
    pw.resolver = resolver.get();
    pw.proxy = proxy;
    TW_ASSIGN_OR_RETURN(planner, buildPlanner(pw));
  }

  // The guardian reviews the calls that would need a person's approval.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<guardian::Session> reviewer,
                      buildGuardian(guardianWiring{cfg.get(), tools, o.sink, resolver.get(), proxy}));

  control::Options co;
  co.sink = o.sink;
  co.runner = planner ? std::shared_ptr<agent::Runner>(planner) : std::shared_ptr<agent::Runner>(ag);
  co.executor = ag;
  co.gate = gate;
  co.label = entry->model;
  co.model_ref = model_ref;
  co.model_selection_identity = config::ModelSelectionIdentity(*cfg, model_ref);
  co.authentication = authentication;
  co.authentication_for_model = authenticationReader(*cfg, o.provider_resolver.get());
  co.provider_resolver = resolver;
  co.model_settings_revision = config::ModelRuntimeFingerprint(*cfg, model_ref);
  co.current_model_settings = runtimeModelSettingsReader(o.workspace_root, model_ref);
  co.model_continuation = runtimeModelContinuationReader(o.workspace_root, cfg, o.provider_resolver != nullptr);
  {
    runtimeImageInput images = runtimeImageInputFor(*cfg, *entry, prov.get(), o.workspace_root, capabilities.get());
    co.frozen_image_input = std::move(images.frozen);
    co.image_capability_changed = std::move(images.changed);
  }
  co.vision = image_input;
  co.system_prompt = system_prompt;
  co.agent_preset = preset.id;
  co.disable_runtime_context = !preset.include_runtime_context;
  co.effort = !TrimSpace(o.effort).empty() ? o.effort : entry->effort;
  co.goal_token_budget = cfg->agent.goal_token_budget;
  co.goal_round_cap = cfg->agent.max_goal_rounds;
  co.session_dir = SessionStoreRoot(o.workspace_root);
  co.session_service = sessions;
  co.exclusive_session = true;
  co.hooks = hooks;
  co.background = background;
  co.session_temp = services.temp;
  co.persistent_shell = services.shell;
  co.workspace_root = o.workspace_root;
  co.memory = memory_set;
  // The skills through the controller: the runtime's store, and one over
  // the same roots that keeps the disabled skills (for /skills enable).
  co.skill_store = skills;
  co.all_skill_store = runtimeSkillStore(*cfg, o.workspace_root, nullptr, nullptr, true);
  co.skills = enabled_skills;
  co.disable_implicit_skill_invocation = cfg->skills.disable_implicit_invocation;
  co.skill_runner = controllerSkillRunner(skills, subagents_off ? refusingSubagentRunner() : run_subagent_skill);
  co.read_only_skill_runner =
      controllerSkillRunner(skills, subagents_off ? refusingSubagentRunner() : run_read_only_skill);
  co.guardian = reviewer;
  co.tools = tools;
  co.mcp_default_call_timeout = mcp.default_call_timeout;
  co.mcp_configure_spec = mcp.configure_spec;
  co.mcp_capability_runtime = mcp.runtime;
  co.balance_url = entry->balance_url;
  co.balance_key = entry->APIKey();
  co.shell = sandbox::ResolveShell(cfg->tools.shell.prefer, cfg->tools.shell.path, nullptr);
  co.bash_sandbox_enforced = commands_confined;
  co.team_seat = o.team_seat;
  co.team_link = team_tools.link;
  if (o.team_seat) co.team_preset_fingerprint = TeamPresetFingerprint(preset);
  co.runtime_owner = bound.owner;
  if (sidecars) {
    co.extension_ui = eb.ui;
    co.extensions = ao.extensions;
  }
  bindProjectGrants(co, o.workspace_root);
  co.session_context.environment = environment_section.get();
  {
    // The runtime's release: its resources as effects of the generation's
    // scope when that tracks the sidecars, else its own chain; then the bot
    // credentials and a session service of its own.
    runtimeResources res;
    res.close_skills = [skills, skill_watch] {
      // The store lets go of its subscriptions before its service closes.
      skills->Close();
      if (skill_watch) (void)skill_watch->Close();
    };
    res.close_host = mcp.close;
    if (lsp_manager) res.close_lsp = [lsp_manager] { lsp_manager->Close(); };
    if (own_browser) res.browser_shutdown = [own_browser] { own_browser->Shutdown(); };
    res.session_temp = static_cast<bool>(services.temp);
    res.chain = [close_skills = res.close_skills, close_host = res.close_host, close_lsp = res.close_lsp] {
      close_skills();
      if (close_host) close_host();
      if (close_lsp) close_lsp();
    };
    std::function<void()> release_scope = wireRuntimeScopeCleanup(runtime_set, std::move(res));
    co.cleanup = [release_scope, sessions, own_sessions, subagent_runner, mcp_runtime = mcp.runtime,
                  release_bot_credentials, live_extensions] {
      // The capability runtime and the subagent runner (held here) live as
      // long as the controller.
      (void)mcp_runtime;
      (void)subagent_runner;
      release_scope();
      // The sidecars in force, when a rebuild that kept the controller
      // restaged them.
      if (live_extensions) live_extensions->CloseSidecars();
      release_bot_credentials();
      if (!own_sessions) return;
      if (Error err = sessions->Shutdown(Background()))
        log::Warn("boot: close session service", {{"err", err.Message()}});
    };
  }
  controller = control::Controller::New(co);
  *controller_cell = controller;
  ui_gate->Ready(controller);
  controller->SetRuntimeGeneration(generation);
  controller->ExternalFolders().setToolRefs(read_roots);
  controller->ApplyHeadlessApprovalMode(mode);
  controller->SetCustomCommands(commands.commands);
  controller->SetMCPResourceHost(mcp.host);
  // Each child's use_capability is a front end of the runtime's MCP
  // capability runtime, seeing its live tool lists and connections.
  if (mcp.runtime && *subagent_runner) (*subagent_runner)->WithMCPCapabilityRuntime(mcp.runtime);
  // Every user message is routed against the capability catalog; weak
  // matches are widened by one small call to the executor's model.
  {
    control::CapabilityRouting routing;
    // Routing reads the catalog as it stands, whatever the skill store's
    // state.
    routing.catalog = [catalog] {
      capability::Catalog c = catalog();
      c.incomplete = false;
      c.stale = false;
      return c;
    };
    auto router = std::make_shared<capability::SemanticRouter>();
    routerModel router_model = capabilityRouterModel(*cfg, *entry, prov, model_ref, resolver.get(), proxy);
    router->provider = std::move(router_model.prov);
    router->sink = o.sink;
    router->model = std::move(router_model.model);
    router->pricing = std::move(router_model.pricing);
    router->audit = ao.capability_audit;
    routing.router = std::move(router);
    routing.audit = ao.capability_audit;
    // The route block names use_capability only when the model has it.
    routing.capability_proxy = tools->Get("use_capability") != nullptr;
    controller->WireCapabilityRouting(std::move(routing));
  }

  // Every tool is in place: the model is offered the core surface directly
  // and reaches the rest through use_capability (calls by name still
  // resolve); then the preset's patterns that match none of the tools.
  applyUnifiedProviderToolSurface(*tools, team_tools.names);
  reportUnmatchedPresetTools(*tools, o.sink, preset);

  // The session the runtime was built for: its writer stays the one the
  // service publishes, now shared with this controller.
  if (o.session_runtime) {
    Result<session::SessionRef> opened =
        controller->OpenSessionFromService(ctx, o.session_service, o.session_runtime->Ref());
    if (!opened.ok()) return opened.error();
  }

  release.built = true;
  BuildResult out;
  out.controller = controller;
  out.agent = ag;
  out.tools = tools;
  out.model_ref = model_ref;
  out.config = cfg;
  out.selection.model = model_ref;
  out.selection.effort = o.effort;
  out.selection.has_effort = !o.effort.empty();
  out.selection.agent_preset = agentPresetIdentity(preset);
  out.live_settings = std::move(live_settings);
  out.provider_resolver = std::move(resolver);
  out.config_fingerprint = runtimeConfigFingerprint(cfg.get(), {o.workspace_root});
  out.owner = bound.owner;
  out.snapshot = std::move(snapshot);
  out.runtime = std::move(runtime_set);
  out.extensions = sidecars;
  out.dispatcher = std::move(dispatcher);
  out.skill_watch = skill_watch;
  {
    auto assembly = std::make_shared<ReusedAssembly>();
    assembly->system_prompt = composed_prompt;
    assembly->skills = enabled_skills;
    assembly->commands = std::move(commands.commands);
    assembly->hooks = std::move(hook_list);
    assembly->registry = tools;
    assembly->implicit_skill_invocation = implicit_skills;
    out.assembly = std::move(assembly);
  }
  finalizeBuildResult(out, config::TarnwickHomeDir(), !o.defer_publish);
  return out;
}

}  // namespace tw::boot
