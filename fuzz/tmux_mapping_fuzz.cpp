// A task's tmux mapping file as the adapter reads it: any bytes give a
// mapping or an error with a text, and a mapping read back from its own
// encoding is the same mapping.

#include "fuzz.h"
#include "taskmonitor/tmux.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(tmux_mapping) {
  Result<taskmonitor::TmuxMapping> m = taskmonitor::DecodeTmuxMapping(in.Text());
  if (!m.ok()) {
    TW_FUZZ_CHECK(!m.error().Message().empty(), "an error without a message");
    return;
  }
  const std::string encoded = taskmonitor::EncodeTmuxMapping(*m);
  Result<taskmonitor::TmuxMapping> again = taskmonitor::DecodeTmuxMapping(encoded);
  TW_FUZZ_CHECK(again.ok(), "own encoding does not read back: " + encoded);
  TW_FUZZ_CHECK(*again == *m, "mapping changed through its encoding: " + encoded);
  TW_FUZZ_CHECK_EQ(taskmonitor::EncodeTmuxMapping(*again), encoded, "encoding not stable");
}

}  // namespace tw::fuzz
