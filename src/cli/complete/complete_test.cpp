/*
 * Exercises completion at three levels: the command tree, the engine that picks candidates, and
 * the command with its hidden protocol. Values stands in for the run-time sources with fixed
 * models and sessions, and counts the lookups so that tests can show when none was made. The
 * complete helper asks the engine directly with the cursor on the last word, while run goes
 * through completionCommand and captures both streams. Expected lists are compared in order, so
 * reordering the tree's flags or commands can fail these tests.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/complete/command.h"
#include "cli/complete/engine.h"
#include "cli/complete/tree.h"
#include "gtest/gtest.h"

namespace tw::cli::complete {
namespace {

using Words = std::vector<std::string>;

// Three small catalogs stand for the real ones, so the "catalogs reindex" cases depend on nothing
// outside this test.
const std::vector<catalogCompletion>& catalogs() {
  static const std::vector<catalogCompletion> c = {
      {"history", {{{"--json"}, completionValueNone, {}}, {{"--dir"}, completionValuePath, {}}}},
      {"tasks", {{{"--json"}, completionValueNone, {}}, {{"--project"}, completionValuePath, {}}}},
      {"usage", {{{"--json"}, completionValueNone, {}}}},
  };
  return c;
}

// Run-time values, counting how often each kind is asked for.
struct Values {
  int model_calls = 0;
  int session_calls = 0;
  CompletionSources sources() {
    // The callback keeps a pointer to this object, so a Values must outlive the sources made from
    // it.
    return {[this](cliCompletionValueKind k) -> std::vector<std::string> {
              if (k == completionValueModel) {
                ++model_calls;
                // The blanks, the duplicate and the empty entry are deliberate: after trimming and
                // removal of duplicates, two models remain, as the cases below expect.
                return {"openai/gpt-4.1", " deepseek/deepseek-chat ", "openai/gpt-4.1", ""};
              }
              if (k == completionValueSessionID) {
                ++session_calls;
                return {"20260101-aaaa", "20260102-bbbb"};
              }
              return {};
            },
            catalogs()};
  }
};

// The words of a command line with the cursor on the last one.
std::vector<std::string> complete(Values& v, const Words& words) {
  // The size is made signed before one is subtracted, so an empty word list gives index -1 and no
  // candidates instead of a huge index.
  return cliCompletionCandidates(static_cast<int64_t>(words.size()) - 1, words, v.sources());
}

TEST(CompletionTree, RootOffersTheTwentyFourCommandsWithoutAliases) {
  Values v;
  Words got = complete(v, {"tarnwick", ""});
  // The count is exact: adding or removing a root command means changing it here and in
  // IndexAndWordsAfterTheCursor.
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(got.front(), "run");
  EXPECT_EQ(got.back(), "help");
  for (const char* alias : {"code", "hooks", "update"}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), alias), 0) << alias;
  }
  // An alias still selects its node.
  EXPECT_EQ(complete(v, {"tarnwick", "hooks", ""}), (Words{"list", "status"}));
  EXPECT_EQ(complete(v, {"tarnwick", "update", "-"}), (Words{"--check", "--force", "--help", "-h"}));
  // Listing commands and flags must not look up models or sessions, which keeps such requests
  // cheap.
  EXPECT_EQ(v.model_calls + v.session_calls, 0);
}

TEST(CompletionTree, EveryNodeButTheShellNamesCarriesHelp) {
  const cliCompletionSpec root = cliCompletionRootSpec(catalogs());
  int nodes = 0;
  // A std::function, because the lambda has to call itself for the subcommands.
  std::function<void(const cliCompletionSpec&, const std::string&)> walk = [&](const cliCompletionSpec& n,
                                                                               const std::string& path) {
    ++nodes;
    const bool shell =
        path == "tarnwick completion bash" || path == "tarnwick completion zsh" || path == "tarnwick completion fish";
    bool help = false;
    for (const cliCompletionFlag& f : n.flags) {
      // The names must be exactly these two in this order, and the flag must take no value.
      help = help || (f.names == std::vector<std::string>{"--help", "-h"} && f.kind == completionValueNone);
    }
    EXPECT_EQ(help, !shell) << path;
    if (shell) {
      EXPECT_TRUE(n.flags.empty()) << path;
    }
    for (const cliCompletionSpec& c : n.subcommands) walk(c, path + " " + c.name);
  };
  walk(root, "tarnwick");
  // A lower bound, so that the check cannot pass on a tree that lost most of its branches.
  EXPECT_GT(nodes, 100);
}

TEST(CompletionEngine, Cases) {
  struct Case {
    Words words;
    Words want;
  };
  // Two pairs are easy to misread. After chat's --resume, "--model" is still read as a flag, so
  // models are offered; run's --resume takes "--model" as its value, and the empty word then finds
  // no subcommand. "--output-format s" would offer the bare value, while "--output-format=s"
  // repeats the flag, because the whole word is replaced.
  const std::vector<Case> cases = {
      {{"tarnwick", "ru"}, {"run"}},
      {{"tarnwick", "run", "--output-format", ""}, {"text", "json", "stream-json"}},
      {{"tarnwick", "run", "--output-format=s"}, {"--output-format=stream-json"}},
      {{"tarnwick", "--effort="},
       {"--effort=auto", "--effort=low", "--effort=medium", "--effort=high", "--effort=max"}},
      {{"tarnwick", "chat", "--resume", "--model", ""}, {"openai/gpt-4.1", "deepseek/deepseek-chat"}},
      {{"tarnwick", "run", "--resume", "--model", ""}, {}},
      {{"tarnwick", "run", "--resume", ""}, {"20260101-aaaa", "20260102-bbbb"}},
      {{"tarnwick", "--resume", ""}, {"20260101-aaaa", "20260102-bbbb"}},
      {{"tarnwick", "--dir", ""}, {}},
      {{"tarnwick", "--dir=/t"}, {}},
      {{"tarnwick", "mcp", "ls", ""}, {}},
      {{"tarnwick", "mcp", "remove", "server", ""}, {}},
      {{"tarnwick", "preset", "new", "--complete="}, {"--complete=true", "--complete=false"}},
      // A bare boolean flag never waits for a value.
      {{"tarnwick", "preset", "new", "--complete", "--sc"}, {"--scope"}},
      // An unknown flag does not take the next word as its value.
      {{"tarnwick", "--bogus", "ru"}, {"run"}},
      {{"tarnwick", "catalogs", "reindex", ""}, {"history", "tasks", "usage"}},
      {{"tarnwick", "catalogs", "reindex", "tasks", "-"}, {"--json", "--project", "--help", "-h"}},
      {{"tarnwick", "completion", ""}, {"bash", "zsh", "fish"}},
      {{"tarnwick", "completion", "bash", "-"}, {}},
      {{"tarnwick", "task", "monitor", ""}, {"list", "status", "events", "stop", "cancel", "requeue", "open-session"}},
      {{"tarnwick", "session", "list", "--dir", ""}, {}},  // text: no fixed values
      {{"tarnwick", "subagent", "create", "--scope", ""}, {"project", "global"}},
      {{"tarnwick", "upgrade", "--ch"}, {"--check"}},
  };
  for (const Case& c : cases) {
    // Fresh counters and sources for each case, so no case depends on an earlier one.
    Values v;
    // Brackets keep empty words visible in a failure message, as in "[tarnwick][run][]".
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(complete(v, c.words), c.want) << line;
  }
}

TEST(CompletionEngine, OnlyTheCurrentNodesFlags) {
  Values v;
  Words run = complete(v, {"tarnwick", "run", "-"});
  EXPECT_EQ(run.front(), "--preset");
  // One exact count also shows that no flag is listed twice.
  EXPECT_EQ(std::count(run.begin(), run.end(), "--show-thinking"), 1);
  EXPECT_EQ(std::count(run.begin(), run.end(), "--acp"), 0);  // a root flag
  EXPECT_EQ(std::count(run.begin(), run.end(), "--version"), 0);
  // The session reference of chat's --resume may be left out: a dash word
  // lists chat's flags.
  Words chat = complete(v, {"tarnwick", "chat", "--resume", "-"});
  EXPECT_EQ(chat.front(), "--preset");
  // run has --show-thinking and chat does not, so this tells the two flag lists apart.
  EXPECT_EQ(std::count(chat.begin(), chat.end(), "--show-thinking"), 0);
  // Even with a session value pending, the dash word is answered from the flags before any
  // identifier is looked up.
  EXPECT_EQ(v.model_calls + v.session_calls, 0);
}

TEST(CompletionEngine, IndexAndWordsAfterTheCursor) {
  Values v;
  EXPECT_TRUE(cliCompletionCandidates(-1, {"tarnwick", ""}, v.sources()).empty());
  // Words after the cursor are ignored; an index past the end completes "".
  EXPECT_EQ(cliCompletionCandidates(1, {"tarnwick", "ru", "--model", "x"}, v.sources()), (Words{"run"}));
  // Both words lie before the cursor, so "run" is entered; it has no subcommands to offer for the
  // empty word.
  EXPECT_EQ(cliCompletionCandidates(9, {"tarnwick", "run"}, v.sources()), Words{});
  // Here only the program name precedes the cursor, so the root's full list comes back.
  EXPECT_EQ(cliCompletionCandidates(9, {"tarnwick"}, v.sources()).size(), 24u);
}

TEST(CompletionEngine, UniqueValuesAreTrimmedInFirstOrder) {
  // " b" and "b " are equal once trimmed; the first keeps its place, and the blank entries vanish.
  EXPECT_EQ(stableUniqueCompletionValues({" b", "a", "b ", "", "  ", "a", "c"}), (Words{"b", "a", "c"}));
}

// Runs a command with its output and error captured.
struct Captured {
  int code = -1;
  std::string out, err;
};
// Temporary files replace the two streams because the command writes to a FILE pointer; slurp
// closes each after reading it.
Captured run(const Words& args) {
  Values v;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  c.code = completionCommand(args, v.sources(), out, err);
  auto slurp = [](std::FILE* f) {
    std::fflush(f);
    // A stream open for both writing and reading must be flushed or repositioned between the two;
    // rewinding also returns to the first byte.
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  c.out = slurp(out);
  c.err = slurp(err);
  return c;
}

TEST(CompletionCommand, ScriptsUsageAndErrors) {
  // The byte lengths pin the scripts, so an edit to a script needs its new length here.
  EXPECT_EQ(run({"bash"}).out.size(), 290u);
  EXPECT_EQ(run({"zsh"}).out.size(), 310u);
  EXPECT_EQ(run({"fish"}).out.size(), 288u);
  EXPECT_EQ(run({"bash"}).code, 0);

  Captured ksh = run({"ksh"});
  EXPECT_EQ(ksh.code, 2);
  EXPECT_EQ(ksh.out, "");
  EXPECT_EQ(ksh.err, "unknown shell \"ksh\" (want bash, zsh, or fish)\n");
  // The name is quoted with escapes, so a quote or line break in it cannot split the message.
  EXPECT_EQ(run({"a\"b\n"}).err, "unknown shell \"a\\\"b\\n\" (want bash, zsh, or fish)\n");
  // Shell names are compared with case.
  EXPECT_EQ(run({"Bash"}).code, 2);

  const std::string usage =
      "Usage:\n  tarnwick completion bash\n  tarnwick completion zsh\n  tarnwick completion fish\n\n"
      "The command prints a completion script to stdout. Source it directly or save it\n"
      "in your shell's completion directory.\n";
  // No argument and too many arguments both return 2, but the usage goes to stdout for the first
  // and to stderr for the second.
  Captured none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, usage);
  Captured help = run({"help", "extra"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage);
  Captured two = run({"bash", "zsh"});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, usage);
}

TEST(CompletionCommand, HiddenProtocol) {
  // In turn: no index, not a number, negative, empty, and too large for 64 bits. Each must be
  // refused without output.
  for (const Words& bad :
       {Words{"__complete"}, Words{"__complete", "x", "tarnwick"}, Words{"__complete", "-1", "tarnwick"},
        Words{"__complete", "", "tarnwick"}, Words{"__complete", "99999999999999999999", "tarnwick"}}) {
    Captured c = run(bad);
    EXPECT_EQ(c.code, 2) << bad.size();
    EXPECT_EQ(c.out, "");
  }
  // A plus sign is accepted, so "+1" selects "ru".
  Captured ok = run({"__complete", "+1", "tarnwick", "ru"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "run\n");
  // A path has no candidates, yet the request succeeds: the empty answer leaves file names to the
  // shell.
  Captured nothing = run({"__complete", "2", "tarnwick", "--dir", ""});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "");
}

TEST(CompletionCommand, CandidatesWithLineBreaksAreNotPrinted) {
  // Neither break is at an end of its value, so trimming leaves both in place and the printing
  // step has to drop them.
  CompletionSources s{
      [](cliCompletionValueKind) -> std::vector<std::string> { return {"good/model", "bad\nmodel", "bad\rtoo"}; }, {}};
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(completionCandidateCommand({"2", "tarnwick", "--model", ""}, s, out), 0);
  std::rewind(out);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  // The values with breaks are dropped whole; no part of them is printed.
  EXPECT_EQ(std::string(buf, n), "good/model\n");
}

}  // namespace
}  // namespace tw::cli::complete
