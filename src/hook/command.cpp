/*
 * Turns a hook's execution fields into a program path and an argument vector, and its raw output
 * into text; starting the process is left to the caller. spawnCommand splits on the mode: exec
 * looks the program up itself, while shell mode wraps the command text for sh, bash or PowerShell.
 * The Windows rules take the platform as a parameter and decide from a command's text, and from
 * the first line of the file it names, whether bash has to run it. They rest on
 * parseSimpleHookCommandFields, which gives up on anything beyond one plain command. The functions
 * share no mutable state.
 */
#include "hook/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"
#include "sandbox/shell.h"
#include "textenc/textenc.h"

namespace tw::hook {

namespace {

// Sets both encodings to UTF-8 without a byte order mark. The language mode is tested first
// because restricted modes forbid these calls, and each try lets the command run even if the
// assignment fails. The closing semicolon lets the command text follow directly.
constexpr std::string_view kPowerShellPrelude =
    "if($ExecutionContext.SessionState.LanguageMode -eq 'FullLanguage'){try{[Console]::OutputEncoding=[Text."
    "UTF8Encoding]::new($false)}catch{};try{$OutputEncoding=[Text.UTF8Encoding]::new($false)}catch{}};";

std::string utf16LE(std::string_view text) {
  std::string out;
  // Two output bytes per input byte are enough: a four-byte character becomes two units, which is
  // four bytes, and shorter ones become one unit.
  out.reserve(text.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // At least one byte is dropped each round, so the loop ends even if the decoder reports size
    // 0.
    text.remove_prefix(r.size == 0 ? 1 : r.size);
    uint32_t c = r.rune;
    // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // bits give 0xD83D and its low ten bits 0xDE00, written as 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// A program named without a directory: its absolute path on our own PATH.
Result<std::string> lookUp(std::string_view name) {
  return proc::LookPath(name);
}

bool regularReadable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
  // the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

RuntimeOptions RuntimeOptionsForShell(std::string_view shell_name, std::string_view shell_path) {
  RuntimeOptions o;
  if (EqualFoldASCII(TrimSpace(shell_name), "bash")) o.bash_path = std::string(TrimSpace(shell_path));
  return o;
}

Result<HookProcess> spawnCommand(std::string_view command, std::string_view mode, std::string_view shell,
                                 const std::optional<std::vector<std::string>>& args, const RuntimeOptions& options) {
  if (mode.empty() || mode == kModeShell) return spawnShellCommand(command, shell, options);
  if (mode != kModeExec) return Errorf("unsupported hook execution mode %q", mode);
  HookProcess p;
  if (command.find('/') != std::string_view::npos) {
    // A path: relative ones are taken in the hook's working directory.
    p.path = std::string(command);
  } else {
    TW_ASSIGN_OR_RETURN(p.path, lookUp(command));
  }
  // The first argument is the command as written, not the path found for it. Absent args leave it
  // as the sole element.
  p.args.push_back(std::string(command));
  if (args) p.args.insert(p.args.end(), args->begin(), args->end());
  return p;
}

Result<HookProcess> spawnShellCommand(std::string_view command, std::string_view shell,
                                      const RuntimeOptions& /*options*/) {
  std::string name = ToLowerASCII(TrimSpace(shell));
  if (name.empty() || name == "auto" || name == "bash") {
    const char* program = name == "bash" ? "bash" : "sh";
    TW_ASSIGN_OR_RETURN(std::string path, lookUp(program));
    // The whole command is one argument after -c, so splitting and quoting are left to the shell.
    return HookProcess{path, {program, "-c", std::string(command)}};
  }
  if (name == "pwsh" || name == "powershell") {
    sandbox::Shell sh = sandbox::ResolveShell(name, "", nullptr);
    // The kind is checked because the resolver's answer need not be the PowerShell that was asked
    // for; another shell could not take the encoded arguments.
    if (sh.kind != sandbox::ShellKind::kPowerShell) {
      return Errorf("hook requires %s, but no usable PowerShell was found", name);
    }
    TW_ASSIGN_OR_RETURN(std::string exe, resolvedHookShellPath(static_cast<int>(sh.kind), sh.path));
    return powerShellCommand(exe, command);
  }
  if (name == "cmd") return Error::New("hook shell \"cmd\" is only available on Windows");
  return Errorf("unsupported hook shell %q", name);
}

std::string powerShellHookScript(std::string_view command) {
  return std::string(kPowerShellPrelude) + std::string(command);
}

HookProcess powerShellCommand(std::string_view executable, std::string_view command) {
  // -EncodedCommand expects Base64 over UTF-16LE. The encoded text has no blanks or quotes, so the
  // command needs no escaping on the way.
  std::string encoded = Base64Encode(utf16LE(powerShellHookScript(command)));
  return HookProcess{std::string(executable),
                     {std::string(executable), "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded}};
}

Result<std::string> resolvedHookShellPath(int kind, std::string_view path) {
  std::string name(TrimSpace(path));
  if (name.empty()) {
    switch (kind) {
      case 1:
        name = "powershell";
        break;
      case 2:
        name = "zsh";
        break;
      case 3:
        name = "sh";
        break;
      default:
        name = "bash";
    }
  }
  if (Result<std::string> found = lookUp(name); found.ok()) return *found;
  // Reached when the lookup fails. A bare or relative name ends in the error even if the working
  // directory holds such a file.
  struct stat st;
  if (IsAbs(name) && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return name;
  return Errorf("hook shell %q is not executable", name);
}

std::string decodeHookOutput(std::string_view bytes, bool truncated) {
  std::string text = textenc::DecodeOutput(bytes, textenc::Cut{false, truncated});
  // Trimming comes last, after decoding and replacement, so it works on valid UTF-8.
  return std::string(TrimSpace(ToValidUTF8(text, "\xEF\xBF\xBD")));
}

// ---------------------------------------------------------------------------
// The Windows rules.

Error checkRuntimeForPlatform(const RuntimeOptions& options, std::string_view platform, const BashResolver& resolver,
                              const HookConfig& hook) {
  // The platform is tested first, so elsewhere no script file is opened for this check. An unset
  // resolver counts as no error.
  if (platform != "windows" || !requiresWindowsBashForHook(hook)) return Error();
  return resolver ? resolver(options.bash_path) : Error();
}

std::string singleQuoteShellPath(std::string_view path) {
  if (path.empty()) return "''";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  return "'" + ReplaceAll(path, "'", "'\\''") + "'";
}

WindowsSpawnInput normalizeWindowsHookSpawnInputForPlatform(WindowsSpawnInput input, std::string_view platform) {
  if (platform != "windows") return input;
  // An argument list that is present but empty also leaves the input as it is, as does exec or an
  // unknown mode.
  if (!(input.mode.empty() || input.mode == kModeShell) || input.args) return input;
  if (!windowsShellMayUsePOSIXPath(input.shell)) return input;
  if (std::optional<std::string> script = windowsPOSIXScriptPath(input.command, input.cwd)) {
    // The command is replaced by the cleaned script path. Quoting it keeps a path with blanks,
    // such as /w/my hooks/check.sh, one word for bash.
    input.command = singleQuoteShellPath(*script);
    input.mode = std::string(kModeShell);
    input.shell = "bash";
  }
  return input;
}

bool requiresWindowsBashForHook(const HookConfig& hook) {
  if (hook.execution_mode == kModeExec) {
    // In exec mode `bash` with "-lc" and a text qualifies, while `bash` with "run.sh" does not.
    return isBarePOSIXShellWord(hook.command) && hook.argv && hasCommandStringFlag(*hook.argv);
  }
  if (!hook.execution_mode.empty() && hook.execution_mode != kModeShell) return false;
  if (EqualFoldASCII(hook.shell, "bash")) return true;
  // With an empty or "auto" shell, the need depends on the file: its first line has to name a
  // POSIX shell.
  return windowsShellMayUsePOSIXPath(hook.shell) && windowsPOSIXScriptPath(hook.command, hook.cwd).has_value();
}

bool windowsShellMayUsePOSIXPath(std::string_view shell) {
  std::string s = ToLowerASCII(TrimSpace(shell));
  return s.empty() || s == "auto" || s == "bash";
}

// Tries three readings in turn: the whole text as an absolute path, the text inside one pair of
// quotes, then the parsed words. The first reading lets an unquoted path with blanks work.
std::optional<std::string> windowsPOSIXScriptPath(std::string_view command, std::string_view cwd) {
  std::string_view c = TrimSpace(command);
  if (IsAbs(c) && isPOSIXShellScriptFile(c)) return CleanPath(c);
  // Three characters is the least that leaves something between the quotes. Text like "/a.sh"
  // "/b.sh" also matches here, but its inner part is not expected to be a file, so it falls
  // through to the parser, which finds two words.
  if (c.size() >= 3 && ((c.front() == '"' && c.back() == '"') || (c.front() == '\'' && c.back() == '\''))) {
    std::string_view inner = c.substr(1, c.size() - 2);
    if (IsAbs(inner) && isPOSIXShellScriptFile(inner)) return CleanPath(inner);
  }
  std::optional<std::vector<std::string>> words = parseSimpleHookCommandFields(c);
  // A script followed by arguments is more than one word and gives none.
  if (!words || words->size() != 1) return std::nullopt;
  std::string path = (*words)[0];
  // Without a cwd, a relative path is tested against this process's own working directory.
  if (!IsAbs(path) && !TrimSpace(cwd).empty()) path = JoinPath(cwd, path);
  if (!isPOSIXShellScriptFile(path)) return std::nullopt;
  return CleanPath(path);
}

bool isPOSIXShellScriptFile(std::string_view path) {
  std::string p(TrimSpace(path));
  if (p.empty() || isWindowsBatchExecutable(p) || !regularReadable(p)) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // This covers a failed read (-1), an empty file and a bare "#!", and must precede the
  // subtraction of 2, which would wrap as an unsigned size.
  if (n <= 2 || buf[0] != '#' || buf[1] != '!') return false;
  std::string_view head(buf + 2, static_cast<size_t>(n) - 2);
  // If no line break lies within the bytes read, all of them count as the first line.
  head = head.substr(0, head.find('\n'));
  if (TrimSpace(head).empty()) return false;
  // Each field is tested, not just the first, so "#!/usr/bin/env bash" matches on its second.
  // Quotes are stripped per field because a quoted path with blanks is split:
  // Files\Git\bin\bash.exe" loses its quote, directories and suffix and leaves "bash".
  for (std::string word : Fields(head)) {
    word = ToLowerASCII(word);
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.erase(0, 1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.pop_back();
    size_t slash = word.find_last_of("/\\");
    if (slash != std::string::npos) word = word.substr(slash + 1);
    if (HasSuffix(word, ".exe")) word.resize(word.size() - 4);
    if (word == "sh" || word == "ksh" || word == "zsh" || word == "bash" || word == "dash") return true;
  }
  return false;
}

bool isWindowsBatchExecutable(std::string_view path) {
  std::string p = ToLowerASCII(path);
  return HasSuffix(p, ".cmd") || HasSuffix(p, ".bat");
}

bool isBarePOSIXShellWord(std::string_view word) {
  std::string w = ToLowerASCII(TrimSpace(word));
  // A separator or a drive colon means the word names a location, so it is not bare.
  if (w.find_first_of("/\\:") != std::string::npos) return false;
  return w == "sh" || w == "sh.exe" || w == "bash" || w == "bash.exe";
}

// Walks the options as a shell would, up to the first operand, and accepts a "c" only if another
// argument follows it. ["-euo", "pipefail", "-c", "make"] is true: the "o" ends its word and takes
// "pipefail", then "-c" has "make" after it. ["run.sh", "-c", "x"] is false at its first element.
bool hasCommandStringFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || a == "--" || a.empty() || a[0] != '-') return false;
    if (HasPrefix(a, "--")) {
      std::string_view name = std::string_view(a).substr(2);
      // These two long options take the next argument as their value, which must be skipped or it
      // would be read as the first operand. Other long options are passed over alone.
      if (name.find('=') == std::string_view::npos && (name == "init-file" || name == "rcfile")) {
        if (i + 1 >= args.size()) return false;
        ++i;
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (c == 'c') return i + 1 < args.size();
      if (c == 'o' || c == 'O') {
        if (k + 1 == a.size()) {
          if (i + 1 >= args.size()) return false;
          ++i;
        }
        // Letters after an "o" within the same word are not searched for "c".
        break;
      }
    }
  }
  return false;
}

namespace {

// The length of a run of backslashes directly followed by a double quote at
// the start of s; 0 when there is none.
size_t escapedShellQuoteLen(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '\\') ++n;
  // The result counts the backslashes and the quote: \" gives 2 and \\\" gives 4, while
  // backslashes before another character give 0.
  if (n > 0 && n < s.size() && s[n] == '"') return n + 1;
  return 0;
}

}  // namespace

std::optional<std::vector<std::string>> parseSimpleHookCommandFields(std::string_view command) {
  // Tested before trimming, so a trailing line break is refused too.
  if (command.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string_view s = TrimSpace(command);
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      // in_word, not the length of cur, decides whether a word exists, so '' yields an empty word.
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
      continue;
    }
    // Reached outside quotes only, since the quote branches consume their own content: a&b is
    // refused, 'a&b' is a word.
    if (c == '&' || c == ';' || c == '<' || c == '>' || c == '|') return std::nullopt;
    in_word = true;
    // An escaped quote opens a quoted part that runs to the next escaped quote, whatever its
    // number of backslashes. Between them the text is literal, so \"my dir/x.sh\" gives one word,
    // my dir/x.sh.
    if (size_t esc = escapedShellQuoteLen(s.substr(i)); esc > 0) {
      i += esc;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (size_t close = escapedShellQuoteLen(s.substr(i)); close > 0) {
          i += close;
          break;
        }
        cur += s[i++];
      }
      continue;
    }
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      // Appending to cur joins adjoining pieces: a'b c'd becomes the single word ab cd.
      cur += s.substr(i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash vanishes only before the listed characters: "a\"b\c"
        // gives a"b\c.
        if (d == '\\' && i + 1 < s.size() && std::string_view("\n\"$\\`").find(s[i + 1]) != std::string_view::npos) {
          cur += s[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      continue;
    }
    cur += c;
    ++i;
  }
  if (in_word) words.push_back(std::move(cur));
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace tw::hook
