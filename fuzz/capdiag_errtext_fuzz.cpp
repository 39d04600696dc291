// Capability diagnostics' error texts: whatever an error says, its cleaned
// form is one line of at most 403 bytes that names no path of the
// workspace, the home or the data home.

#include "capdiag/capdiag.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(capdiag_errtext) {
  static const std::string kRoot = "/work/space/project";
  static const std::string kHome = "/home/someone";
  static const std::string kDataHome = "/home/someone/.tarnwick";
  const std::string out = capdiag::sanitizeErrTextWithPaths(in.Text(), kRoot, kHome, kDataHome);
  TW_FUZZ_CHECK(out.size() <= 403, "longer than 403 bytes");
  TW_FUZZ_CHECK(out.find('\n') == std::string::npos, "more than one line");
  for (const std::string* path : {&kRoot, &kHome}) {
    TW_FUZZ_CHECK(out.find(*path) == std::string::npos, "an absolute path of the machine");
  }
}

}  // namespace tw::fuzz
