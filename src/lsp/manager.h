#pragma once

// The language servers of one workspace. A Manager knows from its table of
// server specs (keyed by language name) which server serves which file
// extension, starts a server on the first query for one of its files (at
// most one per language, found on the search path with fallbacks and an
// install hint), and answers definition, references, hover and diagnostics
// in plain text for the model. Errors are returned, never logged.
//
// Every request waits for its answer at most the request time-out (the
// handshake too) and then fails with an error that names the server and
// its language; the server is kept. A server that stopped by itself (its
// output ended, a write to it failed, its handshake failed) is started
// again by the next request, at most kMaxRestarts times within
// kRestartWindow; past that the language's requests fail, naming the
// server as failed, until the window has room again.
//
// Every server is bound to the manager: Close shuts each down, kills its
// process group and reaps it, so nothing it started stays running. All
// operations may be called from several threads at once.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::lsp {

class client;

// One language's server.
struct ServerSpec {
  std::string command;  // looked up on PATH; empty: the language has no server
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // extra environment of the server
  std::string language_id;                 // sent when a document is opened
  std::vector<std::string> extensions;     // with the dot, matched without case
  std::vector<std::string> fallbacks;      // tried in order when command is missing
  std::string install_hint;
  // Run before every start; an error stops the start (the project-program
  // approval check of a project-declared server).
  std::function<Error()> verify;
};
using SpecTable = std::map<std::string, ServerSpec>;

// The fifteen built-in servers, a fresh copy on each call.
SpecTable DefaultSpecs();

// The start of a server whose program is on no PATH entry: "language server
// %q not found on PATH. Install it: %s".
struct NotInstalledError {
  std::string command;
  std::string hint;
};

// "the language server is still indexing this workspace — run the query
// again in a few seconds"
extern const std::string_view kIndexingText;

// The request time-out unless one is configured, and the restart limit of a
// server that stopped by itself.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr int kMaxRestarts = 3;
inline constexpr std::chrono::minutes kRestartWindow{5};

// How a resolved server is started.
struct Launch {
  std::vector<std::string> argv;  // the program to run first, then its arguments
  std::vector<std::string> env;   // NAME=value, replacing the process's and the spec's
  // Its descriptor 3 (the sandbox's filter), kept open until the start; null for none.
  std::shared_ptr<const fileutil::UniqueFd> inherit_fd;
  // Inside a sandbox: the server cannot see this process, so the handshake
  // names no process for it to watch (bubblewrap ends it with this process).
  bool confined = false;
  // Held while the server runs and let go after it ended (its private
  // temporary directory).
  std::shared_ptr<const void> hold;
};
// Decides how the program found for a language starts: returns what to run
// (the program inside the sandbox) or the error that refuses the start.
using LaunchFunc =
    std::function<Result<Launch>(const std::string& language, const std::string& program, const ServerSpec& spec)>;

struct ManagerOptions {
  // Checked for every file before its server is asked (the read rules of
  // the other reading tools); its error is returned unchanged. Gets the
  // absolute path and the file as given.
  std::function<Error(const std::string& abs_path, const std::string& given)> check_file;
  // The clock of the request time-out, the retries, the diagnostics wait
  // and the restart window.
  Clock* clock = nullptr;
  // How long a request (the handshake too) waits for the server's answer;
  // zero: kDefaultRequestTimeout.
  Duration request_timeout{};
  // Called before every start, after the spec's own check; its error is
  // returned unchanged. Unset: the program runs as found, with its args.
  LaunchFunc launch;
  // The largest message body a server may send (kMaxFrameBytes of
  // lsp/conn.h unless set).
  int64_t max_message = 67'108'864;
};

class Manager {
 public:
  // No server is started here. `workspace_root` is absolute.
  static std::shared_ptr<Manager> New(std::string workspace_root, SpecTable specs, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `line` is 1-based; `symbol` is the symbol's text on that line.
  Result<std::string> Definition(const Context& ctx, const std::string& file, int64_t line, const std::string& symbol);
  Result<std::string> References(const Context& ctx, const std::string& file, int64_t line, const std::string& symbol);
  Result<std::string> Hover(const Context& ctx, const std::string& file, int64_t line, const std::string& symbol);
  Result<std::string> Diagnostics(const Context& ctx, const std::string& file);

  // Stops every running server (shutdown, exit, group kill, reap) and ends
  // the manager's context, which also kills a server still starting. A
  // second Close does nothing.
  void Close();

  const std::string& root() const { return ws_root_; }
  // For tests: the process ids of the running servers by language (one
  // whose connection failed is not running).
  std::map<std::string, pid_t> ServerPIDs() const;

 private:
  Manager() = default;
  std::string abs(const std::string& file) const;
  Result<std::shared_ptr<client>> resolve(const std::string& abs_path);
  // `ran` tells whether the server's process started; `name` is the
  // program name found (the command or a fallback).
  Result<std::shared_ptr<client>> spawn(const std::string& language, const ServerSpec& spec, bool& ran,
                                        std::string& name);
  struct prepared {
    std::shared_ptr<client> c;
    std::string uri;
    int64_t line = 0;
    int64_t character = 0;
  };
  Result<prepared> prepare(const std::string& file, int64_t line, const std::string& symbol);
  Result<std::shared_ptr<client>> open(const std::string& file, std::string& path, std::string& uri);

  Context root_ctx_;
  std::function<void()> cancel_;
  std::string ws_root_;
  SpecTable specs_;
  std::map<std::string, std::string> ext_index_;
  ManagerOptions opts_;
  Clock* clock_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable started_;                         // a start ended
  std::map<std::string, std::shared_ptr<client>> clients_;  // guarded by mu_
  std::set<std::string> starting_;                          // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  // What the manager remembers of a language's servers that stopped.
  struct history {
    std::string name;                // the server last started
    Error stopped;                   // why it ended; empty once one started well
    std::vector<MonoTime> restarts;  // the restarts within the window
  };
  std::map<std::string, history> history_;  // guarded by mu_
};

}  // namespace tw::lsp
