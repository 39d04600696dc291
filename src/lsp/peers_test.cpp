// The manager against real language servers: pyright, typescript-language-
// server (with tsserver), bash-language-server (with shellcheck) and clangd,
// on small workspaces made by each test; each one as a plain child and
// inside the command sandbox as the runtime starts them (bubblewrap, only
// the workspace and a temporary directory writable, no network).

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/path.h"
#include "lsp/manager.h"
#include "proc/command.h"
#include "sandbox/wrap.h"
#include "testing/child_process.h"
#include "testing/lsp/peers.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace tw::lsp {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The parent of each live process (a process that ends while it is read
// is left out).
std::map<pid_t, pid_t> parents() {
  // One call reads the parents of all live processes, so callers that need a consistent picture
  // take the map once and work on that copy.
  return testing::LiveProcessParents();
}

// The process and every live descendant of it.
std::set<pid_t> tree(pid_t root) {
  // The whole walk uses a single snapshot. The passes over it repeat until one adds nothing,
  // because the map is ordered by pid and a child can have a lower number than its parent once
  // pids have wrapped around.
  std::map<pid_t, pid_t> p = parents();
  std::set<pid_t> out = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : p) {
      if (out.count(ppid) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

// Filters a set recorded earlier against a fresh snapshot. Walking the tree again from the root
// would miss children that were reparented when the root died; checking the recorded pids still
// finds them.
std::set<pid_t> alive(const std::set<pid_t>& pids) {
  std::map<pid_t, pid_t> p = parents();
  std::set<pid_t> out;
  for (pid_t pid : pids) {
    if (p.count(pid)) out.insert(pid);
  }
  return out;
}

// Asks until the answer holds `want` (a server may still be indexing, or
// report diagnostics of an earlier version first).
std::string askUntil(const std::function<Result<std::string>()>& ask, std::string_view want) {
  // An error is turned into text and asked again like any other unwanted answer. The last answer
  // is returned even when the wait gives up, so the caller's expectation prints what the server
  // really said.
  std::string last;
  testing::Eventually([&] {
    Result<std::string> r = ask();
    last = r.ok() ? *r : "error: " + r.error().Message();
    return last.find(want) != std::string::npos;
  });
  return last;
}

// The program a process runs.
std::string exeOf(pid_t pid) {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length. A process
  // that is gone or unreadable gives "", which never equals "bwrap".
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Each case once unconfined and once confined.
class PeersTest : public ::testing::TestWithParam<bool> {
 protected:
  // A skip or a fatal failure here keeps the test body from running. A host without a usable
  // sandbox therefore fails only where the peers are required, and skips elsewhere.
  void SetUp() override {
    if (confined() && !sandbox::Available()) {
      if (testing::LSPPeersRequired()) FAIL() << "the sandbox is not usable: " << sandbox::UnavailableMessage();
      GTEST_SKIP() << sandbox::UnavailableMessage();
    }
  }
  bool confined() const { return GetParam(); }
  // Puts bin first on PATH, so its programs win over others of the same name. The change is held
  // in path_ and lasts until the fixture is destroyed, which covers servers started later by a
  // request.
  std::shared_ptr<Manager> manager(const std::string& bin) {
    path_ = std::make_unique<testing::ScopedEnv>("PATH", bin + ":" + std::string(std::getenv("PATH")));
    ManagerOptions o;
    if (confined()) {
      sandbox::Confinement c;
      c.mode = "enforce";
      c.write_roots = {dir_.path()};
      c.minimal_writes = true;
      // Both captures are copies, because the callback is kept in the options and can run after
      // this function has returned. In the plain cases launch stays unset.
      o.launch = [c, tmp = tmp_.path()](const std::string&, const std::string& program,
                                        const ServerSpec& s) -> Result<Launch> {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        sandbox::PreparedLaunch p = sandbox::PrepareArgs(argv, tmp, c);
        // Refusing to start is essential here: falling back to a plain child would let a confined
        // case pass without any confinement.
        if (!p.sandboxed) return Error::New(sandbox::UnavailableMessage());
        Launch l;
        l.argv = std::move(p.args);
        l.env = std::move(p.env);
        l.inherit_fd = std::move(p.inherit_fd);
        l.confined = true;
        return l;
      };
    }
    auto m = Manager::New(dir_.path(), DefaultSpecs(), std::move(o));
    manager_ = m;
    return m;
  }
  // Every running server runs inside bubblewrap in the confined cases.
  void expectConfinement() {
    // The comparison works both ways, so a plain case fails if a server does run under bwrap. With
    // no server running the loop checks nothing, hence the tests call this after a request has
    // been answered.
    for (const auto& [language, pid] : manager_->ServerPIDs()) {
      EXPECT_EQ(Base(exeOf(pid)) == "bwrap", confined()) << language << ": " << exeOf(pid);
    }
  }
  // The servers are closed before the members are destroyed, so the workspace and temporary
  // directory outlast the processes using them.
  ~PeersTest() override {
    if (manager_) manager_->Close();
  }
  testing::TempDir dir_;
  testing::TempDir tmp_;  // the servers' temporary directory in the confined cases
  std::unique_ptr<testing::ScopedEnv> path_;
  std::shared_ptr<Manager> manager_;
};

// Bool() yields false and true, which the name generator turns into the suffixes Plain and
// Confined.
INSTANTIATE_TEST_SUITE_P(Launch, PeersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Confined" : "Plain"; });

TEST_P(PeersTest, PyrightDefinitionHoverAndEdits) {
  TW_REQUIRE_LSP_PEER(bin, "pyright-langserver");
  dir_.WriteFile("greet.py", "def greet(name: str) -> str:\n    return \"hi \" + name\n\n\nprint(greet(\"x\"))\n");
  auto m = manager(bin);
  EXPECT_EQ(askUntil([&] { return m->Definition(Background(), "greet.py", 5, "greet"); }, "definition(s)"),
            "1 definition(s):\ngreet.py:1  def greet(name: str) -> str:");
  EXPECT_EQ(askUntil([&] { return m->Hover(Background(), "greet.py", 1, "greet"); }, "(function)"),
            "(function) def greet(name: str) -> str");
  // The answer itself is dropped. The call waits for a clean report on the first version, so the
  // error expected later has to come from the edit.
  askUntil([&] { return m->Diagnostics(Background(), "greet.py"); }, "no diagnostics for greet.py");

  dir_.WriteFile("greet.py",
                 "def greet(name: str) -> str:\n    return \"hi \" + name\n\n\nprint(greet(missing_name))\n");
  const std::string diags =
      askUntil([&] { return m->Diagnostics(Background(), "greet.py"); }, "\"missing_name\" is not defined");
  EXPECT_THAT(diags, StartsWith("1 diagnostic(s) in greet.py:\n5:13 error"));
  expectConfinement();
}

TEST_P(PeersTest, TypeScriptServesTwoFilesFromOneServerAndLeavesNothingBehind) {
  TW_REQUIRE_LSP_PEER(bin, "typescript-language-server");
  dir_.WriteFile("lib.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
  dir_.WriteFile("main.ts", "import { add } from \"./lib\";\n\nconsole.log(add(1, 2));\n");
  dir_.WriteFile("tsconfig.json", "{\"compilerOptions\":{\"strict\":true}}\n");
  auto m = manager(bin);
  // Two first requests race to start the server. Each thread writes only its own result, and both
  // are read after the joins, so no lock is needed.
  Result<std::string> a = Error::New("unset"), b = Error::New("unset");
  std::thread t1([&] { a = m->Hover(Background(), "lib.ts", 1, "add"); });
  std::thread t2([&] { b = m->Hover(Background(), "main.ts", 3, "add"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(b.ok()) << b.error().Message();
  // This must be an ASSERT: the lookup of "typescript" further down relies on that one entry.
  ASSERT_EQ(m->ServerPIDs().size(), 1u);
  expectConfinement();
  EXPECT_EQ(askUntil([&] { return m->Definition(Background(), "main.ts", 3, "add"); }, "lib.ts"),
            "1 definition(s):\nlib.ts:1  export function add(a: number, b: number): number {");
  // The three are the declaration, the import on main.ts:1 and the call on main.ts:3. Waiting for
  // the last one passes over answers that cover lib.ts alone.
  EXPECT_THAT(askUntil([&] { return m->References(Background(), "lib.ts", 1, "add"); }, "main.ts:3"),
              StartsWith("3 reference(s):\nlib.ts:1"));

  // tsserver runs as the server's child.
  const pid_t server = m->ServerPIDs().at("typescript");
  // The tree has to be recorded before Close, while the parent links still lead from the server to
  // its children.
  std::set<pid_t> started;
  testing::Eventually([&] {
    started = tree(server);
    return started.size() >= 2;
  });
  EXPECT_GE(started.size(), 2u);
  // Closing twice checks that a repeated Close is harmless; the fixture's destructor closes the
  // same manager once more.
  m->Close();
  m->Close();
  EXPECT_TRUE(testing::Eventually([&] { return alive(started).empty(); }));
  // Repeats the check so that a failure lists the pids still alive.
  EXPECT_THAT(alive(started), IsEmpty());
}

TEST_P(PeersTest, BashServerReportsShellcheckFindings) {
  TW_REQUIRE_LSP_PEER(bin, "bash-language-server");
  if (!proc::LookPath("shellcheck").ok()) {
    if (testing::LSPPeersRequired()) FAIL() << "shellcheck missing";
    GTEST_SKIP() << "shellcheck missing (scripts/setup installs it)";
  }
  // "rm -rf " is seven characters long, so the unquoted $1 is reported at 2:8.
  dir_.WriteFile("run.sh", "#!/bin/bash\nrm -rf $1\n");
  auto m = manager(bin);
  EXPECT_THAT(askUntil([&] { return m->Diagnostics(Background(), "run.sh"); }, "[shellcheck]"),
              HasSubstr("2:8 info [shellcheck] Double quote to prevent globbing and word splitting."));
  expectConfinement();
}

TEST_P(PeersTest, ClangdReportsAnUndeclaredIdentifier) {
  if (!proc::LookPath("clangd").ok()) {
    if (testing::LSPPeersRequired()) FAIL() << "clangd missing";
    GTEST_SKIP() << "clangd missing (scripts/setup installs it)";
  }
  dir_.WriteFile("a.c", "int main(void) {\n  return undeclared_thing;\n}\n");
  // clangd comes from the existing PATH, so the directory put in front of it only has to be one
  // that holds no programs.
  auto m = manager("/nonexistent");
  EXPECT_THAT(
      askUntil([&] { return m->Diagnostics(Background(), "a.c"); }, "undeclared_thing"),
      StartsWith("1 diagnostic(s) in a.c:\n2:10 error [clang] Use of undeclared identifier 'undeclared_thing'"));
  expectConfinement();
}

}  // namespace
}  // namespace tw::lsp
