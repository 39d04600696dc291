/*
 * Supplies the parts from which verdicts are built: constructors for CommandEffect, tables of
 * reader commands, and tests on option words. The tables hold lower-case names, are built on first
 * use and stay constant, and their lookups fold the input to match. The option tests do not know
 * which words are values of other options, so a value that looks like an option counts as one. A
 * table match therefore marks a candidate, which classifyStaticFields still checks against its
 * options.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/strings.h"
#include "shellsafe/internal.h"

namespace tw::shellsafe {

CommandEffect readerEffect(std::string_view family) {
  CommandEffect e;
  e.known = 1;
  e.read_only = true;
  e.family = std::string(family);
  return e;
}

// The effect is known but is not marked read_only here. mutations is a set of flags, so
// ClassifyBash can combine several writers with a bitwise or.
CommandEffect knownWriter(std::string_view family, uint8_t mutations, std::string_view reason) {
  CommandEffect e;
  e.known = 1;
  e.mutations = mutations;
  e.family = std::string(family);
  e.reason = std::string(reason);
  return e;
}

// Sets just the family and the reason and does not mark the effect as known, so ClassifyBash
// clears known for the whole line.
CommandEffect unknownEffect(std::string_view family, std::string_view reason) {
  CommandEffect e;
  e.family = std::string(TrimSpace(family));
  e.reason = std::string(reason);
  return e;
}

// For a command that may start another program, whose own effects cannot be seen from the argv.
CommandEffect unknownCodeEffect(std::string_view family, std::string_view reason) {
  CommandEffect e = unknownEffect(family, reason);
  e.executes_code = true;
  return e;
}

std::string joinFamily(std::string_view name, std::string_view subcommand) {
  if (subcommand.empty()) return std::string(name);
  return std::string(name) + " " + std::string(subcommand);
}

namespace {

// Entries must be lower case, because isReadOnlyCommand folds the name before the lookup. A name
// whose options can write or run code also needs a branch in readOnlyCommandException.
const std::set<std::string, std::less<>>& readOnlyCommands() {
  static const std::set<std::string, std::less<>> kSet = {
      "cat",
      "head",
      "tail",
      "less",
      "more",
      "ls",
      "find",
      "locate",
      "which",
      "whereis",
      "type",
      "grep",
      "egrep",
      "fgrep",
      "rg",
      "echo",
      "printf",
      "pwd",
      "cd",
      "whoami",
      "id",
      "uname",
      "hostname",
      "date",
      "printenv",
      "wc",
      "sort",
      "uniq",
      "cut",
      "tr",
      "stat",
      "file",
      "du",
      "df",
      "ps",
      "top",
      "htop",
      "diff",
      "cmp",
      "comm",
      "man",
      "info",
      "help",
      "true",
      "false",
      "test",
      "[",
      "basename",
      "dirname",
      "realpath",
      "readlink",
      "get-childitem",
      "get-content",
      "get-item",
      "get-location",
      "get-process",
      "get-command",
      "get-nettcpconnection",
      "resolve-path",
      "select-string",
      "measure-object",
      "compare-object",
  };
  return kSet;
}

// Maps a tool to the second words that make it a reader. That word must come directly after the
// tool's name, so an option placed between them prevents the match.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& readOnlySubcommands() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kMap = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse", "rev-list",
        "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file", "for-each-ref", "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      {"cargo", {"search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
      {"node", {"-v", "--version"}},
      {"python", {"--version"}},
      {"python3", {"--version"}},
  };
  return kMap;
}

// Each name here is also in the reader table. Readers such as sort, find and less are absent,
// since unknown output among their arguments could act as an option.
const std::set<std::string, std::less<>>& substitutionSafeCommands() {
  static const std::set<std::string, std::less<>> kSet = {
      "cat", "head",   "tail", "ls",    "grep",     "egrep", "fgrep",    "rg",      "echo",     "printf",
      "pwd", "whoami", "id",   "uname", "hostname", "wc",    "stat",     "file",    "du",       "df",
      "cmp", "comm",   "true", "false", "test",     "[",     "basename", "dirname", "realpath", "readlink",
  };
  return kSet;
}

}  // namespace

bool isReadOnlyCommand(std::string_view name) {
  return readOnlyCommands().count(ToLower(name)) > 0;
}

bool isReadOnlySubcommand(std::string_view name, std::string_view subcommand) {
  const auto& m = readOnlySubcommands();
  auto it = m.find(ToLower(name));
  return it != m.end() && it->second.count(ToLower(subcommand)) > 0;
}

bool isSubstitutionSafeCommand(std::string_view name) {
  return substitutionSafeCommands().count(ToLower(name)) > 0;
}

size_t readOnlyCommandCount() {
  return readOnlyCommands().size();
}
size_t substitutionSafeCommandCount() {
  return substitutionSafeCommands().size();
}

// "--pre=x" gives "--pre", and a word without "=" is returned whole. The view points into the
// word, which must outlive it.
std::string_view argKey(std::string_view word) {
  size_t eq = word.find('=');
  return eq == std::string_view::npos ? word : word.substr(0, eq);
}

// Needs the full option name, so abbreviations do not match; hasLongOptionPrefix covers those.
bool hasEffectArg(const Words& args, std::initializer_list<std::string_view> keys) {
  for (const std::string& a : args) {
    std::string_view k = argKey(a);
    for (std::string_view want : keys) {
      if (k == want) return true;
    }
  }
  return false;
}

bool hasArgPrefix(const Words& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return HasPrefix(a, prefix); });
}

// An empty argument list gives true, as no word breaks the rule.
bool allEffectArgs(const Words& args, std::initializer_list<std::string_view> words) {
  return std::all_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::find(words.begin(), words.end(), std::string_view(a)) != words.end();
  });
}

bool shortOptionContains(const Words& args, char letter) {
  for (const std::string& a : args) {
    // Looks through a whole cluster, so "-ro" matches 'o'. Text attached to another option matches
    // as well, as in "-tfoo", which errs towards reporting the option. A lone "-" and words that
    // start with "--" are skipped.
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(letter, 1) != std::string::npos) return true;
  }
  return false;
}

bool hasLongOptionPrefix(const Words& args, std::string_view option, size_t min_len) {
  for (const std::string& a : args) {
    std::string_view key = argKey(a);
    // The typed key must be a prefix of the full name, so with "--output" and 3 both "--o" and
    // "--out=x" match, but "--outputs" does not. min_len counts the two dashes and keeps a bare
    // "--" from matching.
    if (key.size() >= min_len && HasPrefix(option, key)) return true;
  }
  return false;
}

bool hasOutputArg(const Words& args) {
  return hasEffectArg(args, {"-o", "--output"}) || hasArgPrefix(args, "-o");
}

// Reduces "/usr/bin/Git.exe" to "git". Just "/" separates directories here, and a word that ends
// in "/" gives an empty name.
std::string commandName(std::string_view word) {
  std::string_view base = word;
  size_t slash = base.rfind('/');
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  if (HasSuffix(base, ".exe")) base.remove_suffix(4);
  return ToLower(base);
}

}  // namespace tw::shellsafe
