#include "tool/builtin/builtin.h"

#include <mutex>

#include "tool/registry.h"

namespace tw::tool::builtin {

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each built-in tool is added here as it lands.
  });
}

}  // namespace tw::tool::builtin
