#pragma once

// Stand-ins for a PowerShell executable, for the tests of the team secret
// reference parser (PowerShell is not packaged for this system). A stand-in
// is a small sh script that exits with status 2 unless it was started with
// exactly the five arguments the parser passes ("-NoLogo", "-NoProfile",
// "-NonInteractive", "-Command" and the expected script), keeps what it
// read on standard input in "<path>.stdin" and its environment in
// "<path>.env", then runs the given sh body.

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace tw::testing {

inline std::string WritePowerShellStandIn(const std::string& path, std::string_view expected_script,
                                          std::string_view body) {
  std::ofstream(path + ".script", std::ios::binary) << expected_script;
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n"
                                           "[ \"$#\" -eq 5 ] && [ \"$1\" = -NoLogo ] && [ \"$2\" = -NoProfile ] && "
                                           "[ \"$3\" = -NonInteractive ] && [ \"$4\" = -Command ] || exit 2\n"
                                           "printf %s \"$5\" | cmp -s - \"$0.script\" || exit 2\n"
                                           "cat > \"$0.stdin\"\n"
                                           "env > \"$0.env\"\n"
                                        << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace tw::testing
