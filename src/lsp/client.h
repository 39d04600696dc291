#pragma once

// One running language server and its connection: the process, the
// initialize handshake, the server's copy of each file kept in step with the
// disk by whole texts, the diagnostics the server publishes, the answers to
// the few requests servers send, position queries retried while the server
// reports that content changed, and the shutdown. The manager is its only
// user; every operation may be called from several threads at once.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "lsp/conn.h"
#include "lsp/fileread.h"
#include "lsp/positions.h"
#include "proc/command.h"

namespace tw::lsp {

// The handshake's time limit unless one is given, the diagnostics poll,
// the content-modified retries (six attempts, 400 ms apart) and the
// shutdown request's limit.
inline constexpr std::chrono::seconds kHandshakeLimit{30};
inline constexpr std::chrono::milliseconds kDiagnosticsPoll{40};
inline constexpr int kQueryAttempts = 6;
inline constexpr std::chrono::milliseconds kRetryWait{400};
inline constexpr std::chrono::seconds kShutdownLimit{2};

struct clientOptions {
  std::string path;  // the resolved program
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the child environment
  std::string language_id;
  std::string root;  // working directory and root URI
  Clock* clock = nullptr;
  // The child's descriptor 3 when set (the sandbox's filter).
  std::shared_ptr<const fileutil::UniqueFd> inherit_fd;
  bool confined = false;               // in a process namespace of its own: no processId sent
  std::vector<std::string> extra_env;  // NAME=value, replacing those of the process and env
  std::shared_ptr<const void> hold;    // released once the server has ended
  std::string name;                    // the server as errors name it (its command as configured)
  int64_t max_message = kMaxFrameBytes;
  std::string language;  // the language it serves, named in errors
  // How long the handshake and every request wait for the answer; zero:
  // kHandshakeLimit.
  Duration request_timeout{};
};

class client {
 public:
  // Starts the server bound to ctx (its end kills the server's process
  // group) and runs the handshake under the request time-out; a failed
  // start closes the server and returns its error, which names the server.
  // `ran` tells whether the process had started (a failed handshake).
  //
  // The errors of a request or a start name the server and its language:
  // "language server %q (language %s) did not answer %s within %s
  // (lsp.request_timeout_seconds)" (kErrDeadlineExceeded under it) once the
  // time-out passed, "... stopped: <cause>" once the connection failed,
  // "...: <cause>" for an error answer; the caller's own end and a
  // content-modified answer come unchanged.
  static Result<std::shared_ptr<client>> start(const Context& ctx, clientOptions o, bool& ran);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends the file's whole text when its size or modification time changed
  // since the last sync (didOpen with version 1, then didChange with the
  // next version); nothing otherwise.
  Error ensureSynced(const std::string& uri, const std::string& path);
  // The version last sent; 0 when never sent.
  int64_t docVersion(const std::string& uri) const;
  // The diagnostics held for the document once they belong to at least
  // min_version, or when `limit` has passed or ctx ended.
  std::vector<Diagnostic> waitDiagnostics(const Context& ctx, const std::string& uri, int64_t min_version,
                                          Duration limit) const;
  Result<json::RawMessage> query(const Context& ctx, std::string_view method, const std::string& uri, int64_t line,
                                 int64_t character);
  Result<json::RawMessage> references(const Context& ctx, const std::string& uri, int64_t line, int64_t character);
  // One request under the request time-out, retried while the server
  // answers content-modified.
  Result<json::RawMessage> callRetry(const Context& ctx, std::string_view method, const json::RawMessage& params);
  // The position encoding the server chose: "utf-16" when it named none.
  const std::string& posEnc() const { return pos_enc_; }
  // Shutdown request (2 s), exit notification, then the server's process
  // group killed and reaped, and the connection closed. Idempotent.
  void close();

  // Whether the connection still works: false once the server's output
  // ended or broke, a write to it failed, or close began.
  bool alive() const;
  // Why the connection failed; empty while it works.
  Error stopError() const;
  const std::string& name() const { return name_; }
  const std::string& language() const { return language_; }

  // For tests: the server's process id.
  pid_t pid() const;

 private:
  client() = default;
  Error initialize(const Context& ctx);
  // err of a request or the handshake that ran under req, a child of ctx
  // with the time-out, named as start describes.
  Error named(std::string_view method, const Error& err, const Context& ctx, const Context& req) const;
  void handleNotify(const std::string& method, const json::RawMessage& params);
  void handleRequest(int64_t id, const std::string& method, const json::RawMessage& params);

  struct docState {
    int64_t version = 0;
    fileStamp stamp;
  };

  Clock* clock_ = nullptr;
  std::string root_;
  std::string lang_id_;
  std::string name_;
  std::string language_;
  Duration timeout_{};
  std::string pos_enc_ = "utf-16";
  bool confined_ = false;
  proc::Cmd cmd_;
  std::shared_ptr<Conn> conn_;
  std::atomic<Conn*> conn_raw_{nullptr};  // for the handlers, set before the handshake

  mutable std::mutex mu_;
  std::map<std::string, docState> docs_;                  // guarded by mu_
  std::map<std::string, std::vector<Diagnostic>> diags_;  // guarded by mu_
  std::map<std::string, int64_t> diag_ver_;               // guarded by mu_

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  // Let go by the destruction, after its close ended the server.
  std::shared_ptr<const void> hold_;
};

}  // namespace tw::lsp
