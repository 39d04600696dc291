// The libFuzzer entry of one fuzz_<name> program: each program links exactly
// one target file.

#include <cstdio>
#include <cstdlib>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tw::fuzz::TargetFn fn = [] {
    const auto& targets = tw::fuzz::Targets();
    if (targets.size() != 1) {
      std::fprintf(stderr, "fuzz: a fuzz program must link exactly one target, found %zu\n", targets.size());
      std::abort();
    }
    return targets.front().fn;
  }();
  tw::fuzz::Input in(data, size);
  fn(in);
  return 0;
}
