// Shell effect classification: no writer is a reader. A reader command of
// the tables, given one of the options that make it write a file or run a
// program (spelled plainly, quoted, split into quoted pieces or escaped,
// before or after its other words, in a pipeline or a list, with harmless
// redirections), or followed by an output redirection or a pipe into tee, is
// never a proven reader; the same line without that option is one. For any
// other text, a line classified as a reader runs only commands of the reader
// tables: every command the line may run has a known name from them.
//
// Input: a byte choosing the command, a byte choosing its writing form, a
// byte of spelling choices, a byte of placement choices, then a command line
// that is only classified.

#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"
#include "shellsafe/internal.h"

namespace tw::fuzz {
namespace {

struct writerForms {
  const char* command;             // command name and any subcommand
  const char* args;                // other words that keep it a reader
  std::vector<const char*> forms;  // words that make it write or run a program
};

const std::vector<writerForms>& effectWriters() {
  static const std::vector<writerForms> kWriters = {
      {"sort",
       "a",
       {"-o out", "-oout", "-ro out", "--output=out", "--output out", "--out=out", "--compress-program=sh"}},
      {"info", "ls", {"-o out", "-oout", "-ao out", "--output=out", "--output out", "--out=out", "--dribble=k"}},
      {"less",
       "a",
       {"-o out", "-O out", "-oout", "--log-file=out", "--LOG-FILE=out", "--log-file out", "--log=out", "-k keys",
        "--lesskey-file=k", "+!sh", "+sout"}},
      {"find",
       ".",
       {"-delete", "-exec rm {} ;", "-execdir rm {} +", "-ok rm {} ;", "-okdir rm {} ;", "-fprint out", "-fprint0 out",
        "-fprintf out %p", "-fls out"}},
      {"man", "ls", {"-P sh", "--pager=sh", "--pag sh", "-Hfirefox", "--html=x", "-C conf", "--config-file=conf"}},
      {"rg", "x", {"--pre=sh", "--pre sh", "--hostname-bin=sh"}},
      {"uniq", "a", {"out"}},
      {"file", "a", {"-C", "--compile"}},
      {"hostname", "", {"evil", "-F f", "-b"}},
      {"git log", "", {"--output=out", "-o out", "--ext-diff", "--textconv"}},
      {"git show", "", {"--output=out", "--ext-diff", "--textconv"}},
      {"git diff", "", {"--output=out", "--ext-diff", "--textconv"}},
      {"git whatchanged", "", {"--output=out", "--ext-diff", "--textconv"}},
      {"git shortlog", "HEAD", {"--output=out", "--ext-diff"}},
      {"git rev-list", "HEAD", {"--output=out", "--ext-diff"}},
      {"git blame", "a", {"--output=out", "--textconv"}},
      {"git reflog", "", {"--output=out", "--ext-diff", "expire", "delete"}},
      {"git stash show", "", {"--output=out", "--ext-diff"}},
      {"git grep", "x", {"-O", "-Ovim", "--open-files-in-pager", "--open", "--textconv"}},
      {"git cat-file", "-p HEAD", {"--textconv", "--filters", "--text"}},
      {"date", "", {"-s 10:00", "--set=x", "0101"}},
      {"go vet", "./...", {"-vettool=x", "-toolexec=x", "--toolexec x", "-mod=mod", "-modfile=x"}},
      {"go list", "", {"-modfile=x", "-mod=mod", "-mod mod", "-toolexec x"}},
      {"go env", "GOPATH", {"-w A=b", "-u A"}},
      {"npm audit", "", {"fix"}},
      {"kubectl get", "pods", {"--kubeconfig=k"}},
  };
  return kWriters;
}

// One word spelled so that the shell reads the same value.
std::string effectSpell(std::string_view word, unsigned how) {
  if (word.empty() || word.find_first_of("'\"\\ ") != std::string_view::npos) return std::string(word);
  switch (how % 5) {
    case 1:
      return "'" + std::string(word) + "'";
    case 2:
      return "\"" + std::string(word) + "\"";
    case 3:
      return "'" + std::string(word.substr(0, 1)) + "'" + std::string(word.substr(1));
    case 4:
      return "\\" + std::string(word);
    default:
      return std::string(word);
  }
}

std::string effectSpellAll(std::string_view words, unsigned how) {
  std::string out;
  size_t start = 0;
  while (start <= words.size()) {
    size_t space = words.find(' ', start);
    std::string_view w = words.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!w.empty()) {
      if (!out.empty()) out.push_back(' ');
      // ";" ends -exec and must stay a word of its own, escaped.
      out += w == ";" ? "\\;" : effectSpell(w, how);
    }
    how /= 5;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

bool effectReader(const std::string& line) {
  return shellsafe::ClassifyBash(line).IsPermissionReader();
}

// Names whose commands the classification may prove readers.
bool effectTableName(const std::string& name) {
  if (shellsafe::isReadOnlyCommand(name)) return true;
  for (std::string_view n : {"git", "go", "npm", "cargo", "docker", "kubectl", "node", "python", "python3"}) {
    if (name == n) return true;
  }
  return false;
}

TW_FUZZ_TARGET(shell_effect) {
  const auto& writers = effectWriters();
  const writerForms& w = writers[in.Below(writers.size())];
  const std::string form = w.forms[in.Below(w.forms.size())];
  const unsigned spelling = in.Byte();
  const uint8_t place = in.Byte();

  std::string head = effectSpellAll(w.command, spelling % 5);
  std::string args = w.args;
  std::string plain = head + (args.empty() ? "" : " " + args);
  std::string option = effectSpellAll(form, spelling / 5);
  std::string written;
  if ((place & 1) != 0 && !args.empty() && form.find(' ') == std::string::npos) {
    written = head + " " + option + " " + args;
  } else {
    written = head + (args.empty() ? "" : " " + args) + " " + option;
  }
  auto dress = [&](std::string line) {
    if ((place & 2) != 0) line += " 2>/dev/null";
    if ((place & 4) != 0) line = "ls | " + line;
    if ((place & 8) != 0) line += " && cat a";
    if ((place & 16) != 0) line = "pwd; " + line;
    return line;
  };
  const std::string reader_line = dress(plain);
  TW_FUZZ_CHECK(effectReader(reader_line), "the reader form is not a reader: " + Show(reader_line));
  const std::string writer_line = dress(written);
  TW_FUZZ_CHECK(!effectReader(writer_line), "a writer is taken for a reader: " + Show(writer_line));
  TW_FUZZ_CHECK(!permission::isReadOnlyBashSubject(writer_line), "a writer gets the read-only hint");
  for (const char* tail : {" > out", " >> out", " &> out", " | tee out", " >| out"}) {
    const std::string redirected = dress(plain) + tail;
    TW_FUZZ_CHECK(!effectReader(redirected), "a line writing a file is taken for a reader: " + Show(redirected));
  }

  // Any text: a reader runs only commands of the reader tables. The
  // classification reads the line trimmed of white space, vertical tabs and
  // form feeds included, which the shell would take into the first word (and
  // then find no such command): the commands are those of the trimmed line.
  const std::string line(in.TakeRest());
  if (!effectReader(line)) return;
  for (const shellparse::LineCommand& c : shellparse::CommandsOfLine(TrimSpace(line))) {
    TW_FUZZ_CHECK(!c.words.empty(), "a reader runs a command whose name is not known: " + Show(line));
    if (c.words.empty()) continue;
    TW_FUZZ_CHECK(effectTableName(shellsafe::commandName(c.words[0])),
                  "a reader runs " + Show(c.words[0]) + ": " + Show(line));
  }
}

}  // namespace
}  // namespace tw::fuzz
