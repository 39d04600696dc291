/*
 * Feeds literal command lines to the static recognisers and checks their yes-or-no answers, so no
 * command here is run. The first test walks one table through IsVerificationCommand. The second
 * checks the other predicates one call at a time, setting accepted lines beside similar ones that
 * must be refused.
 */
#include "evidence/verification.h"

#include "gtest/gtest.h"

namespace tw::evidence {
namespace {

TEST(VerificationTest, IsVerificationCommandTable) {
  struct Case {
    const char* command;
    bool want;
  };
  // The accepted rows come first, then the refused ones, many of them an accepted command with one
  // change. Discarding errors with 2>/dev/null keeps go test accepted, while > log.txt writes a
  // file and is refused. Letter case counts by position: npm TEST passes, npm RUN test does not.
  const Case cases[] = {
      {"go test ./...", true},
      {"npm TEST", true},
      {"npx jest@29.7.0", true},
      {"cd sub && go test ./...", true},
      {"go test ./... 2>/dev/null", true},
      {"node --test", true},
      {"go vet ./...", true},
      {"npm run lint", true},
      {"cargo clippy", true},
      {"npx jest --ci", true},
      {"npx prettier --check .", true},
      {"tsc -p tsconfig.json --noEmit", true},
      {"node --check a.js b.js", true},
      {"python -m pytest -q", true},
      {"python3 -m unittest", true},
      {"swift test --filter X", true},
      {"make test", true},
      {"./gradlew clean test", true},
      {"/usr/local/bin/go test", true},
      {"git diff --check", true},
      {"", false},
      {"  ", false},
      {"go test -coverprofile=c.out ./...", false},
      {"go test -o t.bin", false},
      {"go build ./...", false},
      {"npm RUN test", false},
      {"npm run build", false},
      {"pnpm -r test", false},
      {"tsc --noEmit false", false},
      {"tsc", false},
      {"tsc --noEmit --watch", false},
      {"go test ./... > log.txt", false},
      {"go test ./... && rm -rf out", false},
      {"eslint --fix .", false},
      {"npx eslint --fix .", false},
      {"make -j4 test", false},
      {"make", false},
      {"npx @scope/runner", false},
      {"npx ./bin/jest", false},
      {"npx --yes jest", false},
      {"npx jest -u", false},
      {"npx vitest --coverage", false},
      {"npx prettier .", false},
      {"node --test --test-reporter-destination=out.txt", false},
      {"node --check --foo a.js", false},
      {"node a.js", false},
      {"python -m pip install x", false},
      {"pytest --junitxml=out.xml", false},
      {"swift test --list-tests", false},
      {"swift test -l", false},
      {"git diff", false},
  };
  // A failed EXPECT does not end the loop, and the streamed command tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(IsVerificationCommand(c.command), c.want) << c.command;
}

TEST(VerificationTest, MayMutateInlineInterpretersAndReviews) {
  EXPECT_TRUE(BashMayMutate(""));
  EXPECT_TRUE(BashMayMutate("rm -rf out"));
  EXPECT_FALSE(BashMayMutate("go test ./..."));
  EXPECT_FALSE(BashMayMutate("ls -la"));

  EXPECT_TRUE(BashCommandUsesOpaqueInlineInterpreter("python -c 'print(1)'"));
  EXPECT_TRUE(BashCommandUsesOpaqueInlineInterpreter("node -e 'x'"));
  EXPECT_TRUE(BashCommandUsesOpaqueInlineInterpreter("deno eval 'x'"));
  // The print flag is expected to count even when it follows a script name.
  EXPECT_TRUE(BashCommandUsesOpaqueInlineInterpreter("node script.js --print"));
  EXPECT_FALSE(BashCommandUsesOpaqueInlineInterpreter("deno run app.ts"));
  EXPECT_FALSE(BashCommandUsesOpaqueInlineInterpreter("if x; then"));
  EXPECT_TRUE(BashToolCallUsesOpaqueInlineInterpreter(R"({"command":" ruby -e 'p 1' "})"));
  // The root is an array with no command member, so the interpreter text inside it does not count.
  EXPECT_FALSE(BashToolCallUsesOpaqueInlineInterpreter(R"(["node -e x"])"));

  EXPECT_TRUE(CommandReviewsChanges("git status"));
  EXPECT_TRUE(CommandReviewsChanges("cd x && git diff"));
  EXPECT_TRUE(CommandReviewsChanges("diff a b 2>/dev/null"));
  EXPECT_FALSE(CommandReviewsChanges("git log -p"));

  // The literal holds one backslash; lower-casing and turning it into a slash gives src/a.txt,
  // which matches.
  EXPECT_TRUE(CommandMentionsPaths("cat SRC\\A.txt", {"src/a.txt"}));
  EXPECT_FALSE(CommandMentionsPaths("cat b.txt", {"src/a.txt"}));
}

}  // namespace
}  // namespace tw::evidence
