/*
 * Turns a plug-in command that holds a whole command line into a program and its arguments.
 * NormalizePluginCommandLine trims the command, then lets it through a row of gates: stdio
 * transport, no args yet, a blank in the text, a clean split into words, and a first word that
 * reads as a program. An entry that fails a gate comes back whole, with just the trimming applied.
 */
#include "config/plugin_cmdline.h"

#include "base/strings.h"
#include "config/internal.h"
#include "shellparse/shellparse.h"

namespace tw::config {
namespace {

bool HasLineBlank(std::string_view s) {
  return s.find_first_of(" \t\r\n") != std::string_view::npos;
}

std::string_view SkipLeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  return s.substr(i);
}

}  // namespace

std::string pluginEntryTransport(const PluginEntry& entry) {
  std::string t = ToLowerASCII(TrimSpace(entry.type));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http") return "http";
  return t;
}

std::string commandBase(std::string_view program) {
  std::string p = ReplaceAll(program, "\\", "/");
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool knownMCPCommandRunner(std::string_view program) {
  std::string name = ToLowerASCII(commandBase(program));
  // Suffixes are tried once each in this order, so "npx.cmd" gives "npx" and "a.cmd.exe" gives
  // "a", while "a.exe.cmd" stops at "a.exe".
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (HasSuffix(name, ext)) name.resize(name.size() - ext.size());
  }
  static constexpr std::string_view kRunners[] = {"go",   "py",     "uv",     "bun",     "cmd",       "npm",
                                                  "npx",  "uvx",    "deno",   "node",    "pnpm",      "pwsh",
                                                  "yarn", "docker", "python", "python3", "powershell"};
  for (std::string_view r : kRunners) {
    if (name == r) return true;
  }
  return false;
}

bool preservesUnquotedWindowsPath(std::string_view line) {
  // Shell syntax takes an unquoted backslash as an escape, so splitting C:\bin\npx.cmd -y would
  // lose the separators.
  std::string_view s = SkipLeadingSpace(line);
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) return false;
  std::string_view first = s.substr(0, s.find(' '));
  first = first.substr(0, first.find('\t'));
  return first.find('\\') != std::string_view::npos && HasLineBlank(line);
}

std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view line) {
  if (preservesUnquotedWindowsPath(line)) return std::nullopt;
  shellparse::StaticFieldsResult r = shellparse::StaticFields(line);
  if (!r.message.empty()) return std::nullopt;
  return std::move(r.fields);
}

bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word) {
  std::string_view s = SkipLeadingSpace(line);
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) return true;
  if (knownMCPCommandRunner(first_word)) return true;
  // "srv --port 1" splits, but "/opt/my tool/srv" has "/opt/my" as first word and stays one path.
  return first_word.find('/') == std::string_view::npos && first_word.find('\\') == std::string_view::npos;
}

NormalizedPlugin NormalizePluginCommandLine(const PluginEntry& entry) {
  NormalizedPlugin out{entry, false};
  out.entry.command = std::string(TrimSpace(entry.command));
  // This refers to out.entry.command itself, so it must not be read once the split program is
  // assigned below.
  const std::string& cmd = out.entry.command;
  if (pluginEntryTransport(entry) != "stdio" || !entry.args.empty() || !HasLineBlank(cmd)) return out;
  std::optional<std::vector<std::string>> words = splitPluginCommandLine(cmd);
  // A quoted path without arguments gives one word and keeps its quotes.
  if (!words || words->size() < 2 || !shouldSplitPluginCommand(cmd, (*words)[0])) return out;
  out.entry.command = (*words)[0];
  out.entry.args.assign(words->begin() + 1, words->end());
  out.split = true;
  return out;
}

}  // namespace tw::config
