/*
 * Lists the team secrets that a command's text refers to, without running that command. POSIX text
 * is parsed in process and its syntax tree walked, while PowerShell text is piped to a child
 * PowerShell running a fixed parser script, whose JSON answer is checked before use. Both paths
 * refuse an oversized command first, strip the variable prefix, and return names sorted without
 * duplicates. Text that does not parse gives an error, not an empty list, so callers can tell it
 * from text with no references.
 */
#include "team/secretref/secretref.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "proc/command.h"
#include "secrets/redact.h"
#include "shellparse/syntax.h"
#include "teamroster/secretbook.h"

namespace tw::team::secretref {

const Error kErrSecretCommandTooLong = Error::Sentinel("secret command exceeds parsing budget");
const Error kErrPOSIXSecretSyntax = Error::Sentinel(
    "cannot parse secret command; use a direct $TARNWICK_SECRET_NAME reference in a valid POSIX command");
const Error kErrPowerShellUnavailable = Error::Sentinel(
    "PowerShell AST parser unavailable; use PowerShell with a direct $env:TARNWICK_SECRET_NAME reference");
const Error kErrPowerShellSecretSyntax =
    Error::Sentinel("cannot parse secret command; repair PowerShell syntax before using a secret");
const Error kErrPowerShellResult = Error::Sentinel("invalid PowerShell parser result");
// Raised by the bounded buffer's Write. ReferencedPowerShellSecrets does not pass it on: an
// overflow there ends as kErrPowerShellUnavailable.
const Error kErrParserOutputBudget = Error::Sentinel("PowerShell parser output exceeds budget");

namespace {

// The same prefix is spelled out in the -cmatch pattern of kParserScript. Change both together, or
// every name the script reports is rejected.
constexpr std::string_view kPowerShellEnvPrefix = "env:TARNWICK_SECRET_";
constexpr auto kParserDeadline = std::chrono::seconds(15);

// The parser: read the command from standard input, parse it with the
// language's own parser, and answer the environment variable paths of the
// prefix that its variable expressions use (nested script blocks too).
constexpr std::string_view kParserScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$text = [Console]::In.ReadToEnd()\n"
    "$tokens = $null; $errors = $null\n"
    "$ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)\n"
    "if ($errors.Count -gt 0) { [Console]::Out.Write('{\"ok\":false,\"names\":[]}'); exit 0 }\n"
    "$names = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.VariableExpressionAst] }, "
    "$true) | ForEach-Object { $_.VariablePath.UserPath } | Where-Object { $_ -cmatch "
    "'^env:TARNWICK_SECRET_[A-Z][A-Z0-9_]{0,39}$' } | Sort-Object -Unique -CaseSensitive)\n"
    "[Console]::Out.Write((ConvertTo-Json -Compress -InputObject ([ordered]@{ ok = $true; names = [string[]]$names "
    "})))";

// Accepts a name only if normalizing leaves it unchanged, so another spelling is never mapped onto
// a secret. The bare prefix leaves an empty rest and is refused.
bool normalName(std::string_view rest) {
  return !rest.empty() && teamroster::NormalizeSecretName(rest) == rest;
}

// The sort must come first, because std::unique drops only neighbouring duplicates.
void sortUnique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// A plain expansion: $NAME, or ${NAME} and nothing else between the braces.
bool plainExpansion(const shellparse::File& file, uint32_t id, const shellparse::Node& n) {
  if (n.value.empty()) return false;
  if (n.flags & shellparse::kParamShort) return true;
  std::string_view text = file.Text(id);
  // The 3 counts the dollar sign and two braces: ${TOKEN} is 5 + 3 = 8 characters and passes,
  // while ${TOKEN:-x} is 11 and fails.
  return text.size() == n.value.size() + 3 && text.starts_with("${") && text.ends_with("}") &&
         text.substr(2, n.value.size()) == n.value;
}

// The child's environment: ours without registered credentials and without
// any team secret variable, whatever its letter case.
std::vector<std::string> parserEnvironment() {
  std::vector<std::string> env = secrets::ProcessEnv();
  std::erase_if(env, [](const std::string& entry) {
    return entry.size() >= kSecretEnvPrefix.size() &&
           EqualFoldASCII(entry.substr(0, kSecretEnvPrefix.size()), kSecretEnvPrefix);
  });
  return env;
}

}  // namespace

std::string_view powerShellParserScript() {
  return kParserScript;
}

Result<size_t> boundedSecretParserOutput::Write(std::string_view bytes) {
  // A piece that does not fit is refused whole and the buffer stays as it was. Filling the budget
  // exactly is allowed.
  if (buf_.size() + bytes.size() > kMaxParserOutputBytes) return kErrParserOutputBudget;
  buf_.append(bytes);
  return bytes.size();
}

Result<std::vector<std::string>> ReferencedPOSIXSecrets(std::string_view command) {
  if (command.size() > kMaxSecretCommandBytes) return kErrSecretCommandTooLong;
  auto parsed = shellparse::ParseBash(command);
  if (!parsed.ok()) return kErrPOSIXSecretSyntax;
  const shellparse::File& file = *parsed;
  std::vector<std::string> names;
  // Every branch returns true, so an expansion that does not count, such as ${X:-$NAME}, does not
  // cut the walk short.
  shellparse::WalkFile(file, [&](uint32_t id, const shellparse::Node& n) {
    if (n.kind != shellparse::NodeKind::kParamExp || !plainExpansion(file, id, n)) return true;
    if (!n.value.starts_with(kSecretEnvPrefix)) return true;
    std::string_view rest = n.value.substr(kSecretEnvPrefix.size());
    if (normalName(rest)) names.emplace_back(rest);
    return true;
  });
  sortUnique(names);
  return names;
}

// Output that is not a JSON object, or lacks a true "ok", counts as a syntax error. With "ok"
// true, a missing or null "names" means no references.
Result<std::vector<std::string>> parsePowerShellSecretNames(std::string_view output) {
  auto doc = json::Value::Parse(output);
  if (!doc.ok() || !doc->IsObject()) return kErrPowerShellSecretSyntax;
  std::optional<json::Value> ok = doc->Find("ok");
  if (!ok || !ok->IsBool() || !ok->AsBool()) return kErrPowerShellSecretSyntax;
  std::vector<std::string> names;
  std::optional<json::Value> list = doc->Find("names");
  if (!list || list->IsNull()) return names;
  if (!list->IsArray()) return kErrPowerShellSecretSyntax;
  for (const json::Value& v : list->Elements()) {
    if (!v.IsString()) return kErrPowerShellResult;
    std::string_view path = v.AsString();
    // One unexpected entry fails the whole result, so no partial list is returned.
    // "env:TARNWICK_SECRET_TOKEN" passes and yields "TOKEN".
    if (!path.starts_with(kPowerShellEnvPrefix) || !normalName(path.substr(kPowerShellEnvPrefix.size()))) {
      return kErrPowerShellResult;
    }
    names.emplace_back(path.substr(kPowerShellEnvPrefix.size()));
  }
  sortUnique(names);
  return names;
}

Result<std::vector<std::string>> ReferencedPowerShellSecrets(const Context& ctx, std::string_view pwsh,
                                                             std::string_view command) {
  if (command.size() > kMaxSecretCommandBytes) return kErrSecretCommandTooLong;
  auto [child, cancel] = WithTimeout(ctx, kParserDeadline);
  // Calls cancel on every return path, so the deadline context is released early too.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};

  proc::Cmd cmd = proc::CommandContext(
      child, std::string(pwsh), {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(kParserScript)});
  cmd.env = parserEnvironment();
  // The command travels as input data, not as an argument, so the child parses it and does not
  // execute it.
  cmd.stdin_from = proc::InputSpec::Data(std::string(command));
  // A session of its own puts the child in a separate process group, so the group kills below do
  // not hit this process.
  cmd.new_session = true;
  cmd.kill_group_on_exit = true;
  cmd.parent_death_signal = SIGKILL;
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.cancel = [](const proc::Process& p) { return p.SignalGroup(SIGKILL); };

  boundedSecretParserOutput out;
  boundedSecretParserOutput err;
  // Shared by both collectors, so an overflow on either stream stops collection on both.
  std::atomic<bool> overflow{false};
  // A stream past its budget ends the run: the group is killed at once and
  // nothing more is kept.
  auto collect = [&cmd, &overflow](boundedSecretParserOutput& into) {
    return [&cmd, &overflow, &into](std::string_view piece) {
      if (overflow.load()) return;
      if (!into.Write(piece).ok()) {
        overflow.store(true);
        (void)cmd.process().SignalGroup(SIGKILL);
      }
    };
  };
  cmd.stdout_to = proc::OutputSpec::Func(collect(out));
  cmd.stderr_to = proc::OutputSpec::Func(collect(err));

  Error run = cmd.Run();
  // The flag is checked even after a successful run, since the kept output may then be incomplete.
  if (!run && !overflow.load()) return parsePowerShellSecretNames(out.bytes());
  // A passed deadline or a cancelled caller is reported as itself; other failures become the
  // unavailable error.
  if (Error ended = child.Err()) return ended;
  return kErrPowerShellUnavailable;
}

}  // namespace tw::team::secretref
