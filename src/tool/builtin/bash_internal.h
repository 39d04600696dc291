#pragma once

// What the shell tool's call paths share inside this package.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "event/records.h"
#include "sandbox/git_config_guard.h"
#include "sandbox/wrap.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/builtin/bash.h"

namespace tw::tool::builtin {

// The shell of the tool: its own, else the confinement's, else the default one.
sandbox::Shell resolvedShell(const BashOptions& o);

// One whole call of the shell tool named `name`.
DetailedResult runBashCall(const Context& ctx, const BashOptions& o, const std::string& name,
                           std::string_view arguments);

// What a background start needs of the call. The lease passes to the job
// when it starts (lease_taken); otherwise it stays with the call.
struct backgroundStart {
  const Context& ctx;
  const BashOptions& o;
  std::string name;
  sandbox::Shell shell;
  const bashParams& params;
  const sandbox::PreparedLaunch& launch;
  std::vector<std::string> env;
  sessiontemp::Lease lease;
  MonoTime start;
  std::shared_ptr<event::ShellExecution> record;
  bool lease_taken = false;
  // Protected git files that were missing when the command was prepared:
  // what of them the job created is removed when it ends.
  std::vector<std::string> git_files_missing;
  // The git configuration files as they were when it was prepared.
  sandbox::GitConfigState git_configs;
};

// The program-running git configuration a confined command wrote, and its
// removal, told in one text; empty for none. Runs git; waits at most 30 s.
std::string revertGitHelpers(const sandbox::GitConfigState& before, const sandbox::Confinement& confinement);

// Starts the command as a background job of the session.
DetailedResult startBackground(backgroundStart& b);

// The record of a finished background command: cancelled when the job's
// context ended, completed without an error, failed with an exit status
// (-1 for a signal), else not run.
event::ShellExecution classifyBackgroundShellExecution(const Context& job_ctx, const sandbox::Shell& shell,
                                                       const Error& err, MonoTime start);

// Milliseconds since start on the monotonic clock.
int64_t elapsedMs(MonoTime start);

}  // namespace tw::tool::builtin
