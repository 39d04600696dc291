#pragma once

// The editor's side of an editor-facing connection, byte for byte: a test
// writes the exact lines an editor would send and reads the exact lines the
// server wrote. It speaks over one end of a socket pair whose other end the
// server reads and writes (MakeACPSocketPair), or over a pipe pair to a
// child process.
//
//   auto [server_fd, client] = tw::testing::MakeACPSocketPair();
//   client.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
//   std::optional<std::string> line = client.ReadLine();   // nullopt at end of input
//   client.CloseWrite();                                    // the server sees end of input

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw::testing {

class ACPLineClient {
 public:
  // Reads from read_fd and writes to write_fd; owns both.
  ACPLineClient(int read_fd, int write_fd);
  // Reads and writes one socket, which it owns.
  explicit ACPLineClient(int socket);
  ACPLineClient(ACPLineClient&& other) noexcept;
  ACPLineClient& operator=(ACPLineClient&&) = delete;
  ACPLineClient(const ACPLineClient&) = delete;
  ~ACPLineClient();

  // Writes line and a line feed.
  void Send(std::string_view line);
  // Writes the bytes as they are.
  void SendRaw(std::string_view bytes);
  // The same for a server that may stop reading: false once a write fails.
  bool TrySendRaw(std::string_view bytes);
  // The next line without its line feed; nullopt at end of input. A test
  // whose server never writes again fails after the shared wait limit
  // instead of hanging.
  std::optional<std::string> ReadLine();
  // Ends the server's input (shutdown of the write side, or closing the
  // write pipe); what the server still writes stays readable.
  void CloseWrite();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool shared_ = false;
  std::string buffered_;
};

// A connected socket pair: the server's end (to read and write; the caller
// closes it) and the client on the other end.
std::pair<int, ACPLineClient> MakeACPSocketPair();

}  // namespace tw::testing
