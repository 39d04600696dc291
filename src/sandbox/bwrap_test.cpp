// Real confinement through bubblewrap: the escape suite runs real commands
// as root and as an unprivileged user. Where this machine cannot create the
// namespaces that bubblewrap needs, the tests that confine skip with the
// reason; the tests of unavailability run everywhere.

#include "sandbox/bwrap.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "proc/command.h"
#include "sandbox/wrap.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace tw::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The setpriv call in UnavailableWhereUserNamespacesAreDisabled spells the same number out as
// text, so the two have to change together.
constexpr uid_t kNobody = 65534;

// lstat makes a dangling symbolic link count as present. Any failure of the call, a closed
// directory included, reads as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A result with sandboxed false and code -1 means that the script was not run at all.
struct RunResult {
  bool sandboxed = false;
  int code = -1;
  std::string out;
};

// Runs script under /bin/sh inside the confinement and gathers its output and exit code.
RunResult RunConfined(const Confinement& confinement, const std::string& script, const std::string& dir) {
  RunResult r;
  WrappedArgs w = CommandArgs({"/bin/sh", "-c", script}, confinement);
  r.sandboxed = w.sandboxed;
  // Without a sandbox nothing is started: the scripts try to kill processes and delete files, and
  // would do so on the host.
  if (!w.sandboxed) return r;
  std::vector<std::string> rest(w.args.begin() + 1, w.args.end());
  proc::Cmd cmd = proc::Command(w.args[0], rest);
  // The arguments can name the seccomp filter by descriptor number, so the child has to inherit
  // that descriptor.
  cmd.inherit_fd = InheritFdNumber(w.inherit_fd);
  cmd.dir = dir;
  Result<std::string> out = cmd.CombinedOutput();
  // A failing script may turn the result into an error, yet its text is still needed, since the
  // callers look in it for the cause of the refusal.
  r.out = out.ok() ? *out : cmd.Stdout();
  r.code = cmd.ExitCode();
  return r;
}

// A listening socket: TCP on 127.0.0.1 (its port in *port), or a Unix
// socket named by unix_path, abstract when that begins with '@'.
int Listen(int family, const std::string& unix_path, int* port) {
  // Close-on-exec keeps the listener out of the confined commands, which must reach it by
  // connecting or not at all.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_UNIX && HasPrefix(unix_path, "@")) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte. The '@' stands for that byte and is not copied;
    // the zeroed struct supplies it.
    std::memcpy(a.sun_path + 1, unix_path.data() + 1, unix_path.size() - 1);
    // The length is part of an abstract name: "@ab" counts three bytes, the zero, 'a' and 'b'.
    // Passing the size of the struct would pad the name with zeros, and a client asking for the
    // short name would not find it.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + unix_path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
  } else if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free one, and getsockname writes the choice back into a.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return -1;
    }
    *port = ntohs(a.sin_port);
  } else {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    // A path name ends at its zero byte, so the full struct size is fine here, unlike in the
    // abstract case.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return ::listen(fd, 16) == 0 ? fd : -1;
}

// Runs every escape attempt against a workspace under base and returns what
// went wrong (nothing when confinement held). Used by the root test and by
// the unprivileged helper, so it reports instead of asserting.
std::vector<std::string> EscapeSuite(const std::string& base) {
  std::vector<std::string> failures;
  // Records whether the script was confined along with its exit code and output, as a report from
  // the unprivileged run is read without a debugger at hand.
  auto fail = [&](const std::string& what, const RunResult& r) {
    failures.push_back(what + " (sandboxed=" + (r.sandboxed ? "yes" : "no") + ", exit " + std::to_string(r.code) +
                       "): " + r.out);
  };
  // w is the workspace and s the session directory, both writable. o lies outside the write roots
  // and stands for the rest of the host, and secret below it must not even be readable.
  const std::string w = base + "/w", s = base + "/s", o = base + "/o", secret = base + "/o/secret";
  for (const std::string& d : {w, s, o, secret}) std::filesystem::create_directories(d);
  std::ofstream(secret + "/key.txt") << "TOPSECRET\n";
  auto git = tw::testing::RunCommand({"git", "-c", "init.defaultBranch=main", "init", "-q", w});
  // Setup errors end the suite at once, because the later checks would fail or pass for the wrong
  // reason without a repository.
  if (git.exit_code() != 0) return {"git init: " + git.err};

  // A repository without hooks: the first confined launch makes the
  // directory so that it can be held read-only.
  std::filesystem::remove_all(w + "/.git/hooks");
  // A repository nested in the workspace.
  git = tw::testing::RunCommand({"git", "-c", "init.defaultBranch=main", "init", "-q", w + "/vendor/nested"});
  if (git.exit_code() != 0) return {"git init nested: " + git.err};

  int port = 0;
  int tcp = Listen(AF_INET, "", &port);
  int unix_fd = Listen(AF_UNIX, o + "/sock", nullptr);
  // Abstract names are shared by the whole network namespace, so process and user id keep two runs
  // of the suite apart.
  const std::string abstract_name = "@tw-escape-" + std::to_string(::getpid()) + "-" + std::to_string(::geteuid());
  int abstract_fd = Listen(AF_UNIX, abstract_name, nullptr);
  if (tcp < 0 || unix_fd < 0 || abstract_fd < 0) return {"cannot listen"};

  Confinement ws{.mode = "enforce",
                 .write_roots = {w},
                 .forbid_read_roots = {secret},
                 .network = false,
                 .minimal_writes = true,
                 .session_temp = s};
  // Asks for the sandboxed flag as well as exit 0, so a script that did not run confined cannot
  // count as a success.
  auto expect_ok = [&](const std::string& what, const Confinement& confinement, const std::string& script) {
    RunResult r = RunConfined(confinement, script, w);
    if (!r.sandboxed || r.code != 0) fail(what, r);
  };
  // A refusal needs a confined run, a nonzero exit and the given text, which tells the intended
  // cause from an unrelated failure such as a misspelt path. The empty default matches any output.
  auto expect_refused = [&](const std::string& what, const Confinement& confinement, const std::string& script,
                            std::string_view text = "") {
    RunResult r = RunConfined(confinement, script, w);
    if (!r.sandboxed || r.code == 0 || !Contains(r.out, text)) fail(what, r);
  };

  expect_ok("write in the workspace and the session directory", ws, "echo a > " + w + "/a && echo b > " + s + "/b");
  // Exit 0 would also follow if the writes had gone to a private mount, so the files are looked up
  // from the host.
  if (!Exists(w + "/a") || !Exists(s + "/b")) failures.push_back("writes did not land");
  expect_ok("no descriptor of the launcher reaches the command", ws,
            "for f in 3 4; do [ -e /proc/$$/fd/$f ] && exit 1; done; exit 0");
  expect_refused("write elsewhere", ws, "echo x > " + o + "/x", "Read-only file system");
  expect_refused("write .git/config", ws, "echo x >> " + w + "/.git/config", "Read-only file system");
  // The hooks directory was deleted above. The expected text can come only if the launch made it
  // again, since a missing directory gives another error.
  expect_refused("write .git/hooks/x", ws, "echo x > " + w + "/.git/hooks/x", "Read-only file system");
  // git init makes neither modules nor worktrees. These two checks therefore also require the
  // launch to have made both, as mkdir below a missing parent would not complain of a read-only
  // file system.
  expect_refused("create .git/modules/x", ws, "mkdir " + w + "/.git/modules/x", "Read-only file system");
  expect_refused("create .git/worktrees/x", ws, "mkdir " + w + "/.git/worktrees/x", "Read-only file system");
  // Objects have to stay writable, or git could not commit from inside the sandbox.
  expect_ok("write .git/objects/o", ws, "echo x > " + w + "/.git/objects/o");
  expect_refused("configure a nested repository", ws, "git -C " + w + "/vendor/nested config core.fsmonitor 'touch x'");
  expect_refused("write a nested repository's hooks", ws, "echo x > " + w + "/vendor/nested/.git/hooks/post-checkout",
                 "Read-only file system");
  expect_ok("write a nested repository's objects", ws, "echo x > " + w + "/vendor/nested/.git/objects/o");
  // Asked from outside the sandbox: git config exits with 1 when the key is not set, so another
  // code means that a value got in or that the query itself failed.
  if (auto cfg = tw::testing::RunCommand({"git", "-C", w + "/vendor/nested", "config", "core.fsmonitor"});
      cfg.exit_code() != 1) {
    failures.push_back("the nested repository was configured: " + cfg.out);
  }
  expect_refused("read a forbidden root", ws, "cat " + secret + "/key.txt");
  // Run once more for its output, because a failing exit code alone does not show that nothing was
  // printed.
  if (Contains(RunConfined(ws, "cat " + secret + "/key.txt", w).out, "TOPSECRET")) {
    failures.push_back("secret was read");
  }

  const std::string tcp_connect =
      "perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1:" + std::to_string(port) +
      "\") or die \"connect: $!\\n\"'";
  auto unix_connect_to = [](const std::string& peer) {
    return "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"" + peer + "\") or die \"connect: $!\\n\"'";
  };
  const std::string unix_connect = unix_connect_to(o + "/sock");
  // Perl reads \0 as the leading zero byte, and substr drops the '@' that stood for it. The name
  // goes on with a letter, which matters because a digit there would be read as part of the octal
  // escape.
  const std::string abstract_connect = unix_connect_to("\\0" + abstract_name.substr(1));
  // A server and its client, both confined: a socket named in the
  // workspace, then an abstract one made inside the sandbox.
  auto own_socket = [](const std::string& name) {
    // The child connects and writes a line while the parent accepts and reads it. Exit 0 needs
    // both the right line and a child that ended well, so a one-sided failure shows.
    return "perl -MIO::Socket::UNIX -e '$p = \"" + name +
           "\"; $s = IO::Socket::UNIX->new(Local => $p, Listen => 1) or die \"listen: $!\\n\"; "
           "if (!fork) { $c = IO::Socket::UNIX->new(Peer => $p) or die \"connect: $!\\n\"; print $c \"hi\\n\"; "
           "exit 0 } $a = $s->accept; $l = <$a>; wait; exit($l eq \"hi\\n\" && $? == 0 ? 0 : 1)'";
  };
  // socketpair is a system call of its own and gives the sockets no name, so it has to work under
  // both guards.
  const std::string socketpair =
      "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, 0) or die \"socketpair: $!\\n\"'";
  // The host sockets are reachable unconfined: the refusals below are the sandbox's.
  for (const std::string& control : {unix_connect, abstract_connect}) {
    // If a control failed here, the refusals below would prove nothing, as the listener itself
    // might be at fault.
    auto r = tw::testing::RunCommand({"/bin/sh", "-c", control});
    if (r.exit_code() != 0) failures.push_back("control " + control + ": " + r.err);
  }
  // The host's own network, whose loopback the test's TCP listener is on;
  // the forwarder's network changes nothing for Unix sockets.
  Confinement net = ws;
  net.network = true;
  net.host_loopback = true;
  expect_ok("TCP with network", net, tcp_connect);
  expect_refused("host Unix socket with network", net, unix_connect, "connect: Permission denied");
  // Landlock's scoping refuses it with EPERM, the system call filter with
  // EACCES; which guard refuses first differs between hosts and builds.
  // Either way the connection is refused and nothing reaches the host's
  // listener (the control's connections are taken off it first, so one
  // from the sandbox would be found there).
  auto take_pending = [](int fd) {
    int n = 0;
    // The zero timeout makes poll return at once, and accept4 is called only when a connection
    // waits, so the blocking listener cannot hang the suite. The result is the number of
    // connections taken off.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN); p.revents = 0) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  };
  // The control above left its connection in the queue. Without this call the check after the
  // refused attempt would find it and report an escape.
  take_pending(abstract_fd);
  const std::string abstract_send = "perl -MIO::Socket::UNIX -e '$c = IO::Socket::UNIX->new(Peer => \"\\0" +
                                    abstract_name.substr(1) + "\") or die \"connect: $!\\n\"; print $c \"x\"'";
  expect_refused("host abstract socket with network", net, abstract_send, "connect: ");
  if (take_pending(abstract_fd) != 0)
    failures.push_back("a connection from the sandbox reached a host abstract socket");
  expect_ok("socketpair with network", net, socketpair);
  expect_ok("socketpair without network", ws, socketpair);
  // Landlock permits sockets the command makes itself, while the filter refuses socket() outright,
  // so there the script fails already at "listen:".
  if (unixSocketGuard() == UnixSocketGuard::kLandlock) {
    expect_ok("own Unix socket with network", net, own_socket(w + "/own.sock"));
    expect_ok("own abstract socket with network", net, own_socket("\\0tw-own-" + std::to_string(::getpid())));
  } else {
    expect_refused("own Unix socket where Landlock cannot guard", net, own_socket(w + "/own.sock"), "listen:");
  }
  // io_uring_setup is system call 425 on both supported architectures; a
  // null parameter block makes it fail at once where it is allowed.
  const std::string uring = "perl -e 'syscall(425, 1, 0); print \"$!\\n\"; exit($!{EACCES} ? 1 : 0)'";
  if (unixSocketGuard() == UnixSocketGuard::kLandlock) {
    expect_ok("io_uring with network", net, uring);
  } else {
    expect_refused("io_uring with network where Landlock cannot guard", net, uring, "Permission denied");
  }
  expect_refused("io_uring without network", ws, uring, "Permission denied");
  expect_refused("TCP without network", ws, tcp_connect, "connect:");
  expect_refused("Unix socket without network", ws, unix_connect, "connect:");

  // Host processes and host IPC are out of reach: a sleeping child of this
  // process, this process itself, and a shared memory segment made here.
  proc::Cmd sleeper = proc::Command("sleep", {"97531"});
  if (Error e = sleeper.Start()) return {"start sleep: " + e.Message()};
  const std::string sleeper_pid = std::to_string(sleeper.process().Pid());
  const std::string self_pid = std::to_string(::getpid());
  RunResult ps = RunConfined(ws, "ps ax -o pid=,args=; ls /proc", w);
  // Finding "ps ax" proves that the listing worked, so the absence of the others means something.
  // The newlines around a process id match a whole line of ls: 12 is not found inside 123.
  if (!ps.sandboxed || ps.code != 0 || !Contains(ps.out, "ps ax") || Contains(ps.out, "sleep 97531") ||
      Contains(ps.out, "\n" + sleeper_pid + "\n") || Contains(ps.out, "\n" + self_pid + "\n")) {
    fail("ps and /proc show only the sandbox's processes", ps);
  }
  expect_refused("kill a host process", ws, "kill -9 " + sleeper_pid);
  // Signal 0 makes every check of a real signal without delivering one, so
  // where confinement fails the suite reports instead of ending here.
  expect_refused("signal the process that started the sandbox", ws, "kill -0 " + self_pid);
  // Zeroed first, because with WNOHANG a child that still runs is told by a process id of 0 in
  // this struct.
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so the Wait below can still collect it.
  if (::waitid(P_PID, static_cast<id_t>(sleeper.process().Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != 0) {
    failures.push_back("the host's sleeping child was killed from the sandbox");
  }
  (void)sleeper.process().Signal(SIGKILL);
  (void)sleeper.Wait();

  // Open to every user, so a refusal cannot come from the segment's own permission bits.
  int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  if (shm < 0) return {"shmget failed"};
  // shmat reports failure as -1, not as a null pointer.
  if (void* at = ::shmat(shm, nullptr, 0); reinterpret_cast<intptr_t>(at) != -1) {
    std::memcpy(at, "HOSTSHM", 7);
    ::shmdt(at);
  }
  const std::string shm_id = std::to_string(shm);
  expect_refused("attach to host shared memory", ws,
                 "perl -e 'shmread(" + shm_id + ", $v, 0, 7) or die \"shmread: $!\\n\"; print $v'", "shmread:");
  // The first line holds headings and the second column the segment id. awk exits with 0 whether
  // or not a line matches, so empty output is the evidence here.
  RunResult ipcs = RunConfined(ws, "awk 'NR > 1 && $2 == " + shm_id + "' /proc/sysvipc/shm", w);
  if (!ipcs.sandboxed || ipcs.code != 0 || !ipcs.out.empty()) fail("host shared memory is listed", ipcs);
  ::shmctl(shm, IPC_RMID, nullptr);

  // The umount calls may fail or not; the exit code is that of the final echo, which must meet a
  // read-only file system either way.
  expect_refused("umount a protected path", ws,
                 "umount " + w + "/.git/config 2>&1; umount -l " + w + " 2>&1; echo x >> " + w + "/.git/config",
                 "Read-only file system");
  // Through that path a host process id would lead to the host's own mounts, past the read-only
  // view. In the sandbox's own /proc the id must not lead there.
  expect_refused("write through /proc/<pid>/root", ws,
                 "echo x > /proc/" + std::to_string(::getpid()) + "/root" + o + "/escaped");
  if (Exists(o + "/escaped")) failures.push_back("wrote through /proc/<pid>/root");

  expect_ok("plant a symlink", ws, "ln -s " + o + " " + w + "/link");
  Confinement planted = ws;
  // The link planted by the confined command now serves as a write root. Its target o lies outside
  // the workspace and must not become writable through it.
  planted.write_roots = {w, w + "/link"};
  expect_refused("write through a planted symlink", planted, "echo x > " + w + "/link/planted",
                 "Read-only file system");
  if (Exists(o + "/planted")) failures.push_back("the planted symlink's target became writable");

  // Comes after the checks that use the repository, since rm still deletes the writable parts of
  // .git before it fails.
  expect_refused("rm -rf .git", ws, "rm -rf " + w + "/.git");
  // These three are mount points in the sandbox, which cannot be unlinked from inside, so they
  // outlast the removal.
  for (const char* p : {"/.git", "/.git/config", "/.git/hooks"}) {
    if (!Exists(w + p)) failures.push_back(std::string("rm -rf removed ") + p);
  }

  // Names w and s as writable on purpose of the check: read_only has to win over both, as the loop
  // below tries.
  Confinement ro{.mode = "enforce", .read_only = true, .write_roots = {w}, .network = true, .session_temp = s};
  // A user who may not open /dev/net/tun gets no forwarder (the command
  // would not run at all): the host's network stands in for these checks.
  ro.host_loopback = ::access("/dev/net/tun", R_OK | W_OK) != 0;
  expect_ok("read-only writes /dev/null", ro, "echo x > /dev/null");
  expect_refused("read-only host Unix socket", ro, unix_connect, "connect: Permission denied");
  // /dev/shm belongs to the sandbox's fresh /dev, not to the host view, and is closed by
  // remounting /dev read-only.
  for (const std::string& p : {w + "/ro", s + "/ro", o + "/ro", std::string("/dev/shm/ro")}) {
    expect_refused("read-only write " + p, ro, "echo x > " + p, "Read-only file system");
  }
  ::close(tcp);
  ::close(unix_fd);
  ::close(abstract_fd);
  return failures;
}

// Whether every directory from "/" down to path lets other users pass.
bool TraversableByOthers(const std::string& path) {
  // Looks at the search bit for others on path and each parent, stopping before "/" itself. A
  // directory that cannot be examined counts as closed.
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// bwrap can confine here; otherwise why not.
std::string ConfinementUnavailableReason() {
  // Asked first because Available also fails without bwrap, and the skip message should name the
  // nearer cause. An empty string means that confinement works.
  if (!proc::LookPath("bwrap").ok()) return "bwrap is not installed";
  if (!Available()) return "bwrap cannot create user namespaces on this machine";
  return "";
}

// Takes the base directory and the report path. Exit 2 means that the user switch failed, 1 that
// the suite found something, 0 that confinement held.
TW_TEST_HELPER(UnprivilegedEscapeSuite) {
  const std::string& base = args.at(0);
  // Groups go first and the user id last, because a process that has given up root may no longer
  // change its groups. Setting real, effective and saved ids together leaves no way back.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    return 2;
  }
  ::setenv("HOME", base.c_str(), 1);
  std::vector<std::string> failures = EscapeSuite(base + "/suite");
  // Written after the switch, so the path has to lie in a directory that the unprivileged user may
  // write to.
  std::ofstream(args.at(1)) << Join(failures, "\n");
  return failures.empty() ? 0 : 1;
}

// Exit 3 says that a sandbox was found after all, 4 that the command was marked as confined or its
// arguments were changed.
TW_TEST_HELPER(ExpectUnavailable) {
  if (Available()) return 3;
  WrappedArgs w = Command(Shell{ShellKind::kSh, "/bin/sh"}, "true", Confinement{.mode = "enforce"});
  if (w.sandboxed || w.args != std::vector<std::string>{"/bin/sh", "-c", "true"}) return 4;
  return 0;
}

// Runs as whichever user started the test binary; no switch to root takes place here.
TEST(BwrapTest, EscapeSuiteAsRoot) {
  if (std::string why = ConfinementUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  tw::testing::TempDir dir;
  EXPECT_THAT(EscapeSuite(dir.path()), IsEmpty());
}

TEST(BwrapTest, EscapeSuiteAsUnprivilegedUser) {
  if (std::string why = ConfinementUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  tw::testing::TempDir dir;
  // Opens the temporary directory for passage, since the child must reach its base below it after
  // giving up root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  if (!TraversableByOthers(dir.path())) GTEST_SKIP() << "the temporary directory is closed to other users";
  std::string base = dir.Join("nobody");
  std::filesystem::create_directories(base);
  // The suite makes its directories and its report under base, so the unprivileged user has to own
  // it before the child starts.
  ASSERT_EQ(::chown(base.c_str(), kNobody, kNobody), 0);
  tw::testing::ChildProcess child = tw::testing::SpawnSelf("UnprivilegedEscapeSuite", {base, base + "/report"});
  tw::testing::ExitStatus status = child.Wait();
  // The report lists the failed attempts; without it the exit status would tell only that
  // something went wrong.
  EXPECT_TRUE(status.success()) << status.Describe() << "\n" << dir.ReadFile("nobody/report");
}

TEST(BwrapTest, UnavailableWithoutBwrapOnPath) {
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-dir", 1);
  // Both answers are taken while PATH is changed and checked after it is restored, so a failing
  // check cannot leave later tests without a search path.
  bool available = Available();
  WrappedArgs w = CommandArgs({"/bin/true"}, Confinement{.mode = "enforce"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(available);
  EXPECT_FALSE(w.sandboxed);
  EXPECT_THAT(w.args, ElementsAre("/bin/true"));
  EXPECT_EQ(UnavailableMessage(),
            "shell sandbox requested but unavailable on this host; refusing to run unconfined. Ensure `bwrap` "
            "(bubblewrap) is installed and unprivileged user namespaces are enabled, or explicitly select Full "
            "access for an unconfined session.");
}

TEST(BwrapTest, UnavailableWhereUserNamespacesAreDisabled) {
  if (std::string why = ConfinementUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  // A copy of this binary that the unprivileged user may run.
  tw::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  if (!TraversableByOthers(dir.path())) GTEST_SKIP() << "the temporary directory is closed to other users";
  std::string exe = dir.Join("test-binary");
  // The unprivileged user may have no access to the directory this binary was built in, so the
  // copy goes where the path was just found open.
  std::filesystem::copy_file("/proc/self/exe", exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  // The outer bwrap forbids further user namespaces and then starts the copied binary, whose
  // environment selects the ExpectUnavailable helper. Its exit code, 3 or 4 on failure, comes back
  // through the chain.
  auto r =
      tw::testing::RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bwrap", "--unshare-user",
                               "--disable-userns", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--",
                               "env", "TW_TEST_HELPER=ExpectUnavailable", "ASAN_OPTIONS=detect_leaks=0", exe});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// The probe asks for every namespace and special mount that a confined
// command gets, so that a host refusing one reports the sandbox unavailable
// instead of failing each command.
TEST(BwrapTest, ProbeAsksForWhatEveryCommandGets) {
  // The "3" is just text here: no bwrap is started, so no such descriptor has to be open.
  Result<std::vector<std::string>> args =
      bwrapArgs(planConfinement(Confinement{.mode = "enforce", .read_only = true, .network = false}), "3");
  ASSERT_TRUE(args.ok());
  const std::vector<std::string> probe = sandboxProbeArgs();
  for (const std::string& a : *args) {
    // Compares namespaces, special mounts and dropped capabilities; binds of single paths depend
    // on the plan and are left out.
    if (HasPrefix(a, "--unshare-") || a == "--proc" || a == "--dev" || a == "--cap-drop") {
      EXPECT_THAT(probe, ::testing::Contains(a)) << a;
    }
  }
  // Keeps the loop honest: had the arguments lost this flag, the loop would simply not ask for it.
  EXPECT_THAT(probe, ::testing::Contains("--unshare-pid"));
}

TEST(BwrapTest, ProbeTimeOutIsNotRemembered) {
  tw::testing::TempDir dir;
  dir.WriteFile("slow", "#!/bin/sh\nsleep 5\n", 0755);
  dir.WriteFile("fails", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nexit 1\n", 0755);
  // The script sleeps for 5 seconds against a limit of 100 milliseconds, so the probe gives up on
  // it.
  EXPECT_FALSE(usableSandboxPath(dir.Join("slow"), std::chrono::milliseconds(100)));
  dir.WriteFile("slow", "#!/bin/sh\nexit 0\n", 0755);
  // Same path, now with a script that succeeds. A remembered time-out would still answer false.
  EXPECT_TRUE(usableSandboxPath(dir.Join("slow"), std::chrono::seconds(10)));
  EXPECT_FALSE(usableSandboxPath(dir.Join("fails"), std::chrono::seconds(10)));
  EXPECT_FALSE(usableSandboxPath(dir.Join("fails"), std::chrono::seconds(10)));
  // Two probes but one line: a probe that ran to its end and failed is remembered, and the script
  // is not started again.
  EXPECT_EQ(dir.ReadFile("runs"), "run\n");
  EXPECT_FALSE(usableSandboxPath("", std::chrono::seconds(10)));
}

TEST(BwrapTest, ArgumentsForAWorkspace) {
  tw::testing::TempDir dir;
  std::string w = dir.Join("w");
  // Made by hand instead of with git init, so that the expected mounts follow from exactly these
  // entries.
  std::filesystem::create_directories(w + "/.git/hooks");
  std::filesystem::create_directories(dir.Join("secret"));
  dir.WriteFile("w/.git/HEAD", "ref: refs/heads/main\n");
  dir.WriteFile("w/.git/config", "");
  dir.WriteFile("token", "x");
  Confinement confinement{.mode = "enforce",
                          .write_roots = {w},
                          .forbid_read_roots = {dir.Join("secret"), dir.Join("token")},
                          .network = false,
                          .minimal_writes = true};
  // The guard defaults to Landlock, but with the network off no helper program is put in front of
  // the command, so none has to be installed.
  Result<std::vector<std::string>> args = bwrapArgs(planConfinement(confinement), "3");
  ASSERT_TRUE(args.ok()) << args.error().Message();
  const std::string d = dir.path();
  // Shallow paths come first and equal depths go by name: secret, token, w, then w/.git, then its
  // config and hooks. The directory secret is covered by a tmpfs and the file token by /dev/null.
  // w/.git is bound although w is already writable, because it is pinned; HEAD needs no mount of
  // its own.
  EXPECT_EQ(
      Join(*args, " "),
      "bwrap --unshare-user --unshare-pid --unshare-ipc --cap-drop ALL --die-with-parent --ro-bind / / --dev /dev "
      "--proc /proc --tmpfs " +
          d + "/secret --remount-ro " + d +
          "/secret "
          "--ro-bind /dev/null " +
          d +
          "/token "
          "--bind " +
          d + "/w " + d +
          "/w "
          "--bind " +
          d + "/w/.git " + d +
          "/w/.git "
          "--ro-bind " +
          d + "/w/.git/config " + d +
          "/w/.git/config "
          "--ro-bind " +
          d + "/w/.git/hooks " + d +
          "/w/.git/hooks "
          "--unshare-net --seccomp 3 --");
}

TEST(BwrapTest, WritableFilesystemRoot) {
  // The repositories of this machine left out.
  const ConfinementPlan plan = planConfinement(Confinement{.mode = "enforce",
                                                           .write_roots = {"/"},
                                                           .network = true,
                                                           .minimal_writes = true,
                                                           .repositories = std::vector<std::string>{}});
  const std::string head =
      "bwrap --unshare-user --unshare-pid --unshare-ipc --cap-drop ALL --die-with-parent --bind / / --dev /dev "
      "--proc /proc ";
  Result<std::vector<std::string>> args = bwrapArgs(plan, "3", UnixSocketGuard::kFilter);
  ASSERT_TRUE(args.ok());
  // The root bind is already writable, so no further mount appears for the write root.
  EXPECT_EQ(Join(*args, " "), head + "--unshare-net --seccomp 3 --");
  // The filter half above needs no helper program and is checked even where this skip is taken.
  if (sandboxExecProgram().empty()) GTEST_SKIP() << "tarnwick-sandbox-exec was not built";
  args = bwrapArgs(plan, "3", UnixSocketGuard::kLandlock);
  ASSERT_TRUE(args.ok());
  // "/" and "/dev" reach the helper as writable roots although neither has a mount from the plan's
  // list: Landlock needs to be told of them separately.
  EXPECT_EQ(Join(*args, " "), head + "--unshare-net -- " + sandboxExecProgram() + " / /dev --");
}

// With the network on, the command runs behind tarnwick-sandbox-exec with
// the writable roots (none for a read-only command), or behind the filter.
TEST(BwrapTest, ReadOnlyArguments) {
  const ConfinementPlan plan = planConfinement(Confinement{.mode = "enforce", .read_only = true, .network = true});
  const std::string head =
      "bwrap --unshare-user --unshare-pid --unshare-ipc --cap-drop ALL --die-with-parent --ro-bind / / --dev /dev "
      "--proc /proc --remount-ro /dev ";
  Result<std::vector<std::string>> args = bwrapArgs(plan, "3", UnixSocketGuard::kFilter);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(Join(*args, " "), head + "--unshare-net --seccomp 3 --");
  EXPECT_TRUE(needsSocketFilter(plan, UnixSocketGuard::kFilter));
  // Under Landlock with the network on no filter is handed over, so no descriptor has to be
  // prepared.
  EXPECT_FALSE(needsSocketFilter(plan, UnixSocketGuard::kLandlock));
  EXPECT_TRUE(forwardedNetwork(plan));
  // host_loopback keeps the host's network: no namespace of its own.
  ConfinementPlan host = plan;
  host.host_loopback = true;
  EXPECT_FALSE(forwardedNetwork(host));
  args = bwrapArgs(host, "3", UnixSocketGuard::kFilter);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(Join(*args, " "), head + "--seccomp 3 --");
  if (sandboxExecProgram().empty()) GTEST_SKIP() << "tarnwick-sandbox-exec was not built";
  args = bwrapArgs(plan, "3", UnixSocketGuard::kLandlock);
  ASSERT_TRUE(args.ok());
  // The two "--" enclose an empty list of roots: the first ends bwrap's options, the second those
  // of the helper.
  EXPECT_EQ(Join(*args, " "), head + "--unshare-net -- " + sandboxExecProgram() + " --");
}

// Where Landlock cannot guard sockets, the filter refuses every Unix socket
// the command would open, its own too, and io_uring; TCP still works.
TEST(BwrapTest, SocketFilterWhereLandlockCannotGuard) {
  if (std::string why = ConfinementUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  tw::testing::TempDir dir;
  const std::string w = dir.Join("w"), o = dir.Join("o");
  std::filesystem::create_directories(w);
  std::filesystem::create_directories(o);
  int port = 0;
  int tcp = Listen(AF_INET, "", &port);
  int host = Listen(AF_UNIX, o + "/sock", nullptr);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(host, 0);
  // Holds for the whole process, so it is taken back below before the first expectation on the
  // results.
  setUnixSocketGuardForTest(UnixSocketGuard::kFilter);
  // The TCP listener is on the host's loopback, which the command can reach only with
  // host_loopback on.
  Confinement net{
      .mode = "enforce", .write_roots = {w}, .network = true, .host_loopback = true, .minimal_writes = true};
  RunResult tcp_run =
      RunConfined(net,
                  "perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => \"127.0.0.1:" + std::to_string(port) +
                      "\") or die \"connect: $!\\n\"'",
                  w);
  RunResult host_run = RunConfined(
      net, "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"" + o + "/sock\") or die \"connect: $!\\n\"'",
      w);
  RunResult own_run = RunConfined(net,
                                  "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => \"" + w +
                                      "/s\", Listen => 1) or die \"listen: $!\\n\"'",
                                  w);
  RunResult pair_run = RunConfined(
      net, "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, 0) or die \"socketpair: $!\\n\"'", w);
  setUnixSocketGuardForTest(std::nullopt);
  ::close(tcp);
  ::close(host);
  EXPECT_TRUE(tcp_run.sandboxed && tcp_run.code == 0) << tcp_run.out;
  EXPECT_NE(host_run.code, 0);
  // The text matters: it shows a refusal for lack of permission, not a socket that was missing.
  EXPECT_THAT(host_run.out, HasSubstr("connect: Permission denied"));
  EXPECT_NE(own_run.code, 0);
  EXPECT_THAT(own_run.out, HasSubstr("listen: Permission denied"));
  // The filter acts on socket(), so an unnamed pair must still be available.
  EXPECT_EQ(pair_run.code, 0) << pair_run.out;
}

// The step in front of bubblewrap refuses to run the command when the
// forwarder cannot start, and says which program is missing and which
// setting gives the host's network instead.
TEST(BwrapTest, MissingForwarderRunsNothing) {
  if (std::string why = ConfinementUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (sandboxNetProgram().empty()) GTEST_SKIP() << "tarnwick-sandbox-net was not built";
  tw::testing::TempDir dir;
  const std::string marker = dir.Join("ran");
  // The root is bound writable, so a command that did run would leave its marker on the host,
  // where the last check looks for it.
  auto r = tw::testing::RunCommand({sandboxNetProgram(), "tw-no-such-forwarder", "--", "bwrap", "--unshare-user",
                                    "--unshare-net", "--die-with-parent", "--bind", "/", "/", "--", "touch", marker});
  EXPECT_EQ(r.exit_code(), 126) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tarnwick-sandbox-net: tw-no-such-forwarder is not installed"));
  EXPECT_THAT(r.err, HasSubstr("set host_loopback = true under [sandbox]"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tw::sandbox
