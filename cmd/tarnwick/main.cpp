// The command-line program: chat, one-shot runs and management commands.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/tables.h"
#include "proc/context_wake.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an error to handle, not the end of
  // the program; children start with the default disposition again.
  tw::proc::IgnoreSIGPIPE();
  // Built-in tables first: a damaged one ends the process here.
  tw::config::InitPackageTables();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::cli::RunWithBuildInfo(args);
}
