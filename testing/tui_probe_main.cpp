// tw_tui_probe: the probe model on this process's terminal (see
// testing/tui_probe.h).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "crashreport/fatal.h"
#include "testing/tui_probe.h"

int main(int argc, char** argv) {
  // The fatal output capture needs a data home; the tests give one.
  const char* home = std::getenv("TW_PROBE_HOME");
  std::function<void()> release = tw::crashreport::InstallFatalOutput(home != nullptr ? home : "");
  tw::testing::ProbeModel::Options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--inline") == 0) opts.inline_mode = true;
  }
  tw::testing::ProbeModel model(opts);
  tw::tui::Program program(model);
  tw::Error err = program.Run();
  release();
  if (err) {
    std::fprintf(stderr, "probe: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
