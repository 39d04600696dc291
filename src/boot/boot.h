#pragma once

// Runtime assembly: the one place where configuration, credentials, the
// model's provider, the built-in tools, the permission gate, the agent and
// the session controller are put together. BuildRuntime returns a working
// runtime whose Controller owns everything it holds; a failed build
// releases what it started.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ablation/ablation.h"
#include "base/context.h"
#include "base/result.h"
#include "boot/rebuild_live_settings.h"
#include "command/command.h"
#include "event/sink.h"
#include "history/source.h"
#include "hook/settings.h"
#include "plugin/spec.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/skill.h"
#include "tool/sessiontool/scope.h"
#include "tool/sessiontool/sessiontool.h"

namespace tw::control {
class Controller;
}  // namespace tw::control
namespace tw::config {
struct Config;
}  // namespace tw::config
namespace tw::jobs {
class SessionBackgroundScope;
}  // namespace tw::jobs
namespace tw::agent {
class Agent;
}  // namespace tw::agent
namespace tw::persistentshell {
class Manager;
}  // namespace tw::persistentshell
namespace tw::tool {
class Registry;
}  // namespace tw::tool
namespace tw::session {
class Runtime;
class Service;
}  // namespace tw::session
namespace tw::team {
class Seat;
}  // namespace tw::team
namespace tw::provider {
class Resolver;
}  // namespace tw::provider
namespace tw::browser {
class Executor;
}  // namespace tw::browser
namespace tw::extension {
class DependencyGraph;
class LifecycleRegistry;
class RuntimeSet;
class RuntimeSnapshot;
struct RuntimeOwner;
struct RuntimePlan;
struct RuntimeStatus;
}  // namespace tw::extension
namespace tw::extension::dispatch {
class InterceptionDispatcher;
}  // namespace tw::extension::dispatch
namespace tw::sidecar {
class Manager;
}  // namespace tw::sidecar
namespace tw::skill::skillwatch {
class Service;
}  // namespace tw::skill::skillwatch
namespace tw::tool::builtin {
class FileOverlay;
class TerminalRunner;
}  // namespace tw::tool::builtin

namespace tw::boot {

// What a finished build assembled that a later build of the same session
// may take over instead of assembling it again: the system prompt it
// composed (before a kept session prompt or an extension's prompt replaced
// it), the enabled skills, the custom commands, the resolved hooks, the tool
// registry, and whether implicit skill invocation was on.
struct ReusedAssembly {
  std::string system_prompt;
  std::vector<skill::Skill> skills;
  std::vector<command::Command> commands;
  std::vector<hook::ResolvedHook> hooks;
  std::shared_ptr<tool::Registry> registry;
  bool implicit_skill_invocation = true;
};

struct Options {
  std::string workspace_root;  // absolute
  std::string model;           // a model reference; empty: the configuration's default
  int max_steps = 0;
  std::string max_steps_key;
  bool require_credentials = true;
  event::SinkPtr sink;                 // the front end's sink
  std::string headless_approval_mode;  // "read-only", "workspace-write" or "danger-full-access"
  std::vector<std::string> permission_allow;
  std::vector<std::string> additional_dirs;
  std::string agent_preset;  // empty: "default"
  // The session's reasoning-effort override (empty: none), and the model it
  // was chosen for (empty: this build's): a build for another model drops it.
  std::string effort;
  std::string effort_model;
  // Stands in for the configured providers when set: the models of its
  // catalog are the runtime's (and its keys are not asked for).
  std::shared_ptr<provider::Resolver> provider_resolver;
  std::string stats_source;
  std::shared_ptr<const config::Config> config;  // a loaded configuration (none: loaded here)
  std::ostream* err = nullptr;                   // the error writer; null: standard error
  // A background scope shared with other runtimes (one reference is taken);
  // none: the runtime makes its own job manager and workspace lease.
  std::shared_ptr<jobs::SessionBackgroundScope> background_scope;
  // Session temporary directories and the persistent shell shared with
  // other runtimes; a missing one is made for this runtime alone. The
  // runtime holds an owner reference on each while it lives, so a caller
  // that shares them keeps its own reference (Retain) for as long as they
  // must outlive this runtime.
  sessiontemp::Manager session_temp;
  std::shared_ptr<persistentshell::Manager> persistent_shell;
  // --- shared session service (cli/session_service.cpp)
  // The process's service of the workspace's session store; the caller owns
  // it and shuts it down. None: the runtime makes its own and closes it.
  std::shared_ptr<session::Service> session_service;
  // The writer runtime of a session that session_service publishes: the
  // new runtime opens that session and goes on with it (a controller built
  // in place of the session's current one). With reload.keep_system_prompt
  // and no preserved prompt, the prompt kept is the session's stored one.
  std::shared_ptr<session::Runtime> session_runtime;
  // --- agent preset source (agent_preset.cpp)
  // The session whose recorded preset the runtime takes over agent_preset
  // (the session a front end resumes); none when session_id is empty. Read
  // through agent_preset_service, else session_service.
  struct PresetSource {
    std::string host_id;
    std::string session_id;
    bool empty() const { return session_id.empty(); }
  };
  PresetSource agent_preset_source;
  std::shared_ptr<session::Service> agent_preset_service;
  // --- usage catalog of one-shot runs (boot.cpp)
  // Whether the runtime's usage records also open the usage catalog (see
  // stats::NewRecorder); a one-shot run that never shows usage leaves it shut.
  bool open_usage_catalog = true;
  // Watch the runtime's skill roots through a skill-watch service of the
  // runtime's own, closed with it; off for runtimes that want no watching.
  bool skill_watch = true;
  // The MCP host profile: "interactive-v1" for the chat, else "core-v1".
  std::string mcp_host_profile = "core-v1";
  // --- history search (boot.cpp)
  // Which sessions of the workspace's store the session-reading tools and
  // the project history source may see; none: all of them.
  sessiontool::Scope session_tool_scope;
  // Further sources of the history search, after the project's own.
  std::vector<history::Source> history_sources;
  // Whether the history catalog opens (and indexes what changed since the
  // last process) as the runtime starts; false opens it at the history
  // tool's first search: a one-shot run that never searches reads no saved
  // session for the index, and its exit waits for no indexing.
  bool open_history_catalog = true;
  // Told of every title the model gives the session (set_session_title).
  sessiontool::TitleChangedFunc on_session_title_changed;
  // Subsystems switched off for the run; "retrieval" leaves out `history`.
  ablation::Set ablation;
  // --- MCP servers and presets (mcp_servers.cpp, agent_preset.cpp)
  // MCP servers the caller supplies (an editor's session): connected while
  // the runtime is built, each given 5 seconds; one that does not answer
  // gets the tools of its cached schema and a notice.
  std::vector<plugin::Spec> extra_plugins;
  // The team member's seat this runtime serves; its preset definition, when
  // it offers one, is the runtime's preset.
  std::shared_ptr<team::Seat> team_seat;
  // --- browser (boot.cpp)
  // The executor of the runtime's browser tools (the desktop hands its host
  // executor); it wins over the configuration's `browser` table. None: with
  // that table enabled, a DevTools browser launched or attached on the first
  // browser call and closed with the runtime; without it, no browser tool.
  std::shared_ptr<browser::Executor> browser_executor;
  // --- configuration load warnings (permission_memory.cpp)
  // Called with the loaded configuration's load warnings (when it has any);
  // answers whether it showed them. None: they are not shown.
  std::function<bool(const std::vector<std::string>& warnings)> on_config_load_warnings;
  // --- extension generations (runtime_owner.cpp)
  // What a rebuild carries over from the runtime it replaces.
  struct RuntimeReload {
    bool force_full_rebuild = false;
    // Running sidecars to adopt, the previous component graph and
    // generation, and the owner that serves every generation of the session
    // (none: the build makes one).
    std::shared_ptr<sidecar::Manager> extensions;
    std::shared_ptr<const extension::DependencyGraph> graph;
    uint64_t generation = 0;
    std::shared_ptr<extension::RuntimeOwner> owner;
    std::shared_ptr<const extension::RuntimeSnapshot> previous_snapshot;
    // Keep the session's stored system prompt instead of composing a new
    // one: preserved_system_prompt when it is not empty (Rebuild fills it
    // from the first "system" message of the conversation it carries over);
    // a session without one gets a composed prompt.
    bool keep_system_prompt = false;
    std::string preserved_system_prompt;
    // The dispatcher of the runtime being replaced: kept when the plan
    // leaves the composed prompt standing.
    std::shared_ptr<extension::dispatch::InterceptionDispatcher> previous_dispatcher;
    // Set by the caller: the plan of the extension change, and what the
    // runtime being replaced assembled. With a plan of at most MCP changes
    // (no mixed or full change), the hooks and commands are taken over,
    // and the skills and composed prompt too while implicit skill
    // invocation is as it was.
    std::shared_ptr<const extension::RuntimePlan> previous_plan;
    std::shared_ptr<const ReusedAssembly> reuse_assembly;
  };
  RuntimeReload reload;
  // The finished result is not published; the caller publishes it later
  // (publishBuildResult), or a rebuild when its controller is put in place.
  bool defer_publish = false;
  // --- an editor's own files and terminals (builtinTools)
  // The file tools read and write the editor's buffers through the overlay,
  // and unconfined shell commands run in its terminals; none: the disk and
  // local processes.
  std::shared_ptr<const tool::builtin::FileOverlay> file_overlay;
  std::shared_ptr<const tool::builtin::TerminalRunner> terminal_runner;
};

struct BuildResult {
  std::shared_ptr<control::Controller> controller;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<tool::Registry> tools;  // the runtime's tool registry
  std::string model_ref;
  std::shared_ptr<const config::Config> config;  // the configuration the runtime was built from
  // What the runtime was selected with (a rebuild that selects the same may
  // reuse it), the settings a reusing rebuild changes in place, and the
  // resolver its models came through.
  runtimeSelection selection;
  std::shared_ptr<liveRuntimeSettings> live_settings;
  std::shared_ptr<provider::Resolver> provider_resolver;
  // The extension generation: the owner bound at the start of the build,
  // the snapshot of the extension composition (none when it failed softly),
  // the generation's tracked resources, the running sidecars (none when none
  // run), and the plan, status and lifecycle registry of its components.
  std::shared_ptr<extension::RuntimeOwner> owner;
  std::shared_ptr<const extension::RuntimeSnapshot> snapshot;
  std::shared_ptr<extension::RuntimeSet> runtime;
  std::shared_ptr<sidecar::Manager> extensions;
  // The snapshot's interception dispatcher (none without sidecars), also
  // the controller's.
  std::shared_ptr<extension::dispatch::InterceptionDispatcher> dispatcher;
  std::shared_ptr<const extension::RuntimePlan> plan;
  std::shared_ptr<extension::RuntimeStatus> status;
  std::shared_ptr<extension::LifecycleRegistry> lifecycle;
  // The runtime's skill watching (shared or its own); none without.
  std::shared_ptr<skill::skillwatch::Service> skill_watch;
  // What this build assembled, for a later rebuild (Options::RuntimeReload).
  std::shared_ptr<const ReusedAssembly> assembly;
  // The keyed digest of the configuration the runtime depends on (empty:
  // never reused), and whether a rebuild kept the runtime it replaced.
  std::string config_fingerprint;
  bool reused_controller = false;
};

// The error every unknown model reference wraps (matched with Is):
// "unknown model".
extern const Error kErrUnknownModel;
// The host identifier of the sessions of this machine's runtimes: "local".
extern const std::string_view kSessionHostID;

// Assembles one runtime. Errors of the steps are returned unchanged; the
// notices of everything that does not stop the build go to the sink.
Result<BuildResult> BuildRuntime(const Context& ctx, Options options);

// The sessions directory of a workspace (the store root of its sessions).
std::string SessionStoreRoot(std::string_view workspace_root);

// --- runtime rebuild (rebuild.cpp)
// The controller of a fresh runtime, or the error.
Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options options);
// Builds a new runtime in place of the controller's: same workspace, session,
// background scope, session temporary directories and persistent shell; the
// conversation comes along through the session, the tool approval mode and
// the session's grants are carried over. Refused while runtime-dependent work
// runs ("runtime-dependent work prevents configuration replacement"). On
// failure the old controller keeps its session and stays in service. The new
// controller is put in place by the caller (ActivateControllerReplacement),
// which publishes its generation; a replacement closed instead publishes
// nothing and ends what it started.
Result<BuildResult> Rebuild(const Context& ctx, const std::shared_ptr<control::Controller>& old, Options options);
// The same from the result of the runtime being replaced, which carries its
// sidecars, component graph, generation, snapshot, dispatcher and owner over
// (the previous plan and reused assembly stay as the caller set them). When neither the
// configuration the runtime depends on, nor its selection, nor its
// extension components changed, and no full rebuild is forced, the runtime
// is kept (reused_controller; a new compact ratio applied in place).
Result<BuildResult> RebuildFrom(const Context& ctx, const BuildResult* previous, Options options);

}  // namespace tw::boot
