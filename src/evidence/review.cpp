/*
 * Turns the JSON arguments of a review report into a checked ReviewReport and answers questions
 * about it. ParseReviewReport lets decode fill the fields through the read helpers, which stop at
 * the first value of a wrong type, and then trims, lower-cases and validates the result. It also
 * merges the separate blocking and non-blocking lists into findings. The query methods depend on
 * that work: they compare the verdict in lower case and look at findings alone.
 */
#include "evidence/review.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/strings.h"
#include "evidence/evidence.h"

namespace tw::evidence {
namespace {

// The member named key: an exact match first (the last one), then the last
// one equal ignoring case.
std::optional<json::Value> member(const json::Value& obj, std::string_view key) {
  if (std::optional<json::Value> v = obj.Find(key)) return v;
  std::optional<json::Value> found;
  for (const auto& [k, v] : obj.Members())
    if (EqualFoldASCII(k, key)) found = v;
  return found;
}

// An absent or null member leaves out as it was, so the field keeps its default and the caller
// decides whether that is acceptable.
Error readString(const json::Value& obj, std::string_view key, std::string& out) {
  std::optional<json::Value> v = member(obj, key);
  if (!v || v->IsNull()) return Error();
  if (!v->IsString()) return json::TypeMismatch(*v, "string");
  out = std::string(v->AsString());
  return Error();
}

// An absent member leaves out alone, while null empties it. After a type mismatch out may hold the
// elements read so far.
Error readStrings(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<json::Value> v = member(obj, key);
  if (!v) return Error();
  if (v->IsNull()) {
    out.clear();
    return Error();
  }
  if (!v->IsArray()) return json::TypeMismatch(*v, "array");
  out.clear();
  for (const json::Value& e : v->Elements()) {
    if (!e.IsString() && !e.IsNull()) return json::TypeMismatch(e, "string");
    out.emplace_back(e.AsString());
  }
  return Error();
}

Error readFindings(const json::Value& obj, std::string_view key, std::vector<ReviewFinding>& out) {
  std::optional<json::Value> v = member(obj, key);
  if (!v) return Error();
  out.clear();
  if (v->IsNull()) return Error();
  if (!v->IsArray()) return json::TypeMismatch(*v, "array");
  for (const json::Value& e : v->Elements()) {
    // A null element becomes a finding with default fields; if it ends up in findings, its empty
    // summary makes ParseReviewReport reject the report.
    ReviewFinding f;
    if (!e.IsNull()) {
      if (!e.IsObject()) return json::TypeMismatch(e, "object");
      TW_TRY(readString(e, "severity", f.severity));
      TW_TRY(readString(e, "summary", f.summary));
      TW_TRY(readString(e, "path", f.path));
      if (std::optional<json::Value> line = member(e, "line"); line && !line->IsNull()) {
        Result<int64_t> n = line->AsInt64();
        if (!n.ok()) return n.error();
        f.line = *n;
      }
    }
    out.push_back(std::move(f));
  }
  return Error();
}

Error decode(std::string_view args, ReviewReport& r) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(args));
  // A bare null decodes without error into an empty report, which then fails the check on kind.
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return json::TypeMismatch(v, "object");
  TW_TRY(readString(v, "kind", r.kind));
  TW_TRY(readString(v, "verdict", r.verdict));
  TW_TRY(readStrings(v, "reviewed_paths", r.reviewed_paths));
  TW_TRY(readFindings(v, "findings", r.findings));
  TW_TRY(readFindings(v, "blocking_findings", r.blocking_findings));
  TW_TRY(readFindings(v, "non_blocking", r.non_blocking));
  TW_TRY(readStrings(v, "required_changes", r.required_changes));
  return Error();
}

// Ignores case but not surrounding spaces; ParseReviewReport has trimmed the severities in
// findings by then.
bool blockingSeverity(std::string_view s) {
  std::string l = ToLowerASCII(s);
  return l == "block" || l == "error" || l == "blocking" || l == "critical";
}

bool warningSeverity(std::string_view s) {
  std::string l = ToLowerASCII(s);
  return l == "warn" || l == "warning" || l == "medium";
}

}  // namespace

Result<ReviewReport> ParseReviewReport(std::string_view args) {
  ReviewReport r;
  if (Error err = decode(args, r)) return Errorf("invalid review_report JSON: %w", err);
  r.kind = ToLowerASCII(TrimSpace(r.kind));
  r.verdict = ToLowerASCII(TrimSpace(r.verdict));
  if (r.kind != "review" && r.kind != "security") return Error::New("review_report.kind must be review or security");
  if (r.verdict != "pass" && r.verdict != "warn" && r.verdict != "block")
    return Error::New("review_report.verdict must be pass, warn, or block");
  // Normalising comes before the emptiness test, so it is the normalised list that must hold a
  // path.
  r.reviewed_paths = NormalizePaths(r.reviewed_paths);
  if (r.reviewed_paths.empty()) return Error::New("review_report.reviewed_paths must be non-empty");
  // When either separate list has entries, the two together replace whatever "findings" held,
  // blocking ones first.
  if (!r.blocking_findings.empty() || !r.non_blocking.empty()) {
    // The default has to be set before the copy below; otherwise a blocking finding without a
    // severity would become "info" in the next loop and no longer block.
    for (ReviewFinding& f : r.blocking_findings)
      if (TrimSpace(f.severity).empty()) f.severity = "block";
    r.findings = r.blocking_findings;
    r.findings.insert(r.findings.end(), r.non_blocking.begin(), r.non_blocking.end());
  }
  for (ReviewFinding& f : r.findings) {
    f.severity = std::string(TrimSpace(f.severity));
    f.summary = std::string(TrimSpace(f.summary));
    f.path = std::string(TrimSpace(f.path));
    // One finding without a summary rejects the whole report.
    if (f.summary.empty()) return Error::New("review_report.findings require a non-empty summary");
    if (f.severity.empty()) f.severity = "info";
  }
  return r;
}

bool ReviewReport::CoversPaths(const std::vector<std::string>& paths) const {
  if (paths.empty()) return !reviewed_paths.empty();
  std::vector<std::string> reviewed = NormalizePaths(reviewed_paths);
  std::set<std::string> exact(reviewed.begin(), reviewed.end());
  for (const std::string& asked : paths) {
    std::string p = NormalizePath(asked);
    // A path that normalises to nothing asks for nothing and is passed over.
    if (p.empty()) continue;
    if (exact.count(p) != 0) continue;
    std::string lp = ToLowerASCII(p);
    bool covered = false;
    for (const std::string& r : reviewed) {
      std::string lr = ToLowerASCII(r);
      // The match works both ways: reviewed "src/a/b.cc" covers asked "a/b.cc", and reviewed
      // "src/b.cc" covers asked "/repo/src/b.cc". The added slash keeps "ab.cc" from matching
      // "b.cc". In the second direction the reviewed path needs a slash of its own, so a bare
      // "b.cc" does not cover every file of that name.
      if (HasSuffix(lr, "/" + lp) || (Contains(lr, "/") && HasSuffix(lp, "/" + lr))) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

// Either sign is enough: a "block" verdict without findings blocks, and so does a "critical"
// finding under a "pass" verdict.
bool ReviewReport::HasBlockingFinding() const {
  if (verdict == "block") return true;
  return std::any_of(findings.begin(), findings.end(),
                     [](const ReviewFinding& f) { return blockingSeverity(f.severity); });
}

std::vector<std::string> ReviewReport::WarningSummaries() const {
  std::vector<std::string> out;
  if (verdict == "warn") out.push_back("review verdict=warn");
  for (const ReviewFinding& f : findings) {
    if (!warningSeverity(f.severity)) continue;
    // A finding with path "a.cc" and summary "leak" reads "a.cc: leak".
    out.push_back(f.path.empty() ? f.summary : f.path + ": " + f.summary);
  }
  return out;
}

TW_JSON_DEFINE(ReviewFinding);
TW_JSON_DEFINE(ReviewReport);

}  // namespace tw::evidence
