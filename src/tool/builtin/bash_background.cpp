// Background runs of the shell tool.

#include <chrono>

#include "event/event.h"
#include "tool/builtin/bash_internal.h"

namespace tw::tool::builtin {

DetailedResult startBackground(backgroundStart& b) {
  b.record->state = "not_run";
  b.record->failure_phase = "dependency";
  b.record->mutation_risk = "not_started";
  b.record->duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b.start).count();
  DetailedResult r;
  r.execution = b.record;
  r.err = Error::New("background execution is not available in this context");
  return r;
}

}  // namespace tw::tool::builtin
