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
// sets the interfaces up first).
std::vector<std::string> InOwnNetns(const std::vector<std::string>& argv);

// A TCP listener on every address of one family (AF_INET or AF_INET6,
// IPv6 only), or on one address, port chosen by the kernel; it accepts
// nothing until asked.
class AnyAddressListener {
 public:
  explicit AnyAddressListener(int family);
  explicit AnyAddressListener(const std::string& ip);
  ~AnyAddressListener();
  AnyAddressListener(const AnyAddressListener&) = delete;
  AnyAddressListener& operator=(const AnyAddressListener&) = delete;
  int port() const { return port_; }  // 0 when it could not listen
  // How many connections were waiting, each taken off the queue and closed.
  int Accepted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to ip:port is accepted (a plain connect).
bool TcpConnects(const std::string& ip, int port);

// The path of the running program (/proc/self/exe resolved).
std::string SelfPath();

}  // namespace tw::testing
