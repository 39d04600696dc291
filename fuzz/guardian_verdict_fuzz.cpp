// The guardian's verdict reader: any model answer gives a verdict that is
// either unreadable (nothing decided) or one of the allowed values, and the
// outcome rules hold: critical risk is never allowed, high risk only with
// medium or high authorization.

#include "fuzz.h"
#include "guardian/guardian.h"

namespace tw::fuzz {
namespace {

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

TW_FUZZ_TARGET(guardian_verdict) {
  const guardian::Assessment a = guardian::ParseAssessment(in.Text());
  if (!a.readable) {
    TW_FUZZ_CHECK(a.outcome.empty(), "an unreadable verdict decides nothing");
    return;
  }
  TW_FUZZ_CHECK(oneOf(a.outcome, {"allow", "deny"}), "outcome");
  TW_FUZZ_CHECK(oneOf(a.risk_level, {"low", "medium", "high", "critical"}), "risk level");
  TW_FUZZ_CHECK(oneOf(a.user_authorization, {"unknown", "low", "medium", "high"}), "authorization");
  if (a.risk_level == "critical") TW_FUZZ_CHECK(a.outcome == "deny", "critical risk is denied");
  if (a.risk_level == "high" && !oneOf(a.user_authorization, {"medium", "high"})) {
    TW_FUZZ_CHECK(a.outcome == "deny", "high risk needs authorization");
  }
}

}  // namespace
}  // namespace tw::fuzz
