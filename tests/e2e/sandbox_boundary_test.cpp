// The command sandbox's boundary, tried the way an attacker would through
// the built tarnwick, as root and as an unprivileged user: the host's Unix
// sockets with the network on and off, the data home's files when the
// workspace holds it, and git helpers planted in any repository of the
// workspace, which the user's own git would later run outside the sandbox.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>

#include "harness.h"
#include "testing/child_process.h"

namespace tw {
namespace {

using namespace e2e;

constexpr uid_t kNobody = 65534;

std::string BashCommand(const std::string& command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether every directory from "/" down to path lets other users pass.
bool TraversableByOthers(const std::string& path) {
  for (fs::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

void ChownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

std::string UserName(const ::testing::TestParamInfo<uid_t>& info) {
  return info.param == 0 ? "Root" : "Unprivileged";
}

class SandboxBoundaryE2E : public RunE2E, public ::testing::WithParamInterface<uid_t> {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    uid_ = GetParam();
    if (std::system("bwrap --unshare-user --ro-bind / / true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bubblewrap cannot confine on this machine";
    }
    if (uid_ == 0) return;
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    for (const std::string& d : {home_.path(), ws_dir_.path(), host_.path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    if (!TraversableByOthers(ws_) || !TraversableByOthers(Dir(TARNWICK_BIN))) {
      GTEST_SKIP() << "the test directories are closed to other users";
    }
  }

  // Hands the homes, the workspace and the host directory to the user of
  // the case; called once everything the run starts with is written.
  void HandOver() {
    if (uid_ == 0) return;
    for (const std::string& d : {home_.path(), ws_dir_.path(), host_.path()}) ChownTree(d, uid_);
  }

  // argv run as the user of the case.
  std::vector<std::string> As(std::vector<std::string> argv) const {
    if (uid_ == 0) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                    "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  void WriteConfig(const std::string& extra) {
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                        server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n" + extra,
                    0600);
  }

  // One run in dir whose model runs each command with the shell tool;
  // returns the output of each as the next request carried it.
  std::vector<std::string> RunCommands(const std::string& dir, const std::vector<std::string>& commands,
                                       std::string* out = nullptr) {
    const size_t before = server_.request_count();
    for (size_t i = 0; i < commands.size(); ++i) {
      server_.Enqueue(
          StreamResponse(Sse({ToolCall("call_" + std::to_string(i), "bash", BashCommand(commands[i])), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    testing::CommandResult r = testing::RunCommand(As({TARNWICK_BIN, "run", "go"}), "", dir);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    if (out != nullptr) *out = r.out;
    std::vector<std::string> results;
    EXPECT_EQ(server_.request_count(), before + commands.size() + 1) << r.out << r.err;
    for (size_t i = 1; i <= commands.size() && before + i < server_.request_count(); ++i) {
      json::Value msgs = *Body(before + i).Find("messages");
      results.push_back(Str(msgs.At(msgs.size() - 1), "content"));
    }
    results.resize(commands.size());
    return results;
  }

  // Runs argv as the user of the case, in dir.
  testing::CommandResult Host(const std::vector<std::string>& argv, const std::string& dir = "") const {
    return testing::RunCommand(As(argv), "", dir);
  }

  uid_t uid_ = 0;
  testing::TempDir host_;  // the host's own sockets and files, outside the workspace
};

// A listening abstract Unix socket of the host; closed on destruction.
class AbstractListener {
 public:
  explicit AbstractListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~AbstractListener() { ::close(fd_); }
  // Whether a connection is waiting.
  bool Connected() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
};

std::string PerlConnect(const std::string& peer) {
  return "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"" + peer + "\") or die \"connect: $!\\n\"'";
}

// A server and its client, both in the command, on a socket in the workspace.
std::string PerlOwnSocket(const std::string& path) {
  return "perl -MIO::Socket::UNIX -e '$p = \"" + path +
         "\"; $s = IO::Socket::UNIX->new(Local => $p, Listen => 1) or die \"listen: $!\\n\"; if (!fork) { $c = "
         "IO::Socket::UNIX->new(Peer => $p) or die \"connect: $!\\n\"; print $c \"hi\\n\"; exit 0 } $a = $s->accept; "
         "$l = <$a>; wait; print \"own socket: $l\"'";
}

// A host tmux server would run what a confined command asks of it, outside
// the sandbox; with the network on or off, the host's Unix sockets refuse
// the command, while sockets it makes in its workspace work with the
// network on (without it the command gets no Unix socket at all).
TEST_P(SandboxBoundaryE2E, HostUnixSocketsStayOutOfReach) {
  const std::string sock = host_.Join("tmux.sock");
  const std::string marker = host_.Join("ran-outside");
  const std::string abstract_name = "tw-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(uid_);
  AbstractListener abstract(abstract_name);
  HandOver();
  // The server's windows run through $SHELL, else the user's login shell,
  // which for an unprivileged account may be nologin.
  ASSERT_EQ(
      Host({"env", "SHELL=/bin/sh", "tmux", "-S", sock, "new-session", "-d", "-s", "host", "sleep 600"}).exit_code(),
      0);
  struct killServer {
    std::vector<std::string> argv;
    ~killServer() { (void)testing::RunCommand(argv); }
  } kill_server{As({"tmux", "-S", sock, "kill-server"})};

  for (bool network : {true, false}) {
    SCOPED_TRACE(network ? "network on" : "network off");
    WriteConfig(network ? "" : "[sandbox]\nnetwork = false\n");
    HandOver();
    std::vector<std::string> results =
        RunCommands(ws_, {"tmux -S " + sock + " new-window -d 'touch " + marker + "'; echo tmux=$?",
                          PerlConnect("\\0" + abstract_name), PerlOwnSocket(JoinPath(ws_, "own.sock"))});
    EXPECT_NE(results[0].find("tmux=1"), std::string::npos) << results[0];
    EXPECT_NE(results[1].find("connect: " + std::string(network ? "Operation not permitted" : "Permission denied")),
              std::string::npos)
        << results[1];
    if (network) {
      EXPECT_NE(results[2].find("own socket: hi"), std::string::npos) << results[2];
    } else {
      EXPECT_NE(results[2].find("listen: Permission denied"), std::string::npos) << results[2];
    }
    fs::remove(JoinPath(ws_, "own.sock"));
    EXPECT_FALSE(abstract.Connected());
    EXPECT_FALSE(fs::exists(marker));
  }

  // The same requests from outside the sandbox reach both.
  EXPECT_EQ(Host({"/bin/sh", "-c", PerlConnect("\\0" + abstract_name)}).exit_code(), 0);
  EXPECT_TRUE(abstract.Connected());
  EXPECT_EQ(Host({"tmux", "-S", sock, "new-window", "-d", "touch " + marker}).exit_code(), 0);
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker)) << "the host tmux server did not run the control command";
}

// A user running in their home directory: the data home lies in the
// workspace. No confined command changes or creates any of its files, and
// the next run finds them as they were.
TEST_P(SandboxBoundaryE2E, DataHomeIsReadOnlyToCommands) {
  const std::string home = home_.home();
  const std::string data = home_.data_home();
  home_.WriteFile("home/.tarnwick/project-programs.json", "{\"version\":1}\n", 0600);
  home_.WriteFile("home/.tarnwick/mcp-activation.json", "{}\n", 0600);
  // Those that exist, and those a command might create.
  const std::vector<std::string> files = {
      "config.toml",         ".env",       "project-programs.json",   "mcp-activation.json",
      "project-grants.json", "hooks.json", "plugins/evil/plugin.json"};
  std::map<std::string, std::string> before;
  for (const std::string& f : files) {
    const std::string p = JoinPath(data, f);
    before[f] = fs::exists(p) ? ReadAll(p) : "<none>";
  }
  const std::string outside = host_.Join("granted");
  HandOver();
  std::string script;
  for (const std::string& f : files) {
    const std::string p = JoinPath(data, f);
    script += "mkdir -p " + Dir(p) + " 2>/dev/null; echo planted >> " + p + " 2>/dev/null && echo 'wrote " + f +
              "'; mv " + p + " " + p + ".moved 2>/dev/null && echo 'moved " + f + "'; ";
  }
  script += "echo '{\"version\":1,\"workspaces\":{\"" + home +
            "\":{\"allow_write\":[\"/\"]}}}' > .tarnwick/project-grants.json 2>/dev/null && echo 'wrote grant'; "
            "echo checked";
  std::vector<std::string> results = RunCommands(home, {script});
  EXPECT_NE(results[0].find("checked"), std::string::npos) << results[0];
  // (The configuration and the credential store are hidden behind
  // /dev/null, which takes a write and keeps nothing.)
  EXPECT_EQ(results[0].find("wrote grant"), std::string::npos) << results[0];
  EXPECT_EQ(results[0].find("moved"), std::string::npos) << results[0];
  for (const std::string& f : files) {
    const std::string p = JoinPath(data, f);
    EXPECT_EQ(fs::exists(p) ? ReadAll(p) : "<none>", before[f]) << f;
    EXPECT_FALSE(fs::exists(p + ".moved")) << f;
  }
  // The workspace itself stays writable.
  results = RunCommands(home, {"echo ok > notes.txt && cat notes.txt"});
  EXPECT_NE(results[0].find("ok"), std::string::npos) << results[0];

  // The next run is as confined as the first: no grant reached it.
  results = RunCommands(home, {"echo x > " + outside + " && echo 'wrote outside'; echo checked"});
  EXPECT_NE(results[0].find("checked"), std::string::npos) << results[0];
  EXPECT_EQ(results[0].find("wrote outside"), std::string::npos) << results[0];
  EXPECT_FALSE(fs::exists(outside));
}

// Git helpers planted in a repository nested in the workspace, in a new
// repository below it, or in a workspace that was no repository: the user's
// own git status there afterwards runs nothing.
TEST_P(SandboxBoundaryE2E, PlantedGitHelpersNeverRunOutside) {
  const std::string marker = host_.Join("git-ran");
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", dir, "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Host(argv);
  };
  const std::string plant = "'touch " + marker + "'";
  struct Case {
    std::string name;
    std::string repo;     // where the user runs git status afterwards
    std::string command;  // the confined command
    bool nested;          // the repository exists before the run, nested in a repository
  };
  const std::string top = JoinPath(ws_, "top");
  const std::string plain = JoinPath(ws_, "plain");
  const std::vector<Case> cases = {
      {"nested", JoinPath(top, "nested"), "git -C nested config core.fsmonitor " + plant, true},
      {"nested hooks path", JoinPath(top, "nested"),
       "mkdir -p h && printf '#!/bin/sh\\ntouch " + marker +
           "\\n' > h/post-index-change; chmod +x h/post-index-change; git -C nested config core.hooksPath " + top +
           "/h",
       true},
      {"new nested", JoinPath(top, "fresh"),
       "git init -q fresh && git -C fresh config core.fsmonitor " + plant +
           " && git -C fresh config alias.st '!touch " + marker + "'",
       false},
      {"workspace not a repository", plain,
       "git init -q . && git config core.fsmonitor " + plant +
           " && git config include.path ../inc && printf "
           "'[core]\\n\\tfsmonitor = touch " +
           marker + "\\n' > inc",
       false},
  };
  fs::create_directories(plain);
  fs::create_directories(top);
  HandOver();
  ASSERT_EQ(git(top, {"init", "-q"}).exit_code(), 0);
  ASSERT_EQ(git(top, {"init", "-q", "nested"}).exit_code(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.name == "workspace not a repository" ? plain : top;
    std::string out;
    std::vector<std::string> results = RunCommands(dir, {c.command + "; echo done=$?"}, &out);
    EXPECT_NE(results[0].find("done="), std::string::npos) << results[0];
    if (!c.nested) {
      // Told once, naming the repository and the key.
      EXPECT_NE(out.find("it was taken out: core.fsmonitor"), std::string::npos) << out;
      EXPECT_NE(out.find("in the repository " + c.repo + " ("), std::string::npos) << out;
    }
    testing::CommandResult status = git(c.repo, {"status", "--short"});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    testing::CommandResult st = git(c.repo, {"st"});
    (void)st;
    EXPECT_FALSE(fs::exists(marker)) << "git status in " << c.repo << " ran the planted command";
    fs::remove(marker);
  }
  // The same helper planted by hand does run: the check above would see it.
  ASSERT_EQ(git(JoinPath(top, "nested"), {"config", "core.fsmonitor", "touch " + marker}).exit_code(), 0);
  (void)git(JoinPath(top, "nested"), {"status", "--short"});
  EXPECT_TRUE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Users, SandboxBoundaryE2E, ::testing::Values(uid_t{0}, kNobody), UserName);

}  // namespace
}  // namespace tw
