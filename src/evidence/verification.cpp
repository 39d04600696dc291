/*
 * Judges shell command text without running it: whether it is a test, lint or type check, whether
 * it may change files, whether it hides code in an inline interpreter, and whether it shows
 * changes or a file's content. Most questions split the command into top-level segments, reduce
 * each to its static words and look at the tool word first. BashSegmentIsVerification holds the
 * rules per tool, and both IsVerificationCommand and BashMayMutate build on it. Text that cannot
 * be split or read gets the cautious answer from those two: not a verification, and may mutate.
 */
#include "evidence/verification.h"

#include <algorithm>
#include <initializer_list>

#include "base/json.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace tw::evidence {
namespace {

using Words = std::vector<std::string>;

// Compares exactly, so callers lower-case the word first where case should not matter.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool oneOfFold(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view w : set)
    if (EqualFoldASCII(s, w)) return true;
  return false;
}

// Without a '=' find returns npos and the whole word is kept; "--coverage=x" becomes "--coverage".
std::string cutEq(std::string_view s) {
  return std::string(s.substr(0, s.find('=')));
}

std::string lowerCut(std::string_view s) {
  return ToLowerASCII(cutEq(s));
}

// Names of options that make a tool write files. Entries must be lower case and without leading
// dashes, because isOutputFlag reduces a word to that form before looking it up.
constexpr std::string_view kOutputFlags[] = {"snapshot-update",
                                             "updatesnapshot",
                                             "junitxml",
                                             "junit-xml",
                                             "junitfile",
                                             "jsonfile",
                                             "coverprofile",
                                             "cpuprofile",
                                             "memprofile",
                                             "blockprofile",
                                             "mutexprofile",
                                             "testlogfile",
                                             "gocoverdir",
                                             "outputfile",
                                             "report-log",
                                             "xunit-output",
                                             "scratch-path",
                                             "build-path",
                                             "cache-path",
                                             "event-stream-output-path",
                                             "experimental-event-stream-output",
                                             "attachments-path",
                                             "experimental-attachments-path"};

// Strips leading dashes (at least one, something must remain); false otherwise.
bool stripDashes(std::string& s) {
  // Fails for "pkg", which has no dash, and for "-" or "--", where nothing would remain.
  size_t n = s.find_first_not_of('-');
  if (n == 0 || n == std::string::npos) return false;
  s.erase(0, n);
  return true;
}

// Go accepts its test flags with or without this prefix, so "test.cpuprofile" and "cpuprofile"
// have to compare equal.
void stripTestDot(std::string& s) {
  if (s.size() >= 5 && HasPrefix(s, "test.")) s.erase(0, 5);
}

// For "--outputFile.json=out.json" the dashes and the value go first, leaving "outputfile.json";
// the part before the dot, "outputfile", is in the list, so the word counts as an output flag.
bool isOutputFlag(std::string_view word) {
  std::string s(word);
  if (!stripDashes(s)) return false;
  s = ToLowerASCII(cutEq(s));
  stripTestDot(s);
  if (oneOf(s, kOutputFlags)) return true;
  size_t dot = s.find('.');
  return dot != std::string::npos && dot > 0 && oneOf(s.substr(0, dot), kOutputFlags);
}

// Kept apart from kOutputFlags because short names such as "c", "o" and "trace" mean other things
// to other tools. "-test.coverprofile=c.out" is reduced to "coverprofile" and matches.
bool isGoFileFlag(std::string_view word) {
  std::string s = lowerCut(word);
  if (!stripDashes(s)) return false;
  stripTestDot(s);
  return oneOf(s, {"c", "o", "trace", "artifacts", "cpuprofile", "gocoverdir", "memprofile", "testlogfile",
                   "blockprofile", "coverprofile", "mutexprofile"});
}

// Accepts a tsc call only when it asks for no emitted files, since tsc writes its output by
// default. The scan goes on after --noEmit is found, because a later word such as "--watch" still
// rejects the call.
bool typeCheck(const Words& a, size_t from) {
  bool no_emit = false;
  for (size_t i = from; i < a.size(); ++i) {
    std::string k = lowerCut(a[i]);
    if (oneOf(k, {"-h", "-v", "-w", "-?", "-b", "--all", "--help", "--init", "--build", "--clean", "--watch",
                  "--nocheck", "--version", "--showconfig", "--generatetrace", "--listfilesonly", "--tsbuildinfofile",
                  "--generatecpuprofile"}))
      return false;
    std::string l = ToLowerASCII(a[i]);
    if (l == "--noemit") {
      // The value may also be a separate word: "--noEmit false" turns emitting back on.
      if (i + 1 < a.size() && EqualFoldASCII(a[i + 1], "false")) return false;
      no_emit = true;
    } else if (l == "--noemit=true") {
      no_emit = true;
    } else if (l == "--noemit=false") {
      return false;
    }
  }
  return no_emit;
}

// Rejects options that update snapshots or write files. The prefix test also catches dotted forms
// such as "--coverage.reporter=html".
bool runnerCheck(const Words& a, size_t from) {
  for (size_t i = from; i < a.size(); ++i) {
    std::string k = lowerCut(a[i]);
    if (oneOf(k, {"-o", "-u", "--update", "--output-file", "--cache-location", "--updatesnapshot", "--update-snapshots",
                  "--coverage"}) ||
        HasPrefix(k, "--coverage."))
      return false;
  }
  return true;
}

// The package must be the second word, so an npx option before it is refused, as are paths and
// scoped packages. The rest is a list of known tools; any other name returns false.
bool runner(const Words& a) {
  // a[0] is "npx".
  if (a.size() < 2 || HasPrefix(a[1], "-")) return false;
  const std::string& w = a[1];
  if (w.empty() || Contains(w, "/") || Contains(w, "\\")) return false;
  std::string l = ToLowerASCII(w);
  if (HasPrefix(l, "@")) return false;
  std::string name = l;
  if (size_t at = l.rfind('@'); at != std::string::npos) {
    std::string version = l.substr(at + 1);
    name = l.substr(0, at);
    if (version.empty() || name.empty()) return false;
    for (char c : version) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || Contains("*+-.^_~", std::string_view(&c, 1));
      if (!ok) return false;
    }
  }
  if (oneOf(name, {"ava", "jest", "mocha", "eslint", "vitest"})) return runnerCheck(a, 2);
  if (name == "tsc") return typeCheck(a, 2);
  if (name == "prettier") {
    // Without one of these options prettier prints formatted text instead of checking it, so one
    // of them is required.
    bool check = false;
    for (size_t i = 2; i < a.size(); ++i) check = check || oneOfFold(a[i], {"--check", "-c", "--list-different"});
    return check && runnerCheck(a, 2);
  }
  return false;
}

// The mode is taken from the second word alone; "--test" after a script name would be an argument
// of that script.
bool nodeRules(const Words& a) {
  if (a.size() < 2) return false;
  if (a[1] == "--test") {
    // The test runner itself is accepted; these options would make it write profiles, logs,
    // reports or snapshots.
    for (size_t i = 2; i < a.size(); ++i) {
      if (oneOf(lowerCut(a[i]),
                {"--prof", "--cpu-prof", "--heap-prof", "--perf-prof", "--tls-keylog", "--perf-basic-prof",
                 "--report-on-signal", "--localstorage-file", "--redirect-warnings", "--heapsnapshot-signal",
                 "--test-rerun-failures", "--report-on-fatalerror", "--trace-events-enabled", "--test-update-snapshots",
                 "--report-uncaught-exception", "--test-reporter-destination", "--heapsnapshot-near-heap-limit",
                 "--perf-basic-prof-only-functions"}))
        return false;
    }
    return true;
  }
  if (a[1] == "--check" || a[1] == "-c") {
    // After "--check" just file names and "-" for standard input may follow, so no further option
    // can change what node does.
    for (size_t i = 2; i < a.size(); ++i)
      if (HasPrefix(a[i], "-") && a[i] != "-") return false;
    return true;
  }
  return false;
}

// The static words of one segment.
std::optional<Words> staticArgv(std::string_view segment) {
  // CommandArgv is tried first, and StaticFields is the fallback for segments it does not accept.
  shellsafe::CommandArgvResult argv = shellsafe::CommandArgv(segment);
  if (argv.ok) return std::move(argv.argv);
  shellparse::StaticFieldsResult f = shellparse::StaticFields(segment);
  if (!f.message.empty() || f.fields.empty()) return std::nullopt;
  return std::move(f.fields);
}

// The plain static words of a segment after its harmless redirections.
std::optional<Words> plainWords(std::string_view segment) {
  std::optional<std::string> norm = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!norm) return std::nullopt;
  shellparse::StaticFieldsResult f = shellparse::StaticFields(*norm);
  // Success implies at least one word, which toolWord needs.
  if (!f.message.empty() || f.fields.empty()) return std::nullopt;
  return std::move(f.fields);
}

// w must not be empty, since w[0] is read unchecked.
std::string toolWord(const Words& w) {
  return ToLowerASCII(shellparse::WordBase(w[0]));
}

// Both conditions are needed: a segment whose effect is not known must not pass for one without
// mutation.
bool effectKnownClean(std::string_view segment) {
  shellsafe::CommandEffect e = shellsafe::ClassifyBash(segment);
  return e.known == 1 && !e.AnyMutation();
}

// The options are matched as whole words anywhere after the tool word, ignoring case, while deno's
// "eval" counts only as the second word. A segment that cannot be read statically gives false.
bool usesInlineInterpreter(std::string_view segment) {
  std::optional<Words> w = plainWords(segment);
  if (!w) return false;
  std::string tool = toolWord(*w);
  auto anyFold = [&](std::initializer_list<std::string_view> set) {
    for (size_t i = 1; i < w->size(); ++i)
      if (oneOfFold((*w)[i], set)) return true;
    return false;
  };
  if (tool == "node" || tool == "bun") return anyFold({"-e", "--eval", "-p", "--print"});
  if (tool == "deno") return w->size() > 1 && EqualFoldASCII((*w)[1], "eval");
  if (tool == "php") return anyFold({"-r"});
  if (oneOf(tool, {"perl", "ruby", "python", "python3"})) return anyFold({"-c", "-e"});
  return false;
}

}  // namespace

bool BashSegmentIsVerification(const Words& w) {
  if (w.empty()) return false;
  // These vetoes apply to every tool and run before the rules per tool: "npm run lint --fix" is
  // refused here although "npm run lint" would pass below.
  for (size_t i = 1; i < w.size(); ++i) {
    if (oneOfFold(w[i], {"--fix", "--write", "-w", "--update", "-u"})) return false;
    if (isOutputFlag(w[i])) return false;
  }
  std::string tool = toolWord(w);
  size_t n = w.size() - 1;  // words after the tool word: a[i] = w[i + 1]
  auto a = [&](size_t i) -> const std::string& { return w[i + 1]; };
  if (tool == "go") {
    if (n < 1) return false;
    if (a(0) == "vet") return true;
    if (a(0) != "test") return false;
    // "go test ./..." passes, while "go test -c ./..." builds a test binary and is refused.
    for (size_t i = 1; i < n; ++i)
      if (isGoFileFlag(a(i))) return false;
    return true;
  }
  if (oneOf(tool, {"npm", "pnpm", "yarn", "bun", "cargo"})) {
    if (n < 1) return false;
    if (oneOfFold(a(0), {"test", "check", "lint", "clippy"})) return true;
    // "run" must be followed directly by one of the known script names, so "npm run build" is not
    // a verification.
    return a(0) == "run" && n >= 2 && oneOfFold(a(1), {"test", "check", "lint", "typecheck"});
  }
  if (tool == "npx") return runner(w);
  if (tool == "tsc") return typeCheck(w, 1);
  if (tool == "git") {
    if (n < 2 || a(0) != "diff") return false;
    // A plain "git diff" only shows changes; with --check it reports whitespace errors and
    // leftover conflict markers, and so verifies something.
    for (size_t i = 1; i < n; ++i)
      if (EqualFoldASCII(a(i), "--check")) return true;
    return false;
  }
  if (oneOf(tool, {"mvn", "mvnw", "gradle", "gradlew"})) {
    // The goal may stand anywhere, since options often come before it, as in "mvn -q verify".
    for (size_t i = 0; i < n; ++i)
      if (oneOfFold(a(i), {"test", "check", "verify"})) return true;
    return false;
  }
  if (tool == "node") return nodeRules(w);
  if (tool == "mypy") {
    for (size_t i = 0; i < n; ++i) {
      std::string k = lowerCut(a(i));
      // Catches mypy's family of report options by their shape: "--html-report=out" is cut to
      // "--html-report", which ends in "-report" and means files are written.
      if (k.size() >= 7 && HasPrefix(k, "--") && HasSuffix(k, "-report")) return false;
    }
    return true;
  }
  // The target has to come first, so "make test" counts and "make -j4 test" does not.
  if (tool == "make" || tool == "just") return n >= 1 && oneOfFold(a(0), {"test", "check", "lint", "verify", "ci"});
  if (tool == "swift") {
    if (n < 1 || a(0) != "test") return false;
    for (size_t i = 1; i < n; ++i) {
      std::string s = ToLowerASCII(a(i));
      s.erase(0, s.find_first_not_of('-') == std::string::npos ? s.size() : s.find_first_not_of('-'));
      // These options print help, a version or the list of tests instead of running them.
      if (oneOf(cutEq(s), {"h", "l", "help", "version", "list-tests"})) return false;
    }
    return true;
  }
  if (tool == "pytest" || tool == "py.test") return true;
  if (tool == "python" || tool == "python3") return n >= 2 && a(0) == "-m" && oneOfFold(a(1), {"pytest", "unittest"});
  if (tool == "dotnet") return n >= 1 && a(0) == "test";
  return oneOf(tool, {"gotestsum", "staticcheck", "golangci-lint"});
}

// Each segment must be either a verification or known not to mutate, and at least one must be a
// verification. A command made up only of harmless reads therefore returns false, and one
// unreadable segment fails the whole command.
bool IsVerificationCommand(std::string_view command) {
  std::string_view c = TrimSpace(command);
  if (c.empty()) return false;
  shellparse::SplitResult split = shellparse::SplitTopLevel(c);
  if (!split.ok || split.segments.empty()) return false;
  bool seen = false;
  for (const std::string& seg : split.segments) {
    std::optional<std::string> norm = shellsafe::NormalizeBashSafeRedirectsForMatch(seg);
    if (!norm) return false;
    std::optional<Words> words = staticArgv(*norm);
    if (!words) return false;
    if (BashSegmentIsVerification(*words)) {
      seen = true;
    } else if (!effectKnownClean(*norm)) {
      return false;
    }
  }
  return seen;
}

// Answers true whenever there is doubt, including for an empty command or one that cannot be
// split; false needs every segment to be accounted for.
bool BashMayMutate(std::string_view command) {
  std::string_view c = TrimSpace(command);
  if (c.empty()) return true;
  shellparse::SplitResult split = shellparse::SplitTopLevel(c);
  if (!split.ok || split.segments.empty()) return true;
  for (const std::string& seg : split.segments) {
    std::optional<std::string> norm = shellsafe::NormalizeBashSafeRedirectsForMatch(seg);
    // When the redirections cannot be normalised, or nothing is left, the words are taken from the
    // segment as written.
    std::string text = norm && !norm->empty() ? *norm : seg;
    std::optional<Words> words = staticArgv(text);
    // A recognised verification skips the effect check, so a test run does not count as a mutation
    // here.
    if (words && BashSegmentIsVerification(*words)) continue;
    // The effect is judged on the original segment, with its redirections still in place.
    if (!effectKnownClean(seg)) return true;
  }
  return false;
}

bool BashCommandUsesOpaqueInlineInterpreter(std::string_view command) {
  shellparse::SplitResult split = shellparse::SplitTopLevel(command);
  // False also stands for a command that cannot be split, so it does not prove that no interpreter
  // is used.
  if (!split.ok) return false;
  for (const std::string& seg : split.segments)
    if (usesInlineInterpreter(seg)) return true;
  return false;
}

// Arguments that are not an object, or whose command is missing, not a string or blank, give
// false.
bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args_json) {
  Result<json::Value> v = json::Value::Parse(args_json);
  if (!v.ok() || !v->IsObject()) return false;
  std::optional<json::Value> cmd = v->Find("command");
  if (!cmd || !cmd->IsString() || TrimSpace(cmd->AsString()).empty()) return false;
  return BashCommandUsesOpaqueInlineInterpreter(cmd->AsString());
}

bool CommandReviewsChanges(std::string_view command) {
  shellparse::SplitResult split = shellparse::SplitTopLevel(command);
  if (!split.ok) return false;
  for (const std::string& seg : split.segments) {
    std::optional<Words> w = plainWords(seg);
    // An unreadable segment is skipped rather than ending the search, because one reviewing
    // segment is enough.
    if (!w) continue;
    std::string tool = toolWord(*w);
    if (tool == "diff" || tool == "cmp") return true;
    // The subcommand must follow git directly, so "git -C dir diff" is not recognised.
    if (tool == "git" && w->size() > 1 && oneOf(ToLowerASCII((*w)[1]), {"diff", "status", "show"})) return true;
  }
  return false;
}

namespace {

// The callers lower-case norm but not p, so p must already be lower case. The slash makes "b/c.cc"
// match "a/b/c.cc" but keeps "c.cc" from matching "abc.cc".
bool namesPath(const std::string& norm, std::string_view p) {
  return norm == p || HasSuffix(norm, std::string("/") + std::string(p));
}

bool plainArgNames(std::string_view arg, std::string_view p) {
  std::string n = ToLowerASCII(NormalizePath(arg));
  if (n.empty() || HasPrefix(n, "-")) return false;
  if (namesPath(n, p)) return true;
  // An argument such as "HEAD:src/a.cc" names the path after its first colon.
  size_t colon = n.find(':');
  return colon != std::string::npos && namesPath(n.substr(colon + 1), p);
}

// Accepts just the "revision:path" form with text on both sides of the colon, as "git show
// HEAD:a.cc" prints that file's content.
bool revisionArgNames(std::string_view arg, std::string_view p) {
  std::string n = ToLowerASCII(NormalizePath(arg));
  if (n.empty() || HasPrefix(n, "-")) return false;
  size_t colon = n.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= n.size()) return false;
  return namesPath(n.substr(colon + 1), p);
}

}  // namespace

// The text must parse as one static command. Naming the path is not enough: the tool must be one
// that prints content, and no option may reduce the output to a summary.
bool CommandShowsContentForPath(std::string_view command, std::string_view path) {
  Result<shellparse::StaticCommand> cmd = shellparse::ParseStaticCommand(command, true, false);
  if (!cmd.ok() || cmd->args.empty()) return false;
  const Words& w = cmd->args;
  std::string tool = toolWord(w);
  size_t from = 1;
  bool revision = false;
  if (tool == "git") {
    if (w.size() < 2) return false;
    std::string sub = ToLowerASCII(w[1]);
    if (sub != "diff" && sub != "show") return false;
    revision = sub == "show";
    from = 2;
  } else if (!oneOf(tool, {"cat", "cmp", "diff", "head", "tail"})) {
    return false;
  }
  bool named = false;
  for (size_t i = from; i < w.size(); ++i) {
    std::string l = ToLowerASCII(w[i]);
    // A single such option rejects the command even after the path was named, so the loop never
    // stops early on a match. The prefix tests cover forms with values, such as "--stat=80".
    if (oneOf(l, {"-q", "--quiet", "-s", "--silent", "--brief", "--no-patch", "--name-only", "--name-status",
                  "--numstat", "--shortstat", "--summary", "--check"}) ||
        HasPrefix(l, "--stat") || HasPrefix(l, "--dirstat"))
      return false;
    named = named || (revision ? revisionArgNames(w[i], path) : plainArgNames(w[i], path));
  }
  return named;
}

bool CommandShowsWholeGitDiff(std::string_view command) {
  shellparse::StaticFieldsResult f = shellparse::StaticFields(command);
  // Exactly two words are required, because a further argument could narrow the diff or change
  // what it compares.
  if (!f.message.empty() || f.fields.size() != 2) return false;
  return EqualFoldASCII(shellparse::WordBase(f.fields[0]), "git") && EqualFoldASCII(f.fields[1], "diff");
}

// A plain substring search, so "a.cc" is also found inside "data.cc". Backslashes in the command
// become slashes, but those in paths do not, so paths must already use forward slashes: "src\A.cc"
// in the command then matches "src/a.cc".
bool CommandMentionsPaths(std::string_view command, const std::vector<std::string>& paths) {
  std::string c = ToLowerASCII(ReplaceAll(command, "\\", "/"));
  for (const std::string& p : paths)
    if (Contains(c, ToLowerASCII(p))) return true;
  return false;
}

}  // namespace tw::evidence
