#include <cctype>

#include "base/strings.h"
#include "sandbox/shell.h"

namespace tw::sandbox {

namespace {

constexpr std::string_view kPowerShellUTF8Prelude =
    "if($ExecutionContext.SessionState.LanguageMode -eq 'FullLanguage'){try{[Console]::OutputEncoding=[Text."
    "UTF8Encoding]::new($false)}catch{};try{$OutputEncoding=[Text.UTF8Encoding]::new($false)}catch{}};";
constexpr std::string_view kPowerShellFileEncoding =
    "if($PSVersionTable.PSVersion.Major -lt 6){try{$PSDefaultParameterValues['Out-File:Encoding']='utf8'}catch{}};";

bool IsNullRedirectWordEnd(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case ')':
    case ']':
      return true;
    default:
      return false;
  }
}

// The length of the null sink at the start of s, or 0. Only the first sink
// whose text stands there decides.
size_t ConsumeNullSink(std::string_view s) {
  struct Sink {
    std::string_view text;
    bool fold;
  };
  for (const Sink& sink : {Sink{"/dev/null", false}, Sink{"$null", true}, Sink{"nul", true}}) {
    if (s.size() < sink.text.size()) continue;
    std::string_view head = s.substr(0, sink.text.size());
    if (sink.fold ? !EqualFoldASCII(head, sink.text) : head != sink.text) continue;
    if (s.size() == sink.text.size() || IsNullRedirectWordEnd(s[sink.text.size()])) return sink.text.size();
    return 0;
  }
  return 0;
}

// A null redirection at the start of s: the operator as written and the
// length consumed (operator, blanks, sink), or nothing.
bool ConsumeNullRedirect(std::string_view s, std::string_view* op, size_t* consumed) {
  size_t i = 0;
  if (!s.empty() && s[0] == '&') {
    if (s.size() < 2 || s[1] != '>') return false;
    i = 2;
  } else {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '>') return false;
    ++i;
  }
  if (i < s.size() && s[i] == '>') ++i;
  size_t op_len = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t sink = ConsumeNullSink(s.substr(i));
  if (sink == 0) return false;
  *op = s.substr(0, op_len);
  *consumed = i + sink;
  return true;
}

}  // namespace

std::string PowerShellUTF8Script(std::string_view script) {
  std::string out(kPowerShellUTF8Prelude);
  out += script;
  return out;
}

std::string NormalizeNullRedirects(std::string_view command, std::string_view null_device) {
  std::string out;
  out.reserve(command.size());
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        out += command[++i];
      } else if (c == '`' && i + 1 < command.size()) {
        out += command[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      out += c;
      quote = c;
      continue;
    }
    if (c == '\\' || c == '`') {
      out += c;
      if (i + 1 < command.size()) out += command[++i];
      continue;
    }
    std::string_view op;
    size_t consumed = 0;
    if (ConsumeNullRedirect(command.substr(i), &op, &consumed)) {
      out += op;
      out += null_device;
      i += consumed - 1;
      continue;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> Shell::Argv(std::string_view command) const {
  std::string program = path.empty() ? std::string(String(kind)) : path;
  if (kind == ShellKind::kPowerShell) {
    std::string script(kPowerShellUTF8Prelude);
    script += kPowerShellFileEncoding;
    script += NormalizeNullRedirects(command, "$null");
    return {program, "-NoProfile", "-NonInteractive", "-Command", script};
  }
  return {program, "-c", NormalizeNullRedirects(command, "/dev/null")};
}

bool Shell::SupportsChaining() const {
  if (kind != ShellKind::kPowerShell) return true;
  size_t cut = path.find_last_of("/\\");
  std::string base =
      ToLowerASCII(cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1));
  return base == "pwsh" || base == "pwsh.exe";
}

}  // namespace tw::sandbox
