// The program's entry: the print shortcut, the dispatch of the first word,
// the usage text.

#include <unistd.h>

#include <cstdio>
#include <set>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cli/acp.h"
#include "cli/catalogs.h"
#include "cli/cli.h"
#include "cli/complete/command.h"
#include "cli/completion.h"
#include "cli/config_cmd.h"
#include "cli/docs_manifest.h"
#include "cli/doctor.h"
#include "cli/flags.h"
#include "cli/hook_machine.h"
#include "cli/mcp_command.h"
#include "cli/plugin.h"
#include "cli/preset.h"
#include "cli/report.h"
#include "cli/review.h"
#include "cli/setup/setup.h"
#include "cli/subagent.h"
#include "cli/task.h"
#include "cli/theme.h"
#include "cli/trust.h"
#include "cli/version.h"
#include "crashreport/crashreport.h"

namespace tw::cli {

namespace {

// usageText splits this text on newlines, so the layout matters: a subcommand line must open with
// exactly two spaces, the program name and a space to be recognised. Adjacent source strings join
// without a newline, so one output line may span several of them.
constexpr const char* kUsageBody =
    "tarnwick — a config- and plugin-driven coding agent (multi-model)\n"
    "\n"
    "Usage:\n"
    "  tarnwick [--model NAME] [--preset ID] [-c|--continue] [-r|--resume [QUERY]] [--permission-mode MODE] "
    "[--effort LEVEL] [--add-dir PATH]   interactive session\n"
    "  tarnwick -p|--print [--model NAME] [-c|-r QUERY] [--output-format text|json|stream-json] [--allowed-tools "
    "RULES] [--add-dir PATH] <task>\n"
    "  tarnwick run [--model NAME] [--preset ID] [--max-steps N] [-c|--continue] [-r|--resume QUERY] [--copy] "
    "[--output-format FORMAT] <task>\n"
    "  tarnwick run --events-jsonl [--model NAME] <task>   emit redacted structured events as JSONL\n"
    "  tarnwick review [--base BRANCH] [--commit SHA] [--model NAME]   AI-powered code review on local diffs\n"
    "  tarnwick acp [--model NAME]   serve Agent Client Protocol over stdio (also: tarnwick --acp)\n"
    "  tarnwick setup [path]   interactive config wizard; writes tarnwick.toml (+ .env)\n"
    "  tarnwick config reasoning-language [auto|zh|en]   configure visible reasoning language\n"
    "  tarnwick config compact-ratio [--local] [30..85]   configure automatic compaction threshold\n"
    "  tarnwick config telemetry [auto|on|off]   configure content-free CLI usage metrics\n"
    "  tarnwick report [list|show|send|delete] [ID]   review and explicitly send local CLI crash reports\n"
    "  tarnwick mcp <add|remove|list|import>   manage MCP servers (added to config.toml)\n"
    "  tarnwick preset <list|show|new|edit|copy|rm>   manage agent persona/tool presets\n"
    "  tarnwick subagent <list|create|edit|delete|try|run>   manage and run isolated subagent profiles\n"
    "  tarnwick init   show how to generate project memory (AGENTS.md)\n"
    "  tarnwick doctor capabilities [--root PATH] [--json] [--live] [--timeout 5s]   report the workspace's skills, commands, hooks, plug-ins "
    "and MCP servers\n"
    "  tarnwick doctor [--json]   print redacted local diagnostics\n"
    "  tarnwick doctor session <branch-id> [--zip] [--out PATH]   export a session conflict diagnostic zip\n"
    "  tarnwick session list --json [--dir SESSION_DIR|--project-root PATH]   list redacted sessions for machine "
    "clients\n"
    "  tarnwick session show|status <machine-session-id> --json [--dir SESSION_DIR|--project-root PATH]   query one "
    "redacted session\n"
    "  tarnwick hook list|status --json [--project-root PATH]   inspect redacted hook state\n"
    "  tarnwick trust [--dir PATH] [--yes|--revoke]   review and approve programs this project runs\n"
    "  tarnwick task list|show|status|events|stop|cancel|monitor|tmux --json [--dir PATH]\n"
    "      inspect or control redacted tasks\n"
    "  tarnwick upgrade [--check] [--force]   update to the latest official release (also: tarnwick update)\n"
    "  tarnwick completion bash|zsh|fish   print a shell completion script to stdout\n"
    "  tarnwick version [--verbose|--json]   print version (single line) or build metadata\n"
    "  tarnwick --version | -v   single-line version (script-safe)\n"
    "  tarnwick help\n"
    "\n"
    "Examples:\n"
    "  tarnwick\n"
    "  tarnwick --continue\n"
    "  tarnwick --resume \"flaky test\"\n"
    "  tarnwick run \"add a unit test for the parser\"\n"
    "  tarnwick run --model openai/gpt-4.1 \"explain this repository\"\n"
    "  tarnwick -p --output-format json \"summarise the README\"\n"
    "  tarnwick subagent run reviewer \"review the last commit\"\n"
    "  git diff | tarnwick run \"review this diff\"\n"
    "  cat notes.txt | tarnwick -p \"turn these notes into a checklist\"\n"
    "\n"
    "Configuration:\n"
    "  flag > ./tarnwick.toml > <Tarnwick home>/config.toml > built-in defaults\n"
    "  api_key_env names each key; its value is read from <Tarnwick home>/.env, not from exported shell variables.\n"
    "  Run 'tarnwick setup' to scaffold a config; see the README.\n";

// Both ends must be terminals: `git diff | tarnwick` and `tarnwick > log` each give false.
// RunWithBuildInfo asks this only when no words were given; chat flags reach the REPL without the
// check.
bool isInteractive() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

// The doctor words this build answers.
bool doctorWordInThisBuild(std::string_view rest) {
  (void)rest;
  return true;
}

// The usage with every line of a subcommand this build lacks marked.
std::string usageText() {
  std::string out;
  for (const std::string& line : Split(kUsageBody, "\n")) {
    // The separator goes in front of a line, so a suffix can still be appended to the line just
    // copied.
    if (!out.empty()) out += '\n';
    out += line;
    std::string_view rest = line;
    // Headings, deeper-indented lines and the bare `  tarnwick` example, which has no blank after
    // the name, are copied as they are.
    if (!rest.starts_with("  tarnwick ")) continue;
    // 11 is the length of that prefix: 2 spaces, 8 letters and 1 space. `  tarnwick doctor
    // [--json]` leaves `doctor [--json]`, cut at the first blank to `doctor`; in `  tarnwick help`
    // no blank is found, and npos makes the whole remainder the word.
    rest.remove_prefix(11);
    const std::string word(rest.substr(0, rest.find_first_of(" \t")));
    if (word == "doctor" && !doctorWordInThisBuild(rest)) out += "   (not in this build yet)";
  }
  return out;
}

}  // namespace

// True for a dash word the dispatcher does not answer itself: `--model`, `-c` and a bare `--`
// pass, a lone `-` and the words in kOwn do not. A new top-level flag has to join kOwn, or
// RunWithBuildInfo sends it to the chat REPL.
bool isChatFlagWord(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  static const std::set<std::string> kOwn = {"-h", "--help", "-v", "--version", "--acp", "-p", "--print"};
  return !kOwn.count(word);
}

// Detects the print shortcut. A plain first word settles it at once, so `run -p x` is left to the
// run command. After a leading chat flag the search goes on up to `--`: `--model m -p hi` counts,
// `--model m -- -p` does not.
bool hasLeadingPrintFlag(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "-p" || args[0] == "--print") return true;
  if (!isChatFlagWord(args[0])) return false;
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-p" || a == "--print") return true;
  }
  return false;
}

// Removes just the first print flag in front of `--` and keeps the order of the rest: `--model m
// -p hi -p` becomes `--model m hi -p`. The `--` is copied too, so it still separates flags from
// text in the result.
std::vector<std::string> stripLeadingPrintFlag(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool removed = false, after_dashes = false;
  for (const std::string& a : args) {
    if (a == "--") after_dashes = true;
    if (!removed && !after_dashes && (a == "-p" || a == "--print")) {
      removed = true;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

int RunWithBuildInfo(const std::vector<std::string>& args) {
  return RunWithBuildInfo(args, BuildInfo{buildinfo::Version(), buildinfo::Commit(), buildinfo::BuildDate(), ""});
}

// Settles the word to dispatch on, then returns the chosen command's result as the exit status.
// The print shortcut must become `run` before chat flags are detected, since `--model m -p hi`
// opens with a chat flag but must not reach the REPL.
int RunWithBuildInfo(const std::vector<std::string>& args_in, const BuildInfo& info_in) {
  const BuildInfo info = withDefaults(info_in);
  std::vector<std::string> args = args_in;
  std::string first = args.empty() ? std::string() : args[0];
  if (first == "--acp") first = "acp";
  if (hasLeadingPrintFlag(args)) {
    std::vector<std::string> rest = stripLeadingPrintFlag(args);
    // `-p --model m hi` becomes `run --print --model m hi`. The word in first was read from the
    // old args, so it has to be set again as well.
    args = {"run", "--print"};
    args.insert(args.end(), rest.begin(), rest.end());
    first = "run";
  }
  // An empty first stands for a chat opened by flags; args still holds the flag word for the REPL
  // to parse.
  if (!args.empty() && isChatFlagWord(first)) first.clear();
  if (args.empty()) {
    if (isInteractive()) return chatREPL(args);
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  // args cannot be empty from here on, which begin() + 1 relies on.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "run") return runAgent(rest);
  if (first == "acp") return acpCommand(rest, info.version);
  if (first == "-v" || first == "--version") return versionCommand(rest, false, info, stdout, stderr);
  if (first == "version") return versionCommand(rest, true, info, stdout, stderr);
  if (first == "help" || first == "-h" || first == "--help") {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  // There is no command word to drop, so the REPL gets args whole: with rest, `--model m` would
  // lose `--model`. The words `chat` and `code` below are dropped.
  if (first.empty()) return chatREPL(args);
  if (first == "chat" || first == "code") return chatREPL(rest);
  if (first == "report") return reportCommand(rest);
  if (first == "completion") return complete::completionCommand(rest, completionSources(), stdout, stderr);
  if (first == "upgrade" || first == "update") {
    configureCLIThemeFromConfig();
    return upgradeCommand(rest, info.version);
  }
  if (first == "setup") {
    configureCLIThemeFromConfigForTTYOutput();
    return setup::setupConfig(rest);
  }
  if (first == "init") return setup::initHint();
  if (first == "config") {
    configureCLIThemeFromConfig();
    return configCommand(rest);
  }
  if (first == "trust") return trustCommand(rest);
  if (first == "mcp") return mcpCommand(rest);
  if (first == "doctor") return doctorCommand(rest, info.version);
  if (first == "session" || first == "sessions" || first == "catalogs") return runSessionOrCatalogCommand(first, rest);
  if (first == "task") return taskCommand(rest);
  if (first == "hook" || first == "hooks") {
    configureCLIThemeFromConfig();
    return runHookCommand(rest, stdout);
  }
  if (first == "plugin") {
    configureCLIThemeFromConfig();
    return pluginCommand(rest, stdout, stderr);
  }
  if (first == "review") {
    configureCLIThemeFromConfig();
    return reviewCommand(rest);
  }
  if (first == "subagent") {
    configureCLIThemeFromConfigForTTYOutput();
    return subagentCommand(rest);
  }
  if (first == "preset") return presetCommand(rest, stdin, stdout, stderr);
  if (first == "docs-manifest") return docsManifestCommand(rest, info.version, stdout, stderr);
  // A plain word is not taken for a prompt: `tarnwick fix it` ends here with `unknown command
  // "fix"`. The status 2 matches the one parseCommandFlags gives for a flag error.
  std::fprintf(stderr, "unknown command %s\n\n", quoteGo(first).c_str());
  std::fputs(usageText().c_str(), stdout);
  return 2;
}

}  // namespace tw::cli
