// The commands a line may run (CommandsOfLine): every simple command of the
// tree, then, word by word, the commands that wrappers, shells, eval, trap,
// xargs and find -exec run with their arguments.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace tw::shellparse {

namespace {

// One word of a command: its value when it is fixed, and whether it may
// begin with "-" (a fixed word that does; a word that is not fixed unless a
// fixed text other than "-" leads it).
struct cmdWord {
  std::optional<std::string> value;
  bool may_be_option = true;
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
    {"env", "uCS", "", " --unset --chdir --split-string ", 0, true, true},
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
  for (std::string_view s : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "fish"}) {
    if (name == s) return true;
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
    File f = std::move(parsed).value();
    std::vector<uint32_t> calls;
    WalkFile(f, [&](uint32_t id, const Node& n) {
      if (n.kind == NodeKind::kCall && !n.list.empty()) calls.push_back(id);
      return true;
    });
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
      readCommand(std::move(words), false, depth);
    }
  }

 private:
  void unknown() { out_.push_back(LineCommand{}); }

  // The command from `at` on, as far as its words are fixed.
  void emit(const cmdWords& w, size_t at, bool appended) {
    LineCommand c;
    size_t k = at;
    for (; k < w.size() && w[k].value; ++k) c.words.push_back(*w[k].value);
    c.complete = k == w.size() && !appended;
    out_.push_back(std::move(c));
  }

  // `appended`: words that are not in the line follow (xargs).
  void readCommand(cmdWords w, bool appended, int depth) {
    size_t at = 0;
    for (int round = 0;; ++round) {
      if (at >= w.size()) return;
      if (round > kMaxUnwraps) return unknown();
      emit(w, at, appended);
      if (!w[at].value) return;
      std::string name(WordBase(*w[at].value));
      if (isShellName(name)) return readShell(w, at, appended, depth);
      if (name == "eval") return readEval(w, at, appended, depth);
      if (name == "trap") return readTrap(w, at, depth);
      if (name == "find") return readFind(w, at, depth);
      const wrapperSpec* spec = wrapperFor(name);
      if (spec == nullptr) return;
      wrapperOptions opts = scanWrapperOptions(w, at + 1, *spec);
      if (opts.outcome == wrapperOptions::kUnknown) return unknown();
      if (name == "command" && (opts.value("-v") != nullptr || opts.value("-V") != nullptr)) return;
      if (name == "env") {
        const std::optional<std::string>* split = opts.value("-S");
        if (split == nullptr) split = opts.value("--split-string");
        if (split != nullptr) return readSplitString(w, *split, opts, appended, depth);
      }
      if (name == "xargs") {
        // The command gets the input's items as more words, or in place of
        // each word that holds the replacement string.
        std::optional<std::string> replace;
        for (std::string_view o : {"-I", "-i", "--replace"}) {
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
      at = opts.at;
    }
  }

  // A shell runs the text after -c, a script file, or what its input holds.
  void readShell(const cmdWords& w, size_t at, bool appended, int depth) {
    bool command_mode = false;
    bool input_mode = false;
    std::vector<size_t> texts;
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
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (a[0] == '-' && c == 'c') {
          command_mode = true;
          texts.push_back(j + 1);
        }
        if (a[0] == '-' && c == 's') input_mode = true;
        if (c == 'o' || c == 'O') step = 2;
      }
      j += step;
    }
    if (command_mode) {
      // The text is the first operand; a shell that takes it as the value of
      // -c reads the word right after instead. Both are read.
      texts.push_back(j);
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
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
    // Commands read from the input cannot be seen; a script file's are not in
    // the line.
    if (input_mode || j >= w.size()) unknown();
  }

  void readEval(const cmdWords& w, size_t at, bool appended, int depth) {
    if (appended) return unknown();
    std::string text;
    for (size_t k = at + 1; k < w.size(); ++k) {
      if (!w[k].value) return unknown();
      if (k > at + 1) text.push_back(' ');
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
  void readFind(const cmdWords& w, size_t at, int depth) {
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
      if (!inner.empty()) readCommand(std::move(inner), false, depth + 1);
      if (!unknown_word) k = m;
    }
  }

  std::vector<LineCommand>& out_;
};

}  // namespace

std::vector<LineCommand> CommandsOfLine(std::string_view text) {
  std::vector<LineCommand> out;
  commandReader(out).readText(text, 0);
  return out;
}

}  // namespace tw::shellparse
