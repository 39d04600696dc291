#pragma once

// Inside the persistent-shell package: one live shell and its byte stream.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"
#include "persistentshell/manager.h"
#include "persistentshell/protocol.h"
#include "proc/command.h"

namespace tw::persistentshell {

// The byte stream of a shell: its terminal, or PowerShell's output pipe.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to max bytes; blocks until data, the end of the stream (an error) or
  // Close.
  virtual tw::Result<std::string> Read(size_t max) = 0;
  virtual Error Write(std::string_view data) = 0;
  // Ends the shell and unblocks readers. Runs once; later calls do nothing.
  virtual Error Close() = 0;
};

// A descriptor whose blocking reads another thread can interrupt. The
// descriptor itself is closed only with the object, so that no thread can
// read a reused descriptor number.
class InterruptibleFd {
 public:
  explicit InterruptibleFd(fileutil::UniqueFd fd);
  int get() const { return fd_.get(); }
  tw::Result<std::string> Read(size_t max, std::string_view what);
  void Interrupt();

 private:
  fileutil::UniqueFd fd_;
  fileutil::UniqueFd wake_r_, wake_w_;
};

// The text of a closed stream.
extern const Error kErrShellClosed;  // "persistent shell closed"

struct ReadChunk {
  std::string data;
  Error err;
};

class PowerShellProcess;

// One live shell.
class Session {
 public:
  Session(std::shared_ptr<Conn> conn, std::string fp, sandbox::ShellKind kind);
  ~Session();

  const std::string& fingerprint() const { return fp_; }
  sandbox::ShellKind kind() const { return kind_; }
  Conn& conn() { return *conn_; }
  Channel<ReadChunk>& pending_read() { return *pending_read_; }
  Sanitizer& sanitizer() { return san_; }

  // Starts the task that reads 4 KiB at a time into pending_read.
  void StartReader();
  // Marks the session closed and closes the stream once.
  void MarkClosed();
  bool Closed() const;

  // Waits for chunks and hands them, sanitised, to fn until it reports done;
  // the end of ctx, a read error or the end of the reader ends it.
  Error Pump(const Context& ctx, const std::function<bool(std::string_view)>& fn);

  std::shared_ptr<PowerShellProcess> powershell;  // set for PowerShell sessions

 private:
  std::shared_ptr<Conn> conn_;
  std::string fp_;
  sandbox::ShellKind kind_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  Sanitizer san_;        // used by the one Run at a time
  std::shared_ptr<Channel<ReadChunk>> pending_read_;
  Context reader_ctx_;
  std::function<void()> reader_done_;
  std::thread reader_;  // joined by MarkClosed
};

// Starts a POSIX shell on a pseudo-terminal and waits (10 s) for its ready
// line; a StartupError when it does not come.
tw::Result<std::shared_ptr<Session>> StartPOSIXSession(const Request& req, const std::string& fp);
Result RunPOSIX(const Context& ctx, Session& s, const Request& req);

// The same for PowerShell (powershell.cpp).
tw::Result<std::shared_ptr<Session>> StartPowerShell(const Request& req, const std::string& fp);
Result RunPowerShell(const Context& ctx, Session& s, const Request& req);

// "command timed out (> 1m30s)".
Error TimeoutError(Duration timeout);

}  // namespace tw::persistentshell
