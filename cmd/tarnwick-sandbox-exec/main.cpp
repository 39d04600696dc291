// tarnwick-sandbox-exec DIR... -- PROGRAM [ARG...]
//
// The last step inside the command sandbox, started by bubblewrap after it
// has made the mounts (a process under Landlock can no longer mount): it
// restricts itself so that connecting to a Unix socket named by a path
// works only beneath the given directories (the command's writable roots)
// and no abstract Unix socket made outside its own domain can be reached,
// then executes the program. Whatever fails before the program runs ends
// this process with status 126 and a message: a command never runs with
// less confinement than it was started for.
//
// Only the C library is used: this program starts for every confined
// command.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sandbox/landlock_abi.h"

namespace {

namespace landlock = tw::sandbox::landlock;

// "tarnwick-sandbox-exec: <a><b>: <error text>" on standard error.
void say(const char* a, const char* b, int err) {
  const char* parts[] = {"tarnwick-sandbox-exec: ", a, b, ": ", strerror(err), "\n"};
  for (const char* s : parts) {
    size_t n = strlen(s);
    while (n > 0) {
      ssize_t w = ::write(2, s, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      s += w;
      n -= static_cast<size_t>(w);
    }
  }
}

[[noreturn]] void fail(const char* what, const char* path = "") {
  say(what, path, errno);
  _exit(126);
}

}  // namespace

int main(int argc, char** argv) {
  int sep = 1;
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (sep + 1 >= argc) {
    say("usage", " DIR... -- PROGRAM [ARG...]", EINVAL);
    return 126;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
  const landlock::RulesetAttr attr = landlock::kUnixSocketRuleset;
  const int ruleset = static_cast<int>(::syscall(landlock::kSysCreateRuleset, &attr, sizeof attr, 0));
  if (ruleset < 0) fail("landlock ruleset");
  for (int i = 1; i < sep; ++i) {
    const int dir = ::open(argv[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      // A root that is not there, or is no directory, holds no socket.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      fail("open ", argv[i]);
    }
    landlock::PathBeneathAttr rule;
    rule.allowed_access = landlock::kAccessFsResolveUnix;
    rule.parent_fd = dir;
    if (::syscall(landlock::kSysAddRule, ruleset, landlock::kRulePathBeneath, &rule, 0) != 0) {
      fail("landlock rule for ", argv[i]);
    }
    ::close(dir);
  }
  if (::syscall(landlock::kSysRestrictSelf, ruleset, 0) != 0) fail("landlock restrict");
  ::close(ruleset);
  ::execvp(argv[sep + 1], argv + sep + 1);
  say("execvp ", argv[sep + 1], errno);
  return 127;
}
