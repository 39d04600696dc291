#include "team/secretref/secretref.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "testing/pwsh_standin.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::team::secretref {
namespace {

using Names = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(POSIXSecretsTest, OnlyPlainReferencesCount) {
  struct Case {
    std::string command;
    Names want;
  };
  // Expected names are sorted and free of duplicates whatever their order in the text: the first
  // row mentions B, A, B and wants A, B. An operator inside the braces disqualifies the name it
  // works on, but a plain reference in the operator's word still counts, as SECRET_C does. A name
  // of 40 characters passes and one of 41 is skipped without an error.
  for (const Case& c : std::vector<Case>{
           {R"(echo $TARNWICK_SECRET_B ${TARNWICK_SECRET_A} "$TARNWICK_SECRET_B")", {"A", "B"}},
           {R"(echo "${X:-$TARNWICK_SECRET_C}" $(printf %s "$TARNWICK_SECRET_D"))", {"C", "D"}},
           {"cat <<EOF\n$TARNWICK_SECRET_E\nEOF", {"E"}},
           {"echo `echo $TARNWICK_SECRET_F`", {"F"}},
           {"curl -H \"Authorization: Bearer ${TARNWICK_SECRET_REGISTRY_2}\" x", {"REGISTRY_2"}},
           {"echo ${TARNWICK_SECRET_A:-d}", {}},
           {"echo ${#TARNWICK_SECRET_A}", {}},
           {"echo ${!TARNWICK_SECRET_A}", {}},
           {"echo ${TARNWICK_SECRET_A/a/b}", {}},
           {"echo ${TARNWICK_SECRET_A:1:2} ${TARNWICK_SECRET_A[0]} ${TARNWICK_SECRET_A%x} ${TARNWICK_SECRET_A:=v}", {}},
           {"echo '$TARNWICK_SECRET_A'", {}},
           {"echo hi # $TARNWICK_SECRET_A", {}},
           {"echo TARNWICK_SECRET_A", {}},
           {"echo $TARNWICK_SECRET_a $TARNWICK_SECRET_ $TARNWICK_SECRET_1A $tarnwick_secret_A", {}},
           {"echo $TARNWICK_SECRET_" + std::string(40, 'A') + " $TARNWICK_SECRET_" + std::string(41, 'B'),
            {std::string(40, 'A')}},
           {"", {}},
       }) {
    auto names = ReferencedPOSIXSecrets(c.command);
    ASSERT_TRUE(names.ok()) << c.command << ": " << names.error().Message();
    EXPECT_EQ(*names, c.want) << c.command;
  }
}

TEST(POSIXSecretsTest, BudgetAndSyntax) {
  // The text ends in a comment sign, so the padding cannot alter what is parsed. The opening is 25
  // bytes, which leaves 131047 of x to reach the limit of 131072 exactly.
  std::string fits = "echo $TARNWICK_SECRET_A #";
  fits += std::string(kMaxSecretCommandBytes - fits.size(), 'x');
  auto ok = ReferencedPOSIXSecrets(fits);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, Names{"A"});
  // The limit is inclusive: one byte more is refused.
  auto long_one = ReferencedPOSIXSecrets(fits + "x");
  EXPECT_TRUE(Is(long_one.error(), kErrSecretCommandTooLong));
  EXPECT_EQ(long_one.error().Message(), "secret command exceeds parsing budget");
  auto bad = ReferencedPOSIXSecrets("echo $(");
  EXPECT_EQ(bad.error().Message(),
            "cannot parse secret command; use a direct $TARNWICK_SECRET_NAME reference in a valid POSIX command");
  // The parse error's text (positions, the command) never comes along.
  EXPECT_EQ(ReferencedPOSIXSecrets("echo \"$TARNWICK_SECRET_A").error().Message(), bad.error().Message());
}

TEST(PowerShellAnswerTest, Parse) {
  // The unknown member x is ignored, and the names come back sorted with the second B dropped.
  EXPECT_EQ(
      *parsePowerShellSecretNames(
          R"({"ok":true,"names":["env:TARNWICK_SECRET_B","env:TARNWICK_SECRET_A","env:TARNWICK_SECRET_B"],"x":1})"),
      (Names{"A", "B"}));
  EXPECT_EQ(*parsePowerShellSecretNames(R"({"ok":true})"), Names{});
  EXPECT_EQ(*parsePowerShellSecretNames(R"({"ok":true,"names":[]})"), Names{});
  // Only an object whose ok is the boolean true is an answer. Empty output, the string "true" and
  // an array all count as a syntax error in the command.
  for (std::string_view syntax :
       {R"({"ok":false,"names":[]})", "", "not json", R"({"names":[]})", R"({"ok":"true"})", R"([true])"}) {
    EXPECT_EQ(parsePowerShellSecretNames(syntax).error().Message(),
              "cannot parse secret command; repair PowerShell syntax before using a secret")
        << syntax;
  }
  // Here ok is true but a name is malformed, which is a different error. One bad element fails the
  // whole answer: the valid A beside the 7 is not returned. The env: prefix is matched with its
  // case.
  for (std::string_view bad :
       {R"({"ok":true,"names":["env:TARNWICK_SECRET_a"]})", R"({"ok":true,"names":["env:TARNWICK_SECRET_"]})",
        R"({"ok":true,"names":["Env:TARNWICK_SECRET_A"]})", R"({"ok":true,"names":["TARNWICK_SECRET_A"]})",
        R"({"ok":true,"names":["env:TARNWICK_SECRET_A",7]})"}) {
    EXPECT_EQ(parsePowerShellSecretNames(bad).error().Message(), "invalid PowerShell parser result") << bad;
  }
}

TEST(PowerShellAnswerTest, BoundedCollector) {
  boundedSecretParserOutput out;
  // This leaves room for exactly one byte.
  EXPECT_EQ(*out.Write(std::string(kMaxParserOutputBytes - 1, 'a')), kMaxParserOutputBytes - 1);
  // Two bytes would reach 32769, so the write is refused whole and not cut to "b". That is why a
  // single byte still fits afterwards.
  EXPECT_EQ(out.Write("bc").error().Message(), "PowerShell parser output exceeds budget");
  EXPECT_EQ(out.bytes().size(), kMaxParserOutputBytes - 1);
  EXPECT_EQ(*out.Write("b"), 1u);
  EXPECT_TRUE(Is(out.Write("c").error(), kErrParserOutputBudget));
}

TEST(PowerShellAnswerTest, TheScriptIsSevenLines) {
  EXPECT_EQ(Split(powerShellParserScript(), "\n").size(), 7u);
}

class PowerShellTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string standIn(std::string_view body) {
    return testing::WritePowerShellStandIn(tmp_.Join("pwsh"), powerShellParserScript(), body);
  }
};

TEST_F(PowerShellTest, TheParserAnswers) {
  // Both spellings are set because the child must inherit neither: the prefix is removed whatever
  // its case.
  testing::ScopedEnv leak("TARNWICK_SECRET_LEAK", "inherited-value");
  testing::ScopedEnv lower("tarnwick_secret_other", "inherited-value-2");
  // The names are answered out of order, and standard error gets exactly 32768 bytes, which is
  // still within the budget.
  const std::string pwsh = standIn(
      R"(printf '%s' '{"ok":true,"names":["env:TARNWICK_SECRET_B","env:TARNWICK_SECRET_A"]}'; head -c 32768 /dev/zero >&2)");
  const std::string command = "Write-Output $env:TARNWICK_SECRET_A $env:TARNWICK_SECRET_B";
  auto names = ReferencedPowerShellSecrets(Background(), pwsh, command);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, (Names{"A", "B"}));
  EXPECT_EQ(readAll(pwsh + ".stdin"), command);
  const std::string env = readAll(pwsh + ".env");
  // Finding PATH proves that the dump was written, so the absence checked next means something.
  // "inherited-value" also begins the second variable's value, so one search covers both.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("inherited-value"), std::string::npos);
}

TEST_F(PowerShellTest, AParserThatFailsIsUnavailable) {
  const std::string unavailable =
      "PowerShell AST parser unavailable; use PowerShell with a direct $env:TARNWICK_SECRET_NAME reference";
  struct Case {
    std::string body;
    std::string want;
  };
  // A non-zero exit, a signal or too much output on either stream makes the parser unavailable,
  // even when it printed a valid answer. Only a clean exit lets the answer's own errors through,
  // as in the last two rows.
  for (const Case& c : std::vector<Case>{
           {R"(printf '%s' '{"ok":true,"names":[]}'; exit 1)", unavailable},
           {"head -c 32769 /dev/zero >&2; printf '%s' '{\"ok\":true}'", unavailable},
           {"head -c 40000 /dev/zero", unavailable},
           {"kill -9 $$", unavailable},
           {R"(printf '%s' '{"ok":false,"names":[]}')",
            "cannot parse secret command; repair PowerShell syntax before using a secret"},
           {R"(printf '%s' '{"ok":true,"names":["env:TARNWICK_SECRET_lower"]}')", "invalid PowerShell parser result"},
       }) {
    auto r = ReferencedPowerShellSecrets(Background(), standIn(c.body), "$env:TARNWICK_SECRET_A");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
  EXPECT_EQ(ReferencedPowerShellSecrets(Background(), tmp_.Join("no-such-pwsh"), "x").error().Message(), unavailable);
  EXPECT_EQ(ReferencedPowerShellSecrets(Background(), "/bin/false", "x").error().Message(), unavailable);
  // /bin/true prints nothing, which would count as a syntax error, so this message shows that the
  // length decides before any answer is read.
  EXPECT_EQ(ReferencedPowerShellSecrets(Background(), "/bin/true", std::string(kMaxSecretCommandBytes + 1, 'x'))
                .error()
                .Message(),
            "secret command exceeds parsing budget");
}

TEST_F(PowerShellTest, TheCallerCancels) {
  // The marker file tells the canceller that the child is running, so the cancel hits a live
  // process and not a call that has yet to start.
  const std::string pwsh = standIn("touch \"$0.started\"; sleep 600");
  auto [ctx, cancel] = WithCancel(Background());
  // The jthread joins when it goes out of scope, before pwsh, which it holds by reference, is
  // destroyed.
  std::jthread canceller([&, cancel = cancel] {
    testing::Eventually([&] { return std::ifstream(pwsh + ".started").good(); });
    cancel();
  });
  auto r = ReferencedPowerShellSecrets(ctx, pwsh, "$env:TARNWICK_SECRET_A");
  // The child is killed here too, yet the result must name the cancellation and not an unavailable
  // parser.
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace tw::team::secretref
