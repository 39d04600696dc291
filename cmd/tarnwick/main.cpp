// The command-line program: chat, one-shot runs and management commands.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/tables.h"

int main(int argc, char** argv) {
  // Built-in tables first: a damaged one ends the process here.
  tw::config::InitPackageTables();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::cli::RunWithBuildInfo(args);
}
