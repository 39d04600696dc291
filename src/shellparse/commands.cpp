// The commands a line may run (CommandsOfLine): every simple command of the
// tree, then, word by word, the commands that wrappers, shells, eval, trap,
// xargs and find -exec run with their arguments.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace tw::shellparse {

using namespace std::string_view_literals;

namespace {

// One word of a command: its value when it is fixed, and whether it may
// begin with "-" (a fixed word that does; a word that is not fixed unless a
// fixed text other than "-" leads it).
struct cmdWord {
  std::optional<std::string> value;
  bool may_be_option = true;
  std::string_view raw;  // the word as written
};
using cmdWords = std::vector<cmdWord>;

// Deepest reading again of a text (a shell's -c text inside eval inside ...).
constexpr int kMaxCommandRereads = 8;
// Most wrappers taken off one command.
constexpr int kMaxUnwraps = 64;

// The value of a word when it is fixed before the line runs: bare literals
// without glob characters, single-quoted text (a `$'…'` only without escapes,
// which are not decoded here), double-quoted literals.
cmdWord fixedWord(const File& f, uint32_t word) {
  cmdWord out;
  const Node& w = f.At(word);
  if (w.kind != NodeKind::kWord) return out;
  out.raw = f.Text(word);
  std::string value;
  std::optional<std::string> bracket_lead;  // the text before an open "["
  // A part that is not fixed: the word may begin with "-" unless a fixed
  // text that does not leads it.
  auto notFixed = [&](const std::string& lead) {
    out.may_be_option = lead.empty() || lead[0] == '-';
    return out;
  };
  for (uint32_t pid : f.List(w.list)) {
    const Node& p = f.At(pid);
    switch (p.kind) {
      case NodeKind::kLit: {
        std::string_view v = p.value;
        for (size_t i = 0; i < v.size(); ++i) {
          char c = v[i];
          if (c == '\\') {
            ++i;
          } else if (c == '*' || c == '?') {
            return notFixed(value + UnescapeLit(v.substr(0, i), false));
          } else if (c == ']' && bracket_lead) {
            return notFixed(*bracket_lead);
          } else if (c == '[' && !bracket_lead) {
            bracket_lead = value + UnescapeLit(v.substr(0, i), false);
          }
        }
        value += UnescapeLit(v, false);
        break;
      }
      case NodeKind::kSglQuoted:
        if ((p.flags & kQuoteDollar) != 0 && p.value.find('\\') != std::string_view::npos) return notFixed(value);
        value.append(p.value);
        break;
      case NodeKind::kDblQuoted:
        for (uint32_t inner : f.List(p.list)) {
          const Node& ip = f.At(inner);
          if (ip.kind != NodeKind::kLit) return notFixed(value);
          value += UnescapeLit(ip.value, true);
        }
        break;
      default:
        return notFixed(value);
    }
  }
  out.may_be_option = !value.empty() && value[0] == '-';
  out.value = std::move(value);
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// How a wrapper reads its options before the command it runs.
struct wrapperSpec {
  std::string_view name;
  std::string_view value_letters;     // short options taking a value: the rest of the word, else the next word
  std::string_view attached_letters;  // short options whose value can only be the rest of the word
  std::string_view value_longs;       // long options taking the next word, each between blanks
  size_t operands = 0;                // words between the options and the command (timeout's duration)
  bool assignments = false;           // NAME=value words may stand before the command
  bool lone_dash = false;             // a lone "-" is an option
};

constexpr wrapperSpec kWrappers[] = {
    {"env", "uCSa", "", " --unset --chdir --split-string --argv0 ", 0, true, true},
    {"command", "", "", "", 0, false, false},
    {"builtin", "", "", "", 0, false, false},
    {"exec", "a", "", "", 0, false, false},
    {"nohup", "", "", "", 0, false, false},
    {"time", "of", "", " --output --format ", 0, false, false},
    {"sudo", "CcDgpRrTtUu", "h",
     " --close-from --login-class --chdir --group --host --prompt --chroot --role --type --command-timeout "
     "--other-user --user ",
     0, true, false},
    {"doas", "uC", "", "", 0, false, false},
    {"nice", "n", "", " --adjustment ", 0, false, false},
    {"timeout", "sk", "", " --signal --kill-after ", 1, false, false},
    {"stdbuf", "ioe", "", " --input --output --error ", 0, false, false},
    {"setsid", "", "", "", 0, false, false},
    {"chroot", "", "", " --userspec --groups ", 1, false, false},
    {"busybox", "", "", "", 0, false, false},
    {"xargs", "adEILnPs", "eil", " --arg-file --delimiter --max-args --max-procs --max-chars --process-slot-var ", 0,
     false, false},
};

const wrapperSpec* wrapperFor(std::string_view name) {
  for (const wrapperSpec& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool isShellName(std::string_view name) {
  for (std::string_view s : {"sh"sv, "bash"sv, "dash"sv, "zsh"sv, "ksh"sv, "mksh"sv, "ash"sv, "yash"sv, "fish"sv}) {
    if (name == s) return true;
  }
  return false;
}

bool hasNameChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Variables whose value names code that bash or the programs it starts load
// or run (start-up files of shells, the shell that script, tmux and the
// like start), or the directories commands are found in.
bool isCodeVariable(std::string_view name) {
  for (std::string_view v : {"BASH_ENV"sv,
                             "ENV"sv,
                             "ZDOTDIR"sv,
                             "SHELL"sv,
                             "PROMPT_COMMAND"sv,
                             "PS0"sv,
                             "PS1"sv,
                             "PS2"sv,
                             "PS3"sv,
                             "PS4"sv,
                             "LD_PRELOAD"sv,
                             "LD_AUDIT"sv,
                             "LD_LIBRARY_PATH"sv,
                             "DYLD_INSERT_LIBRARIES"sv,
                             "DYLD_LIBRARY_PATH"sv,
                             "PATH"sv,
                             "SHELLOPTS"sv,
                             "BASHOPTS"sv,
                             "BASH_LOADABLES_PATH"sv,
                             "EXECIGNORE"sv,
                             "GLOBIGNORE"sv,
                             "IFS"sv,
                             "CDPATH"sv,
                             "NODE_OPTIONS"sv,
                             "PERL5OPT"sv,
                             "PERL5LIB"sv,
                             "PYTHONSTARTUP"sv,
                             "PYTHONPATH"sv,
                             "RUBYOPT"sv,
                             "GIT_CONFIG_PARAMETERS"sv,
                             "GIT_CONFIG_GLOBAL"sv,
                             "GIT_EXEC_PATH"sv}) {
    if (name == v) return true;
  }
  return HasPrefix(name, "BASH_FUNC_");
}

// An awk program: it runs a command through system(), a pipe or a
// co-process, or loads an extension.
bool awkProgramRunsCommands(std::string_view program) {
  return program.find("system") != std::string_view::npos || program.find('|') != std::string_view::npos ||
         program.find('@') != std::string_view::npos;
}

// A sed script that may run a command (e, the e flag of s) or write a file
// (w, W, the w flag of s), read commands by command; what it cannot read
// counts as such.
bool sedScriptRunsOrWrites(std::string_view s) {
  size_t i = 0;
  auto skipDelimited = [&](char d) {
    // Up to the next unescaped delimiter; false when there is none.
    while (i < s.size() && s[i] != d) {
      if (s[i] == '\\') ++i;
      if (s[i] == '\n' && d != '\n') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!') {
      ++i;
      continue;
    }
    // Addresses: numbers, $, /re/, \cREc, ranges and steps.
    if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+') {
      ++i;
      continue;
    }
    if (c == '/') {
      ++i;
      if (!skipDelimited('/')) return true;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) return true;
      char d = s[i + 1];
      i += 2;
      if (!skipDelimited(d)) return true;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case 's': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (d == '\n' || d == '\\') return true;
        if (!skipDelimited(d) || !skipDelimited(d)) return true;
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'e' || s[i] == 'w' || s[i] == 'W') return true;
          ++i;
        }
        break;
      }
      case 'y': {
        if (i >= s.size()) return true;
        char d = s[i++];
        if (!skipDelimited(d) || !skipDelimited(d)) return true;
        break;
      }
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'b':
      case 't':
      case 'T':
      case ':':
      case 'q':
      case 'Q':
      case 'l':
      case 'L':
        // Text, a file name or a label up to the end of the line (labels
        // and the rest also end at ";").
        while (i < s.size() && s[i] != '\n' && !(s[i] == ';' && c != 'a' && c != 'i' && c != 'c')) ++i;
        break;
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      default:
        // e, w, W, and anything this reading does not know.
        return true;
    }
  }
  return false;
}

// The options of a wrapper: where its command starts and which options with
// which values were given.
struct wrapperOptions {
  enum Outcome { kCommand, kNoCommand, kUnknown } outcome = kNoCommand;
  size_t at = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> given;
  const std::optional<std::string>* value(std::string_view option) const {
    for (const auto& [name, v] : given) {
      if (name == option) return &v;
    }
    return nullptr;
  }
};

wrapperOptions scanWrapperOptions(const cmdWords& w, size_t from, const wrapperSpec& spec) {
  wrapperOptions r;
  size_t j = from;
  while (j < w.size()) {
    // A word whose value is not known may be an option that takes the next
    // word, or the command itself.
    if (!w[j].value) {
      r.outcome = wrapperOptions::kUnknown;
      return r;
    }
    const std::string& a = *w[j].value;
    if (a == "--") {
      ++j;
      break;
    }
    if (spec.assignments && IsAssignment(a)) {
      ++j;
      continue;
    }
    if (a == "-" && spec.lone_dash) {
      r.given.emplace_back("-", std::string());
      ++j;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (a[1] == '-') {
      size_t eq = a.find('=');
      std::string key = a.substr(0, eq);
      if (eq != std::string::npos) {
        r.given.emplace_back(key, a.substr(eq + 1));
        ++j;
      } else if (spec.value_longs.find(" " + key + " ") != std::string_view::npos) {
        r.given.emplace_back(key, j + 1 < w.size() ? w[j + 1].value : std::optional<std::string>(std::string()));
        j += 2;
      } else if (key.size() > 2 && spec.value_longs.find(" " + key) != std::string_view::npos) {
        // An abbreviation of an option that takes a value, or of another
        // option: where the command starts is not known.
        r.outcome = wrapperOptions::kUnknown;
        return r;
      } else {
        r.given.emplace_back(key, std::string());
        ++j;
      }
      continue;
    }
    size_t step = 1;
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      std::string name{'-', c};
      if (spec.attached_letters.find(c) != std::string_view::npos) {
        r.given.emplace_back(name, a.substr(k + 1));
        break;
      }
      if (spec.value_letters.find(c) != std::string_view::npos) {
        if (k + 1 < a.size()) {
          r.given.emplace_back(name, a.substr(k + 1));
        } else {
          r.given.emplace_back(name, j + 1 < w.size() ? w[j + 1].value : std::optional<std::string>(std::string()));
          step = 2;
        }
        break;
      }
      r.given.emplace_back(name, std::string());
    }
    j += step;
  }
  j += spec.operands;
  if (j >= w.size()) return r;
  r.outcome = wrapperOptions::kCommand;
  r.at = j;
  return r;
}

class commandReader {
 public:
  explicit commandReader(std::vector<LineCommand>& out) : out_(out) {}

  void readText(std::string_view text, int depth) {
    if (TrimSpace(text).empty()) return;
    if (depth > kMaxCommandRereads) return unknown();
    auto parsed = ParseBash(text);
    if (!parsed.ok()) return unknown();
    readFile(*parsed, depth);
  }

  // The commands of a parsed text. Brace splitting adds nodes to `f`.
  void readFile(File& f, int depth) {
    std::vector<uint32_t> calls;
    std::vector<uint32_t> other_stmts;
    std::unordered_map<uint32_t, uint32_t> stmt_of;
    bool hidden = false;
    WalkFile(f, [&](uint32_t id, const Node& n) {
      if (n.kind == NodeKind::kStmt && !n.list.empty()) {
        if (n.a != kNoNode && f.At(n.a).kind == NodeKind::kCall && !f.At(n.a).list.empty()) {
          stmt_of[n.a] = id;
        } else {
          other_stmts.push_back(id);
        }
      }
      if (n.kind == NodeKind::kCall && !n.list.empty()) calls.push_back(id);
      if (!hidden && hiddenNode(f, id, n)) hidden = true;
      return true;
    });
    if (hidden) unknown();
    for (uint32_t stmt : other_stmts) {
      // Redirections of a compound command: the files it reads and writes.
      LineCommand c;
      c.complete = true;
      redirections(f, stmt, c);
      if (!c.reads.empty() || !c.writes.empty()) out_.push_back(std::move(c));
    }
    for (uint32_t call : calls) {
      // Brace splitting adds nodes and lists: copy the word list first.
      auto list = f.List(f.At(call).list);
      std::vector<uint32_t> word_ids(list.begin(), list.end());
      cmdWords words;
      words.reserve(word_ids.size());
      for (uint32_t w : word_ids) {
        SplitBraces(f, w);
        words.push_back(fixedWord(f, w));
      }
      LineCommand context;
      for (uint32_t a : f.List(f.At(call).list2)) appendText(context.text, f.Text(a));
      if (auto it = stmt_of.find(call); it != stmt_of.end()) redirections(f, it->second, context);
      readCommand(std::move(words), false, depth, context);
    }
  }

 private:
  static void appendText(std::string& out, std::string_view t) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }

  // The redirections of a statement: their texts (here-document bodies
  // included) and the fixed files they read and write.
  static void redirections(const File& f, uint32_t stmt, LineCommand& c) {
    for (uint32_t r : f.List(f.At(stmt).list)) {
      const Node& n = f.At(r);
      if (n.b != kNoNode) appendText(c.text, f.Text(n.b));
      if (n.c != kNoNode) appendText(c.text, f.Text(n.c));
      if (n.b == kNoNode) continue;
      auto op = static_cast<RedirOp>(n.op);
      std::optional<std::string> target = fixedWord(f, n.b).value;
      if (!target) continue;
      bool descriptor =
          !target->empty() && (target->find_first_not_of("0123456789") == std::string::npos || *target == "-");
      if (op == RedirOp::kIn || op == RedirOp::kInOut) c.reads.push_back(*target);
      if (op == RedirOp::kOut || op == RedirOp::kAppend || op == RedirOp::kClobber || op == RedirOp::kAll ||
          op == RedirOp::kAppendAll || op == RedirOp::kInOut || (op == RedirOp::kDupOut && !descriptor)) {
        c.writes.push_back(*target);
      }
    }
  }

  // Syntax through which bash runs code that the line does not show:
  // arithmetic over names (a name's value may hold an array subscript with a
  // substitution, evaluated there), subscripted or integer declarations,
  // assignments of code variables, prompt and indirect expansions.
  static bool hiddenNode(const File& f, uint32_t id, const Node& n) {
    switch (n.kind) {
      case NodeKind::kArithmCmd:
      case NodeKind::kArithmExp:
      case NodeKind::kCStyleLoop:
      case NodeKind::kLetClause: {
        std::string_view t = f.Text(id);
        if (n.kind == NodeKind::kLetClause && HasPrefix(t, "let")) t.remove_prefix(3);
        return hasNameChar(t);
      }
      case NodeKind::kTestClause:
        for (uint32_t w : f.List(n.list)) {
          std::string_view t = f.Text(w);
          for (std::string_view op : {"-eq"sv, "-ne"sv, "-lt"sv, "-le"sv, "-gt"sv, "-ge"sv, "-v"sv, "-R"sv}) {
            if (t == op) return true;
          }
        }
        return false;
      case NodeKind::kDeclClause: {
        std::string_view t = f.Text(id);
        if (t.find('[') != std::string_view::npos) return true;
        for (uint32_t w : f.List(n.list)) {
          const Node& wn = f.At(w);
          if (wn.kind != NodeKind::kWord) continue;
          std::string_view wt = f.Text(w);
          if (HasPrefix(wt, "-") &&
              (wt.find('i') != std::string_view::npos || wt.find('n') != std::string_view::npos)) {
            return true;
          }
          if (!HasPrefix(wt, "-") && wt.find('=') == std::string_view::npos && !IsAssignment(wt)) {
            // A name that is not fixed, or an option that may be -i or -n.
            if (!fixedWord(f, w).value) return true;
          }
        }
        return false;
      }
      case NodeKind::kAssign:
        if (isCodeVariable(n.value)) return true;
        return n.a != kNoNode && hasNameChar(f.Text(n.a));
      case NodeKind::kWordIter:
        // for BASH_ENV in x.sh; do ...: the loop assigns its variable.
        return isCodeVariable(n.value);
      case NodeKind::kParamExp: {
        if ((n.flags & kParamShort) != 0) return false;
        std::string_view t = f.Text(id);
        // ${BASH_ENV:=x.sh} assigns the variable when it is unset or empty.
        if (isCodeVariable(n.value) && HasPrefix(t, "${") && t.size() > 2 + n.value.size()) {
          std::string_view op = t.substr(2 + n.value.size());
          if (HasPrefix(op, "[")) op.remove_prefix(std::min(op.size(), op.find(']') + 1));
          if (HasPrefix(op, "=") || HasPrefix(op, ":=")) return true;
        }
        if (HasPrefix(t, "${!") && !HasSuffix(t, "*}") && !HasSuffix(t, "@}")) return true;
        if (HasSuffix(t, "@P}")) return true;
        size_t open = t.find('[');
        if (open == std::string_view::npos) return false;
        size_t close = t.find(']', open);
        std::string_view index =
            t.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        return index != "@" && index != "*" && (hasNameChar(index) || index.find('$') != std::string_view::npos);
      }
      default:
        return false;
    }
  }

  void unknown() { out_.push_back(LineCommand{}); }

  // The command from `at` on, as far as its words are fixed. Its text holds
  // every word of the call but its own name, and the call's assignments and
  // redirections.
  void emit(const cmdWords& w, size_t at, bool appended, const LineCommand& context) {
    LineCommand c;
    size_t k = at;
    c.words.reserve(w.size() - at);
    c.operands.reserve(w.size() - at);
    for (; k < w.size() && w[k].value; ++k) c.words.push_back(*w[k].value);
    c.complete = k == w.size() && !appended;
    c.text = context.text;
    for (size_t j = 0; j < w.size(); ++j) {
      if (j != at) appendText(c.text, w[j].raw);
    }
    for (size_t j = at + 1; j < w.size(); ++j) {
      if (w[j].value) c.operands.push_back(*w[j].value);
    }
    c.reads = context.reads;
    c.writes = context.writes;
    out_.push_back(std::move(c));
  }

  // The last command given out runs only what the commands after it show
  // (a wrapper, a shell's -c text, eval).
  void seenThrough(size_t index) {
    if (index < out_.size()) out_[index].through = true;
  }

  // Bash builtins and programs that run code the line does not show, judged
  // by their own words from `at` on.
  bool runsHiddenCode(const cmdWords& w, size_t at, std::string_view name) {
    auto value = [&](size_t i) -> std::string_view { return w[i].value ? std::string_view(*w[i].value) : ""; };
    auto anyWord = [&](auto&& pred) {
      for (size_t i = at + 1; i < w.size(); ++i) {
        if (pred(i)) return true;
      }
      return false;
    };
    auto optionWith = [&](char letter) {
      return anyWord([&](size_t i) {
        std::string_view v = value(i);
        return !w[i].value || (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find(letter) != std::string_view::npos);
      });
    };
    auto subscripted = [&] { return anyWord([&](size_t i) { return w[i].raw.find('[') != std::string_view::npos; }); };
    // A variable set by name: a subscript is evaluated, a code variable
    // changes what runs next.
    auto codeVariable = [&] { return anyWord([&](size_t i) { return isCodeVariable(value(i)); }); };
    if (name == "source" || name == "." || name == "fc" || name == "bind") return true;
    // script without a command starts an interactive shell, which reads its
    // start-up files.
    if (name == "script") {
      bool command = false;
      for (size_t i = at + 1; i < w.size(); ++i) {
        if (!w[i].value) return true;
        std::string_view v = *w[i].value;
        command = command || v == "-c" || HasPrefix(v, "--command") ||
                  (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find('c') != std::string_view::npos);
      }
      return !command;
    }
    if (name == "alias" || name == "enable") return at + 1 < w.size();
    if (name == "hash") return optionWith('p');
    if (name == "shopt") return anyWord([&](size_t i) { return !w[i].value || value(i) == "expand_aliases"; });
    if (name == "mapfile" || name == "readarray") return optionWith('C') || subscripted() || codeVariable();
    if (name == "compgen" || name == "complete") return optionWith('C') || optionWith('F');
    if (name == "printf") {
      return optionWith('v') && (subscripted() || codeVariable() || anyWord([&](size_t i) { return !w[i].value; }));
    }
    if (name == "read" || name == "getopts") return subscripted() || codeVariable();
    if (name == "unset" || name == "wait") return subscripted();
    if (name == "test" || name == "[") {
      return anyWord([&](size_t i) { return value(i) == "-v" || value(i) == "-R"; }) && subscripted();
    }
    if (IsInterpreterName(ToLower(name))) {
      // Only a question about the interpreter itself runs no program text.
      if (at + 1 >= w.size()) return true;
      return anyWord([&](size_t i) {
        std::string_view v = value(i);
        return !(v == "--version" || v == "-V" || v == "--help");
      });
    }
    if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
      bool program_seen = false;
      for (size_t i = at + 1; i < w.size(); ++i) {
        if (!w[i].value) return true;
        std::string_view a = *w[i].value;
        if (a == "--") continue;
        if (a == "-f" || HasPrefix(a, "-f") || HasPrefix(a, "--file") || a == "-E" || HasPrefix(a, "--exec") ||
            HasPrefix(a, "-l") || HasPrefix(a, "--load") || HasPrefix(a, "-i") || HasPrefix(a, "--include")) {
          return true;
        }
        if (a == "-e" || a == "--source") {
          if (i + 1 >= w.size() || !w[i + 1].value || awkProgramRunsCommands(*w[i + 1].value)) return true;
          program_seen = true;
          ++i;
          continue;
        }
        if (a == "-v" || a == "-F" || a == "--assign" || a == "--field-separator") {
          ++i;
          continue;
        }
        if (HasPrefix(a, "-")) continue;
        if (!program_seen) {
          if (awkProgramRunsCommands(a)) return true;
          program_seen = true;
        }
      }
      return false;
    }
    if (name == "sed") {
      bool script_seen = false;
      bool sandbox = anyWord([&](size_t i) { return value(i) == "--sandbox"; });
      for (size_t i = at + 1; i < w.size(); ++i) {
        if (!w[i].value) return !sandbox;
        std::string_view a = *w[i].value;
        if (a == "--") continue;
        if (a == "-f" || HasPrefix(a, "--file") ||
            (HasPrefix(a, "-") && !HasPrefix(a, "--") && a.find('f') != std::string_view::npos)) {
          return true;
        }
        if (a == "-e" || a == "--expression") {
          if (i + 1 >= w.size() || !w[i + 1].value) return true;
          if (!sandbox && sedScriptRunsOrWrites(*w[i + 1].value)) return true;
          script_seen = true;
          ++i;
          continue;
        }
        if (HasPrefix(a, "--expression=")) {
          if (!sandbox && sedScriptRunsOrWrites(a.substr(13))) return true;
          script_seen = true;
          continue;
        }
        if (a == "-l" || a == "--line-length") {
          ++i;
          continue;
        }
        if (HasPrefix(a, "-")) continue;
        if (!script_seen) {
          if (!sandbox && sedScriptRunsOrWrites(a)) return true;
          script_seen = true;
        }
      }
      return false;
    }
    return false;
  }

  // `appended`: words that are not in the line follow (xargs).
  void readCommand(cmdWords w, bool appended, int depth, const LineCommand& context) {
    size_t at = 0;
    // The wrapper of the last round starts its command under a name that
    // begins with "-" or is not known: a shell so named is a login shell.
    bool login_name = false;
    for (int round = 0;; ++round) {
      if (at >= w.size()) return;
      if (round > kMaxUnwraps) return unknown();
      const size_t index = out_.size();
      emit(w, at, appended, context);
      if (!w[at].value) return;
      std::string name(WordBase(*w[at].value));
      if (runsHiddenCode(w, at, name)) return unknown();
      if (isShellName(name)) return readShell(w, at, appended, depth, index, login_name);
      if (name == "eval") {
        seenThrough(index);
        return readEval(w, at, appended, depth);
      }
      if (name == "trap") return readTrap(w, at, depth);
      if (name == "find") {
        seenThrough(index);
        return readFind(w, at, depth, context);
      }
      const wrapperSpec* spec = wrapperFor(name);
      if (spec == nullptr) return;
      wrapperOptions opts = scanWrapperOptions(w, at + 1, *spec);
      if (opts.outcome == wrapperOptions::kUnknown) return unknown();
      if (spec->assignments) {
        // env BASH_ENV=x.sh bash -c true: the started program loads code.
        size_t end = opts.outcome == wrapperOptions::kCommand ? opts.at : w.size();
        for (size_t k = at + 1; k < end; ++k) {
          if (!w[k].value || !IsAssignment(*w[k].value)) continue;
          std::string_view v = *w[k].value;
          if (isCodeVariable(v.substr(0, v.find('=')))) return unknown();
        }
      }
      if (name == "command" && (opts.value("-v") != nullptr || opts.value("-V") != nullptr)) return seenThrough(index);
      if (name == "env") {
        const std::optional<std::string>* split = opts.value("-S");
        if (split == nullptr) split = opts.value("--split-string");
        if (split != nullptr) return readSplitString(w, *split, opts, appended, depth);
      }
      if (name == "xargs") {
        // The command gets the input's items as more words, or in place of
        // each word that holds the replacement string.
        std::optional<std::string> replace;
        for (std::string_view o : {"-I"sv, "-i"sv, "--replace"sv}) {
          if (const std::optional<std::string>* v = opts.value(o)) {
            if (!*v) return unknown();
            replace = (o != "-I" && (*v)->empty()) ? std::string("{}") : **v;
          }
        }
        appended = true;
        if (opts.outcome != wrapperOptions::kCommand) return;
        if (replace && !replace->empty()) {
          for (size_t k = opts.at; k < w.size(); ++k) {
            if (w[k].value && w[k].value->find(*replace) != std::string::npos) w[k] = cmdWord{};
          }
        }
      }
      if (opts.outcome != wrapperOptions::kCommand) {
        // With words still to come the wrapper's command may be among them.
        if (appended) unknown();
        return;
      }
      login_name = false;
      if (name == "exec" || name == "env") {
        const std::optional<std::string>* argv0 = opts.value("-a");
        if (argv0 == nullptr) argv0 = opts.value("--argv0");
        login_name = (argv0 != nullptr && (!*argv0 || HasPrefix(**argv0, "-"))) ||
                     (name == "exec" && opts.value("-l") != nullptr);
      }
      seenThrough(index);
      at = opts.at;
    }
  }

  // A shell runs the text after -c, a script file, or what its input holds,
  // and before any of them the start-up files it reads: those of an
  // interactive or a login shell (-i, -l, --login, a name that begins with
  // "-"), the files named by --rcfile and --init-file, zsh's and fish's,
  // which they read on every start unless told not to. What those files
  // hold cannot be seen in the line (HOME=. bash -lc true runs
  // ./.bash_profile). `login_name`: the shell is started under a name that
  // begins with "-" (exec -l, exec -a -sh) or a name not known.
  void readShell(const cmdWords& w, size_t at, bool appended, int depth, size_t index, bool login_name) {
    const std::string name(WordBase(*w[at].value));
    const bool zsh = name == "zsh";
    const bool fish = name == "fish";
    bool command_mode = false;
    bool input_mode = false;
    bool startup = login_name;
    bool no_startup_files = false;  // zsh -f, fish -N
    std::vector<size_t> texts;
    // An option set by name (-o NAME, --NAME): zsh takes the names in any
    // letter case, with underscores anywhere, and "no" before a name turns
    // it off, so every spelling that holds one of these names counts.
    auto namedOption = [&](std::string_view option, bool on) {
      std::string n;
      for (char c : ToLowerASCII(option)) {
        if (c != '_' && c != '-') n.push_back(c);
      }
      if (n.find("login") != std::string::npos || n.find("interactive") != std::string::npos || n == "rcfile" ||
          n == "initfile" || n == "profile" || (name == "ksh" && n == "rc")) {
        startup = true;
      }
      if ((zsh && ((on && n == "norcs") || (!on && n == "rcs"))) || (fish && n == "noconfig")) {
        no_startup_files = true;
      }
    };
    size_t j = at + 1;
    while (j < w.size()) {
      if (!w[j].value) return unknown();
      const std::string& a = *w[j].value;
      if (a == "--" || a == "-") {
        ++j;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a[0] == '-' && a[1] == '-') {
        size_t eq = a.find('=');
        std::string key = a.substr(0, eq);
        if (key == "--version" || key == "--help") return;
        bool command = key == "--command" || key == "--init-command";
        if (command) command_mode = true;
        if (!command) namedOption(std::string_view(key).substr(2), true);
        if (eq != std::string::npos) {
          if (command) readText(std::string_view(a).substr(eq + 1), depth + 1);
        } else if (command) {
          texts.push_back(j + 1);
        } else if (key == "--rcfile" || key == "--init-file") {
          ++j;
        }
        ++j;
        continue;
      }
      size_t step = 1;
      const bool on = a[0] == '-';
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (on && c == 'c') {
          command_mode = true;
          texts.push_back(j + 1);
        }
        if (on && c == 's') input_mode = true;
        if (on && (c == 'i' || c == 'l' || (name == "ksh" && c == 'E'))) startup = true;
        if (on && ((zsh && c == 'f') || (fish && c == 'N'))) no_startup_files = true;
        if (c == 'o' || c == 'O') {
          step = 2;
          if (j + 1 < w.size()) {
            if (w[j + 1].value) {
              namedOption(*w[j + 1].value, on);
            } else {
              startup = true;
            }
          }
        }
      }
      j += step;
    }
    if ((zsh || fish) && !no_startup_files) startup = true;
    if (startup) unknown();
    if (command_mode) {
      // The text is the first operand; a shell that takes it as the value of
      // -c reads the word right after instead. Both are read.
      texts.push_back(j);
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      seenThrough(index);
      bool any = false;
      for (size_t t : texts) {
        if (t >= w.size()) continue;
        any = true;
        if (!w[t].value) {
          unknown();
          continue;
        }
        readText(*w[t].value, depth + 1);
      }
      if (!any && appended) unknown();
      return;
    }
    // Commands read from the input or from a script file cannot be seen.
    (void)input_mode;
    if (!startup) unknown();
  }

  void readEval(const cmdWords& w, size_t at, bool appended, int depth) {
    if (appended) return unknown();
    std::string text;
    size_t from = at + 1;
    if (from < w.size() && w[from].value && *w[from].value == "--") ++from;
    for (size_t k = from; k < w.size(); ++k) {
      if (!w[k].value) return unknown();
      if (k > from) text.push_back(' ');
      text += *w[k].value;
    }
    readText(text, depth + 1);
  }

  void readTrap(const cmdWords& w, size_t at, int depth) {
    size_t j = at + 1;
    auto is = [&](size_t i, std::string_view t) { return i < w.size() && w[i].value && *w[i].value == t; };
    while (is(j, "-p") || is(j, "-l") || is(j, "-P")) ++j;
    if (is(j, "--")) ++j;
    if (j >= w.size()) return;
    if (!w[j].value) return unknown();
    readText(*w[j].value, depth + 1);
  }

  // env -S: the value is split into words like a command line and run with
  // the words after it.
  void readSplitString(const cmdWords& w, const std::optional<std::string>& split, const wrapperOptions& opts,
                       bool appended, int depth) {
    if (!split || appended) return unknown();
    std::string text = *split;
    if (opts.outcome == wrapperOptions::kCommand) {
      for (size_t k = opts.at; k < w.size(); ++k) {
        if (!w[k].value) return unknown();
        text += " " + singleQuoted(*w[k].value);
      }
    }
    readText(text, depth + 1);
  }

  // find runs the words after -exec, -execdir, -ok and -okdir up to ";" (or
  // "{}" and "+"), each "{}" standing for a path. A word of find whose value
  // is not known and may begin with "-" may itself be -exec: the words after
  // it are read as a command too.
  void readFind(const cmdWords& w, size_t at, int depth, const LineCommand& context) {
    if (depth > kMaxCommandRereads) return unknown();
    auto is = [&](size_t i, std::string_view t) { return w[i].value && *w[i].value == t; };
    for (size_t k = at + 1; k < w.size(); ++k) {
      bool unknown_word = !w[k].value;
      if (unknown_word && !w[k].may_be_option) continue;
      if (!unknown_word && !is(k, "-exec") && !is(k, "-execdir") && !is(k, "-ok") && !is(k, "-okdir")) continue;
      cmdWords inner;
      size_t m = k + 1;
      for (; m < w.size(); ++m) {
        if (is(m, ";") || (is(m, "+") && m > k + 1 && is(m - 1, "{}"))) break;
        if (w[m].value && w[m].value->find("{}") != std::string::npos) {
          inner.emplace_back();
        } else {
          inner.push_back(w[m]);
        }
      }
      if (!inner.empty()) readCommand(std::move(inner), false, depth + 1, context);
      if (!unknown_word) k = m;
    }
  }

  std::vector<LineCommand>& out_;
};

}  // namespace

bool IsShellName(std::string_view name) {
  return isShellName(name);
}

bool IsInterpreterName(std::string_view name) {
  // Sorted, for a binary search.
  static constexpr std::string_view kNames[] = {
      "bun"sv,   "bunx"sv,      "deno"sv,    "elixir"sv,  "erl"sv,  "escript"sv,    "expect"sv,  "groovy"sv,
      "guile"sv, "irb"sv,       "jshell"sv,  "julia"sv,   "lua"sv,  "luajit"sv,     "node"sv,    "nodejs"sv,
      "npx"sv,   "osascript"sv, "perl"sv,    "php"sv,     "pipx"sv, "powershell"sv, "pwsh"sv,    "pypy"sv,
      "pypy3"sv, "python"sv,    "python2"sv, "python3"sv, "r"sv,    "racket"sv,     "rscript"sv, "ruby"sv,
      "tclsh"sv, "ts-node"sv,   "tsx"sv,     "uvx"sv,     "wish"sv};
  if (std::binary_search(std::begin(kNames), std::end(kNames), name)) return true;
  // python3.12, perl5.36, ...
  for (std::string_view p : {"python"sv, "pypy"sv, "perl"sv, "ruby"sv, "lua"sv, "php"sv}) {
    if (HasPrefix(name, p) && name.size() > p.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return true;
    }
  }
  return false;
}

std::vector<LineCommand> CommandsOfLine(std::string_view text) {
  std::vector<LineCommand> out;
  commandReader(out).readText(text, 0);
  return out;
}

std::vector<LineCommand> CommandsOfLine(std::string_view text, Result<File>& parsed) {
  std::vector<LineCommand> out;
  if (TrimSpace(text).empty()) return out;
  commandReader reader(out);
  if (!parsed.ok()) {
    reader.readText(text, 0);
  } else {
    reader.readFile(*parsed, 0);
  }
  return out;
}

}  // namespace tw::shellparse
