#pragma once

// Structured review reports: the arguments of a "review_report" tool call,
// parsed and validated, and the questions asked of one report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::evidence {

struct ReviewFinding {
  std::string severity;  // "severity"; "info" when empty
  std::string summary;   // "summary"; never empty after parsing
  std::string path;      // "path"
  int64_t line = 0;      // "line"

  friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};
TW_JSON_RECORD(ReviewFinding, TW_JSON_FIELD(severity, "severity"), TW_JSON_FIELD(summary, "summary"),
               TW_JSON_FIELD(path, "path", json::OmitEmpty), TW_JSON_FIELD(line, "line", json::OmitEmpty));

struct ReviewReport {
  std::string kind;                              // "kind": "review" or "security"
  std::string verdict;                           // "verdict": "pass", "warn" or "block"
  std::vector<std::string> reviewed_paths;       // "reviewed_paths", normalised, never empty
  std::vector<ReviewFinding> findings;           // "findings"
  std::vector<ReviewFinding> blocking_findings;  // "blocking_findings"
  std::vector<ReviewFinding> non_blocking;       // "non_blocking"
  std::vector<std::string> required_changes;     // "required_changes"

  // True when every asked path (normalised) is among the reviewed paths,
  // exactly or as a path suffix ignoring case; an empty request asks only
  // for some reviewed path.
  bool CoversPaths(const std::vector<std::string>& paths) const;
  // Verdict "block" or a finding of a blocking severity.
  bool HasBlockingFinding() const;
  // "review verdict=warn" for that verdict, then "path: summary" (or the
  // summary alone) of every warning finding.
  std::vector<std::string> WarningSummaries() const;

  friend bool operator==(const ReviewReport&, const ReviewReport&) = default;
};
TW_JSON_RECORD(ReviewReport, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(verdict, "verdict"),
               TW_JSON_FIELD(reviewed_paths, "reviewed_paths"), TW_JSON_FIELD(findings, "findings"),
               TW_JSON_FIELD(blocking_findings, "blocking_findings", json::OmitEmpty),
               TW_JSON_FIELD(non_blocking, "non_blocking", json::OmitEmpty),
               TW_JSON_FIELD(required_changes, "required_changes", json::OmitEmpty));

// Decodes (member names match regardless of case, an exact match first) and
// validates a report.
Result<ReviewReport> ParseReviewReport(std::string_view args);

}  // namespace tw::evidence
