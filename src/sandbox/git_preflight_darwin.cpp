#include <climits>
#include <cstdlib>

#include "base/context.h"
#include "base/path.h"
#include "proc/command.h"
#include "sandbox/shell.h"

namespace tw::sandbox {

// /usr/bin/git on macOS is a stub that offers to install the developer
// tools when they are missing; it is only started when they are present.
bool GitCandidatePreflight(const std::string& path) {
  std::string resolved = CleanPath(path);
  char buf[PATH_MAX];
  if (::realpath(resolved.c_str(), buf) != nullptr) resolved = buf;
  if (resolved != "/usr/bin/git") return true;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  proc::Cmd cmd = proc::CommandContext(ctx, "/usr/bin/xcode-select", {"--print-path"});
  const bool ok = cmd.Run().ok();
  cancel();
  return ok;
}

}  // namespace tw::sandbox
