// tarnwick-sandbox-net FORWARDER -- BWRAP [ARG...]
//
// The network of a confined command that may reach the network but not
// this machine's loopback services: bubblewrap (which must be given
// --unshare-net) is started with its namespaces' details written to a pipe
// and the command held back; the user-mode forwarder (slirp4netns) is
// started on the new network namespace, where it makes the one interface
// whose traffic it carries out through ordinary sockets of this machine,
// with its mapping of the gateway to this machine's loopback switched off;
// once the interface is up the command goes on. The forwarder ends with
// the command. Whatever fails before the command runs ends this process
// with status 126 and a message naming what failed, and the command never
// runs: it is never given the host's network instead.
//
// Only the C library is used: this program starts for every confined
// command with the network on.

#include <errno.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

void put(const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const std::string& what, int err) {
  put("tarnwick-sandbox-net: " + what + (err != 0 ? std::string(": ") + strerror(err) : std::string()) + "\n");
}

pid_t bwrap_pid = -1;
pid_t sandbox_pid = -1;  // the first process of the sandbox's process namespace

[[noreturn]] void fail(const std::string& what, int err) {
  if (!what.empty()) say(what, err);
  // The sandbox's first process goes first, and with it every process of
  // its namespace, before the end of the block pipe would let it go on.
  if (sandbox_pid > 0) ::kill(sandbox_pid, SIGKILL);
  if (bwrap_pid > 0) {
    ::kill(bwrap_pid, SIGKILL);
    while (::waitpid(bwrap_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  _exit(126);
}

int pipeOrFail(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe", errno);
  return 0;
}

// Clears close-on-exec of fd (in a child about to exec).
void inherit(int fd) {
  ::fcntl(fd, F_SETFD, 0);
}

// In a child: ends it when this program ends, however it ends, so that
// neither bubblewrap nor the forwarder outlives it.
void dieWith(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(126);
}

// Whether the routes of the namespace that path (/proc/PID/net/fib_trie)
// shows hold loopback's address.
bool hasLoopbackRoute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 1 << 20) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text.find("127.0.0.1") != std::string::npos;
}

// Reads the namespace details bubblewrap writes until they name its child.
pid_t readChildPid(int fd) {
  std::string text;
  char buf[512];
  const char* key = "\"child-pid\":";
  for (;;) {
    size_t at = text.find(key);
    if (at != std::string::npos) {
      size_t i = at + strlen(key);
      while (i < text.size() && text[i] == ' ') ++i;
      size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i && j < text.size()) return static_cast<pid_t>(atol(text.substr(i, j - i).c_str()));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) return -1;
  }
}

int exitLike(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // Ends the same way, so the caller sees the signal.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) {
    say("usage: tarnwick-sandbox-net FORWARDER -- BWRAP [ARG...]", EINVAL);
    return 126;
  }
  const std::string forwarder = argv[1];
  const pid_t self = ::getpid();

  int info[2], block[2];
  pipeOrFail(info);
  pipeOrFail(block);
  std::vector<std::string> bargs = {argv[3], "--info-fd", std::to_string(info[1]), "--block-fd",
                                    std::to_string(block[0])};
  for (int i = 4; i < argc; ++i) bargs.emplace_back(argv[i]);
  std::vector<char*> bv;
  for (std::string& a : bargs) bv.push_back(a.data());
  bv.push_back(nullptr);

  bwrap_pid = ::fork();
  if (bwrap_pid < 0) fail("fork", errno);
  if (bwrap_pid == 0) {
    dieWith(self);
    inherit(info[1]);
    inherit(block[0]);
    ::execvp(bv[0], bv.data());
    say(std::string("execvp ") + bv[0], errno);
    _exit(127);
  }
  ::close(info[1]);
  ::close(block[0]);

  // The pipe stays open until bubblewrap ends: it may still be writing the
  // rest of its details, and a closed pipe would kill it with SIGPIPE.
  const pid_t child = readChildPid(info[0]);
  sandbox_pid = child;
  if (child <= 0) {
    int status = 0;
    while (::waitpid(bwrap_pid, &status, 0) < 0 && errno == EINTR) {
    }
    bwrap_pid = -1;
    // bubblewrap said why on standard error.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 126;
  }
  // bubblewrap brings the namespace's loopback up itself; the forwarder's
  // set-up touches loopback too, and would make bubblewrap's fail, so it
  // starts once the loopback route is there.
  const std::string trie = "/proc/" + std::to_string(child) + "/net/fib_trie";
  for (int waited_us = 0;; waited_us += 200) {
    if (hasLoopbackRoute(trie)) break;
    int status = 0;
    if (::waitpid(bwrap_pid, &status, WNOHANG) == bwrap_pid) {
      bwrap_pid = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 126;
    }
    if (waited_us > 30 * 1000 * 1000) fail("the command's loopback did not come up", 0);
    ::usleep(200);
  }
  const std::string ns_path = "/proc/" + std::to_string(child) + "/ns/net";
  const int netns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) fail("open " + ns_path, errno);
  // The user namespace that owns the network namespace: an unprivileged
  // bubblewrap runs the command in a user namespace nested below it, which
  // gives no right over the network namespace.
  const int userns = ::ioctl(netns, NS_GET_USERNS);
  if (userns < 0) fail("the owner of " + ns_path, errno);
  ::fcntl(userns, F_SETFD, FD_CLOEXEC);

  int ready[2], quit[2], errs[2];
  pipeOrFail(ready);
  pipeOrFail(quit);
  pipeOrFail(errs);
  const std::string ready_arg = "--ready-fd=" + std::to_string(ready[1]);
  const std::string quit_arg = "--exit-fd=" + std::to_string(quit[0]);
  const std::string userns_arg = "--userns-path=/proc/self/fd/" + std::to_string(userns);
  const std::string netns_arg = "/proc/self/fd/" + std::to_string(netns);
  std::vector<std::string> sargs = {forwarder,          "--configure",       "--mtu=65520", "--disable-host-loopback",
                                    "--enable-sandbox", "--enable-seccomp",  ready_arg,     quit_arg,
                                    userns_arg,         "--netns-type=path", netns_arg,     "tap0"};
  std::vector<char*> sv;
  for (std::string& a : sargs) sv.push_back(a.data());
  sv.push_back(nullptr);
  const pid_t fwd = ::fork();
  if (fwd < 0) fail("fork", errno);
  if (fwd == 0) {
    dieWith(self);
    inherit(ready[1]);
    inherit(quit[0]);
    inherit(userns);
    inherit(netns);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(errs[1], 2);
    ::execvp(sv[0], sv.data());
    const int err = errno;
    put("tarnwick-sandbox-net: " + forwarder +
        (err == ENOENT ? std::string(" is not installed") : std::string(" cannot be started: ") + strerror(err)) +
        "; a confined command with the network on runs behind it, so that it cannot reach this machine's "
        "loopback services. Install " +
        forwarder +
        ", or set host_loopback = true under [sandbox] to give confined commands this machine's network as "
        "before\n");
    _exit(127);
  }
  ::close(ready[1]);
  ::close(quit[0]);
  ::close(errs[1]);
  ::close(netns);
  ::close(userns);

  char b = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != 1) {
    // The forwarder ended without its interface: pass on what it said.
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(errs[0], buf, sizeof buf)) != 0) {
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (text.size() < 65536) text.append(buf, static_cast<size_t>(r));
    }
    ::waitpid(fwd, nullptr, 0);
    put(text);
    fail(text.find("tarnwick-sandbox-net:") == std::string::npos
             ? forwarder +
                   " could not set up the command's network, so the command was not run; set host_loopback = true "
                   "under [sandbox] to give confined commands this machine's network instead"
             : std::string(),
         0);
  }
  // Its chatter on success is not the command's output.
  ::close(errs[0]);

  while (::write(block[1], "x", 1) < 0 && errno == EINTR) {
  }
  ::close(block[1]);
  int status = 0;
  while (::waitpid(bwrap_pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(quit[1]);
  while (::waitpid(fwd, nullptr, 0) < 0 && errno == EINTR) {
  }
  return exitLike(status);
}
