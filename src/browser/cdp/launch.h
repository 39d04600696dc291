#pragma once

// The launch half of finding a browser: a Chrome, Chromium or Edge
// executable found, started with remote debugging on a free port and a
// private profile directory, its DevTools port read from the
// DevToolsActivePort file it writes. The browser runs in a session of its
// own, so that Stop kills it with everything it started; a temporary
// profile goes with it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "browser/cdp/endpoint.h"
#include "proc/command.h"

namespace tw::browser::cdp {

// The executable to launch: the configured path (which must exist; no
// search follows), else TARNWICK_CHROME, then CHROME_PATH (each used when it
// exists), else the first candidate found on the search path (relative
// entries skipped). An executable whose real path lies inside one of
// `confined` (the workspace and the task's writable roots, which a model's
// commands can write) is never used. Fails with "cdp: chrome_path <path>:
// <cause>" or "cdp: no Chrome, Chromium, or Edge binary found; set
// browser.chrome_path or TARNWICK_CHROME".
Result<std::string> chromePath(std::string_view configured, const std::vector<std::string>& confined);

// The browser's arguments, in launch order.
std::vector<std::string> chromeArgs(const Options& options, std::string_view profile_dir);

// A browser this program started.
class Launched {
 public:
  ~Launched();
  // Kills the browser's process group, waits for it and removes an owned
  // profile directory; only the first call acts.
  void Stop();
  const std::string& dir() const { return dir_; }
  bool owned() const { return owned_; }
  pid_t pid() const { return cmd_.process().Pid(); }
  // The first 8 KiB the browser wrote to its standard error.
  std::string Stderr() const;

 private:
  friend Result<std::pair<std::unique_ptr<Launched>, std::string>> launchChrome(const Context& ctx,
                                                                                const Options& options);
  proc::Cmd cmd_;
  std::string dir_;
  bool owned_ = false;
  std::once_flag once_;
  struct captured;
  std::shared_ptr<captured> stderr_;
  std::thread drain_;  // copies the browser's standard error until it closes
};

// Starts the browser and waits (launch_timeout, 30 s when zero) for its
// DevTools socket URL. The browser outlives ctx: ctx bounds only the wait.
// A failed launch leaves nothing behind.
Result<std::pair<std::unique_ptr<Launched>, std::string>> launchChrome(const Context& ctx, const Options& options);

// "ws://127.0.0.1:<port><path>" from the DevToolsActivePort file of dir,
// read every 50 ms until `limit` (30 s when zero) passes: "cdp: browser did
// not write DevToolsActivePort within <limit>".
Result<std::string> readActivePort(const Context& ctx, std::string_view dir, Duration limit);

}  // namespace tw::browser::cdp
