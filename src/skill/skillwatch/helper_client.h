#pragma once

// The parent side of the skill-watch helper: a back-end (back_end.h) that
// moves the watching into a child process, the program's own executable
// started with TARNWICK_SKILL_WATCH_HELPER=1 (helper.h), and speaks frames
// (frame.h) with it over the child's standard input and output.
//
// The client restarts a child that dies and replays into the new one every
// registration the old one had confirmed, with the same identifiers and
// generations, so the service's roots go on matching its events. At most
// two restarts fit into any 30 seconds; a third loss within them, or a
// child that cannot be started at all, makes the client unusable and the
// service sends every root to its scan fallback.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/result.h"

namespace tw {
class Context;
}

namespace tw::skill::skillwatch {

class Backend;
class BackendHost;

// A started helper child.
class helperProcess {
 public:
  virtual ~helperProcess() = default;
  // Ends the child at once (SIGKILL).
  virtual void Kill() = 0;
  // Our end of the child's standard input.
  virtual int Stdin() = 0;
  // Our end of the child's standard output.
  virtual int Stdout() = 0;
  // Waits for the child to exit and reaps it; call once.
  virtual Error Wait() = 0;
  // The child's process id.
  virtual pid_t Pid() const = 0;
};

using HelperStartFunc = std::function<Result<std::unique_ptr<helperProcess>>(const Context&)>;

// Starts the running executable (/proc/self/exe) without arguments as the
// helper: this process's environment with TARNWICK_SKILL_WATCH_HELPER=1 in
// place of any value it had, pipes for standard input and output, standard
// error shared with this process.
Result<std::unique_ptr<helperProcess>> defaultHelperCommand(const Context& ctx);

// The client, with its first child started at once through `start`
// (defaultHelperCommand when empty). Reports to `svc`, which must outlive it.
std::unique_ptr<Backend> newHelperClient(BackendHost& svc, HelperStartFunc start);

}  // namespace tw::skill::skillwatch
