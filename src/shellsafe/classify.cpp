/*
 * Decides whether a shell command line just reads, and reports what else it may do: change files
 * or host state, run code or use the network. ClassifyBash rejects process lifecycle syntax on the
 * whole line, splits the line at top level, classifies each segment and merges the effects, so one
 * segment that is no reader spoils the line. A segment is first reduced to an argv, which
 * classifyStaticFields judges from tables, per-tool classifiers and option checks. A reader
 * verdict must then survive a look at globs and braces in the source text, because the argv alone
 * does not show what the shell will expand.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "base/strings.h"
#include "shellparse/shellparse.h"
#include "shellsafe/internal.h"

namespace tw::shellsafe {

using namespace std::string_view_literals;

namespace {

using shellparse::File;
using shellparse::kNoNode;
using shellparse::Node;
using shellparse::NodeKind;
using shellparse::RedirOp;

// Stands in an argv for output that cannot be known before the command runs. No table holds it, so
// a command name built from a substitution matches no reader. Written literally by a user, it is
// treated as a substitution, which is the stricter reading.
constexpr std::string_view kSubstitutionMarker = "__tarnwick_read_only_substitution__";

// Walks the whole syntax tree, so a background, coprocess or disowned statement counts at any
// depth the walk reaches. A line that fails to parse gives false, which is not a verdict:
// ClassifyBash goes on to the split and the segment checks.
bool bashHasUnsafeLifecycle(std::string_view line) {
  if (shellparse::IsPlainCommand(line)) return false;
  auto parsed = shellparse::ParseBash(line);
  if (!parsed.ok()) return false;
  bool unsafe = false;
  shellparse::WalkFile(*parsed, [&](uint32_t, const Node& n) {
    if (unsafe) return false;
    if (n.kind == NodeKind::kStmt &&
        (n.flags & (shellparse::kStmtBackground | shellparse::kStmtCoprocess | shellparse::kStmtDisown)) != 0) {
      unsafe = true;
    }
    return !unsafe;
  });
  return unsafe;
}

// Makes a label for results that have no usable argv. For the listed tools the second word is part
// of the label, so "git push" stays "git push" while "ls -l" becomes "ls". Text without a
// recognisable prefix is labelled "shell".
std::string commandFamilyFromSource(std::string_view text) {
  auto features = shellparse::AnalyzeApprovalFeatures(text);
  if (!features || features->command_prefix.empty()) return "shell";
  const auto& prefix = features->command_prefix;
  std::string name = commandName(prefix[0]);
  if (prefix.size() > 1 &&
      (name == "git" || name == "go" || name == "npm" || name == "cargo" || name == "docker" || name == "kubectl")) {
    return joinFamily(name, ToLower(prefix[1]));
  }
  return name;
}

// A failed result has ok false and an empty argv. env_prefix records that variables were set or
// env was used, since the argv no longer shows it.
struct staticArgvResult {
  Words argv;
  bool env_prefix = false;
  bool ok = false;
};

staticArgvResult staticArgv(std::string_view text) {
  staticArgvResult out;
  auto cmd = shellparse::ParseStaticCommand(text, true, true);
  if (!cmd.ok() || cmd->args.empty()) return out;
  Words argv = std::move(cmd->args);
  bool env_seen = false;
  // Removes env and its assignments so that the real command comes first: for "env A=1 ls -l" the
  // loop stops at i = 2 and the argv becomes "ls -l". The base name is compared, so /usr/bin/env
  // is handled alike.
  if (commandName(argv[0]) == "env") {
    env_seen = true;
    size_t i = 1;
    for (; i < argv.size(); ++i) {
      // Options of env change how the rest is read, so a word that starts with "-" before the
      // command gives up rather than guess where the command begins.
      if (HasPrefix(argv[i], "-")) return out;
      if (argv[i].find('=') == std::string::npos) break;
    }
    // Reached by a bare "env" or "env A=1", where no command follows. Without this test the erase
    // would leave an empty argv marked ok.
    if (i >= argv.size()) return out;
    argv.erase(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(i));
  }
  out.argv = std::move(argv);
  out.env_prefix = env_seen || !cmd->assignments.empty();
  out.ok = true;
  return out;
}

struct outputRedirectResult {
  Words argv;
  bool redirected = false;
  bool ok = false;
};

// Accepts one plain call of static words whose redirections all send output somewhere. The targets
// are not examined, so the caller must assume that a file is written. On failure argv may be
// partly filled, so ok has to be tested first.
outputRedirectResult staticFieldsWithOutputRedirect(std::string_view text) {
  outputRedirectResult out;
  auto parsed = shellparse::ParseBash(text);
  if (!parsed.ok() || shellparse::HasHereDoc(&*parsed)) return out;
  const File& f = *parsed;
  if (f.Stmts().size() != 1) return out;
  const Node& stmt = f.At(f.Stmts()[0]);
  if (!shellparse::IsPlainStmt(stmt) || stmt.a == kNoNode || f.At(stmt.a).kind != NodeKind::kCall) return out;
  const Node& call = f.At(stmt.a);
  if (!call.list2.empty()) return out;
  for (uint32_t w : f.List(call.list)) {
    auto v = shellparse::StaticWord(f, w);
    if (!v) return out;
    out.argv.push_back(std::move(*v));
  }
  for (uint32_t r : f.List(stmt.list)) {
    auto op = static_cast<RedirOp>(f.At(r).op);
    // One operator outside this list, such as an input redirection, fails the whole segment even
    // when the others are output redirections.
    if (op != RedirOp::kOut && op != RedirOp::kAppend && op != RedirOp::kClobber && op != RedirOp::kAll &&
        op != RedirOp::kAppendAll) {
      return out;
    }
    out.redirected = true;
  }
  out.ok = !out.argv.empty();
  return out;
}

// Read-only resolution of command substitutions.

bool readOnlyFields(const Words& words, bool nested) {
  // At the top level a table match is enough, because classifySegmentWords passes the resolved
  // argv to classifyStaticFields afterwards. A nested command gets no such later check, so it must
  // pass here in full. The subcommand readers, such as git log, are absent from the substitution
  // set and so fail when nested.
  if (words.empty()) return false;
  std::string name = ToLower(words[0]);
  bool reader = isReadOnlyCommand(name) || (words.size() > 1 && isReadOnlySubcommand(name, words[1]));
  if (!reader) return false;
  if (!nested) return true;
  // A substituted command runs for real: it must be a proven reader in its
  // own right, not only a table name (hostname NAME, rg --pre, file -C).
  return isSubstitutionSafeCommand(name) && classifyStaticFields(words).IsPermissionReader();
}

// Declared ahead because the two functions call each other: a statement is made of words, a word
// may hold a substitution, and that substitution holds a statement.
bool resolvedReadOnlyStmt(const File& f, uint32_t sid, bool nested, Words& out, bool& replaced);

bool resolvedReadOnlyWordPart(const File& f, uint32_t pid, bool dq, std::string& out, bool& replaced) {
  // Appends the text of one part to the word being built, and fails on any kind it does not list,
  // such as a parameter expansion. dq becomes true on entering double quotes; an unquoted
  // substitution is refused because the shell could split its output into several words.
  const Node& p = f.At(pid);
  switch (p.kind) {
    case NodeKind::kLit:
    case NodeKind::kSglQuoted:
      out.append(p.value);
      return true;
    case NodeKind::kDblQuoted:
      for (uint32_t inner : f.List(p.list)) {
        if (!resolvedReadOnlyWordPart(f, inner, true, out, replaced)) return false;
      }
      return true;
    case NodeKind::kCmdSubst: {
      // Backquoted substitutions are not resolved: their backslashes mean
      // something else inside them, which this reading does not model.
      if (!dq || (p.flags & shellparse::kSubstBackquote) != 0 || p.list.size() != 1) return false;
      uint32_t inner_stmt = f.List(p.list)[0];
      // The inner words serve just to prove that the substituted command is a reader, then they
      // are dropped. The outer word receives the marker, since the output itself is unknown.
      Words inner;
      bool inner_replaced = false;
      if (!resolvedReadOnlyStmt(f, inner_stmt, true, inner, inner_replaced)) return false;
      out.append(kSubstitutionMarker);
      replaced = true;
      return true;
    }
    default:
      return false;
  }
}

// Substitutions nest at most as deep as the parser allows, so this recursion is bounded.
bool resolvedReadOnlyStmt(const File& f, uint32_t sid, bool nested, Words& out, bool& replaced) {
  // Turns a statement into words, with the marker where a substitution stood. Redirections on it,
  // in s.list, are refused. out is written on success alone, but replaced may already be true when
  // a later word fails, so callers must check the return value first.
  const Node& s = f.At(sid);
  if (!shellparse::IsPlainStmt(s) || !s.list.empty() || s.a == kNoNode) return false;
  const Node& call = f.At(s.a);
  if (call.kind != NodeKind::kCall || !call.list2.empty() || call.list.empty()) return false;
  Words words;
  for (uint32_t w : f.List(call.list)) {
    // Static words are taken whole. The part-by-part reading below is for words that StaticWord
    // cannot resolve.
    if (auto v = shellparse::StaticWord(f, w)) {
      words.push_back(std::move(*v));
      continue;
    }
    std::string value;
    for (uint32_t pid : f.List(f.At(w).list)) {
      if (!resolvedReadOnlyWordPart(f, pid, false, value, replaced)) return false;
    }
    words.push_back(std::move(value));
  }
  if (!readOnlyFields(words, nested)) return false;
  out = std::move(words);
  return true;
}

struct readOnlyCommandResult {
  std::string name;
  std::string subcommand;
  Words argv;
  bool ok = false;
};

// Resolves a segment whose words are static or contain double-quoted substitutions of readers,
// then checks where the unknown output lands. For cat "$(echo a)" the argv is cat and the marker,
// with name "cat" and an empty subcommand.
readOnlyCommandResult classifyReadOnlyCommand(std::string_view text) {
  readOnlyCommandResult out;
  Words argv;
  auto fields = shellparse::StaticFields(text);
  if (fields.message.empty()) {
    argv = std::move(fields.fields);
  } else {
    auto parsed = shellparse::ParseBash(text);
    if (!parsed.ok() || parsed->Stmts().size() != 1) return out;
    bool replaced = false;
    // If nothing was replaced, the static reading failed for some other reason, and this path has
    // nothing to add to it.
    if (!resolvedReadOnlyStmt(*parsed, parsed->Stmts()[0], false, argv, replaced) || !replaced) return out;
  }
  if (argv.empty()) return out;
  std::string name = ToLower(argv[0]);
  if (isReadOnlyCommand(name)) {
    // Starting at begin() + 1 relies on the empty test above. A reader that options can turn into
    // a writer, such as sort or find, is left out of the substitution set, so a marker among its
    // arguments fails the command.
    bool has_marker = std::any_of(argv.begin() + 1, argv.end(), [](const std::string& a) {
      return a.find(kSubstitutionMarker) != std::string::npos;
    });
    if (has_marker && !isSubstitutionSafeCommand(name)) return out;
    out.name = name;
  } else if (argv.size() >= 2 && isReadOnlySubcommand(name, argv[1])) {
    // What a substitution prints may be an option (git log "$(echo --output=x)").
    bool option_from_substitution = std::any_of(argv.begin() + 1, argv.end(), [](const std::string& a) {
      size_t at = a.find(kSubstitutionMarker);
      // True when nothing but dashes precedes the marker. "$(x)" has the marker at 0 and its first
      // other character at 0, and "--$(x)" has both at 2, so both are refused. "a$(x)" has the
      // marker at 1 but an ordinary character at 0, so it passes.
      return at != std::string::npos && a.find_first_not_of('-') >= at;
    });
    if (option_from_substitution) return out;
    out.name = name;
    out.subcommand = ToLower(argv[1]);
  } else {
    return out;
  }
  out.argv = std::move(argv);
  out.ok = true;
  return out;
}

// Operands of uniq: INPUT and OUTPUT; a second one names a file it writes.
size_t uniqOperands(const Words& args) {
  size_t count = 0;
  bool options = true;
  // A lone "-" counts as an operand because its size is 1. The listed options take the next word
  // as their value, so "-f 1 a b" skips two words and counts 2. After "--" every word counts, even
  // one that starts with "-".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() > 1 && w[0] == '-') {
      if (w == "-f" || w == "-s" || w == "-w" || w == "--skip-fields" || w == "--skip-chars" || w == "--check-chars") {
        ++i;
      }
      continue;
    }
    ++count;
  }
  return count;
}

// Words after "-" options are not matched to them, so an option's separate value also counts as
// positional.
bool hasPositional(const Words& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return !HasPrefix(a, "-"); });
}

// less writes a log file (-o, -O and their long names, which it takes in
// any letter case and abbreviated); it runs programs through a lesskey file
// (its environment may name an input preprocessor) and through initial
// commands other than a line number, a search or a move to the end.
std::optional<CommandEffect> lessException(const Words& args) {
  // Long names are compared in lower case, while the short letters are tested in the original
  // words because their case matters there. Writing is checked before code execution, so a command
  // with both is reported as a writer.
  Words folded;
  for (const std::string& a : args) folded.push_back(ToLower(a));
  if (shortOptionContains(args, 'o') || shortOptionContains(args, 'O') ||
      hasLongOptionPrefix(folded, "--log-file", 5)) {
    return knownWriter("less", kMutationWorkspace, "writes a log file");
  }
  if (shortOptionContains(args, 'k') || hasLongOptionPrefix(folded, "--lesskey-file", 5) ||
      hasLongOptionPrefix(folded, "--lesskey-src", 5) || hasLongOptionPrefix(folded, "--lesskey-content", 5)) {
    return unknownCodeEffect("less", "may execute a program named by a lesskey file");
  }
  for (const std::string& a : args) {
    if (!HasPrefix(a, "+")) continue;
    // Drops "+" or "++" so that both forms are judged alike. "+12", "+G" and "+/word" pass as
    // movement or search; anything else, such as "+!ls", counts as code.
    std::string_view cmd = std::string_view(a).substr(HasPrefix(a, "++") ? 2 : 1);
    bool number = !cmd.empty() && std::all_of(cmd.begin(), cmd.end(), [](char c) { return c >= '0' && c <= '9'; });
    // One harmless command does not clear the rest, so the loop goes on to look at each remaining
    // "+" word.
    if (cmd.empty() || number || cmd == "G" || cmd == "g" || cmd == "F" || HasPrefix(cmd, "/") || HasPrefix(cmd, "?")) {
      continue;
    }
    return unknownCodeEffect("less", "may execute an initial command");
  }
  return std::nullopt;
}

// Readers of the table that some options turn into writers or code runners.
std::optional<CommandEffect> readOnlyCommandException(const std::string& name, const Words& args) {
  // Each branch returns the first effect it finds, and nullopt means that the reader verdict may
  // stand. classifyStaticFields calls this after the table lookup, so a new reader with risky
  // options needs a branch here as well as a table entry.
  if (name == "find") {
    if (hasEffectArg(args, {"-exec", "-execdir", "-ok", "-okdir"})) {
      return unknownCodeEffect(name, "executes a nested command");
    }
    if (hasEffectArg(args, {"-delete", "-fls", "-fprint", "-fprint0", "-fprintf"})) {
      return knownWriter(name, kMutationWorkspace, "writes filesystem state");
    }
  } else if (name == "sort") {
    // -o may close a cluster of short options (-ro out, -uoout).
    if (hasOutputArg(args) || shortOptionContains(args, 'o') || hasLongOptionPrefix(args, "--output", 3)) {
      return knownWriter(name, kMutationWorkspace, "writes command output");
    }
    if (hasLongOptionPrefix(args, "--compress-program", 4)) {
      return unknownCodeEffect(name, "may execute a compression program");
    }
  } else if (name == "rg") {
    // Matched on the full option name with any "=value" cut off, so "--pre=prog" is caught while
    // "--pre-glob=x" is a different key and passes.
    if (hasEffectArg(args, {"--pre"})) return unknownCodeEffect(name, "may execute a preprocessor program");
    if (hasEffectArg(args, {"--hostname-bin"})) return unknownCodeEffect(name, "may execute a host name program");
  } else if (name == "man") {
    if (shortOptionContains(args, 'P') || shortOptionContains(args, 'H') || hasLongOptionPrefix(args, "--pager", 5) ||
        hasLongOptionPrefix(args, "--html", 4)) {
      return unknownCodeEffect(name, "may execute a pager or browser program");
    }
    // A configuration file of man names the programs it runs.
    if (shortOptionContains(args, 'C') || hasLongOptionPrefix(args, "--config-file", 4)) {
      return unknownCodeEffect(name, "may execute a program named by a configuration file");
    }
  } else if (name == "less") {
    return lessException(args);
  } else if (name == "info") {
    if (shortOptionContains(args, 'o') || hasLongOptionPrefix(args, "--output", 3)) {
      return knownWriter(name, kMutationWorkspace, "writes command output");
    }
    if (hasLongOptionPrefix(args, "--dribble", 4)) {
      return knownWriter(name, kMutationWorkspace, "writes a keystroke file");
    }
  } else if (name == "uniq") {
    if (uniqOperands(args) >= 2) return knownWriter(name, kMutationWorkspace, "writes command output");
  } else if (name == "file") {
    if (shortOptionContains(args, 'C') || hasLongOptionPrefix(args, "--compile", 5)) {
      return knownWriter(name, kMutationWorkspace, "writes filesystem state");
    }
  } else if (name == "hostname") {
    // With no operand hostname prints the name; an operand or a file option may set it. That is
    // host state and not workspace state, hence the different mutation flag.
    if (hasPositional(args) || shortOptionContains(args, 'F') || shortOptionContains(args, 'b') ||
        hasEffectArg(args, {"--file", "--boot"})) {
      return knownWriter(name, kMutationHostState, "may set the host name");
    }
  }
  return std::nullopt;
}

// Tries the strictest reading first: a static argv, then one with resolved substitutions, and
// finally, when no normalized text was produced, a command with output redirections. What fits
// none of these becomes an unknown effect.
CommandEffect classifySegmentWords(std::string_view segment) {
  auto cleaned = NormalizeBashSafeRedirectsForMatch(segment);
  if (cleaned) {
    staticArgvResult argv = staticArgv(*cleaned);
    if (argv.ok) {
      CommandEffect e = classifyStaticFields(argv.argv);
      if (argv.env_prefix) {
        // Variables can change what a known reader does, so a prefix removes the reader verdict
        // even for "A=1 ls". A reason that the command itself already gave is kept.
        e.read_only = false;
        if (e.reason.empty()) e.reason = "environment prefix requires permission";
      }
      return e;
    }
    readOnlyCommandResult resolved = classifyReadOnlyCommand(*cleaned);
    if (resolved.ok) {
      CommandEffect e = classifyStaticFields(resolved.argv);
      // A resolved command is accepted when its effect is known and changes nothing. Otherwise it
      // falls through to the unknown result below, and the more specific reason is lost.
      if (e.known == 1 && !e.AnyMutation()) {
        e.family = joinFamily(resolved.name, resolved.subcommand);
        return e;
      }
    }
    return unknownEffect(commandFamilyFromSource(*cleaned), "dynamic command shape");
  }
  outputRedirectResult redirected = staticFieldsWithOutputRedirect(segment);
  if (!redirected.ok) return unknownEffect(commandFamilyFromSource(segment), "unsafe or unsupported redirection");
  CommandEffect e = classifyStaticFields(redirected.argv);
  // The command may be a pure reader, yet "ls > out" creates or changes a file, so the write is
  // added to whatever effect the argv has.
  if (redirected.redirected) {
    e.mutations |= kMutationWorkspace;
    e.read_only = false;
    if (e.reason.empty()) e.reason = "writes command output";
  }
  return e;
}

// True when some word of the text may expand to more than its one written
// word (any_expansion), or to a word that begins with "-": an unquoted glob
// character or a brace expansion with nothing fixed before it, or only a
// text that begins with "-". A file named "-delete" or "--output=x" turns a
// glob into an option.
bool mayExpandToOption(std::string_view text, bool any_expansion) {
  if (shellparse::IsPlainCommand(text)) return false;
  auto parsed = shellparse::ParseBash(text);
  // Text that cannot be parsed may hold any expansion, so the strict answer is given.
  if (!parsed.ok()) return true;
  // SplitBraces changes the tree, so the file is taken out of the result as a mutable value. The
  // word ids are collected before the first split, which keeps the walk off a tree that is being
  // changed.
  File f = std::move(parsed).value();
  std::vector<uint32_t> words;
  shellparse::WalkFile(f, [&](uint32_t id, const Node& n) {
    if (n.kind == NodeKind::kWord) words.push_back(id);
    return true;
  });
  for (uint32_t w : words) {
    shellparse::SplitBraces(f, w);
    // lead gathers the fixed text before the first expansion. With any_expansion false, "*.txt"
    // (empty lead) and "-*" (lead "-") are risky, while "a*" is not, since its matches start with
    // "a".
    std::string lead;
    bool bracket = false;
    size_t bracket_lead = 0;
    auto expands = [&] { return any_expansion || lead.empty() || lead[0] == '-'; };
    auto parts = f.List(f.At(w).list);
    for (uint32_t pid : std::vector<uint32_t>(parts.begin(), parts.end())) {
      const Node& p = f.At(pid);
      if (p.kind == NodeKind::kBraceExp) {
        if (expands()) return true;
        break;
      }
      if (p.kind == NodeKind::kSglQuoted) {
        lead.append(p.value);
        continue;
      }
      if (p.kind == NodeKind::kDblQuoted) {
        // A substitution here is a resolved one of a reader: its output is a
        // path or a word of a proven reader, held elsewhere.
        for (uint32_t inner : f.List(p.list)) {
          const Node& ip = f.At(inner);
          // The placeholder byte keeps lead from being empty or from starting with "-" where the
          // quoted text has a part that is not literal.
          lead += ip.kind == NodeKind::kLit ? shellparse::UnescapeLit(ip.value, true) : std::string("\x01");
        }
        continue;
      }
      if (p.kind != NodeKind::kLit) break;
      std::string_view v = p.value;
      bool glob = false;
      for (size_t i = 0; i < v.size() && !glob; ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
          // An escaped character is fixed text, so it joins lead without being tested as a glob.
          lead.push_back(v[++i]);
          continue;
        }
        glob = c == '*' || c == '?' || (c == ']' && bracket);
        // Characters after "[" were added to lead while it was unclear whether a "]" would follow.
        // For "a[bc]" lead shrinks from "a[bc" to "a"; for "[-x]y" it shrinks to empty, so that
        // word counts as risky.
        if (c == ']' && bracket) lead.resize(bracket_lead);  // the glob began at its "["
        if (c == '[' && !bracket) {
          bracket = true;
          bracket_lead = lead.size();
        }
        if (!glob) lead.push_back(c);
      }
      if (glob) {
        if (expands()) return true;
        // What follows the first expansion cannot alter how the word begins, so the rest of the
        // word is skipped.
        break;
      }
    }
  }
  return false;
}

// Readers whose options write files or run programs: a word that expands to
// an option may make them writers.
bool optionSensitiveReader(std::string_view family) {
  // The family may carry a subcommand, so "git log" is compared as "git". A family without a space
  // is compared whole.
  std::string_view name = family.substr(0, family.find(' '));
  for (std::string_view n :
       {"find"sv, "sort"sv, "less"sv, "info"sv, "man"sv, "rg"sv, "uniq"sv, "file"sv, "hostname"sv, "date"sv, "git"sv,
        "go"sv, "npm"sv, "cargo"sv, "docker"sv, "kubectl"sv, "node"sv, "python"sv, "python3"sv}) {
    if (name == n) return true;
  }
  return false;
}

// True when the word that names the command to run (the first word of a
// simple command, or the first after env's assignments) is not the name it
// seems: an unquoted glob character ("*/ls" runs whatever the glob finds,
// whose base name says nothing about it), or a carriage return, vertical tab
// or form feed, which the shell keeps in the word.
bool commandWordMayGlob(std::string_view text) {
  if (shellparse::IsPlainCommand(text)) return false;
  auto parsed = shellparse::ParseBash(text);
  if (!parsed.ok()) return true;
  const File& f = *parsed;
  bool glob = false;
  // Visits each call the walk reaches, including those inside substitutions, and stops descending
  // once a doubtful name is found.
  shellparse::WalkFile(f, [&](uint32_t, const Node& n) {
    if (glob) return false;
    if (n.kind != NodeKind::kCall) return true;
    for (uint32_t w : f.List(n.list)) {
      bool word_glob = false;
      for (uint32_t pid : f.List(f.At(w).list)) {
        const Node& p = f.At(pid);
        // Quoted parts hold no active glob, so just the unquoted literals are searched. A
        // backslash there protects the character after it.
        if (p.kind != NodeKind::kLit) continue;
        std::string_view v = p.value;
        for (size_t i = 0; i < v.size(); ++i) {
          if (v[i] == '\\') {
            ++i;
            continue;
          }
          if (v[i] == '*' || v[i] == '?' || (v[i] == '[' && v.find(']', i + 1) != std::string_view::npos)) {
            word_glob = true;
          }
          // Not a blank to the shell: "\rless" is a program of that name.
          if (v[i] == '\r' || v[i] == '\v' || v[i] == '\f') word_glob = true;
        }
      }
      if (word_glob) {
        glob = true;
        break;
      }
      // Only env's own words come before the command's name.
      std::optional<std::string> word = shellparse::StaticWord(f, w);
      if (!word) break;
      if (commandName(*word) == "env" || HasPrefix(*word, "-") || word->find('=') != std::string::npos) continue;
      break;
    }
    return !glob;
  });
  return glob;
}

CommandEffect classifyBashSegment(std::string_view segment) {
  // The name check and the expansion check can just downgrade a reader. Other effects are returned
  // unchanged, because their verdict already withholds the reader status.
  CommandEffect e = classifySegmentWords(segment);
  if (e.IsPermissionReader() && commandWordMayGlob(segment)) {
    return unknownEffect(e.family, "the command's name is not fixed");
  }
  if (!e.IsPermissionReader() || !optionSensitiveReader(e.family)) return e;
  // uniq writes its second operand: any glob may give it one.
  if (mayExpandToOption(segment, e.family == "uniq")) {
    return unknownEffect(e.family, "a glob or brace expansion may expand to an option");
  }
  return e;
}

}  // namespace

CommandEffect classifyStaticFields(const Words& argv) {
  // Judges an argv whose words are final, apart from markers. The specialised tools go first, then
  // the plain readers, then the subcommand readers; what is left is unknown. Globs are not visible
  // here, so a caller with source text has to check them itself.
  if (argv.empty()) return unknownEffect("shell", "empty command");
  std::string name = commandName(argv[0]);
  // ./x/ls is whatever that file is, not the reader of the same name.
  if (argv[0].find_first_of("/\\") != std::string::npos) {
    return unknownEffect(name, "a program named by its path is not known");
  }
  Words args(argv.begin() + 1, argv.end());
  // These tools have classifiers of their own, which must run before the table lookups. The tables
  // list them too, but here that would grant a reader verdict on the name or subcommand alone.
  if (name == "go") return classifyGo(args);
  if (name == "git") return classifyGit(args);
  if (name == "npm") return classifyNPM(args);
  if (name == "date") return classifyDate(args);
  if (name == "cargo") return classifyCargo(args);
  if (name == "test-netconnection") {
    CommandEffect e;
    e.known = 1;
    e.uses_network = true;
    e.family = name;
    e.reason = "network probe requires permission";
    return e;
  }
  if (isReadOnlyCommand(name)) {
    if (auto exception = readOnlyCommandException(name, args)) return *exception;
    return readerEffect(name);
  }
  if (argv.size() > 1 && isReadOnlySubcommand(name, argv[1])) {
    // A kubeconfig file may name a credential program that kubectl runs.
    if (name == "kubectl" && hasEffectArg(args, {"--kubeconfig"})) {
      return unknownCodeEffect(joinFamily(name, ToLower(argv[1])), "may execute a credential program");
    }
    CommandEffect e = readerEffect(joinFamily(name, ToLower(argv[1])));
    // These two tools talk to a daemon or a cluster, so even their reading subcommands are marked
    // as network use.
    e.uses_network = name == "docker" || name == "kubectl";
    return e;
  }
  return unknownEffect(name, "command effects are not statically known");
}

CommandEffect ClassifyBash(std::string_view command) {
  std::string_view line = TrimSpace(command);
  if (line.empty()) return unknownEffect("shell", "empty command");
  // Checked on the whole line before the split, so the lifecycle verdict covers the line and not
  // one segment.
  if (bashHasUnsafeLifecycle(line)) {
    return unknownEffect(commandFamilyFromSource(line), "background or process lifecycle syntax");
  }
  shellparse::SplitResult split = shellparse::SplitTopLevel(line);
  if (!split.ok || split.segments.empty()) {
    return unknownEffect(commandFamilyFromSource(line), "unsupported shell syntax");
  }
  CommandEffect out;
  // Starts as a known reader, which each segment can just weaken. That start holds because an
  // empty segment list has already returned above.
  out.known = 1;
  out.read_only = true;
  for (const std::string& seg : split.segments) {
    CommandEffect e = classifyBashSegment(seg);
    out.mutations |= e.mutations;
    out.executes_code = out.executes_code || e.executes_code;
    out.uses_network = out.uses_network || e.uses_network;
    out.read_only = out.read_only && e.IsPermissionReader();
    if (e.known != 1) out.known = 0;
    // The first reason found is kept, while family moves to the latest segment that is no reader.
    // For "ls; rm x; wc y" the family goes from "ls" to "rm" and stays there, because wc is a
    // reader.
    if (out.reason.empty()) out.reason = e.reason;
    if (out.family.empty() || !e.IsPermissionReader()) out.family = e.family;
  }
  if (out.family.empty()) out.family = "shell";
  return out;
}

// Gives callers the static argv without env and its assignments. They must look at env_prefix to
// learn that something was removed.
CommandArgvResult CommandArgv(std::string_view command) {
  staticArgvResult r = staticArgv(TrimSpace(command));
  CommandArgvResult out;
  if (!r.ok) return out;
  out.argv = std::move(r.argv);
  out.env_prefix = r.env_prefix;
  out.ok = true;
  return out;
}

bool ContainsShellSyntax(std::string_view command) {
  return shellparse::ContainsShellSyntax(command);
}

// Answers from the words alone. A word list that is not complete may still gain an option, so find
// or sort fails then, while cat does not depend on later words in this way.
bool RunsNoCommand(const std::vector<std::string>& words, bool complete) {
  if (words.empty() || words[0].find('/') != std::string::npos || words[0].find('\\') != std::string::npos) {
    return false;
  }
  CommandEffect e = classifyStaticFields(words);
  if (!e.IsPermissionReader() || e.executes_code) return false;
  // For an option-sensitive reader the verdict holds just when complete says that no more words
  // will come.
  return complete || !optionSensitiveReader(e.family);
}

// Narrower than the reader table: ls and echo are readers but give false here. The name is
// lower-cased but otherwise compared as given, so a ".exe" ending does not match.
bool ReadsItsOperands(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  std::string n = ToLower(name);
  for (std::string_view r : {"cat"sv,   "head"sv, "tail"sv, "less"sv, "more"sv, "grep"sv,        "egrep"sv,
                             "fgrep"sv, "rg"sv,   "wc"sv,   "sort"sv, "uniq"sv, "cut"sv,         "tr"sv,
                             "stat"sv,  "file"sv, "diff"sv, "cmp"sv,  "comm"sv, "get-content"sv, "select-string"sv}) {
    if (n == r) return true;
  }
  return false;
}

}  // namespace tw::shellsafe
