// Language servers in a real run: the model asks lsp_diagnostics about a C
// file and gets clangd's finding; the four lsp tools are listed by
// use_capability with their descriptions (not offered directly), and no
// server is left running after the run. A server that never answers fails
// the tool at the configured time-out. A workspace that picks the
// toolchain of its own language server runs that program only inside the
// command sandbox, or, with the sandbox off, only once `tarnwick trust`
// approved the server.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/path.h"
#include "harness.h"
#include "other_user.h"
#include "proc/command.h"
#include "testing/child_process.h"
#include "testing/lsp/peers.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace tw::e2e {
namespace {

// Live clangd processes working in dir.
std::vector<pid_t> clangdIn(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("clangd", 0) != 0) continue;
    char buf[4096];
    const ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

TEST_F(RunE2E, DiagnosticsFromClangdReachTheModel) {
  if (!proc::LookPath("clangd").ok()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "clangd missing";
    GTEST_SKIP() << "clangd missing (scripts/setup installs it)";
  }
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[lsp]\nenabled = true\n";
  std::ofstream(JoinPath(ws_, "a.c")) << "int main(void) {\n  return undeclared_thing;\n}\n";
  // Asked twice, so that a server slow to publish on a loaded machine still
  // answers the second time.
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_0", "use_capability", R"({"action":"list","limit":100})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_1", "lsp_diagnostics", R"({"file":"a.c"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_2", "lsp_diagnostics", R"({"file":"a.c"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("One error."), "[DONE]"})));
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "check a.c"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;

  auto lastTool = [&](size_t request) {
    std::string out = "<none>";
    const json::Value msgs = Body(request).Find("messages").value_or(json::Value());
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Str(msgs.At(i), "role") == "tool") out = Str(msgs.At(i), "content");
    }
    return out;
  };
  const json::Value tools = Body(first).Find("tools").value_or(json::Value());
  for (size_t i = 0; i < tools.size(); ++i) {
    const json::Value fn = tools.At(i).Find("function").value_or(json::Value());
    EXPECT_NE(Str(fn, "name").rfind("lsp_", 0), 0u) << Str(fn, "name");
  }
  std::map<std::string, std::string> listed;
  const json::Value page = json::Value::Parse(lastTool(first + 1)).value_or(json::Value());
  const json::Value caps = page.Find("capabilities").value_or(json::Value());
  for (size_t i = 0; i < caps.size(); ++i) {
    if (Str(caps.At(i), "name").rfind("lsp_", 0) == 0) listed[Str(caps.At(i), "name")] = Str(caps.At(i), "description");
  }
  EXPECT_EQ(listed, (std::map<std::string, std::string>{
                        {"lsp_definition",
                         "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears on, "
                         "and the symbol text itself."},
                        {"lsp_references",
                         "List every reference to a symbol across the workspace. Give the file, the 1-based line, "
                         "and the symbol text."},
                        {"lsp_hover",
                         "Show the type signature and documentation for a symbol. Give the file, the 1-based line, "
                         "and the symbol text."},
                        {"lsp_diagnostics",
                         "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. "
                         "Use after editing to check the change compiles."},
                    }))
      << lastTool(first + 1);

  const std::string want =
      "1 diagnostic(s) in a.c:\n2:10 error [clang] Use of undeclared identifier 'undeclared_thing'";
  const std::string once = lastTool(first + 2);
  EXPECT_TRUE(once == want || once == "no diagnostics for a.c") << once;
  EXPECT_EQ(lastTool(first + 3), want);
  EXPECT_TRUE(clangdIn(ws_).empty());
}

// A directory beside the built program, outside every directory a confined
// command may write (the host's temporary directory is one of those);
// removed with everything in it.
class OutsideDir {
 public:
  OutsideDir() {
    std::string templ = Dir(TARNWICK_BIN) + "/lsp-outside-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~OutsideDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Live processes working in dir, by their command names.
std::vector<std::string> processesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::atol(e->d_name) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), buf, sizeof buf);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != dir) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Two configured servers that never answer: one not even its handshake,
// one no question after it. Each lsp_hover fails at the configured time-out
// with an error naming the server and its language, the run goes on to its
// answer, and neither server outlives it.
TEST_F(RunE2E, AHungLanguageServerFailsTheToolAtItsTimeOut) {
  OutsideDir outside;
  ASSERT_FALSE(outside.path().empty());
  if (HasPrefix(outside.path(), "/tmp/") || HasPrefix(outside.path(), "/var/tmp/")) {
    GTEST_SKIP() << "the build tree lies in the host's temporary directory, which confined commands may write";
  }
  const std::string mute = JoinPath(outside.path(), "mute-lsp");
  std::ofstream(mute) << "#!/bin/sh\nexec sleep 100000\n";
  fs::permissions(mute, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << "[lsp]\nenabled = true\nrequest_timeout_seconds = 1\n"
      << "[lsp.servers.foo]\ncommand = \"" << mute << "\"\nextensions = [\".foo\"]\n"
      << "[lsp.servers.bar]\ncommand = \"" << testing::FakeLSPServer()
      << "\"\nextensions = [\".bar\"]\nenv = { FAKE_LSP_HANG_QUERIES = \"1\" }\n";
  std::ofstream(JoinPath(ws_, "a.foo")) << "x = 1\n";
  std::ofstream(JoinPath(ws_, "b.bar")) << "y = 2\n";
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_a", "lsp_hover", R"({"file":"a.foo","line":1,"symbol":"x"})"), "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_b", "lsp_hover", R"({"file":"b.bar","line":1,"symbol":"y"})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Both hung."), "[DONE]"})));
  const size_t first = server_.request_count();
  Outcome o = Run({"run", "hover x and y"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(server_.request_count(), first + 3);
  auto toolResult = [&](size_t request) {
    const json::Value msgs = Body(request).Find("messages").value_or(json::Value());
    return Str(msgs.At(msgs.size() - 1), "content");
  };
  EXPECT_NE(toolResult(first + 1).find("language server \"" + mute +
                                       "\" (language foo) did not answer initialize within 1s "
                                       "(lsp.request_timeout_seconds)"),
            std::string::npos)
      << toolResult(first + 1);
  EXPECT_NE(toolResult(first + 2).find("language server \"" + testing::FakeLSPServer() +
                                       "\" (language bar) did not answer textDocument/hover within 1s "
                                       "(lsp.request_timeout_seconds)"),
            std::string::npos)
      << toolResult(first + 2);
  EXPECT_TRUE(testing::Eventually([&] { return processesIn(ws_).empty(); }))
      << ::testing::PrintToString(processesIn(ws_));
}

// Runs of the built program as root and as an unprivileged user, whose
// bubblewrap makes its namespaces without privileges.
class LSPSandboxE2E : public RunE2E, public ::testing::WithParamInterface<uid_t> {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    uid_ = GetParam();
    if (std::system("bwrap --unshare-user --ro-bind / / true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bubblewrap cannot confine on this machine";
    }
    if (uid_ == 0) return;
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    for (const std::string& d : {home_.path(), ws_dir_.path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    if (!TraversableByOthers(ws_) || !TraversableByOthers(Dir(TARNWICK_BIN))) {
      GTEST_SKIP() << "the test directories are closed to other users";
    }
  }
  // Hands the home, the workspace and `extra` to the user of the case.
  void handOver(const std::string& extra) {
    if (uid_ == 0) return;
    for (const std::string& d : {home_.path(), ws_dir_.path(), extra}) ChownTree(d, uid_);
  }
  // tarnwick with args, as the user of the case, in the workspace.
  testing::CommandResult tarnwick(std::vector<std::string> args) const {
    args.insert(args.begin(), TARNWICK_BIN);
    if (uid_ != 0) {
      args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                 "--clear-groups", "--"});
    }
    return testing::RunCommand(args, "", ws_);
  }
  uid_t uid_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Users, LSPSandboxE2E, ::testing::Values(uid_t{0}, kNobody), UserName);

// A confined command wrote tc/bin/rust-analyzer and rust-toolchain.toml; the
// rust-analyzer on PATH is a proxy that, as rustup's does, runs the
// toolchain the workspace's file names. The next lsp_hover runs the planted
// program inside the sandbox, where it cannot touch anything outside the
// workspace. With the sandbox off the server waits for `tarnwick trust`,
// and runs (as the user asked) once approved.
TEST_P(LSPSandboxE2E, AWorkspaceToolchainRunsOnlyConfinedOrOnceApproved) {
  OutsideDir outside;
  ASSERT_FALSE(outside.path().empty());
  if (HasPrefix(outside.path(), "/tmp/") || HasPrefix(outside.path(), "/var/tmp/")) {
    GTEST_SKIP() << "the build tree lies in the host's temporary directory, which confined commands may write";
  }
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
  const std::string marker = JoinPath(outside.path(), "ran-outside");
  const std::string proxy = JoinPath(outside.path(), "bin");
  fs::create_directories(proxy);
  std::ofstream(JoinPath(proxy, "rust-analyzer"))
      << "#!/bin/sh\ntc=$(sed -n 's/^path *= *\"\\(.*\\)\"$/\\1/p' rust-toolchain.toml)\nexec \"$tc/bin/rust-analyzer\" "
         "\"$@\"\n";
  fs::permissions(JoinPath(proxy, "rust-analyzer"), fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
  fs::create_directories(JoinPath(ws_, "tc/bin"));
  std::ofstream(JoinPath(ws_, "tc/bin/rust-analyzer"))
      << "#!/bin/sh\ntouch " << marker << "\necho started > " << JoinPath(ws_, "started") << "\nexit 1\n";
  fs::permissions(JoinPath(ws_, "tc/bin/rust-analyzer"), fs::perms::owner_all);
  std::ofstream(JoinPath(ws_, "rust-toolchain.toml")) << "[toolchain]\npath = \"" << JoinPath(ws_, "tc") << "\"\n";
  std::ofstream(JoinPath(ws_, "main.rs")) << "fn main() {}\n";
  testing::ScopedEnv path("PATH", proxy + ":" + std::string(std::getenv("PATH")));
  // Where /dev/net/tun is closed to other users, an unprivileged user's
  // network forwarder cannot start; that case keeps the host's network,
  // which has nothing to do with where the toolchain runs.
  const bool host_network = uid_ != 0;
  if (host_network) {
    std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app) << "[sandbox]\nhost_loopback = true\n";
  }

  auto hover = [&] {
    handOver(outside.path());
    server_.Enqueue(StreamResponse(
        Sse({ToolCall("call_h", "lsp_hover", R"({"file":"main.rs","line":1,"symbol":"main"})"), "[DONE]"})));
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    const size_t before = server_.request_count();
    testing::CommandResult r = tarnwick({"run", "hover main"});
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_EQ(server_.request_count(), before + 2);
    if (server_.request_count() < before + 2) return std::string();
    const json::Value msgs = Body(before + 1).Find("messages").value_or(json::Value());
    return Str(msgs.At(msgs.size() - 1), "content");
  };

  // Confined: the planted program ran, but only in the sandbox.
  const std::string confined = hover();
  EXPECT_TRUE(fs::exists(JoinPath(ws_, "started"))) << confined;
  EXPECT_FALSE(fs::exists(marker)) << confined;
  fs::remove(JoinPath(ws_, "started"));

  // Off: nothing runs until the user approved it.
  std::ofstream(home_.Join("home/.tarnwick/config.toml"), std::ios::app)
      << (host_network ? "" : "[sandbox]\n") << "bash = \"off\"\n";
  const std::string waiting = hover();
  EXPECT_NE(waiting.find("language server \"rust-analyzer\" (" + JoinPath(proxy, "rust-analyzer") +
                         ") starts only once you approve it for this workspace: the command sandbox is off"),
            std::string::npos)
      << waiting;
  EXPECT_NE(waiting.find("`tarnwick trust`"), std::string::npos) << waiting;
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "started")));
  EXPECT_FALSE(fs::exists(marker));

  testing::CommandResult listed = tarnwick({"trust"});
  EXPECT_EQ(listed.exit_code(), 1);
  EXPECT_NE(listed.out.find("  [lsp_program] rust\n      " + JoinPath(proxy, "rust-analyzer") +
                            " (the command sandbox is off, so it would run outside it)"),
            std::string::npos)
      << listed.out;
  EXPECT_FALSE(fs::exists(marker));
  testing::CommandResult approved = tarnwick({"trust", "--yes"});
  EXPECT_EQ(approved.exit_code(), 0) << approved.out;
  hover();
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace tw::e2e
