// Review reports: ParseReviewReport either fails or returns a validated
// report (kind, verdict, reviewed paths, findings with a summary and a
// severity), and the report written back as JSON parses to the same report.

#include "base/json.h"
#include "evidence/review.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(review_report) {
  const std::string_view text = in.Text();
  Result<evidence::ReviewReport> r = evidence::ParseReviewReport(text);
  if (!r.ok()) {
    TW_FUZZ_CHECK(!r.error().Message().empty(), "an empty error");
    return;
  }
  TW_FUZZ_CHECK(r->kind == "review" || r->kind == "security", "kind " + Show(r->kind));
  TW_FUZZ_CHECK(r->verdict == "pass" || r->verdict == "warn" || r->verdict == "block", "verdict " + Show(r->verdict));
  TW_FUZZ_CHECK(!r->reviewed_paths.empty(), "no reviewed paths");
  for (const evidence::ReviewFinding& f : r->findings) {
    TW_FUZZ_CHECK(!f.summary.empty() && !f.severity.empty(), "a finding without summary or severity");
  }
  TW_FUZZ_CHECK(r->CoversPaths(r->reviewed_paths), "a report does not cover its own paths");
  Result<std::string> written = json::Marshal(*r);
  TW_FUZZ_CHECK(written.ok(), "the report does not write");
  Result<evidence::ReviewReport> again = evidence::ParseReviewReport(*written);
  TW_FUZZ_CHECK(again.ok(), "the written report does not parse: " + Show(*written));
  TW_FUZZ_CHECK(*again == *r, "the written report parses differently: " + Show(*written));
}

}  // namespace
}  // namespace tw::fuzz
