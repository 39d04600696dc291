// The shared missing-reasoning warning state
// ("tool-call-reasoning-warning.json"), written by every process of the
// user: any text reads as a set of valid incidents (a damaged or foreign
// file as none), every incident read passes the validation again unchanged,
// and what the writer writes reads back to the same set.

#include "agent/missing_reasoning.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

// A fixed transaction time: 2027-01-15T08:00:00Z in nanoseconds.
constexpr int64_t kTx = 1'800'000'000'000'000'000;

TW_FUZZ_TARGET(reasoning_warning_state) {
  const std::string_view text = in.Text();
  std::map<std::string, agent::missingReasoningIncident> once = agent::parseMissingReasoningWarnDocument(text, kTx);
  for (const auto& [fp, inc] : once) {
    TW_FUZZ_CHECK_EQ(fp, inc.fingerprint, "an incident is filed under another fingerprint");
    agent::missingReasoningIncident again = inc;
    TW_FUZZ_CHECK(agent::normalizeMissingReasoningIncident(again, kTx), "an incident read fails validation");
    TW_FUZZ_CHECK(again == inc, "validation changes an incident it accepted");
  }
  Result<std::string> encoded = agent::encodeMissingReasoningWarnDocument(once);
  TW_FUZZ_CHECK(encoded.ok(), "the incidents read do not encode");
  if (!encoded.ok()) return;
  std::map<std::string, agent::missingReasoningIncident> twice =
      agent::parseMissingReasoningWarnDocument(*encoded, kTx);
  if (once.size() <= agent::kMissingReasoningMaxIncidents) {
    TW_FUZZ_CHECK(twice == once, "the incidents change on their way back: " + Show(*encoded));
  } else {
    TW_FUZZ_CHECK_EQ(twice.size(), agent::kMissingReasoningMaxIncidents, "a save keeps another number of incidents");
  }
}

}  // namespace
}  // namespace tw::fuzz
