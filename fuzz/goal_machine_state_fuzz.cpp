// Stored goal payloads of the in-memory goal machine, read back from the
// session log: a payload is restored or refused, never aborts; a refused
// payload leaves the machine as it was; a restored goal is not active; and
// the payload written after a restore restores to the same payload.

#include "control/goal_machine.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(goal_machine_state) {
  const std::string_view text = in.Text();
  auto fixed_scope = [] { return std::string("goal-fuzz"); };
  control::goalMachine m(1000, fixed_scope);
  m.set("kept");
  const std::optional<std::string> before = m.eventState();
  Error err = m.restoreGoalEvent(text);
  if (err) {
    TW_FUZZ_CHECK(m.eventState() == before, "a refused payload changed the machine");
    TW_FUZZ_CHECK(m.active(), "a refused payload disarmed the goal");
    return;
  }
  TW_FUZZ_CHECK(!m.active(), "a restored goal is active");
  const std::optional<std::string> written = m.eventState();
  TW_FUZZ_CHECK(written.has_value(), "a restored machine does not write its payload");
  if (!written) return;
  control::goalMachine again(1000, fixed_scope);
  Error back = again.restoreGoalEvent(*written);
  TW_FUZZ_CHECK(!back, "a written payload is refused");
  if (back) return;
  TW_FUZZ_CHECK(again.eventState() == written, "the payload changes on a second write");
}

}  // namespace
}  // namespace tw::fuzz
