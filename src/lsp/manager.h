#pragma once

// The language servers of one workspace. A Manager knows from its table of
// server specs (keyed by language name) which server serves which file
// extension, starts a server on the first query for one of its files (at
// most one per language, found on the search path with fallbacks and an
// install hint), and answers definition, references, hover and diagnostics
// in plain text for the model. Errors are returned, never logged.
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

struct ManagerOptions {
  // Checked for every file before its server is asked (the read rules of
  // the other reading tools); its error is returned unchanged. Gets the
  // absolute path and the file as given.
  std::function<Error(const std::string& abs_path, const std::string& given)> check_file;
  // The clock of the handshake limit, the retries and the diagnostics wait.
  Clock* clock = nullptr;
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
  // For tests: the process ids of the running servers by language.
  std::map<std::string, pid_t> ServerPIDs() const;

 private:
  Manager() = default;
  std::string abs(const std::string& file) const;
  Result<std::shared_ptr<client>> resolve(const std::string& abs_path);
  Result<std::shared_ptr<client>> spawn(const std::string& language, const ServerSpec& spec);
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
};

}  // namespace tw::lsp
