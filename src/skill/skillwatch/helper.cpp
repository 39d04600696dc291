#include "skill/skillwatch/helper.h"

#include <cstdlib>
#include <cstring>

namespace tw::skill::skillwatch {

namespace {

// The helper's watch loop: this build has no physical watcher, so the
// helper ends at once and the service falls back to scanning (it treats a
// helper that stops as unavailable).
void runHelper() {}

}  // namespace

bool MaybeRunHelper() {
  const char* v = std::getenv(kHelperEnv);
  if (!v || std::strcmp(v, "1") != 0) return false;
  runHelper();
  return true;
}

}  // namespace tw::skill::skillwatch
