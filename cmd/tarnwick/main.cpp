// The command-line program: chat, one-shot runs and management commands.
#include <cstdio>
#include <string_view>

#include "buildinfo/buildinfo.h"
#include "config/tables.h"

namespace {

constexpr const char* kUsage =
    "tarnwick - a coding agent for your workstation\n"
    "\n"
    "Usage:\n"
    "  tarnwick [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help      show this help\n"
    "  -v, --version   print the version, commit and build date\n";

void PrintVersion() {
  std::printf("tarnwick %s (commit %s, built %s)\n", tw::buildinfo::Version(), tw::buildinfo::Commit(),
              tw::buildinfo::BuildDate());
}

}  // namespace

int main(int argc, char** argv) {
  // Built-in tables first: a damaged one ends the process here.
  tw::config::InitPackageTables();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-v" || arg == "version") {
      PrintVersion();
      return 0;
    }
    if (arg == "--help" || arg == "-h" || arg == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "tarnwick: unknown flag %.*s\nRun 'tarnwick --help' for usage.\n",
                   static_cast<int>(arg.size()), arg.data());
      return 2;
    }
    std::fprintf(stderr, "tarnwick: unknown command %.*s\nRun 'tarnwick --help' for usage.\n",
                 static_cast<int>(arg.size()), arg.data());
    return 2;
  }
  std::fputs(kUsage, stdout);
  return 0;
}
