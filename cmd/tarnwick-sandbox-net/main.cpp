// tarnwick-sandbox-net FORWARDER -- BWRAP [ARG...]
//
// The network of a confined command that may reach the network but not
// this machine: bubblewrap (which must be given --unshare-net) is started
// with its namespaces' details written to a pipe and the command held back;
// the user-mode forwarder (FORWARDER: pasta or slirp4netns, told apart by
// the program's name) is started on the new network namespace, where it
// makes the one interface whose traffic it carries out through ordinary
// sockets of this machine, with its mapping of the gateway to this
// machine's loopback switched off. Every address of this machine's own
// interfaces is routed nowhere in the namespace (a service listening on
// every address would answer there as on loopback), and where this
// machine's resolver is out of the command's reach (on its loopback,
// systemd-resolved's 127.0.0.53, or on one of its addresses) the command's
// resolv.conf names the forwarder's DNS address instead. Once the interface
// is up the command goes on. The forwarder ends with the command; this
// program does not wait for its teardown.
//
// Whatever fails before the command runs ends this process with status 126
// and a message naming what failed and the setting that gives the host's
// network instead, and the command never runs: it is never given the
// host's network in its place.
//
// Only the C library is used: this program starts for every confined
// command with the network on.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What every refusal ends with.
const char* const kInstead =
    "set host_loopback = true under [sandbox] to give confined commands this machine's network instead";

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

void pipeOrFail(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe", errno);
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

// The whole of a small file (up to 1 MiB); false when it cannot be read.
bool readSmall(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() < 1 << 20) text.append(buf, static_cast<size_t>(n));
  }
}

bool readSmallFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = readSmall(fd, text);
  ::close(fd);
  return ok;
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

// An address of one family, as the kernel takes it.
struct Address {
  int family = AF_INET;
  unsigned char bytes[16] = {};
  size_t size() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const Address& o) const { return family == o.family && memcmp(bytes, o.bytes, size()) == 0; }
};

bool parseAddress(const std::string& text, Address& out) {
  // A scope (fe80::1%eth0) names the interface, not the address.
  const std::string bare = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET, bare.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    // An IPv4 address written the IPv6 way is the IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(out.bytes, mapped, 12) == 0) {
      memmove(out.bytes, out.bytes + 12, 4);
      out.family = AF_INET;
    }
    return true;
  }
  return false;
}

// Loopback's addresses and the unspecified ones, which name this machine
// too: in the command's namespace they are its own.
bool isLoopback(const Address& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127 || (a.bytes[0] | a.bytes[1] | a.bytes[2] | a.bytes[3]) == 0;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] <= 1;
}

// Every address of this machine's own interfaces but loopback's, read now.
std::vector<Address> hostAddresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      memcpy(a.bytes, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (isLoopback(a)) continue;
    bool seen = false;
    for (const Address& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

// One request to the kernel's routing socket, built in place.
class NetlinkRequest {
 public:
  NetlinkRequest(unsigned short type, unsigned short flags, const void* body, size_t body_len) {
    nlmsghdr* h = header();
    h->nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(body_len));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    memcpy(NLMSG_DATA(h), body, body_len);
  }
  void Attr(unsigned short type, const void* data, size_t n) {
    nlmsghdr* h = header();
    rtattr* rta = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(h->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    memcpy(RTA_DATA(rta), data, n);
    h->nlmsg_len = static_cast<unsigned>(NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(rta->rta_len));
  }
  // Sends it on fd and reads the kernel's answer: 0 or an errno value.
  int Send(int fd) {
    static unsigned seq = 0;
    nlmsghdr* h = header();
    h->nlmsg_seq = ++seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, buf_, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
    alignas(nlmsghdr) char reply[1024];
    ssize_t n;
    while ((n = ::recv(fd, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return errno;
    const nlmsghdr* r = reinterpret_cast<const nlmsghdr*>(reply);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || r->nlmsg_type != NLMSG_ERROR) return EPROTO;
    return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_); }
  alignas(nlmsghdr) char buf_[256] = {};
};

int routeRequest(int fd, int family, unsigned char type, const unsigned char* dst, size_t dst_len,
                 const unsigned char* via, int oif) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_dst_len = static_cast<unsigned char>(dst_len * 8);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_UNIVERSE;
  rt.rtm_type = type;
  NetlinkRequest req(RTM_NEWROUTE, NLM_F_CREATE, &rt, sizeof rt);
  const size_t size = family == AF_INET ? 4 : 16;
  if (dst_len > 0) req.Attr(RTA_DST, dst, dst_len);
  if (via != nullptr) req.Attr(RTA_GATEWAY, via, size);
  if (oif > 0) req.Attr(RTA_OIF, &oif, sizeof oif);
  return req.Send(fd);
}

int addAddress(int fd, int family, const char* text, unsigned char prefix, int index) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  ifa.ifa_prefixlen = prefix;
  ifa.ifa_index = static_cast<unsigned>(index);
  // The namespace's only other address is loopback's: no duplicate to
  // detect, and the address is usable at once.
  ifa.ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
  unsigned char addr[16];
  ::inet_pton(family, text, addr);
  NetlinkRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
  const size_t size = family == AF_INET ? 4 : 16;
  req.Attr(IFA_LOCAL, addr, size);
  req.Attr(IFA_ADDRESS, addr, size);
  return req.Send(fd);
}

// The forwarder's addresses (slirp4netns's defaults): the command's own,
// the gateway through which everything leaves, and the name server that
// passes questions on to this machine's resolver.
constexpr const char* kCommandIPv4 = "10.0.2.100";
constexpr const char* kGatewayIPv4 = "10.0.2.2";
constexpr const char* kResolverIPv4 = "10.0.2.3";
constexpr const char* kCommandIPv6 = "fd00::100";
constexpr const char* kGatewayIPv6 = "fd00::2";
constexpr int kMtu = 65520;

// Routes every address of this machine nowhere in the network namespace
// of the routing socket fd, so that a connection to one fails at once
// ("Permission denied") and never reaches the forwarder. Returns 0 or an
// errno value.
int prohibitHostAddresses(int fd, const std::vector<Address>& host) {
  for (const Address& a : host) {
    const int err = routeRequest(fd, a.family, RTN_PROHIBIT, a.bytes, a.size(), nullptr, 0);
    // The same address on two interfaces is routed once.
    if (err != 0 && err != EEXIST) return err;
  }
  return 0;
}

// Brings the forwarder's interface up with its addresses and default
// routes in the network namespace of the routing socket fd (which this
// process is in); loopback is left to bubblewrap. Returns 0 or an errno
// value, with what failed in `step`.
int configureInterface(int fd, const char* interface, const char** step) {
  const int index = static_cast<int>(::if_nametoindex(interface));
  if (index <= 0) {
    *step = "find the forwarder's interface";
    return errno;
  }
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  NetlinkRequest up(RTM_NEWLINK, 0, &link, sizeof link);
  const unsigned mtu = kMtu;
  up.Attr(IFLA_MTU, &mtu, sizeof mtu);
  unsigned char gw4[4], gw6[16];
  ::inet_pton(AF_INET, kGatewayIPv4, gw4);
  ::inet_pton(AF_INET6, kGatewayIPv6, gw6);
  int err = 0;
  if ((*step = "bring the forwarder's interface up", err = up.Send(fd)) != 0 ||
      (*step = "give the interface its IPv4 address", err = addAddress(fd, AF_INET, kCommandIPv4, 24, index)) != 0 ||
      (*step = "give the interface its IPv6 address", err = addAddress(fd, AF_INET6, kCommandIPv6, 64, index)) != 0 ||
      (*step = "route IPv4 through the forwarder",
       err = routeRequest(fd, AF_INET, RTN_UNICAST, nullptr, 0, gw4, index)) != 0 ||
      (*step = "route IPv6 through the forwarder",
       err = routeRequest(fd, AF_INET6, RTN_UNICAST, nullptr, 0, gw6, index)) != 0) {
    return err;
  }
  return 0;
}

// The resolv.conf the command reads in place of this machine's, or "" when
// this machine's is fine as it is: a name server on this machine (its
// loopback, or one of its own addresses, which the namespace routes
// nowhere) is replaced by the forwarder's DNS address.
std::string commandResolvConf(const std::string& text, const std::vector<Address>& host, const char* dns) {
  std::string out;
  bool replaced = false, named = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.compare(i, 10, "nameserver") == 0 && i + 10 < line.size() &&
        (line[i + 10] == ' ' || line[i + 10] == '\t')) {
      size_t j = i + 10;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      size_t k = j;
      while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '#' && line[k] != ';') ++k;
      Address a;
      if (parseAddress(line.substr(j, k - j), a)) {
        bool on_host = isLoopback(a);
        for (const Address& h : host) on_host = on_host || h == a;
        if (on_host) {
          replaced = true;
          if (!named) out += std::string("nameserver ") + dns + "\n";
          named = true;
          continue;
        }
      }
    }
    out += line + "\n";
  }
  return replaced ? out : std::string();
}

// Whether the bubblewrap arguments (up to their "--") hide path: a tmpfs
// over a directory that holds it, or /dev/null over the file itself.
bool hiddenBy(const std::vector<std::string>& args, size_t end, const std::string& path) {
  for (size_t i = 0; i + 1 < end; ++i) {
    const std::string& dir = args[i + 1];
    if (args[i] == "--tmpfs" &&
        (path == dir || (path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/')))) {
      return true;
    }
    if (args[i] == "--ro-bind" && dir == "/dev/null" && i + 2 < end && args[i + 2] == path) return true;
  }
  return false;
}

// A sealed in-memory file holding text, read from its start; -1 on failure.
int memoryFile(const char* name, const std::string& text) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Fails when the forwarder could not open /dev/net/tun, naming the cause:
// an unprivileged user cannot make the namespace's interface where the
// device is closed to them (mode 0600 in many containers).
void checkTunDevice() {
  const char* tun = "/dev/net/tun";
  if (::access(tun, R_OK | W_OK) == 0) return;
  const int err = errno;
  if (err == ENOENT) {
    fail(std::string("this machine has no ") + tun +
             ", through which the forwarder carries a confined command's network, so the command was not run; load "
             "the tun module, or " +
             kInstead,
         0);
  }
  struct stat st{};
  char mode[16] = "";
  if (::stat(tun, &st) == 0) snprintf(mode, sizeof mode, " (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
  fail(std::string(tun) + mode + " cannot be opened for reading and writing by this user (" + strerror(err) +
           "), and the forwarder that carries a confined command's network needs it, so the command was not run; "
           "give this user access to it (as Debian does, mode 0666), or " +
           kInstead,
       0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) {
    say("usage: tarnwick-sandbox-net FORWARDER -- BWRAP [ARG...]", EINVAL);
    return 126;
  }
  const std::string forwarder = argv[1];
  const pid_t self = ::getpid();
  checkTunDevice();

  std::vector<std::string> bargs = {argv[3]};
  int info[2], block[2];
  pipeOrFail(info);
  pipeOrFail(block);
  bargs.insert(bargs.end(), {"--info-fd", std::to_string(info[1]), "--block-fd", std::to_string(block[0])});
  for (int i = 4; i < argc; ++i) bargs.emplace_back(argv[i]);

  // This machine's addresses and resolver, as they are when the command
  // starts.
  const std::vector<Address> host = hostAddresses();
  int resolv_fd = -1;
  {
    size_t dashes = 1;
    while (dashes < bargs.size() && bargs[dashes] != "--") ++dashes;
    std::string text;
    char real[PATH_MAX];
    if (dashes < bargs.size() && readSmallFile("/etc/resolv.conf", text) &&
        ::realpath("/etc/resolv.conf", real) != nullptr && !hiddenBy(bargs, dashes, real)) {
      const std::string own = commandResolvConf(text, host, kResolverIPv4);
      if (!own.empty()) {
        resolv_fd = memoryFile("tarnwick-resolv.conf", own);
        if (resolv_fd < 0) fail("the command's resolv.conf", errno);
        // Mounted last, over whatever else holds the path.
        bargs.insert(bargs.begin() + static_cast<long>(dashes), {"--ro-bind-data", std::to_string(resolv_fd), real});
      }
    }
  }
  std::vector<char*> bv;
  for (std::string& a : bargs) bv.push_back(a.data());
  bv.push_back(nullptr);

  bwrap_pid = ::fork();
  if (bwrap_pid < 0) fail("fork", errno);
  if (bwrap_pid == 0) {
    dieWith(self);
    inherit(info[1]);
    inherit(block[0]);
    if (resolv_fd >= 0) inherit(resolv_fd);
    ::execvp(bv[0], bv.data());
    say(std::string("execvp ") + bv[0], errno);
    _exit(127);
  }
  ::close(info[1]);
  ::close(block[0]);
  if (resolv_fd >= 0) ::close(resolv_fd);

  // bubblewrap's end, when it ended before the command was let go: it said
  // why on standard error.
  auto bwrapEnded = [&]() -> int {
    ::kill(bwrap_pid, SIGKILL);
    int status = 0;
    while (::waitpid(bwrap_pid, &status, 0) < 0 && errno == EINTR) {
    }
    bwrap_pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 126;
  };
  // The pipe stays open until bubblewrap ends: it may still be writing the
  // rest of its details, and a closed pipe would kill it with SIGPIPE.
  const pid_t child = readChildPid(info[0]);
  sandbox_pid = child;
  if (child <= 0) return bwrapEnded();
  // The child was made in its namespaces: the forwarder starts on them
  // while bubblewrap goes on with its mounts and its loopback.
  const std::string ns_path = "/proc/" + std::to_string(child) + "/ns/net";
  const int netns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) {
    if (::waitpid(bwrap_pid, nullptr, WNOHANG) != 0) return bwrapEnded();
    fail("open " + ns_path, errno);
  }
  // The user namespace that owns the network namespace: an unprivileged
  // bubblewrap runs the command in a user namespace nested below it, which
  // gives no right over the network namespace.
  const int userns = ::ioctl(netns, NS_GET_USERNS);
  if (userns < 0) fail("the owner of " + ns_path, errno);
  ::fcntl(userns, F_SETFD, FD_CLOEXEC);

  int ready[2], quit[2];
  pipeOrFail(ready);
  pipeOrFail(quit);
  // The forwarder's messages, shown only when it fails: a file, so that
  // what it writes later neither blocks it nor ends it.
  const int errs = ::memfd_create("tarnwick-forwarder-errors", MFD_CLOEXEC);
  if (errs < 0) fail("memfd_create", errno);
  const std::string fd_dir = "/proc/self/fd/";
  // Only the interface: its addresses and routes are set here (its own
  // set-up would touch the loopback that bubblewrap is bringing up).
  std::vector<std::string> sargs = {forwarder,
                                    "--mtu=" + std::to_string(kMtu),
                                    "--disable-host-loopback",
                                    "--enable-ipv6",
                                    "--enable-sandbox",
                                    "--enable-seccomp",
                                    "--ready-fd=" + std::to_string(ready[1]),
                                    "--exit-fd=" + std::to_string(quit[0]),
                                    "--userns-path=" + fd_dir + std::to_string(userns),
                                    "--netns-type=path",
                                    fd_dir + std::to_string(netns),
                                    "tap0"};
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
    ::dup2(errs, 2);
    ::execvp(sv[0], sv.data());
    const int err = errno;
    put("tarnwick-sandbox-net: " + forwarder +
        (err == ENOENT ? std::string(" is not installed") : std::string(" cannot be started: ") + strerror(err)) +
        "; a confined command with the network on runs behind it, so that it cannot reach this machine's "
        "loopback services. Install " +
        forwarder + ", or " + kInstead + "\n");
    _exit(127);
  }
  ::close(ready[1]);
  ::close(quit[0]);

  // This process goes on in the command's namespaces (nothing of the
  // host's is needed any more, and no process need be started for it):
  // while the forwarder starts, this machine's addresses are routed
  // nowhere there.
  if (::setns(userns, CLONE_NEWUSER) != 0 || ::setns(netns, CLONE_NEWNET) != 0) {
    const int err = errno;
    ::kill(fwd, SIGKILL);
    fail("enter the command's network namespace", err);
  }
  ::close(netns);
  ::close(userns);
  const int rtnl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (rtnl < 0) fail("a routing socket in the command's network namespace", errno);
  if (const int err = prohibitHostAddresses(rtnl, host); err != 0) {
    ::kill(fwd, SIGKILL);
    fail(
        "this machine's addresses could not be routed nowhere in the command's network namespace, so the command "
        "was not run (" +
            std::string(strerror(err)) + "); " + kInstead,
        0);
  }

  char b = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != 1) {
    // The forwarder ended without its interface: pass on what it said.
    while (::waitpid(fwd, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string text;
    char buf[4096];
    ssize_t r;
    while (text.size() < 65536 && (r = ::pread(errs, buf, sizeof buf, static_cast<off_t>(text.size()))) != 0) {
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      text.append(buf, static_cast<size_t>(r));
    }
    put(text);
    fail(text.find("tarnwick-sandbox-net:") == std::string::npos
             ? forwarder + " could not set up the command's network, so the command was not run; " + kInstead
             : std::string(),
         0);
  }

  // The interface is there: its addresses and routes.
  const char* step = "";
  if (const int err = configureInterface(rtnl, "tap0", &step); err != 0) {
    ::kill(fwd, SIGKILL);
    fail(std::string("the command's network could not be set up (") + step + ": " + strerror(err) +
             "), so the command was not run; " + kInstead,
         0);
  }
  ::close(rtnl);

  while (::write(block[1], "x", 1) < 0 && errno == EINTR) {
  }
  ::close(block[1]);
  int status = 0;
  while (::waitpid(bwrap_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The forwarder's end (its interface taken down, which waits for the
  // kernel) is not waited for: it is left to whoever adopts it.
  ::close(quit[1]);
  ::kill(fwd, SIGKILL);
  return exitLike(status);
}
