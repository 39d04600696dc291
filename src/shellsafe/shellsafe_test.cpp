#include "shellsafe/shellsafe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "shellsafe/internal.h"

namespace tw::shellsafe {
namespace {

// A compact description of an effect: "R" reader, "W<bits>" known writer,
// "K" known other, "U" not known; "+x" executes code, "+n" network.
std::string shape(const CommandEffect& e) {
  std::string s;
  if (e.known != 1) {
    s = "U";
  } else if (e.IsPermissionReader()) {
    s = "R";
  } else if (e.AnyMutation()) {
    s = "W" + std::to_string(e.mutations);
  } else {
    s = "K";
  }
  if (e.executes_code) s += "+x";
  if (e.uses_network) s += "+n";
  return s;
}

struct Case {
  const char* command;
  const char* shape;
  const char* family;
  const char* reason;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CommandEffect e = ClassifyBash(c.command);
    EXPECT_EQ(shape(e), c.shape) << c.command << " (" << e.reason << ")";
    EXPECT_EQ(e.family, c.family) << c.command;
    EXPECT_EQ(e.reason, c.reason) << c.command;
  }
}

TEST(NormalizeBashSafeRedirects, Table) {
  struct R {
    const char* in;
    std::optional<std::string> out;
  };
  const R cases[] = {
      {"ls 2>/dev/null", "ls"},
      {"make >/dev/null 2>&1", "make"},
      {"cmd &>/dev/null", "cmd"},
      {"cmd > NUL", "cmd"},
      {"cmd > $Null", "cmd"},
      {"cmd 2>&-", "cmd"},
      {"cmd >&2", "cmd"},
      {"ls -la 2>/dev/null | grep x", "ls -la  | grep x"},
      {"a 2>/dev/null && b >/dev/null", "a  && b"},
      {"(cmd 2>/dev/null)", "(cmd 2>/dev/null)"},
      {"  ls -la  ", "  ls -la  "},
      {"cmd > out.txt", std::nullopt},
      {"cmd < in", std::nullopt},
      {"cmd >&/dev/null", std::nullopt},
      {"cmd >\"/dev/null\"", std::nullopt},
      {"cmd <<EOF\nx\nEOF\n", std::nullopt},
      {"cmd 'unclosed", std::nullopt},
  };
  for (const R& c : cases) {
    EXPECT_EQ(NormalizeBashSafeRedirectsForMatch(c.in), c.out) << c.in;
  }
}

TEST(EffectRecord, ShapesAndTables) {
  CommandEffect env_known = knownWriter("ls", 0, "environment prefix requires permission");
  EXPECT_FALSE(env_known.IsPermissionReader());
  CommandEffect unknown = unknownEffect(" x ", "r");
  unknown.read_only = true;
  EXPECT_FALSE(unknown.IsPermissionReader());
  EXPECT_EQ(unknown.family, "x");
  EXPECT_TRUE(unknownCodeEffect("f", "r").executes_code);
  EXPECT_EQ(joinFamily("git", ""), "git");
  EXPECT_EQ(joinFamily("git", "log"), "git log");
  EXPECT_EQ(readOnlyCommandCount(), 62u);
  EXPECT_EQ(substitutionSafeCommandCount(), 30u);
  EXPECT_TRUE(isReadOnlyCommand("Cat"));
  EXPECT_FALSE(isReadOnlySubcommand("python", "-V"));
  EXPECT_TRUE(isReadOnlySubcommand("python3", "--VERSION"));
  EXPECT_TRUE(shortOptionContains({"-nf"}, 'f'));
  EXPECT_FALSE(shortOptionContains({"--force"}, 'f'));
  EXPECT_FALSE(shortOptionContains({"-"}, 'f'));
  EXPECT_TRUE(hasOutputArg({"-ofile"}));
  EXPECT_TRUE(hasEffectArg({"--output=x"}, {"--output"}));
  EXPECT_TRUE(allEffectArgs({"-v", "--verbose"}, {"-v", "--verbose"}));
}

TEST(ClassifyBash, WholeLines) {
  expectCases({
      {"   ", "U", "shell", "empty command"},
      {"sleep 10 &", "U", "shell", "background or process lifecycle syntax"},
      {"(ls)", "U", "shell", "unsupported shell syntax"},
      {"# just a comment", "U", "shell", "unsupported shell syntax"},
      {"ls \"$(rm -rf x)\"", "U", "ls", "dynamic command shape"},
      {"ls -la && cat README", "R", "ls", ""},
      {"ls && rm x", "U", "rm", "command effects are not statically known"},
      {"git status; npm install", "U", "npm install", "npm subcommand effects are not statically known"},
      {"ls 2>/dev/null", "R", "ls", ""},
      {"ls >/dev/null 2>&1", "R", "ls", ""},
      {"cat a > out.txt", "W1", "cat", "writes command output"},
      {"ls >> log", "W1", "ls", "writes command output"},
      {"ls < input", "U", "ls", "unsafe or unsupported redirection"},
      {"FOO=1 ls", "K", "ls", "environment prefix requires permission"},
      {"env A=1 ls", "K", "ls", "environment prefix requires permission"},
      {"env -i ls", "U", "env", "dynamic command shape"},
      {"cat \"$(pwd)/x\"", "R", "cat", ""},
      {"head \"$(ls)\"", "R", "head", ""},
      {"git log \"$(git rev-parse HEAD)\"", "U", "git log", "dynamic command shape"},
      {"cat $(pwd)", "U", "cat", "dynamic command shape"},
      {"cat \"`pwd`\"", "U", "cat", "dynamic command shape"},
      {"sort \"$(pwd)\"", "U", "sort", "dynamic command shape"},
      {"find . -name x -delete", "W1", "find", "writes filesystem state"},
      {"find . -exec rm {} \\;", "U+x", "find", "executes a nested command"},
      {"sort -o out in", "W1", "sort", "writes command output"},
      {"docker ps", "R+n", "docker ps", ""},
      {"kubectl apply -f x", "U", "kubectl", "command effects are not statically known"},
      {"python3 --version", "R", "python3 --version", ""},
      {"python3 -v script.py", "U", "python3", "command effects are not statically known"},
      {"python -V", "U", "python", "command effects are not statically known"},
      {"Test-NetConnection host", "K+n", "test-netconnection", "network probe requires permission"},
      {"/usr/bin/LS", "U", "ls", "a program named by its path is not known"},
      {"./x/ls", "U", "ls", "a program named by its path is not known"},
      {"ls.EXE", "U", "ls.exe", "command effects are not statically known"},
      {"git.exe status", "R", "git status", ""},
      {"ls | grep x | wc -l", "R", "ls", ""},
  });
}

TEST(ClassifyBash, ToolFamilies) {
  expectCases({
      {"git --no-pager -C repo log --oneline", "R", "git log", ""},
      {"git -c a=b status", "U", "git -c", "git subcommand effects are not statically known"},
      {"git", "U", "git", "missing git subcommand"},
      {"git diff --output=p.txt", "W1", "git diff", "writes command output"},
      {"git log --ext-diff", "U+x", "git log", "may execute an external diff helper"},
      {"git show -p HEAD", "R", "git show", ""},
      {"git grep --open-files-in-pager=vim x", "U+x", "git grep", "may execute an external pager"},
      {"git cat-file --textconv HEAD:x", "U+x", "git cat-file", "may execute an external content filter"},
      {"git reflog expire --all", "W2", "git reflog", "updates reflog metadata"},
      {"git reflog", "R", "git reflog", ""},
      {"git branch", "R", "git branch", ""},
      {"git branch -a", "R", "git branch", ""},
      {"git branch --list 'f*'", "R", "git branch", ""},
      {"git branch topic", "W2", "git branch", "creates or resets a branch ref"},
      {"git branch -D topic", "W2", "git branch", "updates branch refs or configuration"},
      {"git branch --set-upstream-to=o/m", "W2", "git branch", "updates branch refs or configuration"},
      {"git branch --contains", "U", "git branch", "missing branch filter value"},
      {"git branch --bogus", "U", "git branch", "unknown branch option"},
      {"git tag", "R", "git tag", ""},
      {"git tag -l 'v*'", "R", "git tag", ""},
      {"git tag v1", "W2", "git tag", "creates a tag ref"},
      {"git tag -d v1", "W2", "git tag", "updates tag refs"},
      {"git tag -v v1", "K+x", "git tag", "tag verification may execute a signature helper"},
      {"git tag -v", "U", "git tag", "missing tag verification operand"},
      {"git tag --sort", "U", "git tag", "missing tag filter value"},
      {"git tag --bogus", "U", "git tag", "unknown tag option"},
      {"git remote -v", "R", "git remote", ""},
      {"git remote get-url origin", "R", "git remote", ""},
      {"git remote add o u", "W2", "git remote", "updates remote configuration or refs"},
      {"git remote show origin", "U", "git remote", "remote operation is not a proven local reader"},
      {"git remote -v show", "U", "git remote", "remote operation is not a proven local reader"},
      {"git config user.name", "R", "git config", ""},
      {"git config --get user.name", "R", "git config", ""},
      {"git config user.name x", "W2", "git config", "updates git configuration"},
      {"git config --global user.name x", "W4", "git config", "updates git configuration"},
      {"git config -e", "W2", "git config", "opens an editor that can write git configuration"},
      {"git worktree list", "R", "git worktree", ""},
      {"git worktree add ../x", "W3", "git worktree", "updates worktrees"},
      {"git worktree lock x", "W2", "git worktree", "updates worktree metadata"},
      {"git worktree", "U", "git worktree", "worktree operation is not a proven reader"},
      {"git stash", "U", "git stash", "stash operation is not a proven reader"},
      {"git stash list", "R", "git stash", ""},
      {"git stash pop", "W3", "git stash", "updates stash or working tree state"},
      {"git submodule status", "R", "git submodule", ""},
      {"git submodule update --init", "W3", "git submodule", "updates submodule state"},
      {"git submodule", "U", "git submodule", "submodule operation is not a proven reader"},
      {"git clean -n", "R", "git clean", ""},
      {"git clean -nf", "W1", "git clean", "removes untracked workspace content"},
      {"git clean -fd", "W1", "git clean", "removes untracked workspace content"},
      {"git clean", "W1", "git clean", "removes untracked workspace content"},
      {"git commit -m msg", "W2", "git commit", "creates a commit and moves refs"},
      {"git commit --message=msg -q", "W2", "git commit", "creates a commit and moves refs"},
      {"git commit -am msg", "W3", "git commit", "commit form may include workspace content"},
      {"git commit", "W3", "git commit", "ambiguous commit form"},
      {"git commit -m", "W3", "git commit", "ambiguous commit form"},
      {"git pull", "W3+n", "git pull", "updates workspace content and refs"},
      {"git push", "W8+n", "git push", "updates remote refs"},
      {"git fetch", "W2+n", "git fetch", "updates remote-tracking refs"},
      {"git blame x", "R", "git blame", ""},
      {"git rebase main", "U", "git rebase", "git subcommand effects are not statically known"},
      {"date", "R", "date", ""},
      {"date +%s", "R", "date", ""},
      {"date -u --iso-8601=seconds -d yesterday", "R", "date", ""},
      {"date -s 10:00", "W4", "date", "sets the host clock"},
      {"date 0101", "W4", "date", "may set the host clock"},
      {"date -d", "U", "date", "missing date reader value"},
      {"date -x", "U", "date", "unknown date option"},
      {"go env GOPATH", "R", "go env", ""},
      {"go env -w GOPROXY=x", "W4", "go env", "updates Go environment configuration"},
      {"go list -mod=mod", "W1", "go list", "may update module files"},
      {"go list -mod mod", "W1", "go list", "may update module files"},
      {"go build", "U", "go build", "go subcommand effects are not statically known"},
      {"go", "U", "go", "missing go subcommand"},
      {"npm ls", "R", "npm ls", ""},
      {"npm view x", "R+n", "npm view", ""},
      {"npm audit", "R+n", "npm audit", ""},
      {"npm audit fix", "W1+n", "npm audit", "updates dependency manifests or lockfiles"},
      {"npm install", "U", "npm install", "npm subcommand effects are not statically known"},
      {"cargo check", "W1+x", "cargo check", "writes build artifacts and may run build scripts"},
      {"cargo search x", "R+n", "cargo search", ""},
      {"cargo build", "U", "cargo build", "cargo subcommand effects are not statically known"},
  });
}

// Readers of the table that some options turn into programs runners or
// writers; reading them as plain readers would let them through unasked.
TEST(ClassifyBash, TableReadersThatRunProgramsOrWrite) {
  expectCases({
      {"rg --pre ./script x", "U+x", "rg", "may execute a preprocessor program"},
      {"rg --pre=./script x", "U+x", "rg", "may execute a preprocessor program"},
      {"rg --pre-glob '*.gz' x", "R", "rg", ""},
      {"sort --compress-program=sh in", "U+x", "sort", "may execute a compression program"},
      {"sort --compress=sh in", "U+x", "sort", "may execute a compression program"},
      {"sort --out=x in", "W1", "sort", "writes command output"},
      {"sort -ro out in", "W1", "sort", "writes command output"},
      {"sort -uoout in", "W1", "sort", "writes command output"},
      {"sort -ru in", "R", "sort", ""},
      {"man -P 'sh -c x' ls", "U+x", "man", "may execute a pager or browser program"},
      {"man --pager=less ls", "U+x", "man", "may execute a pager or browser program"},
      {"man -Hfirefox ls", "U+x", "man", "may execute a pager or browser program"},
      {"man ls", "R", "man", ""},
      {"git grep -O x", "U+x", "git grep", "may execute an external pager"},
      {"git grep -Ovim x", "U+x", "git grep", "may execute an external pager"},
      {"git grep -n x", "R", "git grep", ""},
      {"go vet -vettool=/tmp/t ./...", "U+x", "go vet", "may execute an external analysis tool"},
      {"go vet ./...", "R", "go vet", ""},
      {"uniq in out", "W1", "uniq", "writes command output"},
      {"uniq -f 2 in", "R", "uniq", ""},
      {"uniq -c in", "R", "uniq", ""},
      {"file -C -m magic", "W1", "file", "writes filesystem state"},
      {"file x", "R", "file", ""},
      {"hostname evil", "W4", "hostname", "may set the host name"},
      {"hostname -F /etc/x", "W4", "hostname", "may set the host name"},
      {"hostname -s", "R", "hostname", ""},
      {"cat \"$(hostname evil)\"", "U", "cat", "dynamic command shape"},
      {"info -o out ls", "W1", "info", "writes command output"},
      {"info --output=out ls", "W1", "info", "writes command output"},
      {"info --out out ls", "W1", "info", "writes command output"},
      {"info -ao out ls", "W1", "info", "writes command output"},
      {"info --dribble=keys ls", "W1", "info", "writes a keystroke file"},
      {"info ls", "R", "info", ""},
      {"less --log-file=out a", "W1", "less", "writes a log file"},
      {"less --LOG-FILE=out a", "W1", "less", "writes a log file"},
      {"less --log out a", "W1", "less", "writes a log file"},
      {"ls | less -o out", "W1", "less", "writes a log file"},
      {"less -Ofile a", "W1", "less", "writes a log file"},
      {"less -k keys a", "U+x", "less", "may execute a program named by a lesskey file"},
      {"less --lesskey-src=keys a", "U+x", "less", "may execute a program named by a lesskey file"},
      {"less '+!sh' a", "U+x", "less", "may execute an initial command"},
      {"less +sout a", "U+x", "less", "may execute an initial command"},
      {"less +G a", "R", "less", ""},
      {"less +100 a", "R", "less", ""},
      {"less +/needle -R a", "R", "less", ""},
      {"man -C evil.conf ls", "U+x", "man", "may execute a program named by a configuration file"},
      {"man --config-file=evil.conf ls", "U+x", "man", "may execute a program named by a configuration file"},
      {"rg --hostname-bin=./x y", "U+x", "rg", "may execute a host name program"},
      {"tee out", "U", "tee", "command effects are not statically known"},
      {"ls | tee out", "U", "tee", "command effects are not statically known"},
      {"git whatchanged --output=out", "W1", "git whatchanged", "writes command output"},
      {"git shortlog --output=out HEAD", "W1", "git shortlog", "writes command output"},
      {"git rev-list --output=out HEAD", "W1", "git rev-list", "writes command output"},
      {"git blame --output=out a", "W1", "git blame", "writes command output"},
      {"git reflog --output=out", "W1", "git reflog", "writes command output"},
      {"git stash show --output=out", "W1", "git stash", "writes command output"},
      {"git rev-list --ext-diff HEAD", "U+x", "git rev-list", "may execute an external diff helper"},
      {"git blame --textconv a", "U+x", "git blame", "may execute an external diff helper"},
      {"git ls-files -o", "R", "git ls-files", ""},
      {"git rev-list -n 1 HEAD", "R", "git rev-list", ""},
      {"git grep --open x", "U+x", "git grep", "may execute an external pager"},
      {"git grep --textconv x", "U+x", "git grep", "may execute an external content filter"},
      {"git grep --text x", "R", "git grep", ""},
      {"git cat-file --text HEAD:a", "U+x", "git cat-file", "may execute an external content filter"},
      {"git cat-file --filt HEAD:a", "U+x", "git cat-file", "may execute an external content filter"},
      {"go list -toolexec=./x ./...", "U+x", "go list", "may execute an external build tool"},
      {"go vet --toolexec ./x ./...", "U+x", "go vet", "may execute an external build tool"},
      {"go vet -mod=mod ./...", "W1", "go vet", "may update module files"},
      {"go list --modfile=x.mod", "W1", "go list", "may update module files"},
      {"kubectl get pods --kubeconfig=k.yaml", "U+x", "kubectl get", "may execute a credential program"},
      {"kubectl get pods", "R+n", "kubectl get", ""},
  });
}

// A glob or brace expansion may put an option into the words of a reader
// whose options write or run programs (a file named "-delete" or
// "--output=x.go" in the directory); what a substitution prints may too.
TEST(ClassifyBash, ExpansionsThatMayBecomeOptions) {
  const char* kReason = "a glob or brace expansion may expand to an option";
  expectCases({
      {"find . *", "U", "find", kReason},
      {"find -*", "U", "find", kReason},
      {"sort *.txt", "U", "sort", kReason},
      {"sort a {-o,out}", "U", "sort", kReason},
      {"rg foo *", "U", "rg", kReason},
      {"git diff *.go", "U", "git diff", kReason},
      {"git log -- ?", "U", "git log", kReason},
      {"uniq a*", "U", "uniq", kReason},
      {"ls | sort [ab]*", "U", "sort", kReason},
      {"git log \"$(echo --output=x)\"", "U", "git log", "dynamic command shape"},
      {"git log -\"$(echo o)\" x", "U", "git log", "dynamic command shape"},
      {"rg foo src/*.rs", "R", "rg", ""},
      {"sort ./*.txt", "R", "sort", ""},
      {"find . -name '*.c'", "R", "find", ""},
      {"ls -la *", "R", "ls", ""},
      {"cat *.txt", "R", "cat", ""},
      {"grep -n foo *", "R", "grep", ""},
      {"[ -f x ]", "R", "[", ""},
  });
  // A glob in the command's own name runs whatever it finds (found by
  // fuzzing).
  const char* kPathName = "a program named by its path is not known";
  expectCases({
      {"*/ls", "U", "ls", kPathName},
      {"./x*/cat a", "U", "cat", kPathName},
      {"pwd; b?n/ls -la", "U", "ls", kPathName},
      {"ls | [a-z]/grep x", "U", "grep", kPathName},
      {"cat $(*/ls)", "U", "cat", "dynamic command shape"},
      {"ls -la [ab]", "R", "ls", ""},
  });
  // The shell does not split words at a carriage return: "\rless" is no
  // less (found by fuzzing).
  EXPECT_FALSE(ClassifyBash("lS |\rless").IsPermissionReader());
  EXPECT_FALSE(ClassifyBash("cat a;\fls").IsPermissionReader());
  EXPECT_TRUE(ClassifyBash("cat a; ls").IsPermissionReader());
}

TEST(CommandArgv, UnwrapsEnv) {
  CommandArgvResult r = CommandArgv("  env A=1 B=2 git status ");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.argv, (Words{"git", "status"}));
  EXPECT_TRUE(r.env_prefix);
  r = CommandArgv("FOO=1 ls 2>&1");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.argv, Words{"ls"});
  EXPECT_TRUE(r.env_prefix);
  EXPECT_FALSE(CommandArgv("env -i ls").ok);
  EXPECT_FALSE(CommandArgv("env A=1").ok);
  EXPECT_FALSE(CommandArgv("ls | wc").ok);
  EXPECT_TRUE(ContainsShellSyntax("ls | wc"));
  EXPECT_FALSE(ContainsShellSyntax("ls"));
}

}  // namespace
}  // namespace tw::shellsafe
