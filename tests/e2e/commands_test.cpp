// The small commands a newcomer and scripts meet first: version, init and
// config, with their exact texts, exit codes and files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"

namespace tw::e2e {
namespace {

// Reads the whole file in binary mode so that comparisons see its exact bytes. A file that cannot
// be opened gives an empty string, so a missing file and an empty one look the same to the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using CommandsE2E = RunE2E;

// The line printed by the first run is the reference for the rest of the test: the other spellings
// must repeat it, the verbose form must begin with it and the JSON form must carry the same
// version.
TEST_F(CommandsE2E, Version) {
  const std::string line = Run({"--version"}).out;
  // rfind with position 0 can match only at the start, so this is a prefix test. It also rules out
  // empty output, for which the next check would hold by wraparound (npos on both sides).
  ASSERT_EQ(line.rfind("tarnwick ", 0), 0u);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // The prefix takes 9 characters and the newline one more: "tarnwick 1.2\n" has 13, so substr(9,
  // 3) gives "1.2".
  const std::string version = line.substr(9, line.size() - 10);
  for (const char* flag : {"--version", "-v"}) {
    // Beside the top-level flag, --json changes nothing and the plain line still comes out; only
    // the version subcommand below answers in JSON.
    Outcome o = Run({flag, "--json"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, line) << flag;
    EXPECT_EQ(o.err, "");
  }
  Outcome plain = Run({"version"});
  EXPECT_EQ(plain.out, line);
  Outcome verbose = Run({"version", "-verbose"});
  EXPECT_EQ(verbose.code, 0);
  EXPECT_EQ(verbose.out.rfind(line + "git_commit: ", 0), 0u) << verbose.out;
  EXPECT_NE(verbose.out.find("\nbuild_target: linux/"), std::string::npos) << verbose.out;
  Outcome js = Run({"version", "--json"});
  EXPECT_EQ(js.code, 0);
  EXPECT_EQ(Str(*json::Value::Parse(js.out), "version"), version);
  // A usage conflict exits with 2 and leaves stdout empty, so a script reading stdout gets no
  // partial answer.
  Outcome both = Run({"version", "--json", "--verbose"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "error: --json and --verbose are mutually exclusive\n");
  EXPECT_EQ(both.out, "");
  Outcome help = Run({"version", "--json", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n  tarnwick version\n", 0), 0u);
  // The single dash is accepted for -verbose above but not for -json.
  Outcome bad = Run({"version", "-json"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("unknown version flag \"-json\"\nUsage:\n", 0), 0u) << bad.err;
  Outcome init = Run({"init"});
  EXPECT_EQ(init.code, 0);
  EXPECT_EQ(init.out.rfind("Project memory (AGENTS.md) is generated in-session", 0), 0u) << init.out;
}

// The steps build on each other: every run reads the configuration files left by the runs before
// it, so their order matters.
TEST_F(CommandsE2E, CompactRatio) {
  const std::string user = home_.Join("home/.tarnwick/config.toml");
  Outcome shown = Run({"config", "compact-ratio"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "compact_ratio = 80% (built-in default)\n");
  const std::string before = slurp(user);
  // The first two values lie just outside the bounds. NaN compares false with both bounds, so a
  // plain "below 30 or above 85" check would let it through.
  for (const char* bad : {"29.99", "85.01", "NaN", "Inf", "abc"}) {
    Outcome o = Run({"config", "compact-ratio", bad});
    EXPECT_EQ(o.code, 2) << bad;
    EXPECT_EQ(o.err, "error: compact ratio must be a percentage between 30 and 85\n") << bad;
    EXPECT_EQ(slurp(user), before);
  }
  // Both bounds are themselves allowed. The order matters: 85 is written last and is the value
  // read back from the user file below.
  for (const char* good : {"30", "85"}) {
    Outcome o = Run({"config", "compact-ratio", good});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, std::string("compact_ratio = ") + good + "% (user: ~/.tarnwick/config.toml)\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(user.c_str(), &st), 0);
  // The mask keeps only the permission bits. The user file is private to its owner, while the
  // project file below is readable by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Outcome from_user = Run({"config", "compact-ratio"});
  EXPECT_EQ(from_user.out, "compact_ratio = 85% (user: ~/.tarnwick/config.toml)\n");

  // --local in a project without a file writes the minimal file, then edits it.
  Outcome local = Run({"config", "compact-ratio", "--local", "75.5"});
  EXPECT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(local.out, "compact_ratio = 75.5% (project: tarnwick.toml)\n");
  // The percentage is stored as a fraction, 75.5 becoming 0.755. The whole file is compared, so
  // the header comments are part of the expected result.
  EXPECT_EQ(slurp(JoinPath(ws_, "tarnwick.toml")),
            "# Tarnwick project configuration.\n# Project-local overrides are merged over the user config.\n\n"
            "[agent]\ncompact_ratio = 0.755\n");
  ASSERT_EQ(::stat(JoinPath(ws_, "tarnwick.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The user file still says 85, so this shows that the project value takes precedence.
  EXPECT_EQ(Run({"config", "compact-ratio"}).out, "compact_ratio = 75.5% (project: tarnwick.toml)\n");
  Outcome edit = Run({"config", "compact-ratio", "--local", "40"});
  EXPECT_EQ(edit.code, 0) << edit.err;
  EXPECT_NE(slurp(JoinPath(ws_, "tarnwick.toml")).find("compact_ratio = 0.4"), std::string::npos);

  Outcome two = Run({"config", "compact-ratio", "40", "50"});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.out, "Usage:\n  tarnwick config compact-ratio [--local] [30..85]\n");
  // Unlike "version --help", this exits with 2 and prints nothing on stdout.
  Outcome help = Run({"config", "compact-ratio", "--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out, "");
}

// The step with the undecodable user file has to stay last, since it overwrites the configuration
// that the earlier steps read and write.
TEST_F(CommandsE2E, OtherSettings) {
  Outcome usage = Run({"config"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out,
            "Usage:\n  tarnwick config reasoning-language [--local] [auto|zh|en]\n"
            "  tarnwick config compact-ratio [--local] [30..85]\n  tarnwick config currency [auto|CNY|USD]\n"
            "  tarnwick config telemetry [auto|on|off]\n");
  EXPECT_EQ(Run({"config", "bogus"}).code, 2);

  Outcome zh = Run({"config", "reasoning-language", "--local", "zh"});
  EXPECT_EQ(zh.code, 0) << zh.err;
  EXPECT_EQ(zh.out, "reasoning_language = \"zh\" (tarnwick.toml)\n");
  EXPECT_NE(slurp(JoinPath(ws_, "tarnwick.toml")).find("[agent]\nreasoning_language = \"zh\"\n"), std::string::npos);
  EXPECT_EQ(Run({"config", "reasoning-language"}).out, "reasoning_language = \"zh\"\n");
  // Setting the key a second time must replace the first value, which the read after it confirms.
  Outcome again = Run({"config", "reasoning-language", "--local", "en"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Run({"config", "reasoning-language"}).out, "reasoning_language = \"en\"\n");
  Outcome wrong = Run({"config", "reasoning-language", "fr"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err, "error: reasoning_language \"fr\": must be auto|zh|en\n");

  Outcome cur = Run({"config", "currency", "auto"});
  EXPECT_EQ(cur.code, 0) << cur.err;
  EXPECT_EQ(cur.out, "currency = \"auto\" (display: , ~/.tarnwick/config.toml)\n");
  // Lower case is accepted and stored as "USD". A write names the file it changed; the read after
  // it does not.
  Outcome usd = Run({"config", "currency", "usd"});
  EXPECT_EQ(usd.out, "currency = \"USD\" (display: USD, ~/.tarnwick/config.toml)\n");
  EXPECT_EQ(Run({"config", "currency"}).out, "currency = \"USD\" (display: USD)\n");
  Outcome cur_local = Run({"config", "currency", "--local", "CNY"});
  EXPECT_EQ(cur_local.code, 2);
  EXPECT_EQ(cur_local.err, "error: currency is user-level only; --local is not supported\n");

  const std::string pending = home_.Join("data/cli-telemetry-pending");
  // The value is matched without regard to case and saved in lower case.
  Outcome off = Run({"config", "telemetry", "OFF"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "cli_metrics = \"off\" (~/.tarnwick/config.toml)\n");
  EXPECT_EQ(Run({"config", "telemetry"}).out, "cli_metrics = \"off\"\n");
  Outcome maybe = Run({"config", "telemetry", "maybe"});
  EXPECT_EQ(maybe.code, 2);
  EXPECT_EQ(maybe.err, "error: cli_metrics \"maybe\": must be auto|on|off\n");

  // A user file that cannot be decoded is left as it is.
  const std::string user = home_.Join("home/.tarnwick/config.toml");
  home_.WriteFile("home/.tarnwick/config.toml", "[[[not toml\n", 0600);
  Outcome broken = Run({"config", "currency", "CNY"});
  // The value itself is valid, so the exit code is 1 for the unreadable file, not the 2 given for
  // wrong arguments.
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(slurp(user), "[[[not toml\n");
  // A different setting meets the same refusal, and the file must again keep its exact bytes.
  EXPECT_EQ(Run({"config", "telemetry", "on"}).code, 1);
  EXPECT_EQ(slurp(user), "[[[not toml\n");
}

}  // namespace
}  // namespace tw::e2e
