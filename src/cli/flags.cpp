/*
 * Turns argument words into typed flag values and positional words, and checks the text of a few
 * options. A command registers its flags on a FlagSet, parses, then reads the values; registration
 * must come first, because parsing looks names up in the shared map and the getters dereference
 * that lookup unchecked. Both parse loops hand their values to set, which converts by kind, and
 * they stop at the first error, leaving flags set earlier in place. parseCommandFlags turns the
 * outcome into an exit status and a go-ahead.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace tw::cli {

namespace {

// The typed payload is what IsHelpRequest looks for, so the message text can change without
// breaking the help path.
Error helpError() {
  return Error::Typed(HelpRequested{}, "flag: help requested");
}

// Matches whitespace in UTF-8 bytes at i, which must be below s.size(). *len is the byte length of
// the match, 2 for U+00A0 (C2 A0), and 1 when nothing matches, so a caller can advance by it
// either way. The casts matter: where char is signed, a raw 0xC2 byte is negative and would equal
// none of these constants.
bool isUnicodeSpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  if (c == 0xC2 && i + 1 < s.size() &&
      (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
    *len = 2;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F)) {
      *len = 3;
      return true;
    }
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    *len = 3;
    return true;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    *len = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string quoteGo(std::string_view s) {
  // JSON quoting without the HTML escapes is Go's %q for printable text.
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

bool IsHelpRequest(const Error& err) {
  return As<HelpRequested>(err) != nullptr;
}

// The default is stored twice: def stays for the help text, value is what GetString returns until
// a word replaces it. As in the other registering methods, emplace keeps the existing entry when a
// name is registered twice.
void FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage, bool hidden) {
  Flag f{Kind::kString, name, std::move(shorthand), std::move(usage), def};
  f.value = def;
  f.hidden = hidden;
  flags_.emplace(std::move(name), std::move(f));
}
void FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string usage) {
  Flag f{Kind::kInt, name, std::move(shorthand), std::move(usage), std::to_string(def)};
  f.int_value = def;
  flags_.emplace(std::move(name), std::move(f));
}
void FlagSet::Bool(std::string name, std::string shorthand, std::string usage, bool hidden) {
  Flag f{Kind::kBool, name, std::move(shorthand), std::move(usage), "false"};
  f.hidden = hidden;
  flags_.emplace(std::move(name), std::move(f));
}
void FlagSet::StringArray(std::string name, std::string usage) {
  Flag f{Kind::kStrings, name, "", std::move(usage), "[]"};
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  Flag f{Kind::kUint, name, "", std::move(usage), std::to_string(def)};
  f.uint_value = def;
  flags_.emplace(std::move(name), std::move(f));
}
void FlagSet::PathList(std::string name, std::string usage) {
  Flag f{Kind::kPaths, name, "", std::move(usage), ""};
  flags_.emplace(std::move(name), std::move(f));
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}
// Scans in name order, so if two flags share a letter the alphabetically first one answers.
FlagSet::Flag* FlagSet::findShort(char c) {
  for (auto& [_, f] : flags_) {
    if (f.shorthand.size() == 1 && f.shorthand[0] == c) return &f;
  }
  return nullptr;
}

// Repeating a scalar flag overwrites its value, while the list kinds append. The changed mark is
// set before conversion, so it stays even when the value is refused.
Error FlagSet::set(Flag& f, std::string_view value) {
  f.changed = true;
  switch (f.kind) {
    case Kind::kString:
      f.value = std::string(value);
      return Error();
    case Kind::kStrings:
      f.values.emplace_back(value);
      return Error();
    case Kind::kPaths: {
      const std::string_view v = TrimSpace(value);
      if (v.empty()) return Errorf("invalid value %q for flag -%s: empty path", {value, f.name});
      f.values.emplace_back(v);
      return Error();
    }
    case Kind::kUint: {
      std::string v(value);
      char* end = nullptr;
      errno = 0;
      // Base 0 reads `0x10` as 16 and `010` as 8. strtoull alone would turn `-1` into the largest
      // value, hence the sign test, and would stop quietly at the `m` of `12ms`, hence the end
      // test. errno must be cleared first because success leaves it untouched.
      unsigned long long n = std::strtoull(v.c_str(), &end, 0);
      if (v.empty() || v[0] == '-' || v[0] == '+' || end != v.c_str() + v.size() || errno == ERANGE) {
        return Errorf("invalid value %q for flag -%s: parse error", {value, f.name});
      }
      f.uint_value = n;
      return Error();
    }
    case Kind::kBool: {
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        f.bool_value = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        f.bool_value = false;
      } else {
        return Errorf("invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax",
                      {value, "--" + f.name, value});
      }
      return Error();
    }
    case Kind::kInt: {
      std::string v(value);
      char* end = nullptr;
      errno = 0;
      // Signs are allowed here, so range rules such as validateMaxSteps apply after parsing.
      long long n = std::strtoll(v.c_str(), &end, 0);
      if (v.empty() || end != v.c_str() + v.size() || errno == ERANGE) {
        return Error::New("invalid argument " + quoteGo(value) + " for " + quoteGo("--" + f.name) +
                          " flag: strconv.ParseInt: parsing " + quoteGo(value) +
                          (errno == ERANGE ? ": value out of range" : ": invalid syntax"));
      }
      f.int_value = n;
      return Error();
    }
  }
  return Error();
}

// With a string flag `model`, `-model x run -v` sets model to `x` and leaves `run -v` untouched in
// Args, ready for a subcommand's own parse.
Error FlagSet::parseStoppingAtNonFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return Error();
    }
    if (a.size() < 2 || a[0] != '-') {
      args_.insert(args_.end(), args.begin() + static_cast<long>(i), args.end());
      return Error();
    }
    const std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Error::New("bad flag syntax: " + a);
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    Flag* f = find(name);
    if (!f) {
      // Help is tried only after the lookup fails, so a command may register `help` or `h` as a
      // flag of its own.
      if (name == "help" || name == "h") return helpError();
      return Error::New("flag provided but not defined: -" + name);
    }
    if (eq != std::string::npos) {
      TW_TRY(set(*f, std::string_view(body).substr(eq + 1)));
    } else if (f->kind == Kind::kBool) {
      // A bool takes a value only through `=`: in `-json false` the second word is positional.
      // Other kinds take the next word even if it starts with a dash.
      TW_TRY(set(*f, "true"));
    } else if (i + 1 < args.size()) {
      TW_TRY(set(*f, args[++i]));
    } else {
      return Error::New("flag needs an argument: -" + name);
    }
  }
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional words are reset; flag values and changed marks from an earlier Parse
  // remain.
  args_.clear();
  if (stop_at_non_flag_) return parseStoppingAtNonFlag(args);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return Error::New("bad flag syntax: " + a);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = find(name);
      if (!f) {
        if (name == "help") return helpError();
        return Error::New("unknown flag: --" + name);
      }
      if (eq != std::string::npos) {
        // The split is at the first `=`, so `--x=a=b` gives `a=b` and `--x=` gives an empty value.
        TW_TRY(set(*f, std::string_view(body).substr(eq + 1)));
      } else if (f->kind == Kind::kBool) {
        TW_TRY(set(*f, "true"));
      } else if (i + 1 < args.size()) {
        TW_TRY(set(*f, args[++i]));
      } else {
        return Error::New("flag needs an argument: --" + name);
      }
      continue;
    }
    // Shorthands: -abc, -m value, -mvalue, -m=value.
    std::string shorts = a.substr(1);
    // Walks a cluster letter by letter: bools are switched on and the walk goes on, while the
    // first flag of another kind takes the remaining letters, or the next word if none remain.
    // With bool c and string m, `-cmfoo` and `-cm foo` both set c and give m `foo`; `-c=false`
    // also works.
    for (size_t j = 0; j < shorts.size(); ++j) {
      char c = shorts[j];
      Flag* f = findShort(c);
      if (!f) {
        if (c == 'h') return helpError();
        return Error::New("unknown shorthand flag: '" + std::string(1, c) + "' in -" + shorts);
      }
      std::string rest = shorts.substr(j + 1);
      if (!rest.empty() && rest[0] == '=') {
        TW_TRY(set(*f, std::string_view(rest).substr(1)));
        break;
      }
      if (f->kind == Kind::kBool) {
        TW_TRY(set(*f, "true"));
        continue;
      }
      if (!rest.empty()) {
        TW_TRY(set(*f, rest));
        break;
      }
      if (i + 1 < args.size()) {
        TW_TRY(set(*f, args[++i]));
        break;
      }
      return Error::New("flag needs an argument: '" + std::string(1, c) + "' in -" + shorts);
    }
  }
  return Error();
}

// The getters need a registered name, as the lookup is not checked, and the getter matching its
// kind, as the other value fields keep their initial contents.
const std::string& FlagSet::GetString(std::string_view name) const {
  return flags_.find(name)->second.value;
}
int64_t FlagSet::GetInt(std::string_view name) const {
  return flags_.find(name)->second.int_value;
}
uint64_t FlagSet::GetUint(std::string_view name) const {
  return flags_.find(name)->second.uint_value;
}
bool FlagSet::GetBool(std::string_view name) const {
  return flags_.find(name)->second.bool_value;
}
const std::vector<std::string>& FlagSet::GetStrings(std::string_view name) const {
  return flags_.find(name)->second.values;
}
// Tells a flag given explicitly with its default value from one not given; an unregistered name is
// simply false.
bool FlagSet::Changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

std::string FlagSet::Help() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& [name, f] : flags_) {
    // Hidden flags still parse; skipping them before the width is measured keeps them from
    // widening the column.
    if (f.hidden) continue;
    std::string left = f.shorthand.empty() ? "      --" + name : "  -" + f.shorthand + ", --" + name;
    if (f.kind == Kind::kString || f.kind == Kind::kStrings || f.kind == Kind::kPaths) left += " string";
    if (f.kind == Kind::kInt) left += " int";
    if (f.kind == Kind::kUint) left += " uint";
    std::string right = f.usage;
    if (f.kind == Kind::kString && !f.def.empty()) right += " (default " + quoteGo(f.def) + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out = "Usage of " + name_ + ":\n";
  // The longest left part gets 3 spaces and shorter ones more: beside `  -m, --model string` (20
  // characters), `      --json` (12) gets 20 - 12 + 3 = 11.
  for (auto& [l, r] : lines) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

std::pair<int, bool> parseCommandFlags(FlagSet& fs, const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err) {
  Error e = fs.Parse(args);
  // An Error tests true when it holds a failure. Callers go on only if the second member is true
  // and otherwise exit with the first.
  if (!e) return {0, true};
  if (IsHelpRequest(e)) {
    std::fputs(fs.Help().c_str(), out);
    return {0, false};
  }
  std::fprintf(err, "error: %s\n", e.Message().c_str());
  return {2, false};
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& in) {
  return DistinctTrimmed(in);
}

// Commas and whitespace separate rules only outside parentheses: `Bash(git diff, git log),Read
// Edit` gives three rules, the first with its comma intact. Depth and start begin anew for each
// value, so a rule cannot span two of them.
Result<std::vector<std::string>> splitAllowedToolRules(const std::vector<std::string>& values) {
  std::vector<std::string> rules;
  for (const std::string& v : values) {
    int depth = 0;
    std::optional<size_t> start;
    auto end = [&](size_t at) {
      // start is unset between rules, so a run of separators adds no empty rule.
      if (start) {
        std::string r(TrimSpace(std::string_view(v).substr(*start, at - *start)));
        if (!r.empty()) rules.push_back(std::move(r));
      }
      start.reset();
    };
    for (size_t i = 0; i < v.size();) {
      char c = v[i];
      size_t len = 1;
      if (c == '(') {
        if (!start) start = i;
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return Errorf("invalid --allowed-tools value %q: unexpected ')'", {v});
        --depth;
      } else if (depth == 0 && (c == ',' || isUnicodeSpaceAt(v, i, &len))) {
        end(i);
      } else if (!start) {
        start = i;
      }
      // Skips a multi-byte space whole; its trailing bytes would otherwise start a new rule.
      i += len;
    }
    if (depth != 0) return Errorf("invalid --allowed-tools value %q: unclosed '('", {v});
    end(v.size());
  }
  return uniqueStrings(rules);
}

// Ignores case and outer blanks; empty text means workspace-write. `yolo` and `bypass-permissions`
// also give workspace-write: full access needs the exact word `danger-full-access`. Plan mode is
// read-only with the plan mark set.
Result<PermissionMode> parsePermissionMode(std::string_view text) {
  std::string w = ToLower(TrimSpace(text));
  if (w.empty() || w == "default" || w == "auto" || w == "yolo" || w == "accept-edits" || w == "acceptedits" ||
      w == "workspace-write" || w == "bypass-permissions" || w == "bypasspermissions") {
    return PermissionMode{"workspace-write", false};
  }
  if (w == "read-only" || w == "ask" || w == "manual" || w == "dontask" || w == "dont-ask") {
    return PermissionMode{"read-only", false};
  }
  if (w == "plan") return PermissionMode{"read-only", true};
  if (w == "danger-full-access") return PermissionMode{"danger-full-access", false};
  return Errorf("unknown permission mode %q (want read-only, workspace-write, danger-full-access, or plan)", {text});
}

Error validateMaxSteps(int64_t n) {
  if (n >= 0) return Error();
  return Errorf("--max-steps must be 0 (automatic) or a positive number, got %d", {static_cast<long long>(n)});
}

// Returns the normalised word, so ` JSON ` yields `json`; unlike the permission mode, empty text
// is an error.
Result<std::string> parseRunOutputFormat(std::string_view text) {
  std::string w = ToLower(TrimSpace(text));
  if (w == "json" || w == "text" || w == "stream-json") return w;
  return Errorf("unknown output format %q (want text, json, or stream-json)", {text});
}

}  // namespace tw::cli
