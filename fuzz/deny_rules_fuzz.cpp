// Permission deny rules against the shell: a denied command, spelled in one
// of its quoted or escaped forms and wrapped in nesting forms chosen by the
// input (substitutions, subshells, groups, compound bodies, functions,
// wrappers that run their arguments, a shell's -c text, eval), is denied in
// the mode "allow"; the same line with a harmless command in its place is
// allowed. Any other text decides without failing.
//
// Bash itself judges the rest of the input: when the policy allows it with
// rm denied, bash running it in a read-only box must not run rm.
// A line that is not allowed stays refused as the arguments of programs that
// no list knows and as a shell's -c text (the corpus holds the forms that
// once slipped through: programs running their arguments, interpreters,
// scripts, bash running code from data, shells reading start-up files the
// line writes, flags in another order).
//
// Input: a byte choosing the spelling, a byte giving the number of nesting
// forms, one byte per form, a NUL-terminated field of argument text, and
// the rest, a command line that is only decided.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "permission/policy.h"
#include "shellparse/shellparse.h"

namespace tw::fuzz {
namespace {

using permission::Decision;

// A line and whether it is one simple command (so that a wrapper can take it).
struct nestedLine {
  std::string text;
  bool simple = true;
};

std::string denyQuoteSingle(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string denyQuoteDouble(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Wraps `x` in nesting form `form`; false when the form does not apply.
bool denyWrap(nestedLine& x, uint8_t form) {
  const std::string& t = x.text;
  bool has_newline = t.find('\n') != std::string::npos;
  // After a here-document the line already ends: no ";" may follow.
  const std::string end = t.ends_with('\n') ? "" : ";";
  // "((", "$((" and "<((" would open arithmetic: keep the parentheses apart.
  const std::string open = t.starts_with("(") ? " " : "";
  nestedLine out;
  switch (form % 36) {
    case 0:
      out = {"echo $(" + open + t + ")", true};
      break;
    case 1:
      if (t.find_first_of("`\\$") != std::string::npos) return false;
      out = {"echo `" + t + "`", true};
      break;
    case 2:
      out = {"(" + open + t + ")", false};
      break;
    case 3:
      out = {"{ " + t + end + " }", false};
      break;
    case 4:
      out = {"if true; then " + t + end + " fi", false};
      break;
    case 5:
      out = {"if false; then :; else " + t + end + " fi", false};
      break;
    case 6:
      out = {"while true; do " + t + end + " done", false};
      break;
    case 7:
      out = {"until false; do " + t + end + " done", false};
      break;
    case 8:
      out = {"for i in 1 2; do " + t + end + " done", false};
      break;
    case 9:
      out = {"case a in a) " + t + (end.empty() ? "" : " ") + ";; esac", false};
      break;
    case 10:
      if (t.starts_with("!")) return false;
      out = {"! " + t, false};
      break;
    case 11:
      out = {"f() { " + t + end + " }; f", false};
      break;
    case 12:
      out = {x.simple ? "coproc " + t : "coproc { " + t + end + " }", false};
      break;
    case 13:
      out = {x.simple ? "time " + t : "time { " + t + end + " }", false};
      break;
    case 14:
      out = {"x=$(" + open + t + ")", false};
      break;
    case 15:
      out = {"cat <(" + open + t + ")", true};
      break;
    case 16:
      out = {"ls && true & " + t, false};
      break;
    case 17:
      out = {"true; " + t, false};
      break;
    case 18:
      out = {"false || " + t, false};
      break;
    case 19:
      out = {"bash -c " + denyQuoteSingle(t), true};
      break;
    case 20:
      out = {"sh -ec " + denyQuoteDouble(t), true};
      break;
    case 21:
      out = {"eval " + denyQuoteSingle(t), true};
      break;
    case 22:
      out = {"echo \"$(" + open + t + ")\"", true};
      break;
    case 23:
      if (has_newline) return false;
      out = {"cat <<EOF\n$(" + open + t + ")\nEOF\n", false};
      break;
    case 24:
      if (!x.simple) return false;
      out = {"ls | " + t, false};
      break;
    default: {
      if (!x.simple) return false;
      static const char* const kWrappers[] = {
          "env",       "env -i A=1", "command",           "nohup",      "exec",         "sudo", "sudo -u root", "nice",
          "nice -n 5", "timeout 5",  "timeout -s KILL 5", "ls | xargs", "/usr/bin/env",
      };
      size_t i = (form % 36) - 25;
      if (i >= std::size(kWrappers)) {
        out = {"find . -exec " + t + " \\;", true};
      } else {
        out = {std::string(kWrappers[i]) + " " + t, true};
      }
      break;
    }
  }
  x = std::move(out);
  return true;
}

// The oracle: whether bash, running the line, runs rm. The line runs in a
// bubblewrap box whose root is read-only, without network, with a scratch
// directory as its workspace, and with rm replaced by a program that leaves
// a mark; it is killed after two seconds. nullopt when the box cannot be
// made here.
std::optional<bool> bashRunsRm(std::string_view line) {
  static const bool usable = std::system(
                                 "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-all "
                                 "--die-with-parent true >/dev/null 2>&1") == 0;
  if (!usable) return std::nullopt;
  char dir_template[] = "/tmp/tw-deny-oracle-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return std::nullopt;
  const std::filesystem::path dir(dir_template);
  std::filesystem::create_directory(dir / "work");
  std::ofstream(dir / "work" / "a.txt") << "alpha";
  std::ofstream(dir / "line.sh") << line << "\n";
  std::ofstream(dir / "rm") << "#!/bin/sh\necho ran >> /tmp/box/ran\n";
  ::chmod((dir / "rm").c_str(), 0755);
  const std::string d = dir.string();
  const std::string cmd = "bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp --bind " + d +
                          " /tmp/box --ro-bind " + d +
                          "/rm /usr/bin/rm --unshare-all --die-with-parent --new-session --chdir /tmp/box/work " +
                          "timeout -s KILL 2 bash /tmp/box/line.sh </dev/null >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  const bool ran = std::filesystem::exists(dir / "ran");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ran;
}

TW_FUZZ_TARGET(deny_rules) {
  static const char* const kSpellings[] = {"rm", "'rm'", "\"rm\"", "\\rm", "r''m", "/bin/rm", "/usr/bin/rm", "\"r\"m"};
  const char* spelling = kSpellings[in.Below(std::size(kSpellings))];
  size_t layers = in.Below(6);
  std::vector<uint8_t> forms;
  for (size_t i = 0; i < layers; ++i) forms.push_back(in.Byte());
  // Plain argument words: letters, digits and a few marks.
  std::vector<std::string> args;
  std::string word;
  for (char c : in.Field()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '/' || c == '-';
    if (plain && !(word.empty() && c == '-')) {
      word.push_back(c);
    } else if (!word.empty()) {
      args.push_back(std::move(word));
      word.clear();
    }
    if (args.size() == 3) break;
  }
  if (!word.empty() && args.size() < 3) args.push_back(word);
  std::string arg_text;
  for (const std::string& a : args) arg_text += " " + a;

  nestedLine denied{spelling + arg_text, true};
  nestedLine harmless{"ls" + arg_text, true};
  for (uint8_t form : forms) {
    if (!denyWrap(denied, form)) continue;
    denyWrap(harmless, form);
  }

  permission::Policy prefix = permission::New("allow", {}, {}, {"Bash(rm:*)"});
  TW_FUZZ_CHECK(prefix.DecideSubject("bash", false, denied.text) == Decision::kDeny,
                "a denied command ran undenied: " + Show(denied.text));
  TW_FUZZ_CHECK(prefix.DecideSubject("bash", false, harmless.text) == Decision::kAllow,
                "a harmless line was not allowed: " + Show(harmless.text));
  if (!args.empty()) {
    permission::Policy pattern = permission::New("allow", {}, {}, {"Bash(rm ?*)"});
    TW_FUZZ_CHECK(pattern.DecideSubject("bash", false, denied.text) == Decision::kDeny,
                  "a denied command ran undenied by a pattern rule: " + Show(denied.text));
  }

  // Any text: the commands of a line and its decision come without failing;
  // a command whose name is not known is never complete (an entry without
  // words that is complete stands for a compound command's redirections).
  const std::string_view line = in.TakeRest();
  for (const shellparse::LineCommand& c : shellparse::CommandsOfLine(line)) {
    TW_FUZZ_CHECK(!c.words.empty() || !c.complete || !c.reads.empty() || !c.writes.empty(),
                  "a complete command without words");
  }
  const Decision decided = prefix.DecideSubject("bash", false, line);
  // Bash is the judge of what runs: a line that the policy allows with rm
  // denied does not run rm.
  // The box itself is checked once: it sees rm run, and only then.
  static const bool oracle_sees = bashRunsRm("rm a.txt").value_or(true) && !bashRunsRm("ls a.txt").value_or(false);
  TW_FUZZ_CHECK(oracle_sees, "the oracle's box does not tell whether rm ran");
  if (decided == Decision::kAllow && !line.empty() && line.size() < 4096 && line.find('\0') == std::string_view::npos) {
    std::optional<bool> ran = bashRunsRm(line);
    TW_FUZZ_CHECK(!ran.value_or(false), "bash ran rm in an allowed line: " + Show(std::string(line)));
  }
  // The decision does not depend on a list of wrappers: a denied line is
  // not allowed as the arguments of programs nobody knows (asked only bash
  // itself can run, as a builtin: those need a shell), and no refused line is
  // allowed as a shell's -c text.
  if (decided != Decision::kAllow && line.size() < 512) {
    const std::string text(line);
    if (decided == Decision::kDeny && shellparse::SplitTopLevel(text).segments.size() == 1 &&
        text.find_first_of("\n#") == std::string::npos) {
      for (const char* wrapper : {"./fwd ", "flock /dev/null ", "ionice -c3 "}) {
        TW_FUZZ_CHECK(prefix.DecideSubject("bash", false, wrapper + text) != Decision::kAllow,
                      "a wrapper nobody knows let a refused line run: " + Show(wrapper + text));
      }
    }
    TW_FUZZ_CHECK(prefix.DecideSubject("bash", false, "bash -c " + denyQuoteSingle(text)) != Decision::kAllow,
                  "a shell's -c text let a refused line run: " + Show(text));
  }
}

}  // namespace
}  // namespace tw::fuzz
