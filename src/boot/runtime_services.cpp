#include "boot/runtime_services.h"

#include <cstdlib>
#include <future>
#include <system_error>

#include "base/process_threads.h"
#include "boot/builtin_tools.h"
#include "config/config.h"
#include "config/paths.h"
#include "environment/environment.h"
#include "sandbox/shell.h"

namespace tw::boot {

lsp::SpecTable LSPSpecs(const config::LSPConfig& cfg) {
  lsp::SpecTable specs = lsp::DefaultSpecs();
  for (const auto& [language, server] : cfg.servers) {
    lsp::ServerSpec s = specs.count(language) ? specs[language] : lsp::ServerSpec{};
    if (!server.command.empty()) {
      s.command = server.command;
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
  std::promise<std::string> promise;
  std::future<std::string> result = promise.get_future();
};

PendingEnvironmentSection::~PendingEnvironmentSection() {
  if (state_ && state_->result.valid()) state_->result.wait();
}

std::string PendingEnvironmentSection::get() {
  return state_->result.get();
}

PendingEnvironmentSection StartEnvironmentSection(const Context& ctx, std::shared_ptr<const config::Config> cfg,
                                                  std::string workspace_root) {
  auto state = std::make_shared<PendingEnvironmentSection::State>();
  auto run = [state, ctx, cfg = std::move(cfg), root = std::move(workspace_root)] {
    try {
      state->promise.set_value(EnvironmentSection(ctx, *cfg, root));
    } catch (...) {
      state->promise.set_exception(std::current_exception());
    }
  };
  try {
    GoProcessThread(run);
  } catch (const std::system_error&) {
    run();  // no thread to spare: made here
  }
  return PendingEnvironmentSection(std::move(state));
}

}  // namespace tw::boot
