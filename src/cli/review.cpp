/*
 * Turns a git diff into a review report written by a child agent. reviewCommand fetches the diff
 * first and stops early when it is empty, then resolves the model and provider, wraps the diff
 * with buildReviewTask and runs the review skill over it. Two configurations are kept apart: the
 * one loaded for the working directory picks model, provider, proxy and temperature, while the
 * user's own decides tools, hooks and permission rules.
 */
#include "cli/review.h"

#include <unistd.h>

#include <iostream>

#include "agent/services.h"
#include "agent/subagent_registry.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "boot/builtin_tools.h"
#include "boot/hook_runner.h"
#include "boot/model_provider.h"
#include "boot/tool_hooks.h"
#include "cli/flags.h"
#include "cli/front_helpers.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/network.h"
#include "gitcmd/gitcmd.h"
#include "hook/runner.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "provider/provider.h"
#include "secrets/redact.h"
#include "skill/store.h"
#include "skill/tools.h"
#include "termtext/termtext.h"
#include "tool/builtin/confine.h"
#include "tool/registry.h"

namespace tw::cli {

namespace {

// Counted in bytes and shared by two functions: getReviewDiff keeps one byte more than this, so
// that buildReviewTask can tell a cut diff from one that just fits. A 20,000-byte diff arrives as
// 16,001 bytes and gets the truncation note; one of exactly 16,000 is passed whole.
constexpr size_t kReviewDiffLimit = 16000;

// Messages can carry git's stderr or configuration text, so they go through termtext::Visible
// before they reach the terminal.
void reviewError(std::string_view text) {
  std::fprintf(stderr, "error: %s\n", termtext::Visible(text).c_str());
}

// Gives an empty string when getcwd fails, which includes a path too long for the buffer;
// getReviewDiff turns that into an error.
std::string reviewWorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Holds every tool call of the reviewer to the user configuration's ask and
// deny rules; a call they would put to someone is refused, as nobody is
// asked during a review.
class reviewDenyGate final : public agent::Gate {
 public:
  explicit reviewDenyGate(permission::Policy policy) : policy_(std::move(policy)) {}
  // A refusal is a successful Result holding false and the reason, not an error.
  Result<Decision> Check(const Context&, std::string_view tool, std::string_view args, bool read_only) override {
    if (policy_.Decide(tool, read_only, args) == permission::Decision::kAllow) return Decision{true, ""};
    return Decision{false, std::string(permission::kDeniedReason)};
  }

 private:
  permission::Policy policy_;
};

// The user configuration alone; the built-in defaults (after the warning)
// when it cannot be read.
std::unique_ptr<config::Config> userConfigOrDefaults(std::string_view warning) {
  Result<std::unique_ptr<config::Config>> cfg = config::LoadUserConfigReadOnly();
  if (cfg.ok() && *cfg) return std::move(*cfg);
  // A load that succeeds but yields a null pointer also lands here, reported as "no
  // configuration".
  std::fprintf(stderr, "%s %s\n", std::string(warning).c_str(),
               termtext::Visible(cfg.ok() ? std::string("no configuration") : cfg.error().Message()).c_str());
  return std::make_unique<config::Config>(config::Default());
}

// skip_project keeps the project's hooks out, and each call binds the runner to a fresh review
// session identifier. A null runner is passed on as null.
std::shared_ptr<hook::Runner> reviewHookRunner(const std::string& dir) {
  std::unique_ptr<config::Config> cfg = userConfigOrDefaults("warning: review hooks use the default shell:");
  std::shared_ptr<hook::Runner> runner = boot::NewCommandHookRunner(cfg->tools.shell.prefer, cfg->tools.shell.path,
                                                                    &std::cerr, dir, "", "", /*skip_project=*/true);
  if (!runner) return nullptr;
  return runner->WithoutCwdCommandSearch()->ForSession(reviewSessionID());
}

}  // namespace

std::string buildReviewTask(std::string_view diff, std::string_view instructions) {
  std::string task = "Review the following changes. ";
  if (!instructions.empty()) {
    task += instructions;
    task += ' ';
  }
  task += "The diff is:\n\n```diff\n";
  if (diff.size() <= kReviewDiffLimit) {
    task += diff;
    task += "\n```";
  } else {
    task += diff.substr(0, kReviewDiffLimit);
    task += "\n```\n\n(diff truncated at " + std::to_string(kReviewDiffLimit) +
            " chars \xE2\x80\x94 focus on the changes shown)";
  }
  return task;
}

// Emits five bits per character from a small bit buffer: 26 characters take 130 bits, so the 17th
// byte is the last one read and the index stays within the random bytes.
std::string reviewSessionID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = RandomBytes(17);  // 136 bits, 130 of them used
  std::string out = "review:";
  uint32_t acc = 0;
  int bits = 0;
  size_t next = 0;
  // 7 is the length of "review:".
  while (out.size() < 7 + 26) {
    if (bits < 5) {
      // Bits already used are not cleared; they drift upward and are masked off by the & 31 below.
      acc = (acc << 8) | static_cast<unsigned char>(bytes[next++]);
      bits += 8;
    }
    // Takes the top five of the unused bits. A first byte of 0xB4 (10110100) gives 10110, or 22,
    // the letter W, and leaves 100 to be joined with the next byte.
    out += kAlphabet[(acc >> (bits - 5)) & 31];
    bits -= 5;
  }
  return out;
}

Result<std::string> getReviewDiff(const std::string& base, const std::string& commit) {
  // A revision is never an option of git's: "--output=<file>" would write.
  for (const auto& [flag, value] :
       {std::pair<const char*, const std::string*>{"--commit", &commit}, {"--base", &base}}) {
    // The commit is checked first, so when both values are bad the message names --commit.
    if (value->starts_with("-")) return Errorf("%s %q cannot begin with \"-\"", flag, *value);
  }
  const std::string dir = reviewWorkDir();
  if (dir.empty()) return Error::New("review: working directory unknown");
  TW_ASSIGN_OR_RETURN(gitcmd::Repo repo, gitcmd::Open(Background(), dir));
  auto run = [&](std::vector<std::string> args) -> Result<std::string> {
    proc::Cmd cmd = repo.Command(Background(), std::move(args));
    std::string kept;
    cmd.stdout_to = proc::OutputSpec::Func([&kept](std::string_view piece) {
      // What goes past the limit is read and dropped: the task holds at
      // most the limit and the fact that there was more.
      if (kept.size() <= kReviewDiffLimit) kept.append(piece.substr(0, kReviewDiffLimit + 1 - kept.size()));
    });
    cmd.stderr_to = proc::OutputSpec::Capture();
    // When git wrote something to stderr, its trimmed text is appended to the run error; otherwise
    // the error is returned as it is.
    if (Error err = cmd.Run()) {
      const std::string why(TrimSpace(cmd.Stderr()));
      return why.empty() ? err : Errorf("%w: %s", err, why);
    }
    return kept;
  };
  // A commit takes precedence when a base is given too.
  if (!commit.empty()) return run({"diff", commit + "^.." + commit});
  if (!base.empty()) return run({"diff", base + "...HEAD"});
  // Compares the working tree with HEAD, so staged and unstaged edits both show. It is empty when
  // a staged change was undone in the working tree only; the --cached diff below still finds that
  // one.
  TW_ASSIGN_OR_RETURN(std::string head, run({"diff", "HEAD"}));
  if (!head.empty()) return head;
  return run({"diff", "--cached"});
}

int reviewCommand(const std::vector<std::string>& args) {
  FlagSet fs("review");
  fs.StopAtFirstNonFlag();
  fs.String("base", "", "",
            "base branch/commit to diff against (defaults to HEAD \xE2\x80\x94 reviews uncommitted "
            "working-tree changes)");
  fs.String("commit", "", "", "review a specific commit (shows changes introduced by that commit)");
  fs.String("model", "", "", "provider name override (default: config default_model)");
  fs.String("instructions", "", "", "extra review instructions appended to the prompt");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  const std::string& base = fs.GetString("base");
  const std::string& commit = fs.GetString("commit");
  // Called only for its refusal message: the leading "-" makes getReviewDiff fail before it runs
  // git, so reading error() is valid. This usage error exits with 2, later failures with 1.
  if (base.starts_with("-") || commit.starts_with("-")) {
    reviewError(getReviewDiff(base, commit).error().Message());
    return 2;
  }
  Result<std::string> diff = getReviewDiff(base, commit);
  if (!diff.ok()) {
    reviewError(diff.error().Message());
    return 1;
  }
  if (diff->empty()) {
    std::fputs("No changes to review.\n", stdout);
    return 0;
  }
  const std::string dir = reviewWorkDir();
  boot::RegisterProvidersAndBuiltins();
  Result<std::unique_ptr<config::Config>> loaded = config::LoadForRoot(dir);
  if (!loaded.ok()) {
    reviewError("failed to load config: " + loaded.error().Message());
    return 1;
  }
  const config::Config& cfg = **loaded;
  Result<cliModelChoice> choice = resolveModelForCLI(fs.GetString("model"), cfg);
  if (!choice.ok()) {
    reviewError(choice.error().Message());
    return 1;
  }
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(choice->ref);
  if (!entry) {
    std::fprintf(stderr, "error: unknown model %s \xE2\x80\x94 check your config\n", quoteGo(choice->ref).c_str());
    return 1;
  }
  if (Error err = cfg.Validate(choice->ref)) {
    reviewError(err.Message());
    return 1;
  }
  Result<std::shared_ptr<provider::Provider>> prov = boot::NewProviderWithProxy(*entry, config::NetworkProxySpec(cfg));
  if (!prov.ok()) {
    reviewError("failed to create provider: " + prov.error().Message());
    return 1;
  }
  skill::Options so;
  so.Stderr = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  std::shared_ptr<skill::Store> skills = skill::Store::New(std::move(so));
  std::optional<skill::Skill> profile = skills->Load(Background(), "review");
  if (!profile) {
    reviewError("built-in review skill not found");
    return 1;
  }
  if (profile->RunAs != skill::kRunAsSubagent) {
    reviewError("review skill is not a subagent skill");
    return 1;
  }
  // Done before the tools are built and the agent runs, so the credential variable names are
  // registered by the time any tool output exists.
  secrets::RegisterCredentialEnvKeys(config::CredentialEnvNames(cfg));

  // The review's tools, sandbox and rules never follow a project's files.
  std::unique_ptr<config::Config> tool_cfg = userConfigOrDefaults("warning: review tools use built-in defaults:");
  std::shared_ptr<tool::Registry> tools = boot::ReviewToolRegistry(*tool_cfg, dir, profile->AllowedTools, std::cerr);
  std::shared_ptr<tool::Registry> registry =
      profile->ReadOnly ? agent::ReadOnlySubagentToolRegistryForDepthWithRuntime(tools.get(), profile->AllowedTools, 1)
                        : agent::SubagentToolRegistryForDepthWithRuntime(tools.get(), profile->AllowedTools, 1);
  // Only the ask and deny lists come from the user's configuration. An ask outcome ends as a
  // refusal in reviewDenyGate.
  permission::Policy rules = permission::New("allow", {}, tool_cfg->permissions.ask, tool_cfg->permissions.deny);
  // dir is captured by value because the policy is moved into the gate held by the runner.
  rules.path_aliases = [dir](std::string_view path) { return tool::builtin::PathAliases(dir, path); };
  const std::string task = buildReviewTask(*diff, fs.GetString("instructions"));
  std::shared_ptr<agent::ToolHooks> hooks = boot::NewToolHooks(reviewHookRunner(dir));

  agent::SubagentRunnerOptions o;
  o.prov = *prov;
  o.pricing = entry->price;
  o.parent_reg = registry;
  o.max_steps = 24;
  o.context_window = entry->context_window;
  o.temperature = cfg.agent.temperature;
  // The session argument is ignored: one set of hooks, already bound to the review's identifier,
  // serves the whole run.
  o.hooks_for_session = [hooks](const std::string&) { return hooks; };
  o.gate = std::make_shared<reviewDenyGate>(std::move(rules));
  std::shared_ptr<agent::SubagentRunner> runner = agent::NewSubagentRunner(std::move(o));
  runner->WithTranscripts(nullptr, dir, choice->ref, entry->effort);

  // Works on a copy of the profile. Clearing its model and effort keeps the skill's own settings
  // from competing with the provider resolved above, and read-only is set whatever the profile
  // says.
  skill::Skill reviewer = *profile;
  reviewer.ReadOnly = true;
  reviewer.Model.clear();
  reviewer.Effort.clear();
  Result<std::string> report = runner->RunSkill(Background(), reviewer, task, skill::SubagentRunOptions{});
  if (!report.ok()) {
    reviewError("review failed: " + report.error().Message());
    return 1;
  }
  // Written by length, with no newline added.
  std::fwrite(report->data(), 1, report->size(), stdout);
  return 0;
}

}  // namespace tw::cli
