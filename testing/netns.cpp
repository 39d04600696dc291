/*
 * Gives tests network namespaces of their own, made with unshare, ip and nsenter, and small TCP
 * helpers to probe them. InOwnNetns runs nothing: it returns a command line for the caller to
 * execute, while constructing an OutsideHost as root adds a link, addresses and default routes to
 * the calling thread's namespace at once. That host's descriptor can then be handed to an
 * AnyAddressListener, which uses it during construction. Failures show as a reason string or as a
 * port of 0.
 */
#include "testing/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tw::testing {

std::string OwnNetnsUnavailable() {
  if (::geteuid() != 0) return "a network namespace of the test's own needs root";
  // The probe's pair is made in a namespace that ends with the ip process, so nothing has to be
  // deleted afterwards.
  if (std::system("unshare -n ip link add tw-probe0 type veth peer name tw-probe1 >/dev/null 2>&1") != 0) {
    return "unshare -n with ip link add ... type veth does not work here";
  }
  return "";
}

std::vector<std::string> InOwnNetns(const std::vector<std::string>& argv, bool loopback_resolver) {
  const std::string dev = kOwnNetnsInterface;
  // A veth pair whose other end goes nowhere: kernels without the dummy
  // driver have it.
  std::string setup = "set -e; ip link set lo up; ip link add " + dev + " type veth peer name " + dev +
                      "p; ip link set " + dev + "p up; ip link set " + dev + " up; ip addr add " + kOwnNetnsIPv4 +
                      "/24 dev " + dev + "; ip addr add " + kOwnNetnsIPv6 + "/64 dev " + dev + " nodad; ";
  std::vector<std::string> out = {"unshare", "-n"};
  if (loopback_resolver) {
    // unshare -m makes the mount private: the file is bound over the
    // namespace's view only. It stays until the end (nothing can be
    // mounted over a mount of a removed file).
    out.push_back("-m");
    setup +=
        "f=$(mktemp); echo 'nameserver 127.0.0.53' > \"$f\"; chmod 644 \"$f\"; mount --bind \"$f\" /etc/resolv.conf; \"$@\"; "
        "rc=$?; rm -f \"$f\"; exit $rc";
  } else {
    setup += "exec \"$@\"";
  }
  // The word after the script becomes $0, so the extra sh fills that place and argv starts at $1.
  // "$@" then passes {"env", "A=b c"} on as two words, with no quoting needed.
  out.insert(out.end(), {"sh", "-c", setup, "sh"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

AnyAddressListener::AnyAddressListener(int family)
    : AnyAddressListener(std::string(family == AF_INET ? "0.0.0.0" : "::")) {}

OutsideHost::OutsideHost() {
  if (::geteuid() != 0) {
    error_ = "a host outside needs root";
    return;
  }
  // A thread's own new namespace, kept by its descriptor after the thread.
  int err = 0;
  // unshare moves the calling thread alone, so a short-lived thread leaves the caller in its own
  // namespace. join() comes before err and netns_ are read.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (netns_ < 0) err = errno;
  }).join();
  if (netns_ < 0) {
    error_ = std::string("a network namespace for the host outside: ") + std::strerror(err);
    return;
  }
  // ip and nsenter are other processes, so the descriptor is named through this one's pid: pid
  // 1234 and descriptor 7 give /proc/1234/fd/7.
  const std::string ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(netns_);
  const std::string there = std::string("ip link set lo up; ip addr add ") + kOutsideIPv4 +
                            "/24 dev tw-up0p; ip -6 addr add " + kOutsideIPv6 +
                            "/64 dev tw-up0p nodad; ip link set tw-up0p up";
  // The address and the raised link come before the routes, since the kernel refuses a gateway it
  // cannot reach directly. The text of there stands in single quotes and so must contain none.
  const std::string setup = "set -e; ip link add tw-up0 type veth peer name tw-up0p netns " + ns + "; ip addr add " +
                            kUplinkIPv4 + "/24 dev tw-up0; ip -6 addr add " + kUplinkIPv6 +
                            "/64 dev tw-up0 nodad; ip link set tw-up0 up; ip route add default via " + kOutsideIPv4 +
                            "; ip -6 route add default via " + kOutsideIPv6 + "; nsenter --net=" + ns + " sh -c '" +
                            there + "'";
  if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
    error_ = "the link to the host outside could not be made (ip link add ... type veth ... netns)";
  }
}

OutsideHost::~OutsideHost() {
  if (netns_ >= 0) ::close(netns_);
}

AnyAddressListener::AnyAddressListener(const std::string& ip, int netns) {
  if (netns >= 0) {
    // The socket belongs to the namespace its maker was in.
    std::thread([&] {
      // Should setns fail, listen is skipped and port_ stays 0.
      if (::setns(netns, CLONE_NEWNET) == 0) listen(ip);
    }).join();
    return;
  }
  listen(ip);
}

void AnyAddressListener::listen(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    len = sizeof *a;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    len = sizeof *a6;
  } else {
    return;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // The port in ss is still 0, so the kernel picks one; getsockname reads it back below.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) return;
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

AnyAddressListener::~AnyAddressListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The socket is non-blocking, so the loop ends when accept4 finds the queue empty.
int AnyAddressListener::Accepted() const {
  int n = 0;
  for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

// The kernel completes the handshake from the listen queue, so true does not mean that the peer
// has called accept.
bool TcpConnects(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return false;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so its count gives the length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tw::testing
