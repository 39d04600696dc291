/*
 * Builds hook runners along two paths that differ in where reports go: warning notices on an event
 * sink, or lines on a stream. Both reduce a resolved shell to spawner options and hand hooks,
 * root, spawner and a report callback to hook::Runner::New. On the sink path the hooks arrive as
 * an argument, while the stream path loads them itself from its home and project settings.
 */
#include "boot/hook_runner.h"

#include <iostream>
#include <optional>

#include "base/error.h"
#include "config/config.h"
#include "event/event.h"
#include "hook/approval.h"
#include "hook/command.h"
#include "hook/run.h"
#include "hook/runner.h"

namespace tw::boot {

namespace {

void warn(const event::SinkPtr& sink, std::string text, std::string detail, std::string code) {
  // Without a sink the warning is dropped.
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::kLevelWarning;
  e.text = std::move(text);
  e.detail = std::move(detail);
  e.code = std::move(code);
  sink->Emit(std::move(e));
}

// The default spawner: the shell's path for bash, else the spawner's own
// shell choice.
hook::Spawner spawnerFor(sandbox::ShellKind kind, std::string_view path) {
  // For zsh at "/bin/zsh" both option strings are empty, so the path is not passed on; for bash at
  // "/bin/bash" both the name and the path are.
  const bool bash = kind == sandbox::ShellKind::kBash;
  return hook::NewDefaultSpawner(hook::RuntimeOptionsForShell(bash ? "bash" : "", bash ? path : ""));
}

}  // namespace

std::shared_ptr<hook::Runner> newBootHookRunner(std::vector<hook::ResolvedHook> hooks, const std::string& root,
                                                sandbox::ShellKind shell_kind, const std::string& shell_path,
                                                const event::SinkPtr& sink) {
  hook::LoadOptions lo;
  lo.project_root = root;
  // This looks at the project itself and not at `hooks`, so a caller that hands over hooks from an
  // earlier runtime still gets the notice.
  if (std::optional<config::ProjectProgram> pending = hook::PendingProjectHooks(lo)) {
    warn(sink, "This project's hooks are off until you approve them.",
         Sprintf("%s declares: %s\nRun `tarnwick trust` in this workspace to review and approve them; any later "
                 "change needs approval again.",
                 pending->name, pending->detail),
         "project_hooks_pending");
  }
  for (std::string& line : hook::SettingsWarnings(lo)) warn(sink, std::move(line), "", "hook_settings");
  // The callback copies `sink`, since the runner may report long after the reference passed in
  // here is gone.
  return hook::Runner::New(std::move(hooks), root, spawnerFor(shell_kind, shell_path),
                           [sink](const std::string& line) { warn(sink, line, "", "hook"); });
}

std::vector<hook::ResolvedHook> loadBootHooks(const std::string& root) {
  hook::LoadOptions lo;
  lo.project_root = root;
  return hook::Load(lo);
}

std::shared_ptr<hook::Runner> bootHooks(const config::Config& cfg, const std::string& root, const event::SinkPtr& sink,
                                        std::vector<hook::ResolvedHook> hooks) {
  // No writer is given for the shell's warnings here, while NewCommandHookRunner passes its
  // stream.
  const sandbox::Shell shell = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, nullptr);
  return newBootHookRunner(std::move(hooks), root, shell.kind, shell.path, sink);
}

std::shared_ptr<hook::Runner> NewCommandHookRunner(std::string_view shell_prefer, std::string_view shell_path,
                                                   std::ostream* err, std::string_view workspace_root,
                                                   std::string_view home_dir, std::string_view data_home,
                                                   bool skip_project) {
  // The report callback keeps this raw pointer, so a stream given by the caller must outlive the
  // runner.
  std::ostream* out = err ? err : &std::cerr;
  const sandbox::Shell shell = sandbox::ResolveShell(shell_prefer, shell_path, out);
  hook::LoadOptions lo;
  lo.project_root = std::string(workspace_root);
  lo.home_dir = std::string(home_dir);
  lo.data_home = std::string(data_home);
  lo.skip_project = skip_project;
  return hook::Runner::New(hook::Load(lo), std::string(workspace_root), spawnerFor(shell.kind, shell.path),
                           [out](const std::string& line) {
                             // The newline is joined on first so that a report goes out in one
                             // write call; with two, another thread's report could land between a
                             // line and its end.
                             const std::string text = line + "\n";
                             out->write(text.data(), static_cast<std::streamsize>(text.size()));
                             out->flush();
                           });
}

}  // namespace tw::boot
