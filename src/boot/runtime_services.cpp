/*
 * Builds from the configuration what a runtime needs for its language servers, and the text that
 * describes its environment. Server specs and the command sandbox feed two users: the launcher,
 * which decides at each start, and the list of servers waiting for approval. Both ask
 * LanguageServerApprovalReason and make their records with LanguageServerProgram, so an approval
 * given from the list can match a later start only while the two pass it the same inputs. The
 * environment section is separate: it is made on another thread and handed over through a promise.
 */
#include "boot/runtime_services.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <system_error>

#include "base/path.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "boot/builtin_tools.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/project_programs.h"
#include "environment/environment.h"
#include "proc/command.h"
#include "sandbox/shell.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"
#include "tool/builtin/confine.h"

namespace tw::boot {

lsp::SpecTable LSPSpecs(const config::LSPConfig& cfg) {
  lsp::SpecTable specs = lsp::DefaultSpecs();
  for (const auto& [language, server] : cfg.servers) {
    // Works on a copy of the default entry. An empty field counts as not configured, so empty args
    // cannot clear the default ones; a non-empty list or map replaces the default whole, without
    // merging.
    lsp::ServerSpec s = specs.count(language) ? specs[language] : lsp::ServerSpec{};
    if (!server.command.empty()) {
      s.command = server.command;
      // The default fallbacks belong to the default command. If they stayed, a lookup that tries
      // the command and then the fallbacks could pick a program the user had replaced.
      s.fallbacks.clear();
    }
    if (!server.args.empty()) s.args = server.args;
    if (!server.env.empty()) s.env = std::map<std::string, std::string>(server.env.begin(), server.env.end());
    if (!server.extensions.empty()) s.extensions = server.extensions;
    if (!server.language_id.empty()) s.language_id = server.language_id;
    if (!server.install_hint.empty()) s.install_hint = server.install_hint;
    if (s.language_id.empty()) s.language_id = language;
    specs[language] = std::move(s);
  }
  return specs;
}

lsp::SpecTable verifiedLSPSpecs(const config::Config& cfg) {
  lsp::SpecTable specs = LSPSpecs(cfg.lsp);
  for (auto& [language, s] : specs) s.verify = cfg.ProjectProgramVerifier("lsp", language);
  return specs;
}

sandbox::Confinement CommandSandbox(const config::Config& cfg, const std::vector<std::string>& write_roots,
                                    std::vector<std::string> forbid_read_roots) {
  sandbox::Confinement sb;
  sb.mode = config::BashMode(cfg);
  sb.write_roots = write_roots;
  sb.forbid_read_roots = std::move(forbid_read_roots);
  sb.network = cfg.sandbox.network;
  sb.host_loopback = cfg.sandbox.host_loopback;
  const std::string state = config::userSupportDir();
  if (!TrimSpace(state).empty()) {
    Result<std::string> real = tool::builtin::realPath(state);
    sb.protected_write_roots.push_back(real.ok() ? *real : CleanPath(state));
  }
  // The data home holds what decides what runs and with which rights (the
  // configuration, credentials, grants, program approvals, plug-ins): no
  // confined command changes it, also where the workspace holds it.
  if (const std::string data_home = config::TarnwickHomeDir(); !TrimSpace(data_home).empty()) {
    Result<std::string> real = tool::builtin::realPath(data_home);
    const std::string dir = real.ok() ? *real : CleanPath(data_home);
    // Skips the data home when the state root already covers it: with /s protected, a data home
    // /s/home adds nothing. The other way round, /h/state protected and /h as data home, both are
    // listed.
    if (std::none_of(sb.protected_write_roots.begin(), sb.protected_write_roots.end(),
                     [&](const std::string& p) { return tool::builtin::within(p, dir); })) {
      sb.protected_write_roots.push_back(dir);
    }
  }
  return sb;
}

namespace {

// The sandbox of a language server: the shell's under its workspace-write
// preset, which leaves the host's temporary and cache folders (where
// toolchains keep their programs) read-only.
sandbox::Confinement languageServerSandbox(sandbox::Confinement sb) {
  // This flag also makes commandWritableDirs leave out the default writable roots, so a server
  // program lying in one of them needs no approval on that ground.
  sb.minimal_writes = true;
  sb.read_only = false;
  return sb;
}

}  // namespace

std::vector<std::string> commandWritableDirs(const sandbox::Confinement& sb) {
  std::vector<std::string> dirs = sb.write_roots;
  if (!sb.minimal_writes) {
    for (const std::string& d : sandbox::DefaultWritableRoots()) dirs.push_back(d);
  }
  if (!TrimSpace(sb.session_temp).empty()) dirs.push_back(sb.session_temp);
  // The count is taken before resolved paths are appended, so those are not resolved again. If
  // /tmp links to /private/tmp, both end up in the list and a program matches under either
  // spelling.
  const size_t given = dirs.size();
  for (size_t i = 0; i < given; ++i) {
    if (Result<std::string> real = tool::builtin::realPath(dirs[i]); real.ok() && *real != dirs[i]) {
      dirs.push_back(*real);
    }
  }
  return dirs;
}

std::string LanguageServerApprovalReason(const sandbox::Confinement& sb, std::string_view workspace,
                                         std::string_view program, bool confinable) {
  // Both the path as found and its target are tested. With workspace /work, a program /opt/bin/srv
  // that links to /work/srv passes as the first form but is caught as the second.
  std::vector<std::string> forms = {CleanPath(program)};
  if (Result<std::string> real = tool::builtin::realPath(program); real.ok() && *real != forms[0]) {
    forms.push_back(*real);
  }
  std::vector<std::string> workspaces = {CleanPath(workspace)};
  if (Result<std::string> real = tool::builtin::realPath(workspace); real.ok()) workspaces.push_back(*real);
  for (const std::string& form : forms) {
    for (const std::string& w : workspaces) {
      if (tool::builtin::within(w, form)) return "it lies inside the workspace, where commands write";
    }
  }
  for (const std::string& form : forms) {
    for (const std::string& d : commandWritableDirs(sb)) {
      if (!TrimSpace(d).empty() && tool::builtin::within(CleanPath(d), form)) {
        return Sprintf("it lies in %s, which confined commands may write", d);
      }
    }
  }
  // From here on the location raises no objection. A false confinable still gives a reason in
  // either case, and the launcher relies on that before it starts a server unconfined.
  if (confinable) return "";
  if (!sb.Enforce()) return "the command sandbox is off, so it would run outside it";
  return "the command sandbox is not usable on this host, so it would run outside it";
}

config::ProjectProgram LanguageServerProgram(std::string_view workspace, std::string_view language,
                                             std::string_view program, const lsp::ServerSpec& spec,
                                             std::string_view reason) {
  const std::string path = CleanPath(program);
  // The reason stays out of the declaration and goes only into the detail text, so the same
  // program, arguments and environment give the same declaration whatever made the approval
  // necessary.
  auto decl = [path, args = spec.args, env = spec.env](json::Writer& w) {
    w.BeginObject();
    w.Key("Program").String(path);
    w.Key("Args").BeginArray();
    for (const std::string& a : args) w.String(a);
    w.EndArray();
    w.Key("Env").BeginObject();
    for (const auto& [k, v] : env) w.Key(k).String(v);
    w.EndObject();
    w.EndObject();
  };
  std::string detail = path;
  for (const std::string& a : spec.args) detail += " " + a;
  if (!reason.empty()) detail += " (" + std::string(reason) + ")";
  config::ProjectProgram p =
      config::NewProjectProgram(kLSPProgramKind, language, detail, workspace, workspace, decl, {});
  // The program's own content is checked wherever it lies: a changed file
  // needs approval again.
  struct stat st;
  // stat follows links, so a link to a regular file counts. The digest is computed again because
  // the record was created without files; a missing or non-regular program leaves the record as
  // created.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    p.files = {path};
    p.digest = config::projectProgramDigest(p.declaration, p.files);
  }
  return p;
}

lsp::LaunchFunc LanguageServerLauncher(std::string workspace, sandbox::Confinement sandbox, sessiontemp::Manager temps,
                                       std::string approvals_dir) {
  std::shared_ptr<config::ProjectProgramStore> store = config::NewProjectProgramStore(approvals_dir);
  return
      [workspace = std::move(workspace), sb = languageServerSandbox(std::move(sandbox)), temps, store](
          const std::string& language, const std::string& program, const lsp::ServerSpec& spec) -> Result<lsp::Launch> {
        const bool confinable = sb.Enforce() && sandbox::Available();
        // The session's temporary directory is added for the approval check only, as confined
        // commands may write there. The launch itself uses sb and gets the leased directory
        // separately.
        sandbox::Confinement writable = sb;
        writable.session_temp = temps.Dir();
        if (const std::string reason = LanguageServerApprovalReason(writable, workspace, program, confinable);
            !reason.empty()) {
          const config::ProjectProgram p = LanguageServerProgram(workspace, language, program, spec, reason);
          Result<bool> approved = store->Approved(workspace, p);
          // A failed approval lookup fails the start with its own error, apart from the message
          // for a program not yet approved.
          if (!approved.ok()) return Errorf("language server %q: %w", {spec.command, approved.error()});
          if (!*approved) {
            return Errorf(
                "language server %q (%s) starts only once you approve it for this workspace: %s. Review and approve "
                "it with `tarnwick trust` in %s",
                {spec.command, CleanPath(program), reason, workspace});
          }
        }
        lsp::Launch launch;
        launch.argv = {program};
        launch.argv.insert(launch.argv.end(), spec.args.begin(), spec.args.end());
        // An unconfinable server gets this far only when approved, since its reason is never
        // empty. It starts with plain arguments and takes no lease.
        if (!confinable) return launch;
        Result<sessiontemp::Lease> lease = temps.Acquire();
        if (!lease.ok()) return Errorf("language server %q: %w", {spec.command, lease.error()});
        sandbox::PreparedLaunch prepared = sandbox::PrepareArgs(launch.argv, lease->Dir(), sb);
        // A failed preparation ends the start instead of going on unconfined. The lease is given
        // back by hand because launch.hold, which would do it later, is not set yet.
        if (!prepared.sandboxed) {
          lease->Release();
          return Errorf("language server %q: %s", {spec.command, sandbox::UnavailableMessage()});
        }
        launch.argv = std::move(prepared.args);
        launch.env = std::move(prepared.env);
        launch.inherit_fd = std::move(prepared.inherit_fd);
        launch.confined = true;
        // The pointer is null but still counts references: its deleter runs when the last copy
        // goes and releases the lease then. The lease thus lasts as long as someone keeps hold,
        // and testing hold for null says nothing about it.
        launch.hold = std::shared_ptr<const void>(nullptr, [held = *lease](const void*) { held.Release(); });
        return launch;
      };
}

std::vector<config::ProjectProgram> PendingLanguageServerPrograms(const config::Config& cfg, std::string_view workspace,
                                                                  std::string_view approvals_dir) {
  std::vector<config::ProjectProgram> out;
  if (!cfg.lsp.enabled) return out;
  // Derived the same way as the launcher's sandbox, through languageServerSandbox. The forbidden
  // read roots are left empty because the approval reason does not look at them.
  const sandbox::Confinement sb =
      languageServerSandbox(CommandSandbox(cfg, cfg.WriteRootsForRoot(std::string(workspace)), {}));
  const bool confinable = sb.Enforce() && sandbox::Available();
  std::unique_ptr<config::ProjectProgramStore> store = config::NewProjectProgramStore(approvals_dir);
  for (const auto& [language, spec] : LSPSpecs(cfg.lsp)) {
    std::vector<std::string> names = {spec.command};
    names.insert(names.end(), spec.fallbacks.begin(), spec.fallbacks.end());
    std::string program;
    for (const std::string& name : names) {
      if (TrimSpace(name).empty()) continue;
      if (Result<std::string> found = proc::LookPath(name); found.ok()) {
        program = *found;
        break;
      }
    }
    if (program.empty()) continue;
    const std::string reason = LanguageServerApprovalReason(sb, workspace, program, confinable);
    if (reason.empty()) continue;
    config::ProjectProgram p = LanguageServerProgram(workspace, language, program, spec, reason);
    Result<bool> approved = store->Approved(workspace, p);
    // When the lookup fails, the program stays in the list, as the launcher would refuse it too.
    if (approved.ok() && *approved) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string EnvironmentSection(const Context& ctx, const config::Config& cfg, std::string_view workspace_root) {
  std::string section;
  if (cfg.environment.enabled.value_or(true)) {
    environment::ProbeOptions o;
    o.overrides = std::map<std::string, std::string>(cfg.environment.tools.begin(), cfg.environment.tools.end());
    o.deny_roots = {std::string(workspace_root)};
    o.snapshot_dir = config::CacheDir();
    std::vector<environment::ProbeResult> results =
        environment::RunProbesWithOptions(ctx, environment::DefaultProbeCommands(), o);
    const sandbox::Shell shell = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, nullptr);
    const char* login = std::getenv("SHELL");
    const std::string label = ResolvedShellLabel(shell.kind, shell.path, cfg.tools.shell.path, login ? login : "");
    section = environment::FormatSection(results, environment::Platform(), label, o.overrides);
  }
  if (cfg.environment.offline) section += kOfflineParagraph;
  return section;
}

struct PendingEnvironmentSection::State {
  // Members are initialized in the order they are declared, and result takes its future from
  // promise, so promise must stay first.
  std::promise<std::string> promise;
  std::future<std::string> result = promise.get_future();
};

PendingEnvironmentSection::~PendingEnvironmentSection() {
  // After a move state_ is null, and after get the future is no longer valid; in both cases there
  // is nothing to wait for.
  if (state_ && state_->result.valid()) state_->result.wait();
}

std::string PendingEnvironmentSection::get() {
  return state_->result.get();
}

PendingEnvironmentSection StartEnvironmentSection(const Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                  std::string workspace_root) {
  auto state = std::make_shared<PendingEnvironmentSection::State>();
  auto run = [state, ctx, cfg = std::move(cfg), root = std::move(workspace_root)] {
    // An exception is passed on through the promise and comes out of get. An unset promise would
    // leave get and the destructor waiting, because the State they hold keeps that promise alive.
    try {
      state->promise.set_value(EnvironmentSection(ctx, *cfg, root));
    } catch (...) {
      state->promise.set_exception(std::current_exception());
    }
  };
  try {
    // run is passed without std::move, so its captures are still there for the direct call if no
    // thread can be started.
    GoProcessThread(run);
  } catch (const std::system_error&) {
    run();  // no thread to spare: made here
  }
  return PendingEnvironmentSection(std::move(state));
}

}  // namespace tw::boot
