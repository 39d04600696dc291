/*
 * Grades shell commands for approval and spots calls that only read. A line is split into
 * top-level segments, each segment loses its harmless redirections, and its parsed features and
 * leading words give a level from 0 to 2; the strictest segment decides for the line. Unwrapping
 * sudo, env and the like exposes the program that really runs, and its arguments then show whether
 * it executes code handed to it. Parsed features sit in a small per-thread cache, so references to
 * them are short-lived.
 */
#include "permission/approval.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace tw::permission {

using Words = std::vector<std::string>;

namespace {

bool inList(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

// Both slash kinds separate, and case is folded: "C:\bin\Bash.EXE" gives "bash". A word that is
// just ".exe" stays as it is.
std::string executableBase(std::string_view word) {
  size_t cut = word.find_last_of("/\\");
  std::string base = ToLower(cut == std::string_view::npos ? word : word.substr(cut + 1));
  // Strip ".exe" whenever a name remains, so that cmd.exe and py.exe are
  // recognised as well.
  if (base.size() > 4 && HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

bool hasShellCommandFlag(const Words& args) {
  for (const std::string& raw : args) {
    std::string a = ToLower(raw);
    if (a == "--") return false;
    if (a == "--command") return true;
    // Short options may be bundled, so "-lc" counts like "-c". The size test keeps a lone "-" out
    // before a[1] is read.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c', 1) != std::string::npos) return true;
  }
  return false;
}

// Flags match in folded case, alone or with a value attached: "--eval=x", "-eprint", "/cdir",
// "-command:x". A flag without a dash or slash, such as deno's "eval", matches only as a whole
// word.
bool hasAnyFoldedArg(const Words& args, const std::vector<std::string_view>& flags) {
  for (const std::string& raw : args) {
    std::string a = ToLower(raw);
    for (std::string_view raw_flag : flags) {
      std::string f = ToLower(raw_flag);
      if (a == f) return true;
      if (HasPrefix(f, "--") && (HasPrefix(a, f + "=") || HasPrefix(a, f + ":"))) return true;
      // Without the "--" exclusion, a flag of just "--" would match every long option.
      if (f.size() == 2 && f[0] == '-' && f != "--" && HasPrefix(a, f)) return true;
      if (f.size() == 2 && f[0] == '/' && HasPrefix(a, f)) return true;
      if (f.size() >= 3 && f[0] == '-' && HasPrefix(a, f + ":")) return true;
    }
  }
  return false;
}

// True when the program text comes from files: "-f a.awk data" passes, while "{print}" data leaves
// script false. The scan goes on after -f because a later -e would still add inline code.
bool awkUsesOnlyScriptFiles(const Words& args) {
  bool script = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--file") {
      if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1][0] == '-')) return false;
      script = true;
      ++i;
    } else if (a.size() > 2 && HasPrefix(a, "-f")) {
      script = true;
    } else if (HasPrefix(a, "--file=")) {
      if (a.size() == 7) return false;
      script = true;
    } else if (a == "-E" || a == "--exec") {
      // -E ends awk's own options, so what follows is data for the script and needs no scan.
      return i + 1 < args.size();
    } else if (a.size() > 2 && HasPrefix(a, "-E")) {
      return true;
    } else if (HasPrefix(a, "--exec=")) {
      return a.size() > 7;
    } else if (a == "-e" || a == "--source" || (a.size() > 2 && HasPrefix(a, "-e")) || HasPrefix(a, "--source=")) {
      return false;
    }
  }
  return script;
}

// Accepts a shell variable name before the first "=": "A=1" and "_x2=" pass, "2x=1", "a-b=1" and
// "=x" do not.
bool isEnvironmentAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool hasEnvWrapperAssignment(const Words& words) {
  if (words.size() < 2 || executableBase(words[0]) != "env") return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (isEnvironmentAssignment(words[i])) return true;
    // The first word that is neither option nor assignment is the command: "env make A=1" gives
    // false, since A=1 belongs to make.
    if (words[i].empty() || words[i][0] != '-') return false;
  }
  return false;
}

bool isIndirectExecution(const Words& input) {
  // Wrappers (sudo, env, ...) are unwrapped in a loop rather than by recursion.
  size_t start = 0;
  // Each wrapper moves start forward, so the loop ends. "sudo env A=1 bash -lc x" goes from sudo
  // to env, skips A=1, and ends at bash, where -lc makes it indirect.
  while (start < input.size()) {
    std::string base = executableBase(input[start]);
    Words args(input.begin() + static_cast<std::ptrdiff_t>(start) + 1, input.end());
    if (inList(base, {".", "source", "eval", "xargs"})) return true;
    if (inList(base, {"exec", "sudo", "nohup", "builtin", "command"})) {
      // Wrapper options are not parsed, so in "sudo -u root ls" the real command cannot be
      // located; that counts as indirect, as does a wrapper with no command.
      if (args.empty() || HasPrefix(args[0], "-")) return true;
      start += 1;
      continue;
    }
    if (base == "env") {
      size_t i = start + 1;
      while (i < input.size() && isEnvironmentAssignment(input[i])) ++i;
      if (i >= input.size() || HasPrefix(input[i], "-")) return true;
      start = i;
      continue;
    }
    if (inList(base, {"sh", "bash", "dash", "zsh", "ksh", "fish"})) return hasShellCommandFlag(args);
    if (inList(base, {"python", "python3", "py", "pypy", "pypy3"})) return hasAnyFoldedArg(args, {"-c"});
    if (base == "node" || base == "bun") return hasAnyFoldedArg(args, {"-e", "--eval", "-p", "--print"});
    if (base == "deno") return hasAnyFoldedArg(args, {"eval"});
    if (inList(base, {"perl", "ruby", "lua", "luajit", "r", "rscript", "osascript"})) {
      return hasAnyFoldedArg(args, {"-e"});
    }
    if (base == "php") return hasAnyFoldedArg(args, {"-r"});
    if (base == "cmd") return hasAnyFoldedArg(args, {"/c", "/k"});
    if (base == "powershell" || base == "pwsh") {
      return hasAnyFoldedArg(args, {"-c", "-command", "-e", "-enc", "-encodedcommand"});
    }
    if (base == "find") return hasAnyFoldedArg(args, {"-exec", "-execdir", "-ok", "-okdir"});
    if (inList(base, {"awk", "gawk", "mawk", "nawk"})) return !awkUsesOnlyScriptFiles(args);
    return false;
  }
  return false;
}

std::string cleanedForMatch(std::string_view command) {
  // Without "<" or ">" there is no redirection to take out.
  if (command.find_first_of("<>") == std::string_view::npos) return std::string(command);
  // When no cleaned form comes back, the text keeps its redirections and the feature check still
  // sees them.
  if (auto c = shellsafe::NormalizeBashSafeRedirectsForMatch(command)) return std::move(*c);
  return std::string(command);
}

// Returns a reference into a ring of four slots. A later miss on the same thread may overwrite
// that slot, so copy the value if it must survive further lookups.
const std::optional<shellparse::ApprovalFeatures>& approvalFeatures(std::string_view text) {
  // The policy reads one command's features several times in one decision
  // (its level, each rule's raw match): the last few are kept per thread.
  struct entry {
    std::string text;
    std::optional<shellparse::ApprovalFeatures> features;
  };
  thread_local std::array<entry, 4> recent;
  thread_local size_t next = 0;
  thread_local size_t filled = 0;
  // Only filled slots are compared; otherwise an empty text would hit an unused slot and get
  // features that were never computed.
  for (size_t i = 0; i < filled; ++i) {
    if (recent[i].text == text) return recent[i].features;
  }
  entry& e = recent[next];
  e.text.assign(text);
  e.features = shellparse::AnalyzeApprovalFeatures(text);
  next = (next + 1) % recent.size();
  filled = std::min(filled + 1, recent.size());
  return e.features;
}

uint8_t classifyBashSegmentApproval(std::string_view segment) {
  const std::string cleaned = cleanedForMatch(segment);
  const std::optional<shellparse::ApprovalFeatures>& features = approvalFeatures(cleaned);
  // Level 2 conditions come before level 1 ones, so the stricter grade wins when both apply.
  // Testing for missing features first also guards the dereferences.
  if (!features || features->nested_execution || features->dynamic_command_name) return 2;
  if (!features->command_prefix.empty() && isIndirectExecution(features->command_prefix)) return 2;
  // The text parses (it has features): a glob needs one of its characters.
  const bool glob = cleaned.find_first_of("*?[") != std::string::npos && shellparse::ContainsUnquotedGlob(cleaned);
  if (features->expansion || features->assignment || features->redirection || glob ||
      hasEnvWrapperAssignment(features->command_prefix)) {
    return 1;
  }
  return 0;
}

// Takes the maximum over the segments, so levels 0, 1, 0 give 1. A line that cannot be split is
// graded whole, as a single segment.
uint8_t classifyBashApproval(std::string_view line) {
  if (TrimSpace(line).empty()) return 0;
  shellparse::SplitResult split = shellparse::SplitTopLevel(line);
  if (!split.ok) return classifyBashSegmentApproval(line);
  // The line is not blank, yet no command was found in it, so it gets the strictest level.
  if (split.segments.empty()) return 2;
  uint8_t level = 0;
  for (const std::string& seg : split.segments) {
    level = std::max(level, classifyBashSegmentApproval(seg));
    if (level == 2) break;
  }
  return level;
}

std::vector<std::string> DecomposeBashCommand(std::string_view line) {
  shellparse::SplitResult split = shellparse::SplitTopLevel(line);
  // An empty result also stands for a line that could not be split, so callers must not read it as
  // "nothing to run".
  if (!split.ok || !split.compound || split.segments.size() < 2) return {};
  // A member of a local object is not moved implicitly on return; without std::move the strings
  // would be copied.
  return std::move(split.segments);
}

bool isReadOnlyBashSubject(std::string_view command) {
  return shellsafe::ClassifyBash(command).IsPermissionReader();
}

// Malformed JSON, a non-object or a wrongly typed member gives false, so the hint needs arguments
// that were fully understood.
bool BashCommandIsReadOnly(std::string_view raw_args) {
  auto parsed = json::Value::Parse(raw_args);
  if (!parsed.ok() || !parsed->IsObject()) return false;
  std::string command;
  bool background = false;
  bool preserve = false;
  // Member names match without regard to letter case, as the decoder of the
  // shell tool's arguments reads them.
  for (const auto& [key, value] : parsed->Members()) {
    if (EqualFoldASCII(key, "command")) {
      // A null leaves the earlier value or the default in place, as if the member were absent; a
      // later non-null match overwrites an earlier one.
      if (value.IsNull()) continue;
      if (!value.IsString()) return false;
      command = std::string(value.AsString());
    } else if (EqualFoldASCII(key, "run_in_background") || EqualFoldASCII(key, "preserve_background_processes")) {
      if (value.IsNull()) continue;
      if (!value.IsBool()) return false;
      (EqualFoldASCII(key, "run_in_background") ? background : preserve) = value.AsBool();
    }
  }
  // Background use rules the hint out whatever the command: "ls" with run_in_background true gives
  // false.
  if (TrimSpace(command).empty() || background || preserve) return false;
  return isReadOnlyBashSubject(command);
}

}  // namespace tw::permission
