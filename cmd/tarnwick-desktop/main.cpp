// The desktop back-end. Started by the desktop shell with --host-rpc; started
// by a user without arguments, it looks for the shell installed beside itself.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "buildinfo/buildinfo.h"
#include "config/tables.h"
#include "proc/context_wake.h"
#include "skill/skillwatch/helper.h"

namespace {

// The directory holding this binary, from /proc/self/exe.
std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool HasDesktopShell(const std::string& dir) {
  return access((dir + "/app/package.json").c_str(), R_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an error to handle, not the end of
  // the program; children start with the default disposition again.
  tw::proc::IgnoreSIGPIPE();
  // Built-in tables first: a damaged one ends the process here.
  tw::config::InitPackageTables();
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "--version") {
      std::printf("tarnwick-desktop %s (commit %s, built %s)\n", tw::buildinfo::Version(), tw::buildinfo::Commit(),
                  tw::buildinfo::BuildDate());
      return 0;
    }
    std::fprintf(stderr, "tarnwick-desktop: unknown argument %.*s\n", static_cast<int>(arg.size()), arg.data());
    return 2;
  }
  // Started as the skill-watch helper child (always without arguments).
  if (tw::skill::skillwatch::MaybeRunHelper()) return 0;
  if (!HasDesktopShell(SelfDir())) {
    std::fputs(
        "tarnwick-desktop: no Electron desktop shell (app/) is installed beside this binary; reinstall Tarnwick or "
        "run the packaged desktop app\n",
        stderr);
    return 1;
  }
  std::fputs("tarnwick-desktop: starting the desktop shell is not available in this build\n", stderr);
  return 1;
}
