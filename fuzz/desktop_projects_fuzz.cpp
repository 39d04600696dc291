// The desktop's project list as the resume catalog reads it: any text gives
// a list of absolute, cleaned, distinct roots (or none), the same every
// time.

#include <set>

#include "base/path.h"
#include "cli/resume_target.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(desktop_projects) {
  const std::string text(in.Text());
  const std::vector<std::string> roots = cli::desktopProjectRoots(text);
  std::set<std::string> seen;
  for (const std::string& r : roots) {
    TW_FUZZ_CHECK(!r.empty() && r.front() == '/', "relative root: " + r);
    TW_FUZZ_CHECK_EQ(CleanPath(r), r, "root not cleaned");
    TW_FUZZ_CHECK(seen.insert(r).second, "root twice: " + r);
  }
  TW_FUZZ_CHECK(cli::desktopProjectRoots(text) == roots, "roots not stable");
}

}  // namespace tw::fuzz
