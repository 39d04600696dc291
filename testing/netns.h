#pragma once

// A network namespace that a test makes for itself, standing for "this
// machine": loopback up and an interface (one end of a veth pair that leads
// nowhere) holding the documentation
// addresses 192.0.2.1/24 and 2001:db8::1/64 as the machine's own. Traffic
// to them never leaves the namespace; the real interfaces are out of reach.
//
//   if (std::string why = tw::testing::OwnNetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   auto r = tw::testing::RunCommand(tw::testing::InOwnNetns({"env", "TW_TEST_HELPER=Check", SelfPath()}));

#include <string>
#include <vector>

namespace tw::testing {

// The dummy interface's addresses.
inline constexpr const char* kOwnNetnsIPv4 = "192.0.2.1";
inline constexpr const char* kOwnNetnsIPv6 = "2001:db8::1";
// Its name inside the namespace.
inline constexpr const char* kOwnNetnsInterface = "tw-own0";

// Why such a namespace cannot be made here ("" when it can): it needs root,
// unshare(1), ip(8) and veth.
std::string OwnNetnsUnavailable();

// argv run in a new such namespace (through unshare -n and a shell that
// sets the interfaces up first). With loopback_resolver, in a mount
// namespace of its own too, where /etc/resolv.conf names 127.0.0.53 alone
// (a resolver on this machine's loopback, as systemd-resolved's).
std::vector<std::string> InOwnNetns(const std::vector<std::string>& argv, bool loopback_resolver = false);

// The addresses of a host on the network outside: an OutsideHost, and the
// end of the link to it that this namespace holds (another address of
// "this machine"), through which its default routes go.
inline constexpr const char* kOutsideIPv4 = "198.51.100.2";
inline constexpr const char* kOutsideIPv6 = "2001:db8:1::2";
inline constexpr const char* kUplinkIPv4 = "198.51.100.1";
inline constexpr const char* kUplinkIPv6 = "2001:db8:1::1";

// A second network namespace standing for a host on the network outside
// this machine, linked to the calling thread's namespace (one the test
// made, never the machine's own) by a veth pair: tw-up0 here with
// kUplinkIPv4/kUplinkIPv6 and the default routes, tw-up0p there with
// kOutsideIPv4/kOutsideIPv6. It needs root and ip(8); nothing of it
// outlives the object but what the kernel tears down with the namespace.
class OutsideHost {
 public:
  OutsideHost();
  ~OutsideHost();
  OutsideHost(const OutsideHost&) = delete;
  OutsideHost& operator=(const OutsideHost&) = delete;
  // Why it could not be made ("" when it was).
  const std::string& error() const { return error_; }
  // A descriptor of its network namespace (for AnyAddressListener).
  int netns() const { return netns_; }

 private:
  int netns_ = -1;
  std::string error_;
};

// A TCP listener on every address of one family (AF_INET or AF_INET6,
// IPv6 only), or on one address, port chosen by the kernel; it accepts
// nothing until asked.
class AnyAddressListener {
 public:
  explicit AnyAddressListener(int family);
  // On ip in the network namespace of the descriptor netns (-1: the
  // calling thread's).
  explicit AnyAddressListener(const std::string& ip, int netns = -1);
  ~AnyAddressListener();
  AnyAddressListener(const AnyAddressListener&) = delete;
  AnyAddressListener& operator=(const AnyAddressListener&) = delete;
  int port() const { return port_; }  // 0 when it could not listen
  int fd() const { return fd_; }      // the listening socket (non-blocking)
  // How many connections were waiting, each taken off the queue and closed.
  int Accepted() const;

 private:
  void listen(const std::string& ip);
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to ip:port is accepted (a plain connect).
bool TcpConnects(const std::string& ip, int port);

// The path of the running program (/proc/self/exe resolved).
std::string SelfPath();

}  // namespace tw::testing
