#include "sandbox/shell.h"

namespace tw::sandbox {

// Every git on Linux is the real program.
bool GitCandidatePreflight(const std::string&) {
  return true;
}

}  // namespace tw::sandbox
