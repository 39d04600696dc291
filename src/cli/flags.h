#pragma once

// One way of parsing the flags of every command: a help request prints the
// flag set's help on standard output (exit 0), a parse error becomes one
// "error: <text>" line on standard error (exit 2); the parser's own chatter
// is never shown on errors.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::cli {

// A POSIX-style flag set: two-dash long names, one-letter shorthands,
// "--name=value", flags mixed with positional words, "--" ends the flags.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string shorthand, std::string def, std::string usage, bool hidden = false);
  void Int(std::string name, std::string shorthand, int64_t def, std::string usage);
  void Bool(std::string name, std::string shorthand, std::string usage, bool hidden = false);
  void StringArray(std::string name, std::string usage);
  void Uint(std::string name, uint64_t def, std::string usage);
  // A repeatable path: each value trimmed and appended; a blank value is
  // refused with "empty path".
  void PathList(std::string name, std::string usage);

  // Parses as the management subcommands do: a long name after one or two
  // dashes (no shorthands), its value as the next word or after "=", and
  // the parse ends at the first word that is not a flag (a lone "-"
  // included; "--" ends it and is dropped). "-h", "-help" and "--help" are
  // the help request.
  void StopAtFirstNonFlag() { stop_at_non_flag_ = true; }

  // Parses the words. Returns the help request as an error carrying the
  // payload HelpRequested.
  Error Parse(const std::vector<std::string>& args);

  const std::string& GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  uint64_t GetUint(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  const std::vector<std::string>& GetStrings(std::string_view name) const;
  bool Changed(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }
  // "Usage of <name>:" and the flags, sorted by name.
  std::string Help() const;

 private:
  enum class Kind { kString, kInt, kBool, kStrings, kUint, kPaths };
  struct Flag {
    Kind kind;
    std::string name, shorthand, usage, def;
    bool hidden = false;
    bool changed = false;
    std::string value;
    int64_t int_value = 0;
    uint64_t uint_value = 0;
    bool bool_value = false;
    std::vector<std::string> values;
  };
  Flag* find(std::string_view name);
  Flag* findShort(char c);
  Error set(Flag& f, std::string_view value);
  Error parseStoppingAtNonFlag(const std::vector<std::string>& args);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  bool stop_at_non_flag_ = false;
};

struct HelpRequested {};
bool IsHelpRequest(const Error& err);

// Parses; on a help request writes the help to stdout and returns {0, false};
// on an error writes "error: <text>" to stderr and returns {2, false};
// success returns {0, true}.
std::pair<int, bool> parseCommandFlags(FlagSet& fs, const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err);

// Trimmed, no empty entries, no duplicates, first-seen order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& in);
// The permission rules given to --allowed-tools.
Result<std::vector<std::string>> splitAllowedToolRules(const std::vector<std::string>& values);

struct PermissionMode {
  std::string mode;  // "read-only", "workspace-write" or "danger-full-access"
  bool plan = false;
};
Result<PermissionMode> parsePermissionMode(std::string_view text);
Error validateMaxSteps(int64_t n);
// "text", "json" or "stream-json".
Result<std::string> parseRunOutputFormat(std::string_view text);

// Go-style %q quoting of a text.
std::string quoteGo(std::string_view s);

}  // namespace tw::cli
