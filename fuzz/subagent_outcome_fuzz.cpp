// Subagent outcome lines, read back from tool results: parsing never aborts;
// an outcome written again parses back to the same reference, status, error
// code and retryability, with the same validity.

#include "agent/subagent_outcome.h"
#include "agent/subagent_result.h"
#include "base/strings.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(subagent_outcome) {
  const std::string_view text = in.Text();
  auto [outcome, valid] = agent::ParseSubagentOutcome(text);
  // Fields hold no white space and no line feed, so a written outcome line
  // is one line of the same fields.
  if (outcome.status.empty() || outcome.ref.find('\n') != std::string::npos) return;
  const std::string again =
      agent::FormatSubagentOutcome(outcome.ref, outcome.status, "", outcome.error_code, outcome.retryable);
  auto [back, back_valid] = agent::ParseSubagentOutcome(again);
  TW_FUZZ_CHECK(back.ref == outcome.ref, "the reference changes on a second read");
  TW_FUZZ_CHECK(back.status == outcome.status, "the status changes on a second read");
  TW_FUZZ_CHECK(back.error_code == outcome.error_code, "the error code changes on a second read");
  TW_FUZZ_CHECK(back.retryable == outcome.retryable, "retryability changes on a second read");
  TW_FUZZ_CHECK(back_valid == valid, "validity changes on a second read");
}

}  // namespace
}  // namespace tw::fuzz
